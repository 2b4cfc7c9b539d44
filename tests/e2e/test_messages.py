#!/usr/bin/python3
"""What the programs say to whoever runs them by hand: hallkeeper's
reason for stopping on stderr as well as in syslog (not where stderr is
the journal's stream, which has the syslog line already), and
hallkeeper-button's errors, which name the bus it tried and, when the
bus turns it away, who may publish there.

Run: test_messages.py --build-dir BUILD [unittest options]
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import harness  # noqa: E402
from harness import LOG_ERR, LOG_INFO, LOG_WARNING  # noqa: E402

BUILD_DIR = None

START_LINE = (LOG_INFO, 'Starting Hallkeeper')
STOP_LINE = (LOG_INFO, 'Hallkeeper stopped')
NOWHERE = 'unix:path=/nonexistent/bus_socket'
NOBODY = 65534

# Sets JOURNAL_STREAM, as systemd does, to the device and inode of a file
# (the daemon's own stderr: /proc/self/fd/2), then runs the program.
JOURNAL_STREAM_OF = 'JOURNAL_STREAM=$(stat -L -c %d:%i {}) exec "$@"'


class DaemonStopReasons(harness.ReportingTestCase):
    """hallkeeper stops at once when it cannot set its signals up or
    cannot subscribe to the button's events. Its syslog lines stay as
    they are; stderr gets one line with the reason, the library's own
    line included, unless stderr is the journal's stream."""

    def setUp(self):
        self.report = None
        self.device = harness.Device(BUILD_DIR, event_bus=True)

    def tearDown(self):
        self.report = self.device.report()
        self.device.close()

    def run_daemon(self, env, journal=None, child_env=None):
        """Runs the daemon until it exits; its syslog lines and stderr."""
        if self.device.daemon:
            self.device.daemon.stop()
            os.unlink(self.device.daemon.stderr_path)
        with self.device.syslog.lock:
            self.device.syslog.records.clear()
        script = JOURNAL_STREAM_OF.format(journal) if journal else 'exec "$@"'
        child_env = dict(child_env or {})
        if 'LD_PRELOAD' in child_env:
            # For the daemon alone, not for the shell and stat before it
            # (under an emulator those are the host's, and cannot load it).
            child_env['HK_TEST_PRELOAD'] = child_env.pop('LD_PRELOAD')
            script = script.replace('exec "$@"', 'LD_PRELOAD=$HK_TEST_PRELOAD exec "$@"')
        daemon = self.device.start_daemon(env=env, wait_subscribed=False, child_env=child_env,
                                          wrapper=['/bin/sh', '-c', script, 'sh'])
        status = daemon.wait(30)
        lines = [(r['priority'], r['message']) for r in self.device.syslog.messages()
                 if r['pid'] == daemon.pid]
        return status, lines, daemon.stderr()

    def test_cannot_subscribe(self):
        cases = {
            'HALLKEEPER_EVENT_BUS_ADDRESS':
                'cannot reach the event bus at ' + NOWHERE + ': Could not connect: ',
            'DBUS_SYSTEM_BUS_ADDRESS': 'cannot reach the system bus: ',
        }
        for variable, reason in cases.items():
            # JOURNAL_STREAM: none; naming the daemon's stderr; naming
            # another file (left from a unit that started the shell).
            for journal, on_stderr in ((None, True), ('/proc/self/fd/2', False),
                                       (self.device.bus.socket, True)):
                with self.subTest(bus=variable, journal=journal):
                    env = self.device.bus.env()
                    env[variable] = NOWHERE
                    status, lines, stderr = self.run_daemon(env, journal)
                    self.assertEqual(1, status)
                    why = 'EventBus: Event consumer HallKeeper: ' + reason
                    self.assertEqual(4, len(lines), lines)
                    self.assertEqual([START_LINE, (LOG_WARNING, 'Failed to create subscription '
                                                   'expression'), STOP_LINE],
                                     [lines[0], lines[2], lines[3]])
                    self.assertEqual(LOG_WARNING, lines[1][0])
                    self.assertTrue(lines[1][1].startswith(why), lines)
                    if on_stderr:
                        self.assertEqual(['hallkeeper: Cannot subscribe to the button\'s '
                                          'events: ' + lines[1][1]], stderr.splitlines())
                    else:
                        self.assertEqual('', stderr)

    def test_signal_setup_failure(self):
        if 'TSAN_OPTIONS' in os.environ:
            self.skipTest("the sigaction shim cannot stand in front of ThreadSanitizer's own")
        preload = os.path.join(BUILD_DIR, 'tests', 'libfail-sigaction.so')
        for journal, on_stderr in ((None, True), ('/proc/self/fd/2', False)):
            with self.subTest(journal=journal):
                env = self.device.bus.env()
                env['HK_FAIL_SIGACTION'] = str(int(signal.SIGPIPE))
                env['ASAN_OPTIONS'] = env.get('ASAN_OPTIONS', '') + ':verify_asan_link_order=0'
                status, lines, stderr = self.run_daemon(env, journal, {'LD_PRELOAD': preload})
                self.assertEqual(1, status)
                self.assertEqual([(LOG_ERR, 'Failed to set up signal handlers.')], lines)
                self.assertEqual(['hallkeeper: Failed to set up signal handlers.'] if on_stderr
                                 else [], stderr.splitlines())

    def test_a_stop_by_signal_says_nothing(self):
        daemon = self.device.start_daemon()
        self.assertEqual(0, self.device.stop_daemon(signal.SIGTERM))
        self.assertEqual('', daemon.stderr())


# A bus that lets nobody connect, and one that lets everybody connect but
# nobody own a name.
NO_CONNECT = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><deny user="*"/></policy>
</busconfig>
'''
NO_OWN = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
'''


class ButtonErrors(harness.ReportingTestCase):
    """hallkeeper-button names the address it tried and where that came
    from; when the bus refuses it, it says who may publish there."""

    DEFAULT = 'unix:path=/run/hallkeeper/event-bus'
    FROM_VARIABLE = '(from HALLKEEPER_EVENT_BUS_ADDRESS)'
    DEFAULT_ONE = "(the device's; HALLKEEPER_EVENT_BUS_ADDRESS names another)"
    WHO = ['hallkeeper-button: only root may publish there, or a user of the group '
           'hallkeeper-events',
           'that a policy file in /etc/hallkeeper/event-bus.d/ lets own com.quelt.EventBus1']

    def setUp(self):
        self.report = None
        self.workdir = tempfile.mkdtemp(prefix='hallkeeper-messages-')
        os.chmod(self.workdir, 0o755)
        self.buses = []

    def tearDown(self):
        for bus in self.buses:
            bus.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def bus(self, config):
        folder = os.path.join(self.workdir, str(len(self.buses)))
        os.makedirs(folder)
        self.buses.append(harness.SystemBus(folder, config))
        return self.buses[-1].address

    def press(self, address, user=None):
        env = dict(os.environ)
        env.pop('HALLKEEPER_EVENT_BUS_ADDRESS', None)
        if address is not None:
            env['HALLKEEPER_EVENT_BUS_ADDRESS'] = address
        binary = os.path.join(BUILD_DIR, 'cli', 'hallkeeper-button')
        # Another user reaches the binary also in a checkout in a home of
        # mode 0700.
        as_user = [] if user is None else \
            ['bwrap'] + harness.host_view(binary) + [
                'setpriv', f'--reuid={user}', f'--regid={user}', '--clear-groups']
        out = subprocess.run(as_user + harness.EXE_WRAPPER + [binary, 'press'],
                             capture_output=True, text=True, env=env, timeout=60)
        self.report = out.stderr
        return out.returncode, out.stderr.splitlines()

    def test_errors_name_the_address_and_who_may_publish(self):
        # address ('' counts as unset), the user it runs as (None: this
        # process's), the error's start, whether the bus refused
        cases = [
            (NOWHERE, None, 'Could not connect: No such file or directory', False),
            ('', None, 'Could not connect: No such file or directory', False),
            (self.bus(NO_CONNECT), None, 'The connection is closed', True),
            (self.bus(NO_OWN), None, 'GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: ',
             True),
        ]
        if os.path.exists('/run/hallkeeper/event-bus'):
            print('\nthe device event bus is here: its address is not tried', file=sys.stderr)
            cases.pop(1)
        # A user whom the socket's permissions keep out, as the device's
        # socket keeps out every user but root and its group's.
        if os.geteuid() == 0 and shutil.which('setpriv') and shutil.which('bwrap'):
            address = self.bus(NO_OWN)
            os.chmod(self.buses[-1].socket, 0o600)
            cases.append((address, NOBODY, 'Could not connect: Permission denied', True))
        else:
            print('\nnot root: a user kept out by the socket is not tried', file=sys.stderr)
        for address, user, error, refused in cases:
            with self.subTest(address=address, user=user):
                status, lines = self.press(address, user)
                self.assertEqual(1, status, lines)
                tried, origin = (address, self.FROM_VARIABLE) if address else \
                    (self.DEFAULT, self.DEFAULT_ONE)
                self.assertRegex(lines[0], '^' + re.escape(
                    f'hallkeeper-button: cannot publish on the event bus at {tried} {origin}: '
                    f'{error}'))
                self.assertEqual(self.WHO if refused else [], lines[1:])


class HelpTexts(unittest.TestCase):
    """The programs' help says which bus carries what, where the device
    event bus is, and who may publish there."""

    def help_text(self, program):
        # Where the environment points elsewhere, the help still names the
        # device's bus.
        env = dict(os.environ, HALLKEEPER_EVENT_BUS_ADDRESS=NOWHERE)
        out = subprocess.run(harness.EXE_WRAPPER + [os.path.join(BUILD_DIR, *program), '--help'],
                             capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertEqual('', out.stderr)
        return ' '.join(out.stdout.split())

    def test_help_names_the_buses_and_who_may_publish(self):
        cases = {
            ('cli', 'hallkeeper-button'): [
                'The bus: /run/hallkeeper/event-bus, or the address in '
                'HALLKEEPER_EVENT_BUS_ADDRESS.',
                'Root may publish there; another user needs the group hallkeeper-events and a '
                'policy file in /etc/hallkeeper/event-bus.d/ that lets it own the name.'],
            ('bridge', 'hallkeeper-keys'): [
                'as the owner of com.quelt.EventBus1 on the device event bus '
                '(/run/hallkeeper/event-bus, or the address in HALLKEEPER_EVENT_BUS_ADDRESS). '
                'On the system bus it only asks logind for its power-key lock',
                'run it as root (sudo /usr/sbin/hallkeeper-keys ...) with '
                'hallkeeper-keys.service stopped',
                'Another user needs the groups input and hallkeeper-events and a policy file in '
                '/etc/hallkeeper/event-bus.d/ that lets it own the name'],
        }
        for program, says in cases.items():
            with self.subTest(program=program[1]):
                text = self.help_text(program)
                for said in says:
                    self.assertIn(said, text)


def main():
    harness.test_main(lambda d: globals().__setitem__('BUILD_DIR', d))


if __name__ == '__main__':
    main()
