#!/usr/bin/python3
"""End-to-end tests: the real hallkeeper binary on a private system bus,
with simulated device services, its syslog datagrams caught at /dev/log,
and real signals.

Run: test_daemon.py --build-dir BUILD [unittest options]
"""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import harness  # noqa: E402

from harness import LOG_DAEMON, LOG_ERR, LOG_INFO, LOG_WARNING  # noqa: E402

BUILD_DIR = None

START_LINE = (LOG_INFO, 'Starting Hallkeeper')
STOP_LINE = (LOG_INFO, 'Hallkeeper stopped')
LONG_PRESS = 2.0


class DaemonTestCase(harness.ReportingTestCase):
    """Each test gets its own bus, services and daemon; the daemon's log
    and the services' calls are printed when a test fails."""

    services = {}

    def setUp(self):
        self.report = None
        self.device = harness.Device(BUILD_DIR, self.services, event_bus=True)

    def tearDown(self):
        self.report = self.device.report()
        self.device.close()


    def restart_with(self, services):
        """A fresh device with these service modes, for table-driven cases."""
        self.device.close()
        self.device = harness.Device(BUILD_DIR, services, event_bus=True)

    def start(self, **kwargs):
        daemon = self.device.start_daemon(**kwargs)
        self.assertTrue(self.device.syslog.wait_for(START_LINE[1]), 'no start line')
        return daemon

    def lines(self):
        """(priority, text) of every syslog line of the daemon's process."""
        pid = self.device.daemon.pid
        return [(r['priority'], r['message']) for r in self.device.syslog.messages()
                if r['pid'] == pid]

    def assert_lines(self, expected, timeout=5.0):
        """The daemon's lines, (priority, text); a text may be a pattern."""
        harness.wait_until(lambda: len(self.lines()) >= len(expected), timeout)
        lines = self.lines()
        self.assertEqual(len(expected), len(lines), lines)
        for (level, text), (got_level, got_text) in zip(expected, lines):
            self.assertEqual(level, got_level, lines)
            if isinstance(text, str):
                self.assertEqual(text, got_text, lines)
            else:
                self.assertRegex(got_text, text)

    def stop(self, signum=signal.SIGTERM):
        self.assertEqual(0, self.device.stop_daemon(signum))
        self.assertEqual(STOP_LINE, self.lines()[-1])

    def long_press(self):
        """Holds the button 800 ms past the long-press delay (a sanitizer
        build on a busy machine takes its time over the press). Returns two times
        around the press: just before the tool was started, and when it
        said the press had gone out. Under an emulator on a busy machine the
        two can be seconds apart; the press lies between them."""
        started = time.monotonic()
        with harness.Child(harness.EXE_WRAPPER + [self.device.button_binary, '--verbose', 'hold',
                                                  str(int(LONG_PRESS * 1000 + 800))],
                           env=self.device.bus.env(), stdin=None) as tool:
            said = tool.readline()
            pressed = time.monotonic()
            tool.finish(timeout=60)
        self.assertEqual(('press', 0), (said, tool.returncode), tool.err)
        return started, pressed

    def assert_shutdown_sequence(self, count=1, buzzer=True, timeout=15.0):
        """Beep (if the buzzer answers), SetState with the booting state,
        then PowerOff, count times over."""
        d = self.device
        self.assertTrue(d.firmware.wait_for('PowerOff', count, timeout), 'no PowerOff')
        self.assertEqual(count, len(d.led.calls('SetState')))
        self.assertEqual(['"LED_STATE_BOOTING"'] * count,
                         [args for _, _, args in d.led.calls('SetState')])
        self.assertEqual(count, len(d.firmware.calls('PowerOff')))
        if buzzer:
            self.assertEqual(count, len(d.buzzer.calls('Beep')))
            for beep, state in zip(d.buzzer.calls('Beep'), d.led.calls('SetState')):
                self.assertLessEqual(beep[0], state[0])
        for state, power in zip(d.led.calls('SetState'), d.firmware.calls('PowerOff')):
            self.assertLessEqual(state[0], power[0])


class StartAndStop(DaemonTestCase):

    def test_start_and_stop_lines_for_each_quit_signal(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                self.restart_with({})
                daemon = self.start()
                start = self.device.syslog.wait_for(START_LINE[1])
                self.assertEqual((LOG_INFO, LOG_DAEMON, 'hallkeeper', daemon.pid),
                                 (start['priority'], start['facility'], start['ident'],
                                  start['pid']))
                self.stop(signum)
                self.assertEqual([START_LINE, STOP_LINE], self.lines())

    def test_hangup_and_broken_pipe_change_nothing(self):
        daemon = self.start()
        for signum in (signal.SIGHUP, signal.SIGPIPE, signal.SIGHUP, signal.SIGPIPE):
            daemon.signal(signum)
        time.sleep(0.3)
        self.assertTrue(daemon.alive())
        self.assertEqual([START_LINE], self.lines())
        # Still at work.
        self.device.button('press', 'release')
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        self.stop()
        self.assertEqual([START_LINE, STOP_LINE], self.lines())

    def test_an_unreachable_bus_stops_the_daemon_with_status_1(self):
        """Without either bus the daemon cannot hear the button, or cannot
        act on it: it says why and stops with status 1 instead of running
        on deaf, so that its unit starts it again. The event library's
        line goes to the daemon's syslog connection like every other,
        with its log domain in front; nothing goes to standard error.
        Without HALLKEEPER_EVENT_BUS_ADDRESS (or with it empty) the event
        bus is the device's own socket, in a /run of the sandbox's where
        nothing listens."""
        nowhere = 'unix:path=/nonexistent/bus_socket'
        default = 'unix:path=/run/hallkeeper/event-bus'
        cases = [
            ('DBUS_SYSTEM_BUS_ADDRESS', nowhere, 'cannot reach the system bus: .'),
            ('HALLKEEPER_EVENT_BUS_ADDRESS', nowhere,
             f'cannot reach the event bus at {nowhere}: .'),
            ('HALLKEEPER_EVENT_BUS_ADDRESS', None, f'cannot reach the event bus at {default}: .'),
            ('HALLKEEPER_EVENT_BUS_ADDRESS', '', f'cannot reach the event bus at {default}: .'),
        ]
        sandbox = ['--dev-bind', '/', '/', '--dev', '/dev', '--tmpfs', '/run']
        # On one processor, where the threads the daemon starts at once get
        # to run only after its main thread has given up: its stop must not
        # wait for them to have begun.
        one_cpu = ['taskset', '-c', str(min(os.sched_getaffinity(0)))]
        for variable, value, reason in cases:
            with self.subTest(variable=variable, value=value):
                self.restart_with({})
                env = self.device.bus.env()
                if value is None:
                    del env[variable]
                else:
                    env[variable] = value
                daemon = self.start(env=env, wait_subscribed=False, sandbox=sandbox,
                                    wrapper=one_cpu)
                self.assertEqual(1, daemon.wait(10))
                why = (LOG_WARNING, re.compile('^EventBus: Event consumer HallKeeper: ' + reason))
                self.assert_lines([START_LINE, why,
                                   (LOG_WARNING, 'Failed to create subscription expression'),
                                   STOP_LINE])
                record = [r for r in self.device.syslog.messages()
                          if r['pid'] == daemon.pid][1]
                self.assertEqual(('hallkeeper', LOG_DAEMON), (record['ident'], record['facility']))
                # Run by hand, it also says why on stderr.
                self.assertEqual(["hallkeeper: Cannot subscribe to the button's events: " +
                                  record['message']], daemon.stderr().splitlines())

    def test_glib_s_own_lines_go_to_syslog_with_their_domain(self):
        """GLib's own lines go to the daemon's syslog connection like the
        event library's, "DOMAIN: text" at their level's priority: GLib-GIO's
        debug lines where G_MESSAGES_DEBUG asks for them, and GLib's
        warning when the kernel refuses the main loop's poll (the daemon's
        open-file limit lowered below the descriptors it watches). Once the
        limit is back, the daemon works on."""
        if 'TSAN_OPTIONS' in os.environ:
            self.skipTest('ThreadSanitizer needs descriptors of its own, which the lowered '
                          'limit takes away')
        env = self.device.bus.env()
        env['G_MESSAGES_DEBUG'] = 'GLib-GIO'
        daemon = self.start(env=env)
        ours = [r for r in self.device.syslog.messages() if r['pid'] == daemon.pid]
        debug = [r['priority'] for r in ours if r['message'].startswith('GLib-GIO: ')]
        self.assertTrue(debug, [r['message'] for r in ours])
        self.assertEqual({harness.LOG_DEBUG}, set(debug))
        soft, hard = resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE)
        publisher = harness.Publisher(self.device.events.address)
        try:
            resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (1, hard))
            try:
                # The press wakes the loops, whose next poll fails.
                publisher.press()
                warned = harness.wait_until(
                    lambda: [r for r in self.device.syslog.messages()
                             if r['pid'] == daemon.pid and r['message'].startswith('GLib: ')], 10)
            finally:
                resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (soft, hard))
            publisher.release()
        finally:
            publisher.close()
        self.assertTrue(warned, 'no line of GLib\'s')
        self.assertEqual((LOG_WARNING, 'GLib: poll(2) failed due to: Invalid argument.',
                          'hallkeeper', LOG_DAEMON),
                         (warned[0]['priority'], warned[0]['message'], warned[0]['ident'],
                          warned[0]['facility']))
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        self.stop()
        self.assertEqual('', daemon.stderr())

    def test_ready_once_subscribed_and_never_when_not(self):
        """The daemon tells its service manager it is ready (systemd's
        notify protocol) once its subscription is in force, and a daemon
        that cannot subscribe never says so."""
        for socket_name, event_bus in (('/notify', True), ('@notify', True),
                                       ('/notify', False)):
            with self.subTest(socket=socket_name, event_bus=event_bus):
                self.restart_with({})
                path = os.path.join(self.device.workdir, 'notify')
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                address = path if socket_name == '/notify' else \
                    '\0hallkeeper-test-' + os.path.basename(self.device.workdir)
                listener.bind(address)
                listener.settimeout(10)
                try:
                    env = self.device.bus.env()
                    env['NOTIFY_SOCKET'] = path if socket_name == '/notify' else '@' + address[1:]
                    if not event_bus:
                        env['HALLKEEPER_EVENT_BUS_ADDRESS'] = 'unix:path=/nonexistent/bus'
                    daemon = self.start(env=env, wait_subscribed=False)
                    if event_bus:
                        self.assertEqual(b'READY=1', listener.recv(64))
                        self.assertEqual(1, self.device.event_rules(),
                                         'ready before the subscription was in force')
                        self.stop()
                    else:
                        self.assertEqual(1, daemon.wait(10))
                        listener.settimeout(0.2)
                        with self.assertRaises(socket.timeout):
                            listener.recv(64)
                finally:
                    listener.close()

    def test_signal_setup_failure_ends_with_status_1(self):
        if 'TSAN_OPTIONS' in os.environ:
            self.skipTest("the sigaction shim cannot stand in front of ThreadSanitizer's own")
        preload = os.path.join(BUILD_DIR, 'tests', 'libfail-sigaction.so')
        for signum in (signal.SIGHUP, signal.SIGPIPE):
            with self.subTest(signal=signum.name):
                self.restart_with({})
                env = self.device.bus.env()
                env['HK_FAIL_SIGACTION'] = str(int(signum))
                # A sanitizer build wants its runtime first; the shim is harmless.
                env['ASAN_OPTIONS'] = env.get('ASAN_OPTIONS', '') + ':verify_asan_link_order=0'
                daemon = self.device.start_daemon(env=env, wait_subscribed=False,
                                                  child_env={'LD_PRELOAD': preload})
                self.assertEqual(1, daemon.wait(10))
                self.assertEqual([(LOG_ERR, 'Failed to set up signal handlers.')], self.lines())
                self.assertFalse(self.device.wait_subscribed(timeout=0.2))

    def test_quit_during_a_slow_buzzer_call(self):
        """SIGTERM while a release's SetAlarm waits for the buzzer: the stop
        waits for the call, and what the request left on the event thread
        is cleaned up with it (the leak checkers look at the exit)."""
        self.restart_with({'buzzer': 'slow'})
        self.start()
        self.device.button('press', 'release')
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        self.stop()
        self.assertEqual([START_LINE, STOP_LINE], self.lines())

    def test_quit_while_the_button_is_held(self):
        self.start()
        # The publisher stays: the press is still pending at the stop.
        publisher = harness.Publisher(self.device.events.address)
        try:
            pressed = time.time()
            publisher.press()
            time.sleep(0.5)
            self.stop()
        finally:
            publisher.close()
        time.sleep(max(0.0, pressed + LONG_PRESS + 0.5 - time.time()))
        self.assertEqual([], self.device.buzzer.calls())
        self.assertEqual([], self.device.led.calls())
        self.assertEqual([START_LINE, STOP_LINE], self.lines())


class Presses(DaemonTestCase):

    def test_short_press_silences_the_alarm(self):
        self.start()
        self.device.button('hold', 1000)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        time.sleep(LONG_PRESS)
        self.assertEqual([('SetAlarm', 'False')],
                         [(m, a) for _, m, a in self.device.buzzer.calls()])
        self.assertEqual([], self.device.led.calls())
        self.assertEqual([], self.device.firmware.calls())
        self.assertEqual([START_LINE], self.lines())

    def test_long_press_beeps_shows_booting_and_powers_off(self):
        self.start()
        started, pressed = self.long_press()
        self.assert_shutdown_sequence()
        beep = self.device.buzzer.calls('Beep')[0][0]
        self.assertGreaterEqual(beep - started, LONG_PRESS - 0.01)
        self.assertLess(beep - pressed, LONG_PRESS + 1.0)
        # The release came after the timer: no alarm request.
        self.assertEqual([], self.device.buzzer.calls('SetAlarm'))
        # The LED's proxy loads no properties: the policy lets the daemon
        # send it SetState alone.
        self.assertEqual([], self.device.led.calls('GetAll'))
        # Every long press runs the whole sequence, also after a power-off.
        self.long_press()
        self.assert_shutdown_sequence(count=2)
        self.assertTrue(self.device.daemon.alive())
        self.assertEqual([START_LINE], self.lines())
        self.stop()

    def test_second_press_warns_and_the_first_press_counts(self):
        self.start()
        publisher = harness.Publisher(self.device.events.address)
        try:
            pressed = time.monotonic()
            publisher.press()
            time.sleep(1.0)
            publisher.press()
            self.assert_lines([START_LINE,
                               (LOG_WARNING, 'Timer already running for button press')])
            self.assertTrue(self.device.buzzer.wait_for('Beep', timeout=10.0))
        finally:
            publisher.close()
        held = self.device.buzzer.calls('Beep')[0][0] - pressed
        self.assertLess(held, LONG_PRESS + 0.9, 'the second press restarted the timer')
        self.assert_shutdown_sequence()

    def test_event_without_pressed_value_cannot_end_a_press(self):
        """An event of button 1 with no "pressed" key is not subscribed to:
        the press goes on, and a second press is warned about."""
        self.start()
        publisher = harness.Publisher(self.device.events.address)
        try:
            publisher.press()
            publisher.send({'button': '1'})
            publisher.press()
            self.assert_lines([START_LINE,
                               (LOG_WARNING, 'Timer already running for button press')])
            publisher.release()
            self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        finally:
            publisher.close()
        self.assertEqual(['SetAlarm'], [m for _, m, _ in self.device.buzzer.calls()])

    def test_release_without_press_does_nothing(self):
        self.start()
        self.device.button('release', 'release')
        time.sleep(0.5)
        self.assertEqual([], self.device.buzzer.calls())
        self.assertEqual([START_LINE], self.lines())

    def test_odd_events(self):
        """Other buttons and events without a "pressed" value never reach the
        button; any "pressed" value but "1" is a release; size is no issue."""
        self.start()
        big = 'x' * 100000
        b = self.device.button
        b('event', 'button=2', 'pressed=1')
        b('event', 'button=11', 'pressed=1')
        b('event', 'button=1')
        b('event', 'pressed=1')
        b('event')
        # The press and its release from one run: a press whose publisher
        # has gone is dropped.
        b('event', 'button=1', 'pressed=1', 'note=' + big, 'k' * 1000 + '=v',
          'event', 'button=1', 'pressed=' + big)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        # Each release's SetAlarm is waited for before the next press:
        # releases that come while a request is under way merge into one
        # request behind it, as they would here on a slow daemon (valgrind).
        for count, value in enumerate(['0', '', 'yes', ' 1', '11'], start=2):
            b('press', 'event', 'button=1', 'pressed=' + value)
            self.assertTrue(self.device.buzzer.wait_for('SetAlarm', count),
                            f'pressed={value!r} did not release the button')
        time.sleep(LONG_PRESS + 0.3)
        self.assertEqual(['SetAlarm'] * 6, [m for _, m, _ in self.device.buzzer.calls()])
        self.assertEqual([], self.device.led.calls())
        self.assertEqual([START_LINE], self.lines())
        self.stop()

    def test_events_from_other_senders_are_ignored(self):
        """A local process that does not own com.quelt.EventBus1 cannot
        press the button, broadcasting or sending straight to the daemon."""
        self.start()
        script = (
            'import dbus, dbus.lowlevel, os, sys\n'
            'bus = dbus.SystemBus()\n'
            'pid = int(sys.argv[1])\n'
            'driver = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")\n'
            'targets = [None] + [n for n in driver.ListNames(dbus_interface="org.freedesktop.DBus")\n'
            '    if n.startswith(":") and driver.GetConnectionUnixProcessID(n,\n'
            '        dbus_interface="org.freedesktop.DBus") == pid]\n'
            'assert len(targets) >= 2, targets\n'
            'for target in targets:\n'
            '    msg = dbus.lowlevel.SignalMessage("/com/quelt/EventBus1", "com.quelt.EventBus1", "Event")\n'
            '    if target:\n'
            '        msg.set_destination(target)\n'
            '    msg.append(dbus.Dictionary({"button": "1", "pressed": "1"}, signature="ss"))\n'
            '    bus.send_message(msg)\n'
            'bus.flush()\n')
        env = self.device.bus.env()
        env['DBUS_SYSTEM_BUS_ADDRESS'] = self.device.events.address
        subprocess.run([harness.PYTHON, '-c', script, str(self.device.daemon.pid)],
                       env=env, check=True, timeout=30)
        time.sleep(LONG_PRESS + 0.5)
        self.assertEqual([], self.device.buzzer.calls())
        self.assertEqual([], self.device.led.calls())
        # The genuine publisher is still heard.
        self.device.button('press', 'release')
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        self.assertEqual([START_LINE], self.lines())


PRESS_DROPPED = (LOG_INFO,
                 'Button event publisher lost while the button was down; the press is dropped')


class PublisherLost(DaemonTestCase):
    """The publisher goes away while the button is down: nobody is left to
    release it, so the press ends without a power-off and without a
    SetAlarm, and one info line says so."""

    def press_then_release_the_name(self):
        publisher = harness.Publisher(self.device.events.address)
        publisher.press()
        publisher.release_name()
        # No longer the publisher: this release is not believed.
        publisher.release()
        return publisher

    def press_then_kill_the_publisher(self):
        """The real tool, killed with SIGKILL while it holds the button."""
        tool = subprocess.Popen(
            harness.EXE_WRAPPER + [self.device.button_binary, '--verbose', 'press', 'wait', '60000'],
            env=self.device.bus.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            said = tool.stdout.readline().strip()
        finally:
            tool.kill()
            tool.wait(10)
            why = tool.stderr.read()
            tool.stdout.close()
            tool.stderr.close()
        self.assertEqual('press', said, why)
        self.assertEqual(-signal.SIGKILL, tool.returncode)
        return None

    def press_then_take_the_name_over(self):
        publisher = harness.Publisher(self.device.events.address,
                                      harness.Publisher.ALLOW_REPLACEMENT |
                                      harness.Publisher.DO_NOT_QUEUE)
        publisher.press()
        successor = harness.Publisher(self.device.events.address,
                                      harness.Publisher.REPLACE_EXISTING |
                                      harness.Publisher.DO_NOT_QUEUE)
        # The new owner's release finds no press to end.
        successor.release()
        publisher.close()
        return successor

    def test_a_press_whose_publisher_goes_never_powers_off(self):
        self.start()
        cases = [('name released', self.press_then_release_the_name),
                 ('connection closed (SIGKILL)', self.press_then_kill_the_publisher),
                 ('taken over by a new owner', self.press_then_take_the_name_over)]
        last_press = None
        for number, (name, lose) in enumerate(cases, 1):
            with self.subTest(case=name):
                last_press = time.time()
                left = lose()
                if left:
                    left.close()
                self.assert_lines([START_LINE] + [PRESS_DROPPED] * number)
        # Past the time the last press's timer would have fired.
        time.sleep(max(0.0, last_press + LONG_PRESS + 0.5 - time.time()))
        self.assertEqual([], self.device.buzzer.calls())
        self.assertEqual([], self.device.led.calls())
        self.assertEqual([], self.device.firmware.calls())
        self.assertEqual([START_LINE] + [PRESS_DROPPED] * len(cases), self.lines())
        # The next publisher is heard as before.
        self.device.button('hold', 100)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        self.stop()


LED_PROXY_ERROR = re.compile(r'^Error .+, failed to get proxy for service com\.quelt\.LEDController$')


class FeedbackFailures(DaemonTestCase):
    """Failures of the buzzer and the LED controller."""

    def test_feedback_failures(self):
        """No failure of the buzzer or the LED stops the power-off request;
        only the LED's are logged."""
        service_unknown = ('SetState failed: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: '
                           'The name com.quelt.LEDController was not provided by any .service files')
        cases = [
            ({'buzzer': 'absent'}, []),
            ({'buzzer': 'error'}, []),
            ({'buzzer': 'broken'}, []),
            ({'led': 'error'},
             [(LOG_WARNING, 'SetState failed: GDBus.Error:com.quelt.Error.Failed: led is out of order')]),
            ({'led': 'absent'}, [(LOG_WARNING, service_unknown)]),
            ({'led': 'broken'}, [(LOG_INFO, LED_PROXY_ERROR), (LOG_INFO, 'SetState failed: proxy is unset.')]),
        ]
        for services, expected in cases:
            with self.subTest(services=services):
                self.restart_with(services)
                self.start()
                self.long_press()
                self.assertTrue(self.device.firmware.wait_for('PowerOff', timeout=15.0))
                lines = self.lines()[1:]
                self.assertEqual(len(expected), len(lines), lines)
                for (level, text), (got_level, got_text) in zip(expected, lines):
                    self.assertEqual(level, got_level, got_text)
                    if isinstance(text, str):
                        self.assertEqual(text, got_text)
                    else:
                        self.assertRegex(got_text, text)
                if services.get('led', 'ok') == 'ok':
                    self.assertEqual(1, len(self.device.led.calls('SetState')))
                # The LED lines come from the daemon's own syslog connection.
                for r in self.device.syslog.messages():
                    self.assertEqual((LOG_DAEMON, 'hallkeeper'), (r['facility'], r['ident']))
                self.stop()

    def test_short_press_with_a_failing_buzzer_is_quiet(self):
        """Quiet, and not tried again: the bus answered (the buzzer that
        cannot be started is its answer), so the request ends there."""
        for mode in ('absent', 'error', 'broken'):
            with self.subTest(buzzer=mode):
                self.restart_with({'buzzer': mode})
                self.start()
                asked = harness.BusMonitor(
                    self.device.bus.address,
                    "type='method_call',destination='org.freedesktop.DBus'")
                try:
                    self.device.button('press', 'release')
                    if mode == 'error':
                        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
                    time.sleep(1.0)
                    self.assertEqual(0, asked.count('GetId'), 'the bus was asked again')
                    self.assertLessEqual(asked.count('StartServiceByName'), 1,
                                         'the request was tried again')
                finally:
                    asked.close()
                self.assertEqual([START_LINE], self.lines())
                self.stop()


class PowerOffFailures(DaemonTestCase):
    """Failures and odd answers of the firmware manager's power-off."""

    def test_power_off_failures_are_logged_and_the_daemon_goes_on(self):
        cases = [
            ('error', 'Failed to perform power off. Message: '
                      'GDBus.Error:com.quelt.Error.Failed: firmware is out of order'),
            ('absent', 'Failed to perform power off. Message: '
                       'GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: '
                       'The name com.quelt.FirmwareManager1 was not provided by any .service files'),
        ]
        for mode, text in cases:
            with self.subTest(firmware=mode):
                self.restart_with({'firmware': mode})
                self.start()
                self.long_press()
                self.assert_lines([START_LINE, (LOG_ERR, text)], timeout=15.0)
                self.assertEqual(1, len(self.device.led.calls('SetState')))
                # Still running, still at work.
                self.device.button('press', 'release')
                self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
                self.stop()

    def test_power_off_answered_late_or_with_a_value_is_a_success(self):
        """The request waits for as long as GLib's default call timeout
        allows, and takes any reply."""
        for mode in ('late', 'value'):
            with self.subTest(firmware=mode):
                self.restart_with({'firmware': mode})
                self.start()
                self.long_press()
                self.assertTrue(self.device.firmware.wait_for('PowerOff'))
                # The late answer comes 6 s after the call.
                time.sleep(7.0 if mode == 'late' else 0.5)
                self.assertEqual([START_LINE], self.lines())
                self.stop()


class AlarmRequests(DaemonTestCase):
    """A short press's request to silence the alarm, answered late or made
    without its thread."""

    def test_a_late_alarm_request_delays_no_later_press(self):
        """A short press's SetAlarm that the buzzer answers only after 6 s
        leaves the events after it on time: a 2300 ms hold right after it
        is a long press, with its Beep queued behind the SetAlarm at the
        buzzer, and the short press after that asks for its own SetAlarm."""
        self.restart_with({'buzzer': 'late'})
        self.start()
        self.device.button('hold', 300)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        self.long_press()
        self.device.button('hold', 300)
        self.assertTrue(self.device.firmware.wait_for('PowerOff', timeout=25),
                        f'no power-off: {self.device.buzzer.calls()}')
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm', count=2, timeout=15))
        self.assertEqual(['SetAlarm', 'Beep', 'SetAlarm'],
                         [m for _, m, _ in self.device.buzzer.calls()])
        self.assertEqual(1, len(self.device.led.calls('SetState')))
        # Stopped once the last SetAlarm has had its answer.
        time.sleep(max(0.0, self.device.buzzer.calls()[-1][0] + 6.5 - time.monotonic()))
        self.assertEqual([START_LINE], self.lines())
        self.stop()

    def test_without_its_request_thread_a_short_press_is_still_silenced(self):
        """A process that cannot start the thread for its alarm-off
        requests makes each one on the event thread, as it comes."""
        if 'TSAN_OPTIONS' in os.environ:
            self.skipTest("the thread shim cannot stand in front of ThreadSanitizer's own")
        preload = os.path.join(BUILD_DIR, 'tests', 'libfail-thread.so')
        env = self.device.bus.env()
        env['ASAN_OPTIONS'] = env.get('ASAN_OPTIONS', '') + ':verify_asan_link_order=0'
        self.start(env=env, child_env={'LD_PRELOAD': preload, 'HK_FAIL_THREAD': 'AlarmRequests'})
        for count in (1, 2):
            self.device.button('hold', 300)
            self.assertTrue(self.device.buzzer.wait_for('SetAlarm', count=count))
        self.long_press()
        self.assert_shutdown_sequence()
        self.assertEqual(2, len(self.device.buzzer.calls('SetAlarm')))
        self.assertEqual([START_LINE], self.lines())
        self.stop()


class NothingOutlivesARequest(DaemonTestCase):
    """Every proxy that a request makes is released, and no request opens
    a bus connection of its own: a leaked proxy is still reachable through
    GLib's tables, out of the leak checkers' sight, but keeps its match
    rules on the bus for good; a connection per request costs a Hello and
    an authentication each time, which a bus busy with somebody else's
    connections may refuse. Idle, the daemon holds one connection on each
    bus, the same ones all along: on the event bus the consumer's, with its
    two rules; on the system bus the process's shared one, with none."""

    def footprints(self):
        pid = self.device.daemon.pid
        return (harness.footprint(self.device.bus.address, pid),
                harness.footprint(self.device.events.address, pid))

    def test_back_to_the_idle_footprint_after_every_kind_of_request(self):
        self.start()
        d = self.device
        system, events = self.footprints()
        self.assertEqual((1, 1), (system['connections'], events['connections']),
                         self.footprints())
        started = (system['names'], events['names'])
        # GLib starts its threads with the first requests.
        d.button('hold', 50)
        self.assertTrue(d.buzzer.wait_for('SetAlarm'))
        self.long_press()
        self.assertTrue(d.firmware.wait_for('PowerOff'))

        def settled():
            system, events = self.footprints()
            return not system['match rules'] and (system, events)

        idle = harness.wait_until(settled, 10)
        self.assertTrue(idle, self.footprints())
        self.assertEqual(started, (idle[0]['names'], idle[1]['names']),
                         'a connection of the start was given up')
        rules = idle[1]['match rules']
        self.assertEqual(2, len(rules), idle)
        self.assertTrue(any("member='NameOwnerChanged'" in r and
                            "arg0='com.quelt.EventBus1'" in r for r in rules), rules)
        self.assertTrue(any("member='Event'" in r for r in rules), rules)
        # Only the daemon comes to the system bus meanwhile: the button's
        # events go on the event bus.
        hellos = harness.HelloCounter(d.bus.address)
        try:
            # Each press's SetAlarm before the next: releases that come
            # while a request is under way merge into one request behind it.
            for count in range(2, 12):
                d.button('hold', 20)
                self.assertTrue(d.buzzer.wait_for('SetAlarm', count))
            self.long_press()
            self.assertTrue(d.firmware.wait_for('PowerOff', 2))
            # And the same with every service gone.
            for service in d.services.values():
                service.stop()
            for _ in range(5):
                d.button('hold', 20)
            self.long_press()
            self.assert_lines([START_LINE, (LOG_WARNING, re.compile('^SetState failed: ')),
                               (LOG_ERR, re.compile('^Failed to perform power off'))],
                              timeout=15.0)
            self.assertEqual(0, hellos.count(), 'a request opened a connection of its own')
        finally:
            hellos.close()
        now = harness.wait_until(lambda: self.footprints() == idle and idle, 10)
        self.assertEqual(idle, now or self.footprints())
        print(f'\nidle footprint: {idle}', file=sys.stderr)


class QuitBeforePowerOff(DaemonTestCase):
    """The LED answers slowly, so that the quit signal comes while the
    sequence runs and before its power-off request is dispatched."""

    services = {'led': 'slow'}

    def test_quit_wins_over_a_long_press_due_in_the_same_iteration(self):
        """The main loop is held up in a long press's SetState (15 s, which
        leaves a busy machine room for the steps below) while a second
        press's timer falls due and a SIGTERM comes: when the call returns,
        both are pending in the same iteration, and the quit wins: no second
        sequence, no power-off."""
        self.restart_with({'led': 'later'})
        daemon = self.start()
        publisher = harness.Publisher(self.device.events.address)
        try:
            publisher.press()
            self.assertTrue(self.device.led.wait_for('SetState', timeout=10.0))
            publisher.release()
            publisher.press()
            time.sleep(LONG_PRESS + 0.5)
            self.assertFalse(self.device.led.calls('SetState')[0][0] + 15.0 < time.monotonic(),
                             'the SetState call was answered too soon for this test')
            daemon.signal(signal.SIGTERM)
            self.assertEqual(0, daemon.wait(30))
        finally:
            publisher.close()
        self.assertEqual(['Beep'], [m for _, m, _ in self.device.buzzer.calls()])
        self.assertEqual([], self.device.firmware.calls())
        self.assertEqual([START_LINE, STOP_LINE], self.lines())

    def test_queued_power_off_is_never_made(self):
        self.start()
        publisher = harness.Publisher(self.device.events.address)
        try:
            publisher.press()
            self.assertTrue(self.device.led.wait_for('SetState', timeout=4.0))
            self.device.daemon.signal(signal.SIGTERM)
            self.assertEqual(0, self.device.daemon.wait(10))
        finally:
            publisher.close()
        time.sleep(1.5)
        self.assertEqual([], self.device.firmware.calls())
        self.assertEqual([START_LINE, STOP_LINE], self.lines())


class ButtonToolUsage(harness.ReportingTestCase):
    """hallkeeper-button's command line: wrong usage is status 2 with a
    first line that names what is wrong, before the tool connects anywhere;
    right usage goes on to the bus, which is not there (status 1); --help
    lists the commands and the options."""

    WRONG = [
        (['--bogus', 'press'], 'unknown option: --bogus'),
        (['press', '-x'], 'unknown option: -x'),
        (['frobnicate'], 'unknown command: frobnicate'),
        (['event', 'novalue'], "event: 'novalue' is neither a KEY=VALUE pair nor a command"),
        (['event', 'button=1', 'novalue'],
         "event: 'novalue' is neither a KEY=VALUE pair nor a command"),
        (['event', '=1'], 'an event key may not be empty: =1'),
        (['wait', '86400001'],
         'wait 86400001: the time must be milliseconds, 0 to 86400000 (one day)'),
        (['hold', '-5'], 'hold -5: the time must be milliseconds, 0 to 86400000 (one day)'),
        (['wait', '+5'], 'wait +5: the time must be milliseconds, 0 to 86400000 (one day)'),
        (['wait', ' 5'], 'wait  5: the time must be milliseconds, 0 to 86400000 (one day)'),
        (['wait', '5s'], 'wait 5s: the time must be milliseconds, 0 to 86400000 (one day)'),
        (['press', 'wait'], 'wait needs a time in milliseconds, 0 to 86400000 (one day)'),
        (['--button'], '--button needs an id'),
        (['--verbose'], 'no command given'),
    ]
    RIGHT = [['wait', '86400000'], ['hold', '0'], ['event', 'novalue=', 'press'],
             ['event', 'press'], ['--button', '2', 'press', 'event', '-v']]

    def tool(self, *args):
        env = dict(os.environ)
        # No bus: a command line that passes fails to connect, at once.
        env['DBUS_SYSTEM_BUS_ADDRESS'] = 'unix:path=/nonexistent/system_bus_socket'
        return subprocess.run(
            harness.EXE_WRAPPER + [os.path.join(BUILD_DIR, 'cli', 'hallkeeper-button'), *args],
            capture_output=True, text=True, env=env, timeout=30)

    def test_wrong_usage_names_what_is_wrong(self):
        for args, message in self.WRONG:
            with self.subTest(args=args):
                out = self.tool(*args)
                self.assertEqual(2, out.returncode, out.stderr)
                lines = out.stderr.splitlines()
                self.assertEqual('hallkeeper-button: ' + message, lines[0])
                self.assertIn('Usage: hallkeeper-button [--button ID] [--verbose] COMMAND...',
                              lines)
                self.assertEqual('', out.stdout)

    def test_right_usage_goes_on_to_the_bus(self):
        for args in self.RIGHT:
            with self.subTest(args=args):
                out = self.tool(*args)
                self.assertEqual(1, out.returncode, out.stderr)
                self.assertRegex(out.stderr, '^hallkeeper-button: cannot publish on the event bus')

    def test_help_lists_the_commands_and_the_options(self):
        out = self.tool('--help')
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertEqual('', out.stderr)
        for entry in ('press', 'release', 'hold MS', 'wait MS', 'event [KEY=VALUE]...',
                      '--button ID', '-v, --verbose', '-h, --help'):
            self.assertRegex(out.stdout, '(?m)^  ' + re.escape(entry) + ' ', entry)
        self.assertLess(out.stdout.index('Commands'), out.stdout.index('Options:'))


class NothingLeftBehind(harness.ReportingTestCase):
    """A device's files, the captured output of every daemon started on it
    among them, go with it: a test run leaves nothing in the temporary
    folder."""

    def test_a_closed_device_leaves_nothing(self):
        tmp = tempfile.mkdtemp(prefix='hallkeeper-tmp-')
        saved = tempfile.tempdir
        tempfile.tempdir = tmp
        try:
            device = harness.Device(BUILD_DIR, event_bus=True)
            try:
                device.start_daemon()
                # Another daemon beside the device's own, as the tests that
                # start many make them.
                other = harness.Daemon(device.daemon_binary, device.bus, device.syslog)
                self.assertTrue(device.wait_subscribed(count=2))
                device.button('press', 'release')
                self.assertTrue(device.buzzer.wait_for('SetAlarm', 2))
                other.stop()
                self.assertEqual(0, device.stop_daemon())
                self.report = device.report()
            finally:
                device.close()
            self.assertEqual([], os.listdir(tmp))
        finally:
            tempfile.tempdir = saved
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    harness.test_main(lambda d: globals().__setitem__('BUILD_DIR', d))


if __name__ == '__main__':
    main()
