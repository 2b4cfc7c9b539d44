#!/usr/bin/python3
"""The simulated device service (tests/device_sim.py) itself, as the suites,
the benchmarks and the test device rely on it: how each mode answers, what
its call log records, that a slow answer holds up no other call, that a
service started again goes on with its log, and the firmware manager's
armed power-off.

Run: test_device_sim.py --build-dir BUILD [unittest options]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))
import harness  # noqa: E402

NOBODY = 65534


class DeviceSim(harness.ReportingTestCase):

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix='hallkeeper-sim-')
        os.chmod(self.workdir, 0o755)
        # Any user may connect, so that another user's calls are logged too.
        self.bus = harness.SystemBus(self.workdir, harness.BUS_CONFIG.replace(
            '<policy context="default">', '<policy context="default">\n    <allow user="*"/>'))
        self.stoppers = []

    def tearDown(self):
        for stop in reversed(self.stoppers):
            stop()
        self.bus.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def mock(self, key, mode='ok'):
        service = harness.MockService(self.bus, self.workdir, key, mode)
        self.stoppers.append(service.stop)
        return service

    def run_sim(self, key, *options):
        """device_sim.py as the test device's units run it, once it is ready."""
        process = subprocess.Popen([harness.PYTHON, harness.DEVICE_SIM, key, '--ready'] +
                                   list(options), env=self.bus.env(), stdout=subprocess.PIPE,
                                   text=True)

        def stop():
            if process.poll() is None:
                process.terminate()
                process.wait(5)
            process.stdout.close()
        self.stoppers.append(stop)
        self.assertEqual('ready', process.stdout.readline().strip())
        return stop

    def send(self, key, method, *args, uid=None, interface=None, timeout_ms=25000, wait=True):
        """dbus-send as the user (default: this process's): (seconds until
        the answer, its exit status, what it printed); with wait=False, the
        running process."""
        name, path, own_interface, _ = harness.SERVICES[key]
        user = [] if uid in (None, os.geteuid()) else ['setpriv', f'--reuid={uid}',
                                                       f'--regid={uid}', '--clear-groups']
        command = user + ['dbus-send', '--bus=' + self.bus.address, '--print-reply',
                          f'--reply-timeout={timeout_ms}', '--dest=' + name, path,
                          f'{interface or own_interface}.{method}'] + list(args)
        if not wait:
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.stoppers.append(lambda: (process.kill(), process.wait()))
            return process
        t0 = time.monotonic()
        out = subprocess.run(command, capture_output=True, text=True, timeout=60)
        return time.monotonic() - t0, out.returncode, out.stdout + out.stderr

    def records(self, path):
        with open(path, encoding='utf-8') as f:
            return [json.loads(line) for line in f]

    def test_each_mode_answers_as_it_says_and_get_all_at_once(self):
        # mode: (the answer's text, the least and the most it takes, s)
        cases = {
            'ok': ('method return', 0.0, 5.0),
            'value': ('string "done"', 0.0, 5.0),
            'error': ('Error com.quelt.Error.Failed: led is out of order', 0.0, 5.0),
            'slow': ('method return', 0.7, 10.0),
            'hang': ('Error org.freedesktop.DBus.Error.NoReply', 1.5, 20.0),
        }
        for mode, (text, least, most) in cases.items():
            with self.subTest(mode=mode):
                led = self.mock('led', mode)
                try:
                    took, _, said = self.send('led', 'SetState', 'string:LED_STATE_BOOTING',
                                              timeout_ms=2000)
                    self.assertIn(text, said)
                    self.assertGreaterEqual(took, least)
                    self.assertLess(took, most)
                    _, status, said = self.send('led', 'GetAll', 'string:' + led.interface,
                                                interface='org.freedesktop.DBus.Properties',
                                                timeout_ms=2000)
                    self.assertEqual((0, []), (status, [
                        line for line in said.splitlines()[1:]
                        if line.strip() not in ('array [', ']')]), said)
                    self.assertEqual([('SetState', '"LED_STATE_BOOTING"')],
                                     [(m, a) for _, m, a in led.calls()])
                    self.assertEqual([('GetAll', '"com.quelt.LEDController"')],
                                     [(m, a) for _, m, a in led.calls('GetAll')])
                finally:
                    led.stop()

    def test_the_log_records_each_call_with_its_caller_and_times(self):
        self.check_records([os.geteuid()])

    @unittest.skipUnless(os.geteuid() == 0, "another user's calls: run as root to switch users")
    def test_the_log_records_another_users_calls_as_theirs(self):
        self.check_records([NOBODY])

    def check_records(self, users):
        buzzer = self.mock('buzzer')
        for uid, text in zip(users, ('False', 'True')):
            args = ['boolean:' + text.lower()]
            with self.subTest(uid=uid):
                mono, real = time.monotonic(), time.time()
                _, status, said = self.send('buzzer', 'SetAlarm', *args, uid=uid)
                self.assertEqual(0, status, said)
                record = buzzer.records()[-1]
                self.assertEqual(('SetAlarm', [text == 'True'], uid),
                                 (record['method'], record['args'], record['uid']))
                self.assertIs(bool, type(record['args'][0]))
                self.assertTrue(record['sender'].startswith(':'), record)
                self.assertLessEqual(mono, record['mono'])
                self.assertLessEqual(record['mono'], time.monotonic())
                self.assertLess(abs(record['real'] - real), 60)
                self.assertEqual(('SetAlarm', text), buzzer.calls()[-1][1:])
                self.assertEqual(record['mono'], buzzer.calls()[-1][0])

    def test_a_slow_answer_holds_up_no_other_call(self):
        led = self.mock('led', 'later')
        first = self.send('led', 'SetState', 'string:A', wait=False)
        self.assertTrue(led.wait_for('SetState', 1, timeout=10))
        self.send('led', 'SetState', 'string:B', wait=False)
        # Both are in the log while the first one's answer is 15 s away.
        self.assertTrue(led.wait_for('SetState', 2, timeout=10))
        self.assertIsNone(first.poll())
        self.assertEqual(['"A"', '"B"'], [a for _, _, a in led.calls()])

    def test_a_service_started_again_goes_on_with_its_log(self):
        log = os.path.join(self.workdir, 'calls.jsonl')
        for method in ('Beep', 'Reset'):
            stop = self.run_sim('buzzer', '--log', log, '--sync')
            self.assertEqual(0, self.send('buzzer', method)[1])
            stop()
        self.assertEqual(['Beep', 'Reset'], [r['method'] for r in self.records(log)])

    def test_power_off_powers_off_only_while_armed(self):
        folder = os.path.join(self.workdir, 'firmware')
        os.makedirs(folder)
        log = os.path.join(folder, 'calls.jsonl')
        self.run_sim('firmware', '--log', log, '--power-off-dir', folder)
        self.assertEqual(0, self.send('firmware', 'PowerOff')[1])
        self.assertFalse(os.path.exists(os.path.join(folder, 'poweroff')))
        open(os.path.join(folder, 'armed'), 'w').close()
        self.assertEqual(0, self.send('firmware', 'PowerOff')[1])
        calls = self.records(log)
        self.assertEqual(['PowerOff', 'PowerOff'], [r['method'] for r in calls])
        with open(os.path.join(folder, 'poweroff'), encoding='utf-8') as f:
            self.assertEqual(calls[1]['sender'] + '\n', f.read())

    def test_wrong_usage_is_refused_with_a_reason(self):
        env = dict(self.bus.env())
        env.pop('RUNTIME_DIRECTORY', None)
        for args, reason in ((['buzzer'], '--log is needed without $RUNTIME_DIRECTORY'),
                             (['speaker', '--log', 'x'], "invalid choice: 'speaker'"),
                             (['led', '--log', 'x', '--mode', 'fast'], "invalid choice: 'fast'")):
            with self.subTest(args=args):
                out = subprocess.run([harness.PYTHON, harness.DEVICE_SIM] + args, env=env,
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(2, out.returncode)
                self.assertIn(reason, out.stderr)


if __name__ == '__main__':
    harness.test_main(lambda build_dir: None)
