#!/usr/bin/python3
"""hallkeeper-keys, the real binary, on key devices faked with umockdev
(tests/evdev_testbed.py): its device layer (discovery, reading, hotplug,
resync, grab) with the real libudev and libevdev, on any build machine,
without /dev/uinput and without udev running. What it publishes is heard
on a private bus by a consumer of the test's own.

Run: test_key_device.py --build-dir BUILD [unittest options]
"""

import errno
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))
import harness  # noqa: E402
import procs  # noqa: E402
from harness import LOG_INFO  # noqa: E402

BUILD_DIR = None

try:
    import evdev_testbed
    from evdev_testbed import KEY_A, KEY_POWER, KEY_PROG1
    from gi.repository import Gio, GLib
    MISSING = None
except (ImportError, ValueError) as e:  # gir1.2-umockdev-1.0 is not installed
    MISSING = str(e)
    KEY_A, KEY_POWER, KEY_PROG1 = 30, 116, 148

# The bridge's own preload is the build machine's: a program built for
# another processor and run under qemu-user cannot take it.
CROSS = bool(harness.EXE_WRAPPER)

BUS_NAME = 'com.quelt.EventBus1'

# A bus on which everybody may do everything, and which drops a connection
# that sends a message of more than 2000 bytes (a publisher whose button id
# is long), so that the bridge's publishing connection can be lost alone.
LIMITED_BUS_CONFIG = harness.BUS_CONFIG.replace(
    '  <policy context="default">',
    '  <limit name="max_message_size">2000</limit>\n  <policy context="default">')


class Listener:
    """A consumer of everything published on the event bus, and of the
    owner changes of its name, on a thread of its own."""

    def __init__(self, address):
        self.events = []   # (sender, button, pressed)
        self.owners = []   # (old owner, new owner)
        self.owner_times = []  # when each was heard (time.monotonic())
        self._cond = threading.Condition()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._context.push_thread_default()
        try:
            self.connection = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            self.connection.signal_subscribe(None, BUS_NAME, 'Event', '/com/quelt/EventBus1',
                                             None, Gio.DBusSignalFlags.NONE, self._on_event)
            self.connection.signal_subscribe('org.freedesktop.DBus', 'org.freedesktop.DBus',
                                             'NameOwnerChanged', '/org/freedesktop/DBus',
                                             BUS_NAME, Gio.DBusSignalFlags.NONE, self._on_owner)
        finally:
            self._context.pop_thread_default()
        # The match rules went out before this call: they are in force once
        # its reply has come.
        self.connection.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                  'org.freedesktop.DBus', 'GetId', None, None,
                                  Gio.DBusCallFlags.NONE, -1, None)
        self._thread = threading.Thread(target=self._loop.run, daemon=True)
        self._thread.start()

    def _on_event(self, _conn, sender, _path, _iface, _member, params):
        values = dict(params.unpack()[0])
        with self._cond:
            self.events.append((sender, values.get('button'), values.get('pressed')))
            self._cond.notify_all()

    def _on_owner(self, _conn, _sender, _path, _iface, _member, params):
        _, old, new = params.unpack()
        with self._cond:
            self.owners.append((old, new))
            self.owner_times.append(time.monotonic())
            self._cond.notify_all()

    def wait(self, predicate, timeout=10.0):
        with self._cond:
            return self._cond.wait_for(lambda: predicate(self), timeout)

    def published(self):
        """What the owners of the name published: "p1" (pressed), "p0", or
        "b<id> p<pressed>" for another button id than 1."""
        with self._cond:
            owners = {new for _, new in self.owners if new}
            return [f'p{p}' if b == '1' else f'b{b} p{p}'
                    for s, b, p in self.events if s in owners]

    def others(self):
        """Events from anyone who did not own the name."""
        with self._cond:
            owners = {new for _, new in self.owners if new}
            return [e for e in self.events if e[0] not in owners]

    def name_gone(self):
        """Whether the connection last heard taking the name has been heard
        losing it."""
        with self._cond:
            taken = [new for _, new in self.owners if new]
            return bool(taken) and (taken[-1], '') in self.owners

    def clear(self):
        with self._cond:
            self.events.clear()
            self.owners.clear()

    def close(self):
        self._loop.quit()
        self._thread.join(10)
        if not self.connection.is_closed():  # the bus may have gone
            self.connection.close_sync(None)


class BridgeTestCase(harness.ReportingTestCase):
    """The bridge on fake key devices, with a listener on the event bus. As
    on a device, the system bus (logind's) and the device event bus are
    two buses. A case runs from a fresh start to the bridge's exit, after
    which everything it published has reached the listener (its events
    come before the bus's note that it is gone)."""

    event_bus_config = None

    def setUp(self):
        self.report = None
        # The uevents go out through the test process's own libudev.
        self.assertIn(evdev_testbed.PRELOAD, os.environ.get('LD_PRELOAD', ''),
                      'run under umockdev-wrapper, as main() does')
        self.workdir = tempfile.mkdtemp(prefix='hallkeeper-keydev-')
        os.chmod(self.workdir, 0o755)
        self.bus = harness.SystemBus(self.workdir)
        events_dir = os.path.join(self.workdir, 'event-bus')
        os.makedirs(events_dir)
        self.events = harness.SystemBus(events_dir, self.event_bus_config)
        self.bus.event_address = self.events.address
        self.syslog = harness.SyslogCatcher(self.workdir)
        self.listener = Listener(self.events.address)
        self.testbed = evdev_testbed.KeyTestbed()
        self.bridge = None

    def tearDown(self):
        lines = ['--- syslog ---'] + [r['raw'] for r in self.syslog.messages()]
        if self.bridge:
            lines += ['--- stderr ---', self.bridge.stderr()]
            self.bridge.stop()
            os.unlink(self.bridge.stderr_path)
        lines += ['--- published ---', repr(self.listener.published())]
        self.report = '\n'.join(lines)
        self.listener.close()
        self.testbed.close()
        self.events.stop()
        self.bus.stop()
        self.syslog.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def start(self, *args):
        # The options go after the binary; the bridge alone runs under the
        # preload, and sees the host's ptys (the fake device nodes).
        wrapper = ['/bin/sh', '-c', 'exec "$@" ' + ' '.join(f"'{a}'" for a in args), 'sh']
        sandbox = ['--dev-bind', '/', '/', '--dev', '/dev', '--dev-bind', '/dev/pts', '/dev/pts']
        self.bridge = harness.Daemon(harness.keys_binary(BUILD_DIR), self.bus, self.syslog,
                                     wrapper=wrapper, sandbox=sandbox,
                                     child_env=self.testbed.env())
        return self.bridge

    def reading(self, device, key_name='KEY_POWER'):
        """Waits for the bridge to say that it reads the device."""
        line = f'Reading {key_name} from {device.devnode} ({device.name})'
        self.assertTrue(self.syslog.wait_for(line), self.syslog.texts())

    def stop(self, signum=signal.SIGTERM):
        """Stops the bridge; returns its exit status once its name's loss
        (and so all it published) has reached the listener."""
        self.bridge.signal(signum)
        return self.finished()

    def finished(self):
        # The listener's thread may lag behind the bridge: what it has heard
        # counts once it has heard the bridge's name go, not when the bridge
        # has gone.
        status = self.bridge.wait(20)
        self.assertTrue(self.listener.wait(lambda l: l.name_gone()), self.listener.owners)
        return status

    def fresh(self):
        """A new testbed and a clean record, for the next case."""
        if self.bridge:
            self.bridge.stop()
            os.unlink(self.bridge.stderr_path)
            self.bridge = None
        self.testbed.close()
        self.testbed = evdev_testbed.KeyTestbed()
        self.listener.clear()
        with self.syslog.lock:
            self.syslog.records.clear()


@unittest.skipIf(MISSING, f'umockdev for Python is not installed: {MISSING}')
@unittest.skipIf(CROSS, 'umockdev\'s preload is built for this machine\'s processor only')
class KeyDevice(BridgeTestCase):
    """Discovery, reading, hotplug, resync and grab, and the command line
    and the name as far as a device decides them."""

    def test_what_is_published_for_what_the_device_does(self):
        """One fresh bridge (--grab) per case on a gpio-keys device with
        KEY_POWER and KEY_A; stopped by SIGTERM unless the case says."""
        # Steps: ('key', code, value); ('read',): wait until the bridge has
        # handled all that the device gave; ('drop', keys down after);
        # ('enodev',): reads fail with ENODEV (the device went away);
        # ('unplug',): udev reports the removal; ('plug', number): another
        # such device appears and is taken; ('signal', signum).
        press, release = ('key', KEY_POWER, 1), ('key', KEY_POWER, 0)
        repeat = ('key', KEY_POWER, 2)
        read = ('read',)
        cases = [
            ('a press and its release', [], [press, release, read], ['p1', 'p0']),
            ('autorepeat is no change: the true state, still down, is no news either', [],
             [press, repeat, repeat, read, ('drop', {KEY_POWER}), release, read],
             ['p1', 'p0']),
            ('another key publishes nothing', [],
             [('key', KEY_A, 1), ('key', KEY_A, 0), press, ('key', KEY_A, 1), ('key', KEY_A, 0),
              release, read], ['p1', 'p0']),
            ('SIGTERM while down releases it', [], [press, read, ('signal', signal.SIGTERM)],
             ['p1', 'p0']),
            ('SIGINT while down releases it', [], [press, read, ('signal', signal.SIGINT)],
             ['p1', 'p0']),
            ('dropped events, finally up: released at once', [],
             [press, read, ('drop', set()), press, release, read],
             ['p1', 'p0', 'p1', 'p0']),
            ('dropped events, finally down: pressed at once', [],
             [('drop', {KEY_POWER}), release, read], ['p1', 'p0']),
            ('down when opened: no press invented, no lone release', [KEY_POWER],
             [release, read, press, release, read], ['p1', 'p0']),
            ('gone while down, the read failing first: released; the next device is taken', [],
             [press, read, ('enodev',), ('unplug',), ('plug', 7), press, release, read],
             ['p1', 'p0', 'p1', 'p0']),
            ('gone while down, udev saying so first: released; the next device is taken', [],
             [press, read, ('unplug',), ('plug', 7), press, release, read],
             ['p1', 'p0', 'p1', 'p0']),
        ]
        for name, down, steps, expected in cases:
            with self.subTest(name):
                self.fresh()
                self.run_case(down, steps, expected)

    def run_case(self, down, steps, expected):
        device = self.testbed.add(5, keys=(KEY_POWER, KEY_A), down=down)
        devices = [device]
        self.start('--grab')
        self.reading(device)
        signum = signal.SIGTERM
        for step in steps:
            what = step[0]
            if what == 'key':
                device.key(step[1], step[2])
            elif what == 'read':
                self.assertTrue(device.wait_read(), 'the bridge did not read the device')
            elif what == 'drop':
                # The resync's line marks its end: the reads around it are
                # no sign of it.
                device.drop(step[1])
                state = 'down' if step[1] else 'up'
                self.assertTrue(self.syslog.wait_for(
                    f'{device.devnode} ({device.name}) dropped events; KEY_POWER is {state}'),
                    self.syslog.texts())
            elif what == 'enodev':
                device.fail_reads(errno.ENODEV)
                self.assertTrue(self.syslog.wait_for(
                    f'{device.devnode} ({device.name}) went away'), self.syslog.texts())
            elif what == 'unplug':
                device.unplug()
                self.assertTrue(self.syslog.wait_for(
                    f'{device.devnode} ({device.name}) went away'), self.syslog.texts())
                device.remove()
            elif what == 'plug':
                device = self.testbed.add(step[1], keys=(KEY_POWER, KEY_A))
                devices.append(device)
                self.reading(device)
            elif what == 'signal':
                signum = step[1]
        self.assertEqual(0, self.stop(signum))
        self.assertEqual(expected, self.listener.published())
        self.assertEqual([], self.listener.others())
        # --grab: every descriptor that was read had been grabbed first, on
        # every device the bridge took.
        for d in devices:
            readers = [c for c in d.clients() if c.bytes_read]
            self.assertTrue(readers, d.devnode + ' was never read')
            for c in readers:
                self.assertEqual(1, c.grabs[0] if c.grabs else None,
                                 f'{d.devnode}: a descriptor read without the grab')

    def test_key_option_names_and_numbers(self):
        """Default KEY_POWER (116); --key by name and by number; only the
        key asked for is published, and no grab without --grab."""
        cases = [
            ([], 'KEY_POWER', KEY_POWER, [KEY_A, KEY_PROG1]),
            (['--key', 'KEY_PROG1'], 'KEY_PROG1', KEY_PROG1, [KEY_POWER, KEY_A]),
            (['--key', '30'], 'KEY_A', KEY_A, [KEY_POWER, KEY_PROG1]),
            (['--key', '0x94', '--button', '2'], 'KEY_PROG1', KEY_PROG1, [KEY_POWER, KEY_A]),
        ]
        for args, name, code, others in cases:
            with self.subTest(args=args):
                self.fresh()
                device = self.testbed.add(3, keys=(KEY_POWER, KEY_A, KEY_PROG1))
                self.start(*args)
                self.reading(device, name)
                # The others twice each, the key once: a bridge that read
                # another key would publish two presses.
                for other in others + others:
                    device.key(other, 1)
                    device.key(other, 0)
                device.key(code, 1)
                device.key(code, 0)
                self.assertTrue(device.wait_read())
                self.assertEqual(0, self.stop())
                button = '2' if '--button' in args else '1'
                self.assertEqual(['p1', 'p0'] if button == '1' else ['b2 p1', 'b2 p0'],
                                 self.listener.published())
                self.assertEqual([[]], [c.grabs for c in device.clients() if c.bytes_read])

    def test_name_asked_for_only_once_a_device_is_found(self):
        """No device: the name stays free (a platform publisher may take
        it). Then a device: the bridge owns the name and publishes."""
        self.testbed.add(2, keys=(KEY_A,))   # a keyboard without the key
        self.start()
        self.assertTrue(self.syslog.wait_for('Waiting for an input device with KEY_POWER'))
        owner = self.listener.connection.call_sync(
            'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
            'NameHasOwner', GLib.Variant('(s)', (BUS_NAME,)), None, Gio.DBusCallFlags.NONE, -1,
            None).unpack()[0]
        self.assertFalse(owner, 'the name was taken with no device to publish')
        self.assertEqual([], self.listener.owners)
        device = self.testbed.add(4)
        self.reading(device)
        self.assertTrue(self.listener.wait(lambda l: len(l.owners) == 1))
        device.key(KEY_POWER, 1)
        device.key(KEY_POWER, 0)
        self.assertTrue(device.wait_read())
        self.assertEqual(0, self.stop())
        self.assertEqual(['p1', 'p0'], self.listener.published())

    def test_grabbed_before_the_name_and_one_connection_once_publishing(self):
        """With --grab, the device is taken before anything that can wait
        (the name, logind's lock): no other reader sees the key while the
        bridge starts. Once it publishes, the bridge holds one connection
        to each bus, with no match rule: its publisher's, to the event bus,
        and the shared one, to the system bus, for logind."""
        device = self.testbed.add(4)
        self.start('--grab')
        self.reading(device)
        self.assertTrue(self.listener.wait(lambda l: len(l.owners) == 1))
        grabbed = [c.grab_times[0] for c in device.clients() if c.grabs and c.grabs[0] == 1]
        self.assertTrue(grabbed, 'the device was not grabbed')
        self.assertLess(grabbed[0], self.listener.owner_times[0],
                        'the name was asked for before the device was grabbed')
        for bus in (self.bus, self.events):
            harness.wait_until(
                lambda: harness.footprint(bus.address, self.bridge.pid)['connections'] == 1, 5)
            held = harness.footprint(bus.address, self.bridge.pid)
            self.assertEqual((1, []), (held['connections'], held['match rules']), held)
        self.assertEqual(0, self.stop())

    def test_name_owned_elsewhere_is_status_3_once_a_device_is_found(self):
        platform = harness.Publisher(self.events.address)
        try:
            self.start()
            self.assertTrue(self.syslog.wait_for('Waiting for an input device with KEY_POWER'))
            self.assertTrue(self.bridge.alive())
            self.testbed.add(4)
            self.assertEqual(3, self.bridge.wait(20))
        finally:
            platform.close()
        self.assertIn((LOG_INFO, 'Another publisher owns com.quelt.EventBus1; '
                                 'hallkeeper-keys is not needed here'), self.syslog.texts())

    def test_device_added_between_the_monitors_start_and_the_first_look_is_found(self):
        """A device that is no key device (event0) answers the bridge's
        first question only once another device (event6) has been added:
        by then the bridge has listed the devices present, so only its udev
        monitor can tell it of event6."""
        decoy = self.testbed.add(0, name='slow keyboard', keys=(KEY_A,))
        held = []
        asked = threading.Event()
        ioctl = decoy._on_ioctl

        def hold(base, client):
            if not held:
                held.append((base, client))
                asked.set()
                return True
            return ioctl(base, client)
        decoy.handler.disconnect_by_func(ioctl)
        decoy.handler.connect('handle-ioctl', hold)
        self.start()
        self.assertTrue(asked.wait(10), 'the bridge never looked at the devices present')
        device = self.testbed.add(6)
        ioctl(*held[0])
        self.reading(device)
        device.key(KEY_POWER, 1)
        device.key(KEY_POWER, 0)
        self.assertTrue(device.wait_read())
        self.assertEqual(0, self.stop())
        self.assertEqual(['p1', 'p0'], self.listener.published())


@unittest.skipIf(MISSING, f'umockdev for Python is not installed: {MISSING}')
@unittest.skipIf(CROSS, 'umockdev\'s preload is built for this machine\'s processor only')
class PublishingFails(BridgeTestCase):
    """The bus drops the bridge's publishing connection (a message over its
    size limit): the bridge stops with status 1, to be restarted, whichever
    it sees first, the connection's end or a publish failing. (The unit
    tests, KeysEndTest, take each order on purpose.)"""

    event_bus_config = LIMITED_BUS_CONFIG

    def test_publishing_fails_is_status_1(self):
        device = self.testbed.add(4)
        # A long button id: its first event is too big for the bus.
        self.start('--button', 'b' * 3000)
        self.reading(device)
        device.key(KEY_POWER, 1)
        self.assertTrue(self.listener.wait(lambda l: len(l.owners) == 2 and l.owners[1][1] == ''),
                        'the bus did not drop the publishing connection')
        # GDBus may still take an event for a connection that the bus has
        # just closed and report it sent: the failure shows at a later one,
        # unless the connection's end has been seen first.
        for value in [0, 1] * 100:
            if not self.bridge.alive():
                break
            device.key(KEY_POWER, value)
            harness.wait_until(lambda: device.wait_read(0.02) or not self.bridge.alive(), 10)
        self.assertEqual(1, self.bridge.wait(20))
        failures = [m for p, m in self.syslog.texts() if p == harness.LOG_ERR]
        self.assertEqual(1, len(failures), self.syslog.texts())
        self.assertTrue(failures[0].startswith(('Cannot publish the key: ',
                                                'Lost the connection to the system bus: ',
                                                'Lost the connection to the event bus: ')),
                        failures)
        self.assertEqual([], self.listener.published())


@unittest.skipIf(MISSING, f'umockdev for Python is not installed: {MISSING}')
@unittest.skipIf(CROSS, 'umockdev\'s preload is built for this machine\'s processor only')
class BusGoesAway(BridgeTestCase):
    """One of the two buses goes away while the bridge publishes: the
    bridge ends at once with status 1, to be restarted, although nothing
    more is published, and says which bus it lost. With the key down, the
    release it still owes goes out on the event bus when that is the one
    left; with the key up, there is nothing to send that could fail, and
    only the bridge's watch of the connection can see the bus go."""

    def test_event_bus_gone_while_the_key_is_down_is_status_1(self):
        self.lose_a_bus(self.events, 'the event bus', [(harness.LOG_WARNING, "Cannot publish "
                                                        "the key's release: The connection is "
                                                        "closed")], ['p1'])

    def test_system_bus_gone_while_the_key_is_down_is_status_1(self):
        self.lose_a_bus(self.bus, 'the system bus', [], ['p1', 'p0'])

    def test_event_bus_gone_while_the_key_is_up_is_status_1(self):
        self.lose_a_bus(self.events, 'the event bus', [], ['p1', 'p0'], down=False)

    def lose_a_bus(self, bus, what, after, published, down=True):
        """bus goes, with the key down or after a press and its release;
        what: the bus the bridge says it lost; after: its later failure
        lines; published: what the listener heard."""
        device = self.testbed.add(4)
        self.start('--grab')
        self.reading(device)
        device.key(KEY_POWER, 1)
        heard = ['p1']
        if not down:
            device.key(KEY_POWER, 0)
            heard.append('p0')
        self.assertTrue(self.listener.wait(lambda l: l.published() == heard))
        if not down:
            # The bridge done with both sends (a slow, instrumented build
            # may still be finishing them when the listener has heard
            # them): only its watch of the connection can see the bus go.
            procs.wait_idle(self.bridge.process.pid)
        killed = time.monotonic()
        bus.process.kill()
        self.assertEqual(1, self.bridge.wait(20))
        print(f'figure: the bridge ended {time.monotonic() - killed:.2f} s after {what} went, '
              f'the key {"down" if down else "up"}', file=sys.stderr, flush=True)
        texts = self.syslog.texts()
        lost = [(p, m) for p, m in texts if p <= harness.LOG_WARNING]
        closed = (harness.LOG_ERR, 'Cannot publish the key: The connection is closed')
        if bus is self.events and down and lost[:1] == [closed]:
            # The press's send still under way when the bus went (a slow,
            # instrumented build) tells first; the bridge ends as soon.
            self.assertEqual([closed], lost, texts)
        else:
            self.assertEqual(1 + len(after), len(lost), texts)
            self.assertEqual(harness.LOG_ERR, lost[0][0])
            self.assertTrue(lost[0][1].startswith(f'Lost the connection to {what}: '), lost)
            self.assertEqual(after, lost[1:])
        self.assertEqual((LOG_INFO, 'hallkeeper-keys stopped'), texts[-1])
        if bus is self.bus:
            self.assertTrue(self.listener.wait(lambda l: l.name_gone()), self.listener.owners)
        self.assertEqual(published, self.listener.published())


def set_build_dir(build_dir):
    global BUILD_DIR
    BUILD_DIR = build_dir


def main():
    # umockdev's uevents are sent from the test process, whose libudev must
    # see the testbed too: the suite runs under umockdev's preload itself
    # (inert until a testbed is made).
    if not MISSING and not CROSS and \
            evdev_testbed.PRELOAD not in os.environ.get('LD_PRELOAD', ''):
        os.execvp('umockdev-wrapper', ['umockdev-wrapper', sys.executable] + sys.argv)
    harness.test_main(set_build_dir)


if __name__ == '__main__':
    main()
