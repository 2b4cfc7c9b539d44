#!/usr/bin/python3
"""The device event bus on dbus-broker, as the packages' drop-in runs it
(data/hallkeeper-event-bus-dbus-broker.conf.in: its own user, the
installed configuration, the broker at SCHED_DEADLINE by the drop-in's own
ExecStartPost= command), flooded with connections by a member of
hallkeeper-events whom no policy file admits, with the real daemon
listening on it. During the flood the bus must neither end nor hold up the
publisher's events (1900 ms and 2100 ms holds come out right), nor take
more than its budget of a processor; right after it, a new client is
answered at once.

Run: test_event_bus_flood.py --build-dir BUILD [unittest options]
"""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(HERE, '..'))
import harness  # noqa: E402
import procs  # noqa: E402
import test_device  # noqa: E402

BUILD_DIR = None
DROPIN = os.path.join(SOURCE_DIR, 'data', 'hallkeeper-event-bus-dbus-broker.conf.in')

# The bus's own user in the test's /etc/passwd; the intruder is a member of
# hallkeeper-events, and no policy file names it.
EVENTS_UID = 64993
PASSWD = test_device.PASSWD + (f'hallkeeper-events:x:{EVENTS_UID}:{test_device.EVENTS_GID}'
                               '::/nonexistent:/usr/sbin/nologin\n')
GROUP = test_device.GROUP.replace(f'hallkeeper-events:x:{test_device.EVENTS_GID}:hallkeeper',
                                  f'hallkeeper-events:x:{test_device.EVENTS_GID}:'
                                  'hallkeeper,intruder')

SCHED_DEADLINE = 6  # not in Python's os module
RESET_ON_FORK = getattr(os, 'SCHED_RESET_ON_FORK', 0x40000000)
# The share of a processor that the broker may take during the flood: its
# budget is 2 ms of every 10 ms.
SHARE_BOUND = 0.35

# A flood as the intruder: python3 -c FLOOD SOCKET KIND, until a line on
# stdin. "incomplete": connections that send the NUL byte that starts the
# authentication and nothing more, 200 held, the oldest closed as each new
# one is made. "churn": connections that authenticate and hang up, one
# after another. Says "ready", and at the end how many connections it made
# and how many the socket did not take within 1 s.
FLOOD = r"""
import collections, os, socket, sys, threading, time
path, kind = sys.argv[1], sys.argv[2]
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
auth = b'\0AUTH EXTERNAL ' + str(os.getuid()).encode().hex().encode() + b'\r\n'
held, made, errors = collections.deque(), 0, 0
print('ready', flush=True)
t = time.monotonic()
while not stop.is_set():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(1.0)
    try:
        s.connect(path)
    except OSError:
        s.close()
        errors += 1
        continue
    made += 1
    try:
        # A bus that refuses the user as it takes the connection has
        # closed it by now.
        if kind == 'incomplete':
            s.send(b'\0')
        else:
            s.send(auth)
            s.recv(256)
    except OSError:
        pass
    if kind == 'incomplete':
        held.append(s)
        if len(held) > 200:
            held.popleft().close()
    else:
        s.close()
print(f'made {made} in {time.monotonic() - t:.1f} s, {errors} not taken', flush=True)
"""

FLOODS = ('incomplete', 'churn')


def dropin_budget_command():
    """The drop-in's ExecStartPost= command as systemd runs it: without its
    prefixes, "$$" as "$"; MAINPID comes from the environment."""
    lines = [line for line in test_device.unit_properties(DROPIN).get('ExecStartPost', [])]
    assert len(lines) == 1, lines
    line = lines[0].lstrip('-+@:!')
    return shlex.split(line.replace('$$', '$'))


@unittest.skipUnless(os.geteuid() == 0, 'the bus runs as its own user and the flood as another: '
                     'run as root')
@unittest.skipUnless(all(shutil.which(p) for p in ('setpriv', 'bwrap', 'chrt')),
                     'needs setpriv, bwrap and chrt')
@unittest.skipUnless(shutil.which('dbus-broker-launch'),
                     'dbus-broker is not installed (tools/install-deps installs it)')
class MemberFlood(harness.ReportingTestCase):
    """The event bus on dbus-broker as the drop-in runs it, flooded by a
    member of its group."""

    # The flood keeps a processor busy while holds must come out right.
    run_alone = True

    def setUp(self):
        self.report = None
        self.etc, users = test_device.users_etc(PASSWD, GROUP)
        users = ['bwrap', '--dev-bind', '/', '/'] + users + ['--die-with-parent', '--']
        self.device = harness.Device(BUILD_DIR, bus_wrapper=users, event_bus=True,
                                     event_bus_config=test_device.device_event_bus_config([]),
                                     event_bus_user=EVENTS_UID, event_bus_broker=True)
        self.bus = self.device.events
        test_device.as_socket_unit(self.bus.socket)
        self.launcher = self.bus.launcher_pid()
        self.assertGreater(self.launcher, 0, 'no dbus-broker-launch')
        # The unit's processes may run on every processor (it sets no
        # CPUAffinity=), which SCHED_DEADLINE requires; the test's may have
        # been narrowed (taskset).
        for pid in (self.launcher, procs.process_named(self.launcher, 'dbus-broker')):
            for task in os.listdir(f'/proc/{pid}/task') if pid else []:
                try:
                    os.sched_setaffinity(int(task), range(os.cpu_count()))
                except OSError:
                    pass
        out = subprocess.run(dropin_budget_command(), capture_output=True, text=True,
                             env=dict(os.environ, MAINPID=str(self.launcher)), timeout=30)
        if out.returncode != 0:
            if 'not permitted' in out.stderr or 'Device or resource busy' in out.stderr:
                self.skipTest(f'the kernel refuses the budget here: {out.stderr.strip()}')
            self.fail(f'the drop-in\'s ExecStartPost= failed: {out.stderr.strip()}')
        self.broker = procs.process_named(self.launcher, 'dbus-broker')
        self.assertIsNotNone(self.broker, 'no broker under the launcher')

    def tearDown(self):
        self.report = self.device.report() + '\n--- event bus ---\n' + self.bus.log()
        self.device.close()
        shutil.rmtree(self.etc, ignore_errors=True)

    def hold(self, publisher, ms):
        """A hold of ms: the calls the device services got for it, once the
        daemon has answered (or 10 s have passed)."""
        before = {k: len(s.calls()) for k, s in self.device.services.items()}
        pressed = time.monotonic()
        publisher.press()
        time.sleep(max(0.0, pressed + ms / 1000 - time.monotonic()))
        publisher.release()
        wanted = self.device.firmware if ms >= 2000 else self.device.buzzer
        harness.wait_until(lambda: len(wanted.calls()) > before[wanted.key], 10)
        time.sleep(0.3)
        return {k: [m for _, m, _ in s.calls()[before[k]:]]
                for k, s in self.device.services.items()}

    def answered_after(self):
        """Seconds until a new connection is answered by the bus."""
        t0 = time.monotonic()
        while time.monotonic() - t0 < 30:
            out = subprocess.run(['dbus-send', '--bus=' + self.bus.address, '--print-reply',
                                  '--reply-timeout=1000', '--dest=org.freedesktop.DBus',
                                  '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetId'],
                                 capture_output=True)
            if out.returncode == 0:
                break
        return time.monotonic() - t0

    def test_a_members_flood_leaves_the_bus_up_routing_and_within_its_budget(self):
        self.assertEqual(SCHED_DEADLINE, os.sched_getscheduler(self.broker) & ~RESET_ON_FORK,
                         'the drop-in left the broker without its budget')
        daemon = self.device.start_daemon()
        publisher = harness.Publisher(self.bus.address)
        try:
            for kind in FLOODS:
                with self.subTest(flood=kind):
                    flood = harness.Child(
                        ['setpriv', f'--reuid={test_device.INTRUDER_UID}',
                         f'--regid={test_device.INTRUDER_UID}',
                         f'--groups={test_device.EVENTS_GID}',
                         harness.PYTHON, '-c', FLOOD, self.bus.socket, kind])
                    with flood:
                        self.assertEqual('ready', flood.ready())
                        cpu0, t0 = procs.cpu_seconds(self.broker), time.monotonic()
                        time.sleep(1.0)
                        outcomes = {ms: self.hold(publisher, ms) for ms in (1900, 2100)}
                        alive = self.bus.process.poll() is None and \
                            procs.process_named(self.launcher, 'dbus-broker') == self.broker
                        used = procs.cpu_seconds(self.broker) if alive else float('nan')
                        share = (used - cpu0) / (time.monotonic() - t0)
                        flood.finish('stop\n', timeout=30)
                    answered = self.answered_after()
                    print(f'\n{kind}: {flood.out.strip()}; the broker took {share:.0%} of a '
                          f'processor; a new connection answered {answered:.2f} s after; '
                          f'holds: {outcomes}', file=sys.stderr)
                    self.assertTrue(alive, 'the event bus ended under the flood')
                    self.assertTrue(daemon.alive(), 'the daemon lost the event bus')
                    self.assertEqual(['SetAlarm'], outcomes[1900]['buzzer'], outcomes)
                    self.assertEqual([], outcomes[1900]['firmware'], outcomes)
                    self.assertEqual(['PowerOff'], outcomes[2100]['firmware'], outcomes)
                    self.assertTrue(flood.out.startswith('made ') and
                                    int(flood.out.split()[1]) > 0,
                                    f'the flood made no connection: {flood.out} {flood.err}')
                    self.assertLess(share, SHARE_BOUND, 'the flood took the broker past its budget')
                    self.assertLess(answered, 10.0, 'the bus was still busy with the flood')
        finally:
            publisher.close()
        daemon.signal(signal.SIGTERM)
        self.assertEqual(0, daemon.wait(10))


def main():
    harness.test_main(lambda d: globals().__setitem__('BUILD_DIR', d))


if __name__ == '__main__':
    main()
