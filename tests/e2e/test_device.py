#!/usr/bin/python3
"""What goes onto the device: the installed tree, the systemd unit and the
D-Bus policy, tried on a dbus-daemon configured like Debian's system bus,
with the daemon run as its own user under the unit's confinement.

Run: test_device.py --build-dir BUILD [unittest options]
"""

import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(HERE, '..'))
import harness  # noqa: E402
from harness import LOG_INFO, LOG_WARNING  # noqa: E402

BUILD_DIR = None

# Users of the test's own /etc/passwd; ids unused on the host.
HALLKEEPER_UID = 64990
INTRUDER_UID = 64991
# The group that may open the event bus's socket.
EVENTS_GID = 64992
PASSWD = ('root:x:0:0:root:/root:/bin/sh\n'
          f'hallkeeper:x:{HALLKEEPER_UID}:{HALLKEEPER_UID}::/nonexistent:/usr/sbin/nologin\n'
          f'intruder:x:{INTRUDER_UID}:{INTRUDER_UID}::/nonexistent:/usr/sbin/nologin\n')
GROUP = (f'root:x:0:\nhallkeeper:x:{HALLKEEPER_UID}:\nintruder:x:{INTRUDER_UID}:\n'
         f'hallkeeper-events:x:{EVENTS_GID}:hallkeeper\n')


def users_etc(passwd=PASSWD, group=GROUP):
    """A folder of the test's own with passwd and group, and the
    bubblewrap arguments that put them at /etc/passwd and /etc/group."""
    etc = tempfile.mkdtemp(prefix='hallkeeper-etc-')
    os.chmod(etc, 0o755)
    for name, text in (('passwd', passwd), ('group', group)):
        with open(os.path.join(etc, name), 'w', encoding='utf-8') as f:
            f.write(text)
    return etc, ['--ro-bind', os.path.join(etc, 'passwd'), '/etc/passwd',
                 '--ro-bind', os.path.join(etc, 'group'), '/etc/group']


def as_socket_unit(socket_path):
    """The event bus's socket as its socket unit makes it: root's, and
    the group hallkeeper-events', 0660."""
    os.chown(socket_path, 0, EVENTS_GID)
    os.chmod(socket_path, 0o660)

# Lets the simulated services, run as root, own their names and be set up.
SERVICES_POLICY = '''<busconfig>
  <policy user="root">
''' + ''.join(f'''    <allow own="{name}"/>
    <allow send_destination="{name}"/>
''' for name, _, _, _ in harness.SERVICES.values()) + '''  </policy>
</busconfig>
'''


def meson_options():
    out = subprocess.run(['meson', 'introspect', '--buildoptions', BUILD_DIR],
                         capture_output=True, text=True, check=True).stdout
    return {o['name']: o['value'] for o in json.loads(out)}


def configured_dir(variable, installed_name):
    """A folder that the build decided when it was configured, as
    tests/meson.build passes it; run by hand, the folder in which the
    build's own list of installed files has installed_name."""
    if os.environ.get(variable):
        return os.environ[variable]
    out = subprocess.run(['meson', 'introspect', '--installed', BUILD_DIR],
                         capture_output=True, text=True, check=True).stdout
    for path in json.loads(out).values():
        if os.path.basename(path) == installed_name:
            return os.path.dirname(path)
    raise AssertionError(f'the build installs no {installed_name}')


def debian_system_bus_config(policy_dirs):
    """Debian's system.conf, made to run in a test: no user switch, no fork,
    no pid file, no activation helper, a socket of its own, and only the
    given policy folders."""
    with open('/usr/share/dbus-1/system.conf', encoding='utf-8') as f:
        text = f.read()
    text = text.replace('{', '{{').replace('}', '}}')
    for pattern in (r'<user>.*?</user>', r'<fork/>', r'<pidfile>.*?</pidfile>', r'<syslog/>',
                    r'<servicehelper>.*?</servicehelper>', r'<standard_system_servicedirs/>',
                    r'<includedir>.*?</includedir>', r'<include [^>]*>.*?</include>'):
        text = re.sub(pattern, '', text, flags=re.S)
    text, listens = re.subn(r'<listen>.*?</listen>', '<listen>unix:path={socket}</listen>', text)
    assert listens == 1, 'system.conf has no single listen address'
    includes = ''.join(f'  <includedir>{d}</includedir>\n' for d in policy_dirs)
    return text.replace('</busconfig>', includes + '</busconfig>')


def device_event_bus_config(policy_dirs):
    """The device event bus's configuration as installed, made to run in a
    test: a socket of its own, and the given policy folders in place of the
    installed ones."""
    with open(os.path.join(SOURCE_DIR, 'data', 'hallkeeper-event-bus.conf'), encoding='utf-8') as f:
        text = f.read()
    text = text.replace('{', '{{').replace('}', '}}')
    text, includes = re.subn(r'\s*<includedir>.*?</includedir>', '', text, flags=re.S)
    assert includes == 2, 'the event bus reads two policy folders'
    text, listens = re.subn(r'<listen>systemd:</listen>', '<listen>unix:path={socket}</listen>',
                            text)
    assert listens == 1, 'the event bus listens on its socket unit\'s socket alone'
    includes = ''.join(f'  <includedir>{d}</includedir>\n' for d in policy_dirs)
    return text.replace('</busconfig>', includes + '</busconfig>')


class InstallTestCase(unittest.TestCase):
    """A meson install into a folder of the test's own, and where its
    files went."""

    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix='hallkeeper-install-')
        # One install at a time from the build folder: meson writes its
        # install log there, and the suites' classes run side by side.
        lock = os.open(BUILD_DIR, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            subprocess.run(['meson', 'install', '-C', BUILD_DIR, '--destdir', self.destdir,
                            '--no-rebuild', '--quiet'], check=True, capture_output=True)
        finally:
            os.close(lock)
        self.opts = meson_options()
        self.prefix = self.opts['prefix']
        self.unit_dir = configured_dir('HK_UNIT_DIR', 'hallkeeper.service')
        self.sysusers_dir = configured_dir('HK_SYSUSERS_DIR', 'hallkeeper.conf')
        self.udev_rules_dir = configured_dir('HK_UDEV_RULES_DIR', '71-hallkeeper-keys.rules')
        # A folder given as an option is the one used.
        for option, used in (('systemdsystemunitdir', self.unit_dir),
                             ('sysusersdir', self.sysusers_dir),
                             ('udevrulesdir', self.udev_rules_dir)):
            if self.opts[option]:
                self.assertEqual(self.opts[option], used, option)

    def tearDown(self):
        shutil.rmtree(self.destdir, ignore_errors=True)

    def installed(self, *parts):
        """The installed file at these path parts, which must be there."""
        path = os.path.join(self.destdir, *(p.lstrip('/') for p in parts))
        self.assertTrue(os.path.isfile(path), path + ' is not installed')
        return path

    def in_sbindir(self, name):
        return os.path.join(self.prefix, self.opts['sbindir'], name)

    def assert_unit_lines(self, unit, lines):
        with open(unit, encoding='utf-8') as f:
            text = f.read()
        for line in lines:
            self.assertIn('\n' + line + '\n', text)
        return text

    def assert_exposure(self, unit, at_most=2.0):
        """systemd-analyze's rating of the unit, offline."""
        if shutil.which('systemd-analyze') is None:
            self.skipTest('systemd-analyze is not installed')
        out = subprocess.run(['systemd-analyze', 'security', '--offline=yes', unit],
                             capture_output=True, text=True)
        name = re.escape(os.path.basename(unit))
        m = re.search(rf'Overall exposure level for {name}: (\d+\.\d+)', out.stdout)
        self.assertTrue(m, out.stdout + out.stderr)
        print(f'\nsystemd-analyze security: exposure {m.group(1)}', file=sys.stderr)
        self.assertLessEqual(float(m.group(1)), at_most)


class InstalledTree(InstallTestCase):

    def test_install_layout_and_unit(self):
        opts = self.opts
        daemon = self.installed(self.in_sbindir('hallkeeper'))
        self.assertTrue(os.access(daemon, os.X_OK))
        self.installed(self.prefix, opts['bindir'], 'hallkeeper-button')
        self.installed(self.prefix, opts['datadir'], 'dbus-1', 'system.d',
                       'com.quelt.Hallkeeper.conf')
        with open(self.installed(self.sysusers_dir, 'hallkeeper.conf'), encoding='utf-8') as f:
            sysusers = f.read()
        self.assertRegex(sysusers, r'(?m)^u hallkeeper - ')
        self.assertRegex(sysusers, r'(?m)^u hallkeeper-events - ')
        # The device event bus: its units (with those that set its
        # socket's ACL again) and its configuration.
        for unit in ('hallkeeper-event-bus.socket', 'hallkeeper-event-bus.service',
                     'hallkeeper-event-bus-access.path', 'hallkeeper-event-bus-access.service'):
            self.installed(self.unit_dir, unit)
        self.installed(self.prefix, opts['datadir'], 'hallkeeper', 'event-bus.conf')
        # The drop-in that puts the bus on dbus-broker names the installed
        # configuration.
        with open(self.installed(self.prefix, opts['datadir'], 'hallkeeper',
                                 'event-bus-dbus-broker.conf'), encoding='utf-8') as f:
            self.assertIn('--config-file=' + os.path.join(
                self.prefix, opts['datadir'], 'hallkeeper', 'event-bus.conf'), f.read())
        self.assertTrue(os.path.isdir(os.path.join(self.destdir, self.prefix.lstrip('/'),
                                                   opts['datadir'], 'hallkeeper', 'event-bus.d')),
                        'the publishers\' policy folder, which the bus watches, is not there')
        unit = self.installed(self.unit_dir, 'hallkeeper.service')
        self.assert_unit_lines(unit, ('Type=notify', 'Restart=always', 'User=hallkeeper',
                                      'After=dbus.service hallkeeper-event-bus.socket',
                                      'ExecStart=' + self.in_sbindir('hallkeeper')))
        # The front page and every page of docs/ beside it, where its links
        # lead.
        doc_dir = os.path.join(self.prefix, opts['datadir'], 'doc', 'hallkeeper')
        self.installed(doc_dir, 'README.md')
        pages = sorted(os.listdir(os.path.join(SOURCE_DIR, 'docs')))
        self.assertTrue(pages)
        for page in pages:
            self.installed(doc_dir, 'docs', page)
        # Nothing beyond what the daemons, the tool and their data need
        # (the key-device publisher's six are tested with it).
        files = sorted(os.path.relpath(os.path.join(d, f), self.destdir)
                       for d, _, fs in os.walk(self.destdir) for f in fs)
        self.assertEqual(20 + len(pages), len(files), files)
        self.assert_exposure(unit)


def unit_properties(path):
    """A unit file's settings: name -> [values], in the order given (a
    setting given twice, e.g. SystemCallFilter=, has both)."""
    properties = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in '#;[':
                continue
            name, _, value = line.partition('=')
            properties.setdefault(name.strip(), []).append(value.strip())
    return properties


# What the units promise, by setting: the daemon's value, the key
# publisher's and the event bus's (None: not set at all). Every line of the
# units' confinement, scheduling and restart policy is here, so that none
# can go unnoticed.
UNIT_SETTINGS = [
    # Started with the buses, and never given up on.
    ('Requires', 'dbus.service hallkeeper-event-bus.socket',
     'dbus.service hallkeeper-event-bus.socket', 'hallkeeper-event-bus.socket'),
    ('After', 'dbus.service hallkeeper-event-bus.socket',
     'dbus.service hallkeeper-event-bus.socket systemd-udevd.service systemd-logind.service',
     'hallkeeper-event-bus.socket'),
    ('StartLimitIntervalSec', '0', '0', '0'),
    ('Type', 'notify', 'simple', 'exec'),
    ('TimeoutStartSec', '30s', None, None),
    ('TimeoutStopSec', '10s', None, None),
    ('Restart', 'always', 'always', 'always'),
    ('RestartSec', '1s', '1s', '1s'),
    ('RestartPreventExitStatus', None, '2 3', None),
    ('SuccessExitStatus', None, '3', None),
    ('WantedBy', 'multi-user.target', 'multi-user.target', None),  # the bus: by its socket
    # Its own user, without privileges; the daemon and the publisher may
    # open the event bus's socket.
    ('User', 'hallkeeper', 'hallkeeper-keys', 'hallkeeper-events'),
    ('Group', 'hallkeeper', 'hallkeeper-keys', 'hallkeeper-events'),
    ('SupplementaryGroups', 'hallkeeper-events', 'input hallkeeper-events', None),
    ('NoNewPrivileges', 'yes', 'yes', 'yes'),
    ('CapabilityBoundingSet', '', '', ''),
    ('AmbientCapabilities', '', '', ''),
    ('SecureBits', 'noroot-locked', 'noroot-locked', 'noroot-locked'),
    # Ahead of ordinary work, with a runaway thread stopped.
    ('CPUSchedulingPolicy', 'rr', 'rr', 'rr'),
    ('CPUSchedulingPriority', '10', '10', '10'),
    ('LimitRTTIME', '1s:2s', '1s:2s', '1s:2s'),
    # What it sees.
    ('ProtectSystem', 'strict', 'strict', 'strict'),
    ('ProtectHome', 'yes', 'yes', 'yes'),
    ('PrivateTmp', 'yes', 'yes', 'yes'),
    ('PrivateDevices', 'yes', None, 'yes'),   # the publisher reads /dev/input
    ('DevicePolicy', 'closed', 'closed', 'closed'),
    ('DeviceAllow', None, 'char-input r', None),
    ('PrivateNetwork', 'yes', None, 'yes'),   # udev's monitor is a netlink socket
    ('PrivateMounts', None, 'yes', None),
    ('PrivateUsers', 'yes', 'yes', None),     # the bus must see its clients' users
    ('PrivateIPC', 'yes', 'yes', 'yes'),
    ('ProtectHostname', 'yes', 'yes', 'yes'),
    ('ProtectClock', 'yes', 'yes', 'yes'),
    ('ProtectKernelTunables', 'yes', 'yes', 'yes'),
    ('ProtectKernelModules', 'yes', 'yes', 'yes'),
    ('ProtectKernelLogs', 'yes', 'yes', 'yes'),
    ('ProtectControlGroups', 'yes', 'yes', 'yes'),
    ('ProtectProc', 'invisible', 'invisible', 'invisible'),
    ('ProcSubset', 'pid', 'pid', 'pid'),
    ('KeyringMode', 'private', 'private', 'private'),
    ('UMask', '0077', '0077', '0077'),
    ('RemoveIPC', 'yes', 'yes', 'yes'),
    # What it may do.
    ('RestrictAddressFamilies', 'AF_UNIX', 'AF_UNIX AF_NETLINK', 'AF_UNIX'),
    ('IPAddressDeny', 'any', 'any', 'any'),
    ('RestrictNamespaces', 'yes', 'yes', 'yes'),
    ('RestrictRealtime', 'yes', 'yes', 'yes'),
    ('RestrictSUIDSGID', 'yes', 'yes', 'yes'),
    ('LockPersonality', 'yes', 'yes', 'yes'),
    ('MemoryDenyWriteExecute', 'yes', 'yes', 'yes'),
    ('SystemCallArchitectures', 'native', 'native', 'native'),
    ('SystemCallFilter', ['@system-service', '~@privileged'], ['@system-service', '~@privileged'],
     ['@system-service', '~@privileged']),
    ('SystemCallErrorNumber', 'EPERM', 'EPERM', 'EPERM'),
]

# The event bus's socket: by its mode, root and the event bus's group may
# open it; its ACL (ExecStartPost=) narrows that to the users the policy
# admits.
SOCKET_SETTINGS = {
    'ListenStream': ['/run/hallkeeper/event-bus'],
    'SocketUser': ['root'],
    'SocketGroup': ['hallkeeper-events'],
    'SocketMode': ['0660'],
    'DirectoryMode': ['0755'],
    'Backlog': ['64'],
    'WantedBy': ['sockets.target'],
}


class Units(InstallTestCase):

    def test_every_setting_of_the_units(self):
        units = {name: self.installed(self.unit_dir, name + '.service')
                 for name in ('hallkeeper', 'hallkeeper-keys', 'hallkeeper-event-bus')}
        found = {name: unit_properties(path) for name, path in units.items()}
        for setting, *values in UNIT_SETTINGS:
            for name, value in zip(units, values):
                with self.subTest(unit=name, setting=setting):
                    expected = None if value is None else \
                        value if isinstance(value, list) else [value]
                    self.assertEqual(expected, found[name].get(setting))
        # The programs; the publisher's arguments may grow, --grab stays.
        self.assertEqual([self.in_sbindir('hallkeeper')], found['hallkeeper']['ExecStart'])
        keys = found['hallkeeper-keys']['ExecStart']
        self.assertEqual(1, len(keys), keys)
        self.assertEqual(self.in_sbindir('hallkeeper-keys'), keys[0].split()[0])
        self.assertIn('--grab', keys[0].split()[1:])
        config = os.path.join(self.prefix, self.opts['datadir'], 'hallkeeper', 'event-bus.conf')
        self.installed(config)
        self.assertEqual(['/usr/bin/dbus-daemon --config-file=' + config +
                          ' --nofork --nopidfile --syslog-only'],
                         found['hallkeeper-event-bus']['ExecStart'])
        # The bus's budget on top of its priority, set as root; nothing
        # after the start of the daemon and the publisher.
        budget = os.path.join(self.prefix, self.opts['libexecdir'], 'hallkeeper',
                              'event-bus-budget')
        self.assertEqual({'hallkeeper': None, 'hallkeeper-keys': None,
                          'hallkeeper-event-bus': ['-+' + budget + ' $MAINPID']},
                         {name: found[name].get('ExecStartPost') for name in found})
        # The drop-in that puts the event bus on dbus-broker: the same
        # configuration, its own bus as the launcher's, a budget instead of
        # a priority, set on the broker (the launcher's child) as root.
        dropin = unit_properties(self.installed(self.prefix, self.opts['datadir'], 'hallkeeper',
                                                'event-bus-dbus-broker.conf'))
        post = dropin.pop('ExecStartPost')
        self.assertEqual({
            'Type': ['notify'],
            'ExecStart': ['', '/usr/bin/dbus-broker-launch --scope system --config-file=' + config],
            'Environment': ['DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/hallkeeper/event-bus'],
            'CPUSchedulingPolicy': ['other'],
            'CPUSchedulingPriority': ['0'],
            'LimitRTTIME': ['infinity'],
        }, dropin)
        budget = os.path.join(self.prefix, self.opts['libexecdir'], 'hallkeeper',
                              'event-bus-budget')
        self.assertEqual(['', '-+' + budget + ' --broker $MAINPID'], post)
        self.assertTrue(os.access(self.installed(budget), os.X_OK), budget)
        socket = unit_properties(self.installed(self.unit_dir, 'hallkeeper-event-bus.socket'))
        # Once bound, the socket opens for the users the policy admits
        # (and stays up where that cannot be done), again whenever a policy
        # folder changes, by a program that needs no privilege but root's
        # ownership of the socket.
        access = os.path.join(self.prefix, self.opts['libexecdir'], 'hallkeeper',
                              'event-bus-access')
        self.assertTrue(os.access(self.installed(access), os.X_OK), access)
        access_command = f'{access} --socket /run/hallkeeper/event-bus {config}'
        self.assertEqual(['-' + access_command], socket.pop('ExecStartPost', None))
        self.assertEqual(SOCKET_SETTINGS, {k: v for k, v in socket.items()
                                           if k not in ('Description', 'Documentation')})
        path_unit = unit_properties(self.installed(self.unit_dir,
                                                   'hallkeeper-event-bus-access.path'))
        self.assertEqual({
            'PathChanged': [config, os.path.join(os.path.dirname(config), 'event-bus.d'),
                            '/etc/hallkeeper/event-bus.d'],
            'Unit': ['hallkeeper-event-bus-access.service'],
            'WantedBy': ['paths.target'],
        }, {k: v for k, v in path_unit.items() if k not in ('Description', 'Documentation')})
        access_unit = self.installed(self.unit_dir, 'hallkeeper-event-bus-access.service')
        service = unit_properties(access_unit)
        for setting, value in (('Type', ['oneshot']), ('ExecStart', [access_command]),
                               ('After', ['hallkeeper-event-bus.socket']),
                               ('Requisite', ['hallkeeper-event-bus.socket']),
                               ('User', None), ('CapabilityBoundingSet', [''])):
            with self.subTest(unit='hallkeeper-event-bus-access', setting=setting):
                self.assertEqual(value, service.get(setting))
        units['hallkeeper-event-bus-access'] = access_unit
        # systemd reads them so too.
        if shutil.which('systemd-analyze'):
            for name, path in units.items():
                out = subprocess.run(['systemd-analyze', 'security', '--offline=yes', path],
                                     capture_output=True, text=True)
                for check in ('ProtectSystem=', 'NoNewPrivileges=', 'CapabilityBoundingSet=',
                              'RestrictAddressFamilies=~AF_PACKET', 'SystemCallFilter=~@privileged'):
                    with self.subTest(unit=name, analyzed=check):
                        lines = [l for l in out.stdout.splitlines() if check in l]
                        self.assertTrue(lines and lines[0].lstrip().startswith('\u2713'),
                                        lines or out.stdout)


@unittest.skipUnless(os.geteuid() == 0, 'the policy tests switch users: run them as root')
@unittest.skipUnless(shutil.which('setpriv') and shutil.which('bwrap'),
                     'the policy tests need setpriv and bwrap')
class BusPolicy(harness.ReportingTestCase):
    """Debian's system-bus policy with ours added; clients run as
    hallkeeper, as another unprivileged user and as root."""

    # The flood keeps the bus busy while a 1000 ms press must stay short:
    # with no other test beside it.
    run_alone = True

    def setUp(self):
        self.report = None
        self.etc, self.users = users_etc()
        ours = os.path.join(self.etc, 'system.d')
        tests = os.path.join(self.etc, 'test.d')
        os.makedirs(ours)
        os.makedirs(tests)
        shutil.copy(os.path.join(SOURCE_DIR, 'data', 'com.quelt.Hallkeeper.conf'), ours)
        with open(os.path.join(tests, 'services.conf'), 'w', encoding='utf-8') as f:
            f.write(SERVICES_POLICY)
        wrapper = ['bwrap', '--dev-bind', '/', '/'] + self.users + ['--die-with-parent', '--']
        self.device = harness.Device(BUILD_DIR, bus_config=debian_system_bus_config([ours, tests]),
                                     bus_wrapper=wrapper, event_bus=True,
                                     event_bus_config=device_event_bus_config([]))
        as_socket_unit(self.device.events.socket)

    def tearDown(self):
        self.report = self.device.report()
        self.device.close()
        shutil.rmtree(self.etc, ignore_errors=True)


    def as_user(self, uid):
        if uid == 0:
            return []
        groups = f'--groups={EVENTS_GID}' if uid == HALLKEEPER_UID else '--clear-groups'
        return ['setpriv', f'--reuid={uid}', f'--regid={uid}', groups]

    def send(self, uid, dest, path, method, *args, bus=None):
        """A method call with dbus-send as the user, on the system bus or
        the bus given; the error text, or None."""
        out = subprocess.run(
            self.as_user(uid) + ['dbus-send', '--bus=' + (bus or self.device.bus).address,
                                 '--print-reply', '--dest=' + dest, path, method] + list(args),
            capture_output=True, text=True, timeout=30)
        return None if out.returncode == 0 else (out.stderr.strip() or 'failed')

    def call(self, uid, service, method, *args):
        name, path, interface, _ = harness.SERVICES[service]
        return self.send(uid, name, path, f'{interface}.{method}', *args)

    def own_event_bus(self, uid, bus=None):
        """Asks for the publisher's name, on the event bus or the bus given."""
        return self.send(uid, 'org.freedesktop.DBus', '/org/freedesktop/DBus',
                         'org.freedesktop.DBus.RequestName', 'string:com.quelt.EventBus1',
                         'uint32:4', bus=bus or self.device.events)

    def publish(self, uid):
        """An Event signal broadcast on the event bus by the user, with
        dbus-send; the error text, or None. A signal that the bus refuses
        goes without a word: this tells only whether the user could send
        one at all."""
        out = subprocess.run(
            self.as_user(uid) + ['dbus-send', '--bus=' + self.device.events.address,
                                 '--type=signal', '/com/quelt/EventBus1',
                                 'com.quelt.EventBus1.Event',
                                 'dict:string:string:button,1,pressed,1'],
            capture_output=True, text=True, timeout=30)
        return None if out.returncode == 0 else (out.stderr.strip() or 'failed')

    def test_hallkeeper_may_call_what_the_daemon_uses_and_nothing_else(self):
        allowed = [('buzzer', 'Beep'), ('buzzer', 'SetAlarm', 'boolean:false'),
                   ('led', 'SetState', 'string:LED_STATE_BOOTING'), ('firmware', 'PowerOff')]
        for service, method, *args in allowed:
            with self.subTest(allowed=method):
                self.assertIsNone(self.call(HALLKEEPER_UID, service, method, *args))
                self.assertEqual(1, len(self.device.services[service].calls(method)))
        name, path, interface, _ = harness.SERVICES['buzzer']
        self.assertIsNone(self.send(HALLKEEPER_UID, name, path,
                                    'org.freedesktop.DBus.Properties.GetAll', 'string:' + interface))
        for service in ('buzzer', 'led', 'firmware'):
            with self.subTest(refused=service + '.Reset'):
                self.assertIn('AccessDenied', self.call(HALLKEEPER_UID, service, 'Reset') or '')
        # On the event bus, the daemon only listens.
        self.assertIn('AccessDenied', self.own_event_bus(HALLKEEPER_UID) or '')

    def test_other_users_may_neither_publish_nor_power_off(self):
        # The event bus's socket does not open for them, nor would the bus
        # take their connection.
        probe = ('import socket, sys\n'
                 's = socket.socket(socket.AF_UNIX)\n'
                 'try:\n'
                 '    s.connect(sys.argv[1])\n'
                 'except PermissionError:\n'
                 '    sys.exit(13)\n')
        for uid, status in ((INTRUDER_UID, 13), (0, 0)):
            with self.subTest(socket_opened_by=uid):
                out = subprocess.run(self.as_user(uid) + [harness.PYTHON, '-c', probe,
                                                          self.device.events.socket])
                self.assertEqual(status, out.returncode)
        os.chmod(self.device.events.socket, 0o666)
        refused = self.own_event_bus(INTRUDER_UID)
        self.assertIsNotNone(refused)
        self.assertNotIn('AccessDenied', refused, 'the bus took the connection')
        self.assertIsNotNone(self.publish(INTRUDER_UID))
        for service, method in (('firmware', 'PowerOff'), ('buzzer', 'Beep'), ('led', 'SetState')):
            with self.subTest(refused=method):
                args = ['string:LED_STATE_BOOTING'] if method == 'SetState' else []
                self.assertIn('AccessDenied', self.call(INTRUDER_UID, service, method, *args) or '')
        self.assertEqual([], self.device.firmware.calls())
        # The name means nothing on the system bus: nobody may own it there.
        for uid in (INTRUDER_UID, HALLKEEPER_UID, 0):
            with self.subTest(system_bus_owner=uid):
                self.assertIn('AccessDenied',
                              self.own_event_bus(uid, bus=self.device.bus) or '')
        self.assertIsNone(self.own_event_bus(0), 'root may own com.quelt.EventBus1')

    def start_confined_daemon(self, wait_subscribed=True):
        """The daemon under the unit's confinement, as far as it can be had
        without systemd: its own user, no new privileges, no capabilities, a
        read-only system, a private /tmp, /dev, network and IPC."""
        sandbox = ['--ro-bind', '/', '/', '--dev', '/dev', '--perms', '1777', '--tmpfs', '/tmp']
        # Into the sandbox at their own paths: the bus socket, and the build
        # and the source tree (sanitizer suppressions).
        trees = [os.path.realpath(BUILD_DIR), os.path.realpath(SOURCE_DIR)]
        sandbox += harness.bwrap_reachable([(self.device.bus.socket, '--bind'),
                                            (self.device.events.socket, '--bind')]
                                           + [(t, '--ro-bind') for t in trees], {'/tmp'})
        sandbox += ['--unshare-net', '--unshare-ipc', '--unshare-uts'] + self.users
        confine = ['setpriv', f'--reuid={HALLKEEPER_UID}', f'--regid={HALLKEEPER_UID}',
                   f'--groups={EVENTS_GID}', '--no-new-privs', '--inh-caps=-all',
                   '--bounding-set=-all']
        daemon = self.device.start_daemon(wrapper=confine, sandbox=sandbox,
                                          wait_subscribed=wait_subscribed)
        self.assertTrue(self.device.syslog.wait_for('Starting Hallkeeper'))
        return daemon

    def test_daemon_works_as_hallkeeper_under_the_units_confinement(self):
        daemon = self.start_confined_daemon()
        # Each hallkeeper-button run is a new owner of com.quelt.EventBus1,
        # which the daemon learns from the bus driver's NameOwnerChanged.
        self.device.button('hold', 500)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        self.device.button('hold', 2300)
        self.assertTrue(self.device.firmware.wait_for('PowerOff'))
        self.assertEqual(1, len(self.device.buzzer.calls('Beep')))
        self.assertEqual(1, len(self.device.led.calls('SetState')))
        daemon.signal(signal.SIGTERM)
        self.assertEqual(0, daemon.wait(10))
        lines = [(r['priority'], r['message']) for r in self.device.syslog.messages()]
        self.assertEqual([(LOG_INFO, 'Starting Hallkeeper'), (LOG_INFO, 'Hallkeeper stopped')], lines)

    def test_floods_from_other_users_never_reach_the_daemon(self):
        """Signals from anyone but the bus driver and the publisher are
        refused by the bus before they reach the daemon's connections, sent
        straight to them or broadcast: a flood can neither hold up a release
        until the long-press timer fires nor swell the daemon."""
        daemon = self.start_confined_daemon()
        self.device.button('hold', 100)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        time.sleep(0.5)
        before = harness.private_dirty_kib(daemon.pid)
        with harness.Child(self.as_user(INTRUDER_UID) +
                           [harness.PYTHON, '-c', harness.FLOOD, str(daemon.pid),
                            '1000000@/com/quelt/EventBus1', '1000000@/x'],
                           env=self.device.bus.env()) as flood:
            publisher = harness.Publisher(self.device.events.address)
            try:
                self.assertEqual('ready', flood.ready())
                # A 1000 ms press with the flood sent in the middle of it.
                pressed = time.monotonic()
                publisher.press()
                flood.send('go\n')
                time.sleep(max(0.0, pressed + 1.0 - time.monotonic()))
                publisher.release()
                flood.finish(timeout=120)
            finally:
                publisher.close()
        self.assertEqual(0, flood.returncode, flood.err)
        print(f'\nflood: {flood.out.strip()}', file=sys.stderr)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm', 2))
        time.sleep(max(0.0, pressed + 2.5 - time.monotonic()))
        self.assertEqual(['SetAlarm', 'SetAlarm'], [m for _, m, _ in self.device.buzzer.calls()],
                         'the short press was taken for a long one')
        self.assertEqual([], self.device.firmware.calls())
        growth = harness.private_dirty_kib(daemon.pid) - before
        print(f'Private_Dirty growth: {growth} KiB', file=sys.stderr)
        self.assertLess(growth, FLOOD_GROWTH_BOUND_KIB)
        # The publisher is still heard.
        self.device.button('hold', 100)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm', 3))
        daemon.signal(signal.SIGTERM)
        self.assertEqual(0, daemon.wait(10))

    def connection_flood(self, socket_path, count=200):
        """CONNECTION_FLOOD as the other user, once it holds its connections."""
        flood = self.start_connection_flood(socket_path, count)
        try:
            self.assertEqual('ready', flood.ready())
        except BaseException:
            flood.kill()
            raise
        return flood

    def start_connection_flood(self, socket_path, count=200):
        return harness.Child(self.as_user(INTRUDER_UID) +
                             [harness.PYTHON, '-c', harness.CONNECTION_FLOOD, socket_path,
                              str(count)])

    def end_flood(self, flood):
        with flood:
            flood.finish('stop\n', timeout=30)
        self.assertEqual(0, flood.returncode, flood.err)
        print(f'\nconnection flood: {flood.out.strip()}', file=sys.stderr)

    def system_bus_refuses(self):
        """Whether a new connection to the system bus is refused now, or
        left waiting for longer than a request could."""
        try:
            out = subprocess.run(['dbus-send', '--bus=' + self.device.bus.address,
                                  '--print-reply', '--dest=org.freedesktop.DBus',
                                  '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetId'],
                                 capture_output=True, timeout=3)
        except subprocess.TimeoutExpired:
            return True
        return out.returncode != 0

    def test_a_connection_flood_costs_no_request_and_stretches_no_press(self):
        """Another user keeps the system bus's unauthenticated connections
        full, so that the bus refuses every new one. The daemon, connected
        already, opens none for its requests: a 1000 ms press still
        silences the alarm and stays short. The event bus's socket does not
        open for that user at all, so the same flood cannot reach the way
        the presses and releases take. A daemon started during the flood
        cannot subscribe and stops with status 1 rather than run on deaf;
        its unit starts it again, and a start after the flood is heard."""
        daemon = self.start_confined_daemon()
        self.device.button('hold', 100)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        with self.start_connection_flood(self.device.events.socket) as refused:
            refused.finish(timeout=60)
        self.assertTrue(refused.out.startswith('opened 0, refused '), refused.out)
        flood = self.connection_flood(self.device.bus.socket)
        publisher = harness.Publisher(self.device.events.address)
        try:
            self.assertTrue(harness.wait_until(self.system_bus_refuses, 10),
                            'the flood did not fill the system bus')
            pressed = time.monotonic()
            publisher.press()
            time.sleep(max(0.0, pressed + 1.0 - time.monotonic()))
            publisher.release()
            self.assertTrue(self.device.buzzer.wait_for('SetAlarm', 2, timeout=30),
                            'the SetAlarm was lost to the flood')
            time.sleep(max(0.0, pressed + 2.5 - time.monotonic()))
            self.assertEqual(['SetAlarm', 'SetAlarm'],
                             [m for _, m, _ in self.device.buzzer.calls()])
            self.assertEqual([], self.device.firmware.calls())
            daemon.signal(signal.SIGTERM)
            self.assertEqual(0, daemon.wait(10))
            # A start during the flood: the bus refuses the connection, or
            # leaves it waiting until the flood ends.
            self.assertTrue(harness.wait_until(self.system_bus_refuses, 10))
            daemon = self.start_confined_daemon(wait_subscribed=False)
            time.sleep(2)
            self.assertFalse(self.device.event_rules(), 'subscribed during the flood')
        finally:
            publisher.close()
            self.end_flood(flood)
        if harness.wait_until(lambda: not daemon.alive() or self.device.event_rules(), 10):
            if not daemon.alive():
                self.assertEqual(1, daemon.wait(), 'a daemon that could not subscribe ran on')
                self.assertIn((LOG_WARNING, 'Failed to create subscription expression'),
                              [(r['priority'], r['message']) for r in self.device.syslog.messages()
                               if r['pid'] == daemon.pid])
                daemon = self.start_confined_daemon()
        self.assertTrue(self.device.event_rules(), 'not subscribed once the flood was over')
        self.device.button('hold', 100)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm', 3))
        daemon.signal(signal.SIGTERM)
        self.assertEqual(0, daemon.wait(10))


# What a flood may add to the daemon's Private_Dirty: the presses' own work
# is a few dozen KiB; two of the flood's large messages, parsed, are
# hundreds of MiB.
FLOOD_GROWTH_BOUND_KIB = 4096



def main():
    harness.test_main(lambda d: globals().__setitem__('BUILD_DIR', d))


if __name__ == '__main__':
    main()
