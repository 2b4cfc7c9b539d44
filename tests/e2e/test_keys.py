#!/usr/bin/python3
"""hallkeeper-keys, the key-device publisher, as it is installed and run:
its files, its unit and the unit's exposure, its bus policy on a bus
configured like Debian's (with the daemon, the device services and a
flood from another user), and the real binary's command line, start,
waiting for a device, stop and failures, with its syslog lines caught.

The key paths themselves (removal, replug, dropped events, grab) are in
test_key_device.py, on devices faked with umockdev, and on a kernel's
uinput device in the unit tests (test-keys, Uinput*) where there is one.

Run: test_keys.py --build-dir BUILD [unittest options]
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(HERE, '..'))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import LOG_ERR, LOG_INFO  # noqa: E402
import test_device  # noqa: E402
from test_device import debian_system_bus_config, device_event_bus_config  # noqa: E402

BUILD_DIR = None

# Users of the test's own /etc/passwd; ids unused on the host.
KEYS_UID = 64980
INTRUDER_UID = 64981
INPUT_GID = 64982
EVENTS_UID = 64983  # the device event bus's own


class InstalledTree(test_device.InstallTestCase):

    def test_install_layout_unit_and_exposure(self):
        opts, prefix, installed = self.opts, self.prefix, self.installed
        sysusers_dir, unit_dir = self.sysusers_dir, self.unit_dir
        binary = installed(prefix, opts['sbindir'], 'hallkeeper-keys')
        self.assertTrue(os.access(binary, os.X_OK))
        installed(prefix, opts['datadir'], 'dbus-1', 'system.d', 'com.quelt.Hallkeeper.Keys.conf')
        installed(prefix, opts['datadir'], 'hallkeeper', 'event-bus.d', 'hallkeeper-keys.conf')
        with open(installed(sysusers_dir, 'hallkeeper-keys.conf'), encoding='utf-8') as f:
            sysusers = [line for line in f.read().splitlines() if line and line[0] != '#']
        self.assertEqual(2, len(sysusers), sysusers)
        self.assertRegex(sysusers[0], r'^u hallkeeper-keys - "[^"]+" - -$')
        self.assertEqual('m hallkeeper-keys input', sysusers[1])

        unit = installed(unit_dir, 'hallkeeper-keys.service')
        with open(unit, encoding='utf-8') as f:
            text = f.read()
        for line in ('Type=simple', 'Restart=always', 'RestartPreventExitStatus=2 3',
                     'SuccessExitStatus=3', 'User=hallkeeper-keys',
                     'SupplementaryGroups=input hallkeeper-events',
                     'DevicePolicy=closed', 'DeviceAllow=char-input r',
                     'RestrictAddressFamilies=AF_UNIX AF_NETLINK', 'After=dbus.service '
                     'hallkeeper-event-bus.socket systemd-udevd.service systemd-logind.service', 'WantedBy=multi-user.target',
                     'ExecStart=' + os.path.join(prefix, opts['sbindir'], 'hallkeeper-keys')
                     + ' --grab --udev-property=HALLKEEPER_BUTTON=1'):
            self.assertIn('\n' + line + '\n', text)
        # Either would take away what the bridge reads: /dev/input, or the
        # host's netlink namespace in which udev announces devices.
        for line in ('PrivateDevices=yes', 'PrivateNetwork=yes'):
            self.assertNotIn('\n' + line + '\n', text)

        self.assert_exposure(unit)

    def test_udev_rule_takes_the_button_the_unit_reads_from_logind(self):
        # The rule marks the button with the property the unit's bridge
        # looks for, and takes logind's power-switch tag off what it marks
        # alone, after 70-power-switch.rules has given it.
        name = '71-hallkeeper-keys.rules'
        self.assertGreater(name, '70-power-switch.rules')
        with open(self.installed(self.udev_rules_dir, name), encoding='utf-8') as f:
            rules = [line for line in f.read().splitlines() if line and line[0] != '#']
        with open(self.installed(self.unit_dir, 'hallkeeper-keys.service'), encoding='utf-8') as f:
            exec_start = next(line for line in f.read().splitlines()
                              if line.startswith('ExecStart='))
        prop = re.search(r' --udev-property=(\w+)=(\S+)', exec_start)
        self.assertTrue(prop, exec_start)
        # With a tag of its own, whose current tags are never empty: an event
        # without them counts power-switch as current again.
        untag = [line for line in rules if 'power-switch' in line]
        self.assertEqual([f'ENV{{{prop.group(1)}}}=="{prop.group(2)}", TAG-="power-switch", '
                          'TAG+="hallkeeper-button"'], untag)
        marks = [line for line in rules if f'ENV{{{prop.group(1)}}}="{prop.group(2)}"' in line]
        self.assertTrue(marks, rules)
        self.assertIn('ACTION=="remove", GOTO="hallkeeper_keys_end"', rules)
        self.assertEqual('LABEL="hallkeeper_keys_end"', rules[-1])


@unittest.skipUnless(os.geteuid() == 0, 'the policy tests switch users: run them as root')
@unittest.skipUnless(shutil.which('setpriv') and shutil.which('bwrap'),
                     'the policy tests need setpriv and bwrap')
class BusPolicy(unittest.TestCase):
    """The device event bus with the bridge's policy added: hallkeeper-keys
    may own com.quelt.EventBus1; another unprivileged user may not even
    connect. On Debian's system bus, with the bridge's policy, nobody may
    own it."""

    def setUp(self):
        self.etc = tempfile.mkdtemp(prefix='hallkeeper-keys-etc-')
        os.chmod(self.etc, 0o755)
        passwd = ('root:x:0:0:root:/root:/bin/sh\n'
                  f'hallkeeper-keys:x:{KEYS_UID}:{KEYS_UID}::/nonexistent:/usr/sbin/nologin\n'
                  f'intruder:x:{INTRUDER_UID}:{INTRUDER_UID}::/nonexistent:/usr/sbin/nologin\n')
        group = (f'root:x:0:\nhallkeeper-keys:x:{KEYS_UID}:\nintruder:x:{INTRUDER_UID}:\n'
                 f'input:x:{INPUT_GID}:hallkeeper-keys\n')
        for name, text in (('passwd', passwd), ('group', group)):
            with open(os.path.join(self.etc, name), 'w', encoding='utf-8') as f:
                f.write(text)
        ours, events = (os.path.join(self.etc, d) for d in ('system.d', 'event-bus.d'))
        os.makedirs(ours)
        os.makedirs(events)
        shutil.copy(os.path.join(SOURCE_DIR, 'data', 'com.quelt.Hallkeeper.Keys.conf'), ours)
        # The bridge's file comes in with its package, after the bus started.
        self.events_dir = events
        users = ['--ro-bind', os.path.join(self.etc, 'passwd'), '/etc/passwd',
                 '--ro-bind', os.path.join(self.etc, 'group'), '/etc/group']
        wrapper = ['bwrap', '--dev-bind', '/', '/'] + users + ['--die-with-parent', '--']
        self.workdir = tempfile.mkdtemp(prefix='hallkeeper-keys-bus-')
        os.chmod(self.workdir, 0o755)
        events_dir = os.path.join(self.workdir, 'event-bus')
        os.makedirs(events_dir)
        self.bus = harness.SystemBus(self.workdir, debian_system_bus_config([ours]), wrapper)
        self.events = harness.SystemBus(events_dir, device_event_bus_config([events]), wrapper)

    def tearDown(self):
        self.events.stop()
        self.bus.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)
        shutil.rmtree(self.etc, ignore_errors=True)

    def own_event_bus(self, uid, bus):
        as_user = [] if uid == 0 else ['setpriv', f'--reuid={uid}', f'--regid={uid}',
                                       '--clear-groups']
        out = subprocess.run(
            as_user + ['dbus-send', '--bus=' + bus.address, '--print-reply',
                       '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
                       'org.freedesktop.DBus.RequestName', 'string:com.quelt.EventBus1',
                       'uint32:4'],
            capture_output=True, text=True, timeout=30)
        return None if out.returncode == 0 else (out.stderr.strip() or 'failed')

    def test_hallkeeper_keys_may_own_the_event_bus_and_no_one_else(self):
        self.assertIsNotNone(self.own_event_bus(KEYS_UID, self.events))
        # Installing the bridge's policy file is enough: the running bus
        # watches the folder and reads its configuration again.
        shutil.copy(os.path.join(SOURCE_DIR, 'data', 'hallkeeper-keys-event-bus.conf'),
                    self.events_dir)
        self.assertTrue(harness.wait_until(
            lambda: self.own_event_bus(KEYS_UID, self.events) is None, 10, 0.2),
            self.own_event_bus(KEYS_UID, self.events))
        refused = self.own_event_bus(INTRUDER_UID, self.events)
        self.assertIsNotNone(refused)
        self.assertNotIn('AccessDenied', refused, 'the event bus took the connection')
        for uid in (KEYS_UID, INTRUDER_UID):
            with self.subTest(system_bus_owner=uid):
                self.assertIn('AccessDenied', self.own_event_bus(uid, self.bus) or '')


try:
    import evdev_testbed
    UMOCKDEV_MISSING = None
except (ImportError, ValueError) as e:  # gir1.2-umockdev-1.0 is not installed
    UMOCKDEV_MISSING = str(e)


def udev_rules_beside(udevadm):
    """The rules folder of the udev that udevadm comes with: /usr/lib/udev/rules.d
    for /usr/bin/udevadm (or /bin/udevadm)."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(udevadm))),
                        'lib', 'udev', 'rules.d')


UDEVADM = shutil.which('udevadm')
POWER_SWITCH_RULES = UDEVADM and os.path.join(udev_rules_beside(UDEVADM),
                                              '70-power-switch.rules')


@unittest.skipIf(UMOCKDEV_MISSING, f'umockdev for Python is not installed: {UMOCKDEV_MISSING}')
@unittest.skipUnless(UDEVADM, 'udevadm is not installed (the udev package)')
@unittest.skipUnless(POWER_SWITCH_RULES and os.path.isfile(POWER_SWITCH_RULES),
                     f'udev\'s 70-power-switch.rules is not at {POWER_SWITCH_RULES}')
@unittest.skipUnless(shutil.which('bwrap'), 'bubblewrap is not installed')
class UdevRule(unittest.TestCase):
    """The bridge's udev rule as udev applies it (udevadm test), after
    udev's own rule that tags key devices power-switch, on devices faked
    with umockdev: a board's gpio-keys, a uinput device named gpio-keys, a
    laptop's keyboard. Each line of the rule decides a case of its own."""

    DEVICES = '''P: /devices/platform/gpio-keys
E: SUBSYSTEM=platform
E: DRIVER=gpio-keys
L: driver=../../bus/platform/drivers/gpio-keys

P: /devices/platform/gpio-keys/input/input0
E: SUBSYSTEM=input
A: name=Board buttons

P: /devices/platform/gpio-keys/input/input0/event0
N: input/event0
E: SUBSYSTEM=input
E: ID_INPUT=1
E: ID_INPUT_KEY=1
A: dev=13:64

P: /devices/platform/gpio-keys/misc/event9
E: SUBSYSTEM=misc

P: /devices/virtual/input/input1
E: SUBSYSTEM=input
A: name=gpio-keys

P: /devices/virtual/input/input1/event1
N: input/event1
E: SUBSYSTEM=input
E: ID_INPUT=1
E: ID_INPUT_KEY=1
A: dev=13:65

P: /devices/platform/i8042/serio0
E: SUBSYSTEM=serio
E: DRIVER=atkbd
L: driver=../../../bus/serio/drivers/atkbd

P: /devices/platform/i8042/serio0/input/input2
E: SUBSYSTEM=input
A: name=AT Translated Set 2 keyboard

P: /devices/platform/i8042/serio0/input/input2/event2
N: input/event2
E: SUBSYSTEM=input
E: ID_INPUT=1
E: ID_INPUT_KEY=1
A: dev=13:66
'''

    def setUp(self):
        self.testbed = evdev_testbed.UMockdev.Testbed.new()
        self.testbed.add_from_string(self.DEVICES)
        self.rules = tempfile.mkdtemp(prefix='hallkeeper-udev-')
        shutil.copy(POWER_SWITCH_RULES, self.rules)
        shutil.copy(os.path.join(SOURCE_DIR, 'data', '71-hallkeeper-keys.rules'), self.rules)

    def tearDown(self):
        self.testbed.clear()
        shutil.rmtree(self.rules, ignore_errors=True)

    def properties(self, action, syspath):
        """What udev's rules make of the device's event: its properties."""
        # These two rules alone, and udev's database and links in a /run
        # and /dev of the sandbox's own.
        out = subprocess.run(
            ['bwrap', '--dev-bind', '/', '/', '--dev', '/dev', '--tmpfs', '/run',
             '--tmpfs', '/etc/udev', '--ro-bind', self.rules, '/usr/lib/udev/rules.d',
             UDEVADM, 'test', '--action=' + action, '/sys' + syspath],
            env=dict(os.environ, LD_PRELOAD=evdev_testbed.PRELOAD,
                     UMOCKDEV_DIR=self.testbed.get_root_dir()),
            capture_output=True, text=True, timeout=60)
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertIn('Reading rules file: /usr/lib/udev/rules.d/71-hallkeeper-keys.rules',
                      out.stderr)
        return dict(line.split('=', 1) for line in out.stdout.splitlines()
                    if re.match(r'^[A-Z_]+=', line))

    def test_each_line_of_the_rule_on_its_own(self):
        button = '/devices/platform/gpio-keys/input/input0/event0'
        # The line a case turns on, the event, and whether it marks the
        # device as the button (else it keeps what udev gave it).
        cases = [
            ('the key device of the gpio-keys driver', 'add', button, True),
            ('and again on a change', 'change', button, True),
            ('an input device named gpio-keys', 'add', '/devices/virtual/input/input1/event1',
             True),
            ('another key device keeps its power-switch tag', 'add',
             '/devices/platform/i8042/serio0/input/input2/event2', False),
            ('nothing on the removal', 'remove', button, False),
            ('only the event node, not its input device', 'add',
             '/devices/platform/gpio-keys/input/input0', False),
            ('only an input device', 'add', '/devices/platform/gpio-keys/misc/event9', False),
        ]
        for line, action, syspath, marked in cases:
            with self.subTest(line):
                props = self.properties(action, syspath)
                # logind watches the devices whose current tags have
                # power-switch (TAGS keeps every tag the device ever had).
                current = set(props.get('CURRENT_TAGS', '').strip(':').split(':')) - {''}
                if marked:
                    self.assertEqual('1', props.get('HALLKEEPER_BUTTON'), props)
                    self.assertEqual({'hallkeeper-button'}, current, props)
                else:
                    self.assertNotIn('HALLKEEPER_BUTTON', props)
                    key_node = action != 'remove' and props.get('ID_INPUT_KEY') == '1'
                    self.assertEqual({'power-switch'} if key_node else set(), current, props)


@unittest.skipUnless(os.geteuid() == 0, 'the policy tests switch users: run them as root')
@unittest.skipUnless(shutil.which('setpriv') and shutil.which('bwrap'),
                     'the policy tests need setpriv and bwrap')
class DevicePolicy(harness.ReportingTestCase):
    """Debian's system-bus policy with both of ours and the device
    services: the daemon as hallkeeper, the bridge as hallkeeper-keys on a
    key device faked with umockdev, and another user. The event bus, with
    the daemon's and the bridge's files, runs as its own user, as on a
    device (not as root, whom the bus's defaults would favour)."""

    # The event bus on dbus-broker, as the packages' drop-in runs it.
    EVENT_BUS_BROKER = False

    def setUp(self):
        self.report = None
        self.etc = tempfile.mkdtemp(prefix='hallkeeper-keys-etc-')
        os.chmod(self.etc, 0o755)
        hk = test_device.HALLKEEPER_UID
        passwd = ('root:x:0:0:root:/root:/bin/sh\n'
                  f'hallkeeper:x:{hk}:{hk}::/nonexistent:/usr/sbin/nologin\n'
                  f'hallkeeper-keys:x:{KEYS_UID}:{KEYS_UID}::/nonexistent:/usr/sbin/nologin\n'
                  f'intruder:x:{INTRUDER_UID}:{INTRUDER_UID}::/nonexistent:/usr/sbin/nologin\n'
                  f'hallkeeper-events:x:{EVENTS_UID}:{EVENTS_UID}::/nonexistent:'
                  '/usr/sbin/nologin\n')
        group = (f'root:x:0:\nhallkeeper:x:{hk}:\nhallkeeper-keys:x:{KEYS_UID}:\n'
                 f'intruder:x:{INTRUDER_UID}:\ninput:x:{INPUT_GID}:hallkeeper-keys\n'
                 f'hallkeeper-events:x:{EVENTS_UID}:\n')
        for name, text in (('passwd', passwd), ('group', group)):
            with open(os.path.join(self.etc, name), 'w', encoding='utf-8') as f:
                f.write(text)
        ours = os.path.join(self.etc, 'system.d')
        tests = os.path.join(self.etc, 'test.d')
        events = os.path.join(self.etc, 'event-bus.d')
        for d in (ours, tests, events):
            os.makedirs(d)
        for conf in ('com.quelt.Hallkeeper.conf', 'com.quelt.Hallkeeper.Keys.conf'):
            shutil.copy(os.path.join(SOURCE_DIR, 'data', conf), ours)
        shutil.copy(os.path.join(SOURCE_DIR, 'data', 'hallkeeper-keys-event-bus.conf'), events)
        with open(os.path.join(tests, 'services.conf'), 'w', encoding='utf-8') as f:
            f.write(test_device.SERVICES_POLICY)
        self.users = ['--ro-bind', os.path.join(self.etc, 'passwd'), '/etc/passwd',
                      '--ro-bind', os.path.join(self.etc, 'group'), '/etc/group']
        wrapper = ['bwrap', '--dev-bind', '/', '/'] + self.users + ['--die-with-parent', '--']
        self.device = harness.Device(BUILD_DIR, bus_config=debian_system_bus_config([ours, tests]),
                                     bus_wrapper=wrapper, event_bus=True,
                                     event_bus_config=device_event_bus_config([events]),
                                     event_bus_user=EVENTS_UID,
                                     event_bus_broker=self.EVENT_BUS_BROKER)
        self.bridge = None
        self.testbed = None

    def tearDown(self):
        self.report = self.device.report()
        if self.bridge:
            self.report += '\n--- hallkeeper-keys stderr ---\n' + self.bridge.stderr()
            self.bridge.stop()
            os.unlink(self.bridge.stderr_path)
        self.device.close()
        if self.testbed:
            self.testbed.close()
        shutil.rmtree(self.etc, ignore_errors=True)

    def as_user(self, uid):
        return ['setpriv', f'--reuid={uid}', f'--regid={uid}', '--clear-groups']

    def call(self, uid, service, method, *args):
        """A method call with dbus-send as the user; the error text, or None."""
        name, path, interface, _ = harness.SERVICES[service]
        out = subprocess.run(
            (self.as_user(uid) if uid else []) +
            ['dbus-send', '--system', '--print-reply', '--dest=' + name, path,
             f'{interface}.{method}'] + list(args),
            env=self.device.bus.env(), capture_output=True, text=True, timeout=30)
        return None if out.returncode == 0 else (out.stderr.strip() or 'failed')

    def test_hallkeeper_keys_may_call_none_of_the_device_services(self):
        calls = [('firmware', 'PowerOff'), ('buzzer', 'Beep'),
                 ('led', 'SetState', 'string:LED_STATE_BOOTING'),
                 ('buzzer', 'SetAlarm', 'boolean:false')]
        for service, method, *args in calls:
            with self.subTest(method=method):
                self.assertIn('AccessDenied', self.call(KEYS_UID, service, method, *args) or '')
        self.assertEqual({}, {k: s.calls() for k, s in self.device.services.items() if s.calls()})
        # The services are there: root reaches them.
        self.assertIsNone(self.call(0, 'buzzer', 'Beep'))

    def probe(self, uid, *args):
        """EVENT_BUS_PROBE as the user, on the event bus."""
        return harness.Child((self.as_user(uid) if uid else []) +
                             [harness.PYTHON, '-c', EVENT_BUS_PROBE, self.device.events.address]
                             + list(args))

    def test_each_rule_of_the_event_bus_on_its_own(self):
        """Each rule of the event bus's two files, the daemon's and the
        bridge's, with a case that only that rule decides: what a listener
        of each user (root; hallkeeper, as the daemon; hallkeeper-keys, as
        the bridge) hears of a signal, and what a call or a connection gets.
        A listener has heard all that a sender sent once the bus driver
        has told it that the sender's connection is gone."""
        hk = test_device.HALLKEEPER_UID
        users = {0: 'root', hk: 'hallkeeper', KEYS_UID: 'hallkeeper-keys'}
        listeners = {}
        try:
            for uid in users:
                listeners[uid] = ProbeListener(self.probe(uid, 'listen'))
            event, other = 'com.quelt.EventBus1.Event', 'x.y.Other'
            # Who sends, owning com.quelt.EventBus1 first or not, to whom
            # (None: broadcast), what; and the listeners that hear it.
            signals = [
                ('hallkeeper may send no signal', hk, False, None, event, []),
                ('hallkeeper-keys may send Event', KEYS_UID, False, None, event, [0]),
                ('hallkeeper-keys may send no other signal', KEYS_UID, True, None, other, []),
                ('root may send Event', 0, False, None, event, [0]),
                ('root may send no other signal', 0, True, None, other, []),
                ('hallkeeper hears no signal from others, sent to it', 0, False, hk, event, []),
                ('hallkeeper hears the owner of com.quelt.EventBus1', KEYS_UID, True, None, event,
                 [0, hk]),
                ('hallkeeper-keys hears no signal from others, sent to it', 0, True, KEYS_UID,
                 event, []),
            ]
            for rule, uid, own, to, member, heard_by in signals:
                with self.subTest(rule):
                    steps = (['own'] if own else []) + [
                        'signal', listeners[to].name if to is not None else '', member]
                    with self.probe(uid, 'send', *steps) as sender:
                        self.assertEqual(0, sender.finish(timeout=30), sender.err)
                    name = sender.out.split()[0]
                    heard = []
                    for who, listener in listeners.items():
                        # The driver's signals reach every listener.
                        self.assertTrue(listener.wait_gone(name), f'{users[who]} never heard '
                                        f'{name} go: {listener.heard}')
                        if listener.heard_from(name, member):
                            heard.append(who)
                    self.assertEqual(sorted(heard_by), heard, [users[u] for u in heard])
            driver = ['call', 'org.freedesktop.DBus']
            # Who, what, and the error it gets (None: the call is made).
            calls = [
                ('nobody may call another connection', 0,
                 ['call', listeners[hk].name, 'org.freedesktop.DBus.Peer.Ping'], 'AccessDenied'),
                ('hallkeeper may own nothing', hk, ['own'], 'AccessDenied'),
                ('root may own com.quelt.EventBus1', 0, ['own'], None),
                ('hallkeeper-keys may own com.quelt.EventBus1', KEYS_UID, ['own'], None),
                ('the bus driver answers hallkeeper', hk,
                 driver + ['org.freedesktop.DBus.GetId'], None),
                ('and introspects itself for it', hk,
                 driver + ['org.freedesktop.DBus.Introspectable.Introspect'], None),
                ('and answers its pings', hk, driver + ['org.freedesktop.DBus.Peer.Ping'], None),
                ('only root may read the statistics', hk,
                 driver + ['org.freedesktop.DBus.Debug.Stats.GetStats'], 'AccessDenied'),
                ('root may read them', 0, driver + ['org.freedesktop.DBus.Debug.Stats.GetStats'],
                 None),
                ('hallkeeper may not reload the configuration', hk,
                 driver + ['org.freedesktop.DBus.ReloadConfig'], 'AccessDenied'),
                ('nor may hallkeeper-keys', KEYS_UID,
                 driver + ['org.freedesktop.DBus.ReloadConfig'], 'AccessDenied'),
                ('root may', 0, driver + ['org.freedesktop.DBus.ReloadConfig'], None),
                ('another user may not connect', INTRUDER_UID, [], 'connect'),
                ('the bus\'s own user may connect (dbus-broker\'s launcher does)', EVENTS_UID,
                 driver + ['org.freedesktop.DBus.GetId'], None),
                ('and own nothing', EVENTS_UID, ['own'], 'AccessDenied'),
            ]
            for rule, uid, steps, error in calls:
                with self.subTest(rule):
                    with self.probe(uid, 'send', *steps) as sender:
                        sender.finish(timeout=30)
                    said = sender.out.split()
                    if error == 'connect':
                        self.assertEqual([], said, sender.err)
                        self.assertNotEqual(0, sender.returncode)
                    else:
                        self.assertEqual(0, sender.returncode, sender.err)
                        self.assertEqual(error or 'ok', said[-1])
        finally:
            for listener in listeners.values():
                listener.close()

    @unittest.skipIf(UMOCKDEV_MISSING, f'umockdev for Python is not installed: {UMOCKDEV_MISSING}')
    @unittest.skipIf(harness.EXE_WRAPPER, 'umockdev\'s preload is built for this machine only')
    def test_floods_from_other_users_never_reach_the_bridge(self):
        """Signals from anyone but the bus driver are refused by the system
        bus before they reach the bridge's connection there, and the event
        bus does not take the flooder's connection: a flood sent straight to
        the bridge during a 1000 ms press neither holds up the release until
        the daemon's long-press timer fires nor swells the bridge."""
        self.testbed = evdev_testbed.KeyTestbed(world_readable=True)
        key = self.testbed.add(5)
        daemon = self.device.start_daemon(wrapper=self.as_user(test_device.HALLKEEPER_UID))
        confine = ['setpriv', f'--reuid={KEYS_UID}', f'--regid={KEYS_UID}',
                   f'--groups={INPUT_GID}', '--no-new-privs', '--inh-caps=-all',
                   '--bounding-set=-all']
        wrapper = confine + ['/bin/sh', '-c', 'exec "$@" --grab', 'sh']
        sandbox = ['--dev-bind', '/', '/', '--dev', '/dev', '--dev-bind', '/dev/pts', '/dev/pts']
        # The build and the source tree, also where they lie below a folder
        # that the bridge's user may not enter (a checkout in /root).
        sandbox += harness.bwrap_reachable([(os.path.realpath(BUILD_DIR), '--ro-bind'),
                                            (os.path.realpath(SOURCE_DIR), '--ro-bind')])
        sandbox += self.users
        self.bridge = harness.Daemon(harness.keys_binary(BUILD_DIR), self.device.bus,
                                     self.device.syslog, wrapper=wrapper, sandbox=sandbox,
                                     child_env=self.testbed.env())
        self.assertTrue(self.device.syslog.wait_for(
            f'Reading KEY_POWER from {key.devnode} ({key.name})'), self.device.syslog.texts())
        # A short press before, to see the chain work and to settle memory.
        key.key(evdev_testbed.KEY_POWER, 1)
        key.key(evdev_testbed.KEY_POWER, 0)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        before = harness.private_dirty_kib(self.bridge.pid)
        with harness.Child(self.as_user(INTRUDER_UID) +
                           [harness.PYTHON, '-c', harness.FLOOD, str(self.bridge.pid),
                            '250000@/com/quelt/EventBus1', '1000000@/com/quelt/EventBus1'],
                           env=self.device.bus.env()) as flood:
            self.assertEqual('ready', flood.ready())
            # A 1000 ms press with the flood sent in the middle of it.
            pressed = time.monotonic()
            key.key(evdev_testbed.KEY_POWER, 1)
            flood.send('go\n')
            time.sleep(max(0.0, pressed + 1.0 - time.monotonic()))
            key.key(evdev_testbed.KEY_POWER, 0)
            released = time.monotonic()
            flood.finish(timeout=120)
        self.assertEqual(0, flood.returncode, flood.err)
        print(f'\nflood: {flood.out.strip()}', file=sys.stderr)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm', 2, timeout=30))
        answered = self.device.buzzer.calls('SetAlarm')[1][0] - released
        print(f'the release answered {answered * 1000:.0f} ms after it', file=sys.stderr)
        time.sleep(max(0.0, pressed + 2.5 - time.monotonic()))
        self.assertEqual(['SetAlarm', 'SetAlarm'], [m for _, m, _ in self.device.buzzer.calls()],
                         'the short press was taken for a long one')
        self.assertEqual([], self.device.firmware.calls())
        self.assertEqual([], self.device.led.calls())
        growth = harness.private_dirty_kib(self.bridge.pid) - before
        print(f'hallkeeper-keys Private_Dirty growth: {growth} KiB', file=sys.stderr)
        self.assertLess(growth, test_device.FLOOD_GROWTH_BOUND_KIB)
        # The bridge is still heard.
        key.key(evdev_testbed.KEY_POWER, 1)
        key.key(evdev_testbed.KEY_POWER, 0)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm', 3))
        self.bridge.signal(signal.SIGTERM)
        self.assertEqual(0, self.bridge.wait())
        daemon.signal(signal.SIGTERM)
        self.assertEqual(0, daemon.wait(10))




# A client of the event bus, run as a user:
#   python3 -c EVENT_BUS_PROBE ADDRESS listen
#     says its unique name, then each signal it receives, as a JSON list
#     [sender, interface, member, args], until its stdin ends;
#   python3 -c EVENT_BUS_PROBE ADDRESS send STEP...
#     says its unique name, takes the steps, says what each got ("ok" or
#     the error's last part) and disconnects. Steps: own (asks for
#     com.quelt.EventBus1); signal DESTINATION INTERFACE.MEMBER (an event's
#     body; DESTINATION "" broadcasts); call DESTINATION INTERFACE.METHOD.
EVENT_BUS_PROBE = r"""
import json, sys
import dbus, dbus.bus, dbus.lowlevel
address, mode, steps = sys.argv[1], sys.argv[2], sys.argv[3:]
if mode == 'listen':
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
print(bus.get_unique_name(), flush=True)
if mode == 'listen':
    def heard(_bus, msg):
        if msg.get_type() == dbus.lowlevel.MESSAGE_TYPE_SIGNAL:
            print(json.dumps([msg.get_sender(), msg.get_interface(), msg.get_member(),
                              [str(a) for a in msg.get_args_list()]]), flush=True)
    bus.add_message_filter(heard)
    bus.add_match_string("type='signal'")
    print('ready', flush=True)
    # Until the test closes stdin, or is gone.
    loop = GLib.MainLoop()
    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, lambda *_: loop.quit())
    loop.run()
    sys.exit(0)
while steps:
    step = steps.pop(0)
    try:
        if step == 'own':
            reply = bus.request_name('com.quelt.EventBus1', 4)
            assert reply == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, reply
        elif step == 'signal':
            destination, member = steps.pop(0), steps.pop(0)
            interface, member = member.rsplit('.', 1)
            msg = dbus.lowlevel.SignalMessage('/com/quelt/EventBus1', interface, member)
            if destination:
                msg.set_destination(destination)
            msg.append(dbus.Dictionary({'button': '1', 'pressed': '1'}, signature='ss'))
            bus.send_message(msg)
            bus.flush()
        elif step == 'call':
            destination, method = steps.pop(0), steps.pop(0)
            interface, method = method.rsplit('.', 1)
            bus.call_blocking(destination, '/org/freedesktop/DBus', interface, method, '', (),
                              timeout=20)
        print('ok', flush=True)
    except dbus.exceptions.DBusException as e:
        print(e.get_dbus_name().rsplit('.', 1)[-1], flush=True)
"""


@unittest.skipUnless(shutil.which('dbus-broker-launch'),
                     'dbus-broker is not installed (tools/install-deps installs it)')
class DevicePolicyOnBroker(DevicePolicy):
    """The same, with the event bus on dbus-broker as the packages' drop-in
    (data/hallkeeper-event-bus-dbus-broker.conf.in) runs it: the same
    configuration file, the same rules."""

    EVENT_BUS_BROKER = True


class ProbeListener:
    """An EVENT_BUS_PROBE listening, with what it has heard."""

    def __init__(self, child):
        self.child = child
        self.name = child.readline()
        said = child.readline()
        if said != 'ready':
            child.kill()
            raise AssertionError(f'the listener did not start: {self.name} {said}')
        self.heard = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.child.process.stdout:
            self.heard.append(json.loads(line))

    def heard_from(self, sender, member):
        interface, member = member.rsplit('.', 1)
        return [h for h in list(self.heard) if h[:3] == [sender, interface, member]]

    def wait_gone(self, name, timeout=10):
        """Whether the bus driver has said that the connection name is gone."""
        return harness.wait_until(lambda: [h for h in list(self.heard)
                                           if h[2] == 'NameOwnerChanged'
                                           and h[3] == [name, name, '']], timeout)

    def close(self):
        self.child.kill()
        self.thread.join(10)


class Bridge(unittest.TestCase):
    """The real binary on a private system bus and event bus, with no input
    device (this machine has none it could read): its lines, its waiting
    and its exits."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix='hallkeeper-keys-')
        os.chmod(self.workdir, 0o755)
        self.bus = harness.SystemBus(self.workdir)
        events_dir = os.path.join(self.workdir, 'event-bus')
        os.makedirs(events_dir)
        self.events = harness.SystemBus(events_dir)
        self.bus.event_address = self.events.address
        self.syslog = harness.SyslogCatcher(self.workdir)
        self.bridge = None

    def tearDown(self):
        if self.bridge:
            self.bridge.stop()
            os.unlink(self.bridge.stderr_path)
        self.events.stop()
        self.bus.stop()
        self.syslog.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def start(self, *args, env=None):
        # The options go after the binary, which may run under an exe
        # wrapper (qemu-user).
        wrapper = ['/bin/sh', '-c', 'exec "$@" ' + ' '.join(f"'{a}'" for a in args), 'sh']
        self.bridge = harness.Daemon(harness.keys_binary(BUILD_DIR), self.bus, self.syslog,
                                     wrapper=wrapper, env=env)
        return self.bridge

    def run_binary(self, *args):
        return subprocess.run(
            harness.EXE_WRAPPER + [harness.keys_binary(BUILD_DIR)] + list(args),
            env=self.bus.env(), capture_output=True, text=True, timeout=60)

    def test_waits_quietly_for_a_device_and_stops_on_sigterm(self):
        bridge = self.start('--device-name', 'gpio-keys')
        waiting = 'Waiting for an input device with KEY_POWER named "gpio-keys"'
        self.assertTrue(self.syslog.wait_for(waiting), self.syslog.texts())
        # Nothing more while it waits: no retries, no lines, and it sleeps
        # (ThreadSanitizer's runtime has a thread of its own that wakes).
        before = context_switches(bridge.pid)
        time.sleep(2)
        if 'TSAN_OPTIONS' not in os.environ:
            self.assertLessEqual(context_switches(bridge.pid) - before, 2)
        bridge.signal(signal.SIGTERM)
        self.assertEqual(0, bridge.wait())
        self.assertEqual([(LOG_INFO, 'Starting hallkeeper-keys (KEY_POWER as button 1)'),
                          (LOG_INFO, waiting), (LOG_INFO, 'hallkeeper-keys stopped')],
                         self.syslog.texts())
        record = self.syslog.messages()[0]
        self.assertEqual(('hallkeeper-keys', harness.LOG_DAEMON),
                         (record['ident'], record['facility']))

    def test_one_connection_each(self):
        """The bridge waiting for a device, and hallkeeper-button while it
        waits between two events: each holds one connection, with no match
        rule, the bridge's to the system bus, the tool's to the event bus."""
        bridge = self.start('--device-name', 'gpio-keys')
        self.assertTrue(self.syslog.wait_for('Waiting for an input device with KEY_POWER named '
                                             '"gpio-keys"'), self.syslog.texts())
        tool = subprocess.Popen(harness.EXE_WRAPPER + [
            os.path.join(BUILD_DIR, 'cli', 'hallkeeper-button'), 'press', 'wait', '3000'],
            env=self.bus.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for pid, bus in ((bridge.pid, self.bus), (tool.pid, self.events)):
                with self.subTest(pid=pid):
                    held = harness.wait_until(
                        lambda: (harness.footprint(bus.address, pid)['connections'] > 0
                                 and harness.footprint(bus.address, pid)), 10)
                    self.assertTrue(held, 'no connection')
                    self.assertEqual((1, []), (held['connections'], held['match rules']), held)
        finally:
            tool.kill()
            tool.wait(10)
        bridge.signal(signal.SIGTERM)
        self.assertEqual(0, bridge.wait())

    def test_key_and_button_options(self):
        bridge = self.start('--key', '0x74', '--button', '2', '--udev-property', 'ID_PATH=x')
        self.assertTrue(self.syslog.wait_for(
            'Waiting for an input device with KEY_POWER and ID_PATH=x'), self.syslog.texts())
        bridge.signal(signal.SIGINT)
        self.assertEqual(0, bridge.wait())
        self.assertEqual('Starting hallkeeper-keys (KEY_POWER as button 2)',
                         self.syslog.texts()[0][1])

    def test_bad_command_lines_are_usage_errors(self):
        for args, says in ((['--key', 'KEY_NOPE'], 'no such key: KEY_NOPE'),
                           (['--key', '99999'], 'no such key: 99999'),
                           (['--button', ''], 'the button id must be'),
                           (['--udev-property', 'ID_PATH'], '--udev-property takes NAME=VALUE'),
                           (['--device-name', ''], '--device-name needs a name'),
                           (['--frobnicate'], 'Unknown option --frobnicate'),
                           (['extra'], 'no arguments are taken')):
            with self.subTest(args=args):
                out = self.run_binary(*args)
                self.assertEqual(2, out.returncode, out.stderr)
                self.assertIn(says, out.stderr)
        out = self.run_binary('--help')
        self.assertEqual(0, out.returncode)
        for option in ('--key', '--button', '--device-name', '--udev-property', '--grab'):
            self.assertIn(option, out.stdout)
        self.assertEqual([], self.syslog.texts())

    def test_no_bus_is_one_line_and_status_1_and_said_on_stderr(self):
        """The syslog line, and the same on stderr for whoever runs it by
        hand, but not where stderr is the journal's stream (systemd's
        JOURNAL_STREAM names it), which has the syslog line already."""
        env = self.bus.env()
        env['DBUS_SYSTEM_BUS_ADDRESS'] = 'unix:path=' + os.path.join(self.workdir, 'nothing')
        said = 'hallkeeper-keys: Cannot reach the system bus: '
        # JOURNAL_STREAM: none; the device and inode of the bridge's stderr;
        # those of another file.
        for journal, on_stderr in ((None, True), ('/proc/self/fd/2', False),
                                   (self.bus.socket, True)):
            with self.subTest(journal=journal):
                if self.bridge:
                    self.bridge.stop()
                    os.unlink(self.bridge.stderr_path)
                with self.syslog.lock:
                    self.syslog.records.clear()
                script = 'exec "$@"'
                if journal:
                    script = f'JOURNAL_STREAM=$(stat -L -c %d:%i {journal}) exec "$@"'
                self.bridge = harness.Daemon(harness.keys_binary(BUILD_DIR), self.bus,
                                             self.syslog, env=env,
                                             wrapper=['/bin/sh', '-c', script, 'sh'])
                self.assertEqual(1, self.bridge.wait())
                texts = self.syslog.texts()
                self.assertEqual(2, len(texts), texts)
                self.assertEqual(LOG_ERR, texts[1][0])
                self.assertTrue(texts[1][1].startswith('Cannot reach the system bus: '), texts)
                stderr = self.bridge.stderr()
                if on_stderr:
                    self.assertEqual([said + texts[1][1][len('Cannot reach the system bus: '):]],
                                     stderr.splitlines())
                else:
                    self.assertEqual('', stderr)

    def test_bus_gone_while_waiting_is_status_1_at_once(self):
        """Waiting for a device, on the shared connection: the bus going
        away ends the bridge at once, with status 1 and one line."""
        bridge = self.start('--device-name', 'gpio-keys')
        self.assertTrue(self.syslog.wait_for('Waiting for an input device with KEY_POWER named '
                                             '"gpio-keys"'), self.syslog.texts())
        self.bus.process.kill()
        self.assertEqual(1, bridge.wait())
        texts = self.syslog.texts()
        self.assertEqual(4, len(texts), texts)
        self.assertEqual(LOG_ERR, texts[2][0])
        self.assertTrue(texts[2][1].startswith('Lost the connection to the system bus: '), texts)
        self.assertEqual((LOG_INFO, 'hallkeeper-keys stopped'), texts[3])


def context_switches(pid):
    """Voluntary and involuntary context switches of all the process's threads."""
    total = 0
    for tid in os.listdir(f'/proc/{pid}/task'):
        with open(f'/proc/{pid}/task/{tid}/status', encoding='ascii') as f:
            for line in f:
                if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                    total += int(line.split()[1])
    return total


def set_build_dir(build_dir):
    global BUILD_DIR
    BUILD_DIR = build_dir
    test_device.BUILD_DIR = build_dir  # for its meson_options


def main():
    harness.test_main(set_build_dir)


if __name__ == '__main__':
    main()
