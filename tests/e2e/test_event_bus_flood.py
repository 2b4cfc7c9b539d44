#!/usr/bin/python3
"""The device event bus under a member's flood: on dbus-broker, as the
packages' drop-in runs it (data/hallkeeper-event-bus-dbus-broker.conf.in: its own user, the
installed configuration, the broker at SCHED_DEADLINE by the drop-in's
ExecStartPost= script), flooded with connections by a member of
hallkeeper-events whom no policy file admits, with the real daemon
listening on it. The socket here has no ACL: on a device the socket's ACL
turns such a member away before the bus sees it (event-bus-access, tested
in test_event_bus_access.py), so this is the bus itself under a flood
that only a user the socket lets in can make. During the flood the bus must neither end nor hold up the
publisher's events (1900 ms and 2100 ms holds come out right), nor take
more than its budget of a processor; right after it, a new client is
answered at once; on dbus-daemon at the unit's budget, under churn
(MemberFloodOnDbusDaemon). And the script that gives the bus its budget, on its
own (Budget): dbus-daemon's process, or a broker there at once or later,
none, a launcher or a broker that ends, a kernel that refuses the budget.

Run: test_event_bus_flood.py --build-dir BUILD [unittest options]
"""

import os
import shlex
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
import harness  # noqa: E402
import procs  # noqa: E402
import test_device  # noqa: E402

BUILD_DIR = None
DROPIN = os.path.join(SOURCE_DIR, 'data', 'hallkeeper-event-bus-dbus-broker.conf.in')
BUDGET = os.path.join(SOURCE_DIR, 'data', 'hallkeeper-event-bus-budget')
UNIT = os.path.join(SOURCE_DIR, 'data', 'hallkeeper-event-bus.service.in')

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
# budget is 5 ms of every 10 ms.
SHARE_BOUND = 0.6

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


def dropin_budget_command(launcher):
    """The drop-in's ExecStartPost= command (the one after the reset of the
    unit's own) as systemd runs it for the launcher: without its prefixes,
    with the script of the source tree (installed as it is), $MAINPID
    given."""
    lines = test_device.unit_properties(DROPIN).get('ExecStartPost', [])
    assert len(lines) == 2 and lines[0] == '', lines
    program, *arguments = shlex.split(lines[1].lstrip('-+:!'))
    assert program == '@libexecdir@/hallkeeper/event-bus-budget', program
    assert arguments == ['--broker', '$MAINPID'], arguments
    return [BUDGET, '--broker', str(launcher)]


def unit_budget_command(bus):
    """The event bus unit's own ExecStartPost= command as systemd runs it
    for dbus-daemon (process bus), as dropin_budget_command does."""
    lines = test_device.unit_properties(UNIT).get('ExecStartPost', [])
    assert len(lines) == 1, lines
    program, *arguments = shlex.split(lines[0].lstrip('-+:!'))
    assert program == '@libexecdir@/hallkeeper/event-bus-budget', program
    assert arguments == ['$MAINPID'], arguments
    return [BUDGET, str(bus)]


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
    # The bus on dbus-broker (the drop-in), or on dbus-daemon (the unit).
    broker = True
    floods = FLOODS

    def setUp(self):
        self.report = None
        self.etc, users = test_device.users_etc(PASSWD, GROUP)
        users = ['bwrap', '--dev-bind', '/', '/'] + users + ['--die-with-parent', '--']
        self.device = harness.Device(BUILD_DIR, bus_wrapper=users, event_bus=True,
                                     event_bus_config=test_device.device_event_bus_config([]),
                                     event_bus_user=EVENTS_UID, event_bus_broker=self.broker)
        self.bus = self.device.events
        test_device.as_socket_unit(self.bus.socket)
        if self.broker:
            self.launcher = self.bus.launcher_pid()
            self.assertGreater(self.launcher, 0, 'no dbus-broker-launch')
            pids = [self.launcher, procs.process_named(self.launcher, 'dbus-broker')]
        else:
            self.launcher = None
            pids = [procs.process_named(self.bus.process.pid, 'dbus-daemon')]
            self.assertIsNotNone(pids[0], 'no dbus-daemon')
        # The unit's processes may run on every processor (it sets no
        # CPUAffinity=), which SCHED_DEADLINE requires; the test's may have
        # been narrowed (taskset).
        for pid in pids:
            for task in os.listdir(f'/proc/{pid}/task') if pid else []:
                try:
                    os.sched_setaffinity(int(task), range(os.cpu_count()))
                except OSError:
                    pass
        command = dropin_budget_command(self.launcher) if self.broker else \
            unit_budget_command(pids[0])
        out = subprocess.run(command, capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            if 'the kernel refused' in out.stderr:
                self.skipTest(f'the kernel refuses the budget here: {out.stderr.strip()}')
            self.fail(f'the ExecStartPost= failed: {out.stderr.strip()}')
        self.bus_pid = procs.process_named(self.launcher, 'dbus-broker') if self.broker else pids[0]
        self.assertIsNotNone(self.bus_pid, 'no broker under the launcher')

    def bus_alive(self):
        if self.bus.process.poll() is not None:
            return False
        if self.broker:
            return procs.process_named(self.launcher, 'dbus-broker') == self.bus_pid
        return procs.process_named(self.bus.process.pid, 'dbus-daemon') == self.bus_pid

    def tearDown(self):
        self.report = self.device.report() + (
            '\n--- event bus ---\n' + self.bus.log() if self.broker else '')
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
        self.assertEqual(SCHED_DEADLINE, os.sched_getscheduler(self.bus_pid) & ~RESET_ON_FORK,
                         'the bus was left without its budget')
        daemon = self.device.start_daemon()
        publisher = harness.Publisher(self.bus.address)
        try:
            for kind in self.floods:
                with self.subTest(flood=kind):
                    flood = harness.Child(
                        ['setpriv', f'--reuid={test_device.INTRUDER_UID}',
                         f'--regid={test_device.INTRUDER_UID}',
                         f'--groups={test_device.EVENTS_GID}',
                         harness.PYTHON, '-c', FLOOD, self.bus.socket, kind])
                    with flood:
                        self.assertEqual('ready', flood.ready())
                        cpu0, t0 = procs.cpu_seconds(self.bus_pid), time.monotonic()
                        time.sleep(1.0)
                        outcomes = {ms: self.hold(publisher, ms) for ms in (1900, 2100)}
                        alive = self.bus_alive()
                        share = ((procs.cpu_seconds(self.bus_pid) if alive else float('nan')) - cpu0) / \
                            (time.monotonic() - t0)
                        flood.finish('stop\n', timeout=30)
                    answered = self.answered_after()
                    print(f'\n{kind}: {flood.out.strip()}; the bus took {share:.0%} of a '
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
                    self.assertLess(share, SHARE_BOUND, 'the flood took the bus past its budget')
                    self.assertLess(answered, 10.0, 'the bus was still busy with the flood')
        finally:
            publisher.close()
        daemon.signal(signal.SIGTERM)
        self.assertEqual(0, daemon.wait(10))


# chrt as the kernel answers it, for the budget's cases: HK_CHRT "ok" (the
# policy is set), "refuse" (as a kernel without SCHED_DEADLINE, or with the
# broker on fewer processors than the machine's) or "vanish" (the broker
# ends as chrt is about to set it). Each call's arguments go to HK_CHRT_LOG.
CHRT = r"""#!/bin/sh
printf '%s\n' "$*" >> "$HK_CHRT_LOG"
for pid; do :; done
case $HK_CHRT in
refuse)
    echo "chrt: failed to set pid $pid's policy: Operation not permitted" >&2
    exit 1 ;;
vanish)
    kill -KILL "$pid"
    while grep -q '^State:[[:space:]]*[^ZX]' /proc/"$pid"/status 2>/dev/null; do sleep 0.01; done
    echo "chrt: failed to set pid $pid's policy: No such process" >&2
    exit 1 ;;
esac
exit 0
"""

# A launcher as dbus-broker-launch is one for the budget: sh -c SCRIPT
# BROKER, where BROKER is sleep by the broker's name.
BROKER_AT_ONCE = '"$0" 60 & wait'
BROKER_LATER = 'sleep 1; "$0" 60 & wait'
NO_BROKER = 'sleep 60'
LAUNCHER_ENDS = 'sleep 0.3'

# (case, --broker or not, the launcher (or the bus itself), chrt, status,
# what it says ({launcher} and {broker} filled in), the process chrt is
# asked for: "broker", "bus" (the process given) or None)
BUDGET_CASES = [
    ('dbus-daemon: the bus itself', False, NO_BROKER, 'ok', 0, '', 'bus'),
    ('dbus-daemon: a kernel that refuses SCHED_DEADLINE', False, NO_BROKER, 'refuse', 1,
     "event-bus-budget: the kernel refused the event bus (pid {launcher}) its budget of "
     "SCHED_DEADLINE 5 ms every 10 ms (chrt: failed to set pid {launcher}'s policy: "
     "Operation not permitted); it keeps the policy it has", 'bus'),
    ('the broker there at once', True, BROKER_AT_ONCE, 'ok', 0, '', 'broker'),
    ('no child yet: the broker comes 1 s later', True, BROKER_LATER, 'ok', 0, '', 'broker'),
    ('no broker within 5 s', True, NO_BROKER, 'ok', 1,
     'event-bus-budget: no broker under the launcher (pid {launcher}) after 5 s', None),
    ('the launcher ends first', True, LAUNCHER_ENDS, 'ok', 1,
     'event-bus-budget: the launcher (pid {launcher}) ended before it started the broker', None),
    ('a broker that goes', True, BROKER_AT_ONCE, 'vanish', 1,
     'event-bus-budget: the broker (pid {broker}) ended before its budget was set', 'broker'),
    ('a kernel that refuses SCHED_DEADLINE', True, BROKER_AT_ONCE, 'refuse', 1,
     "event-bus-budget: the kernel refused the broker (pid {broker}) its budget of "
     "SCHED_DEADLINE 5 ms every 10 ms (chrt: failed to set pid {broker}'s policy: Operation "
     "not permitted); it keeps the policy it has", 'broker'),
]


class Budget(unittest.TestCase):
    """The units' ExecStartPost= script, which gives the event bus its
    budget (dbus-daemon, the process it is given; dbus-broker, the broker
    it finds under its launcher), against processes of its own and a chrt
    that answers as the kernel would."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='hallkeeper-budget-')
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        bin_dir = harness.stand_ins(self.folder, {'chrt': CHRT})
        # comm is the name the program was started by.
        self.broker_exe = os.path.join(self.folder, 'dbus-broker')
        os.symlink(shutil.which('sleep'), self.broker_exe)
        self.log = os.path.join(self.folder, 'chrt.log')
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ['PATH'],
                        HK_CHRT_LOG=self.log)

    def launcher(self, script):
        launcher = subprocess.Popen(['/bin/sh', '-c', script, self.broker_exe],
                                    start_new_session=True)

        def end():
            try:
                os.killpg(launcher.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            launcher.wait()
        self.addCleanup(end)
        # Reaped as soon as it ends, as systemd reaps a unit's main process.
        threading.Thread(target=launcher.wait, daemon=True).start()
        return launcher.pid

    def test_cases(self):
        budget = dropin_budget_command(0)[0]
        for name, broker_mode, script, chrt, status, says, target in BUDGET_CASES:
            with self.subTest(case=name):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                launcher = self.launcher(script)
                out = subprocess.run([budget] + (['--broker'] if broker_mode else []) +
                                     [str(launcher)], capture_output=True, text=True,
                                     env=dict(self.env, HK_CHRT=chrt), timeout=30)
                try:
                    with open(self.log, encoding='utf-8') as f:
                        calls = f.read().splitlines()
                except FileNotFoundError:
                    calls = []
                pid = calls[0].split()[-1] if calls else '?'
                self.assertEqual(status, out.returncode, out.stderr)
                self.assertEqual(says.format(launcher=launcher, broker=pid), out.stderr.strip())
                if target is None:
                    self.assertEqual([], calls)
                    continue
                self.assertEqual([f'--deadline --sched-runtime 5000000 --sched-deadline 10000000 '
                                  f'--sched-period 10000000 --reset-on-fork --all-tasks --pid 0 '
                                  f'{pid}'], calls)
                if target == 'bus':
                    self.assertEqual(str(launcher), pid)
                elif chrt != 'vanish':
                    # The launcher's own child, by the broker's name.
                    with open(f'/proc/{launcher}/task/{launcher}/children',
                              encoding='utf-8') as f:
                        self.assertIn(pid, f.read().split())
                    with open(f'/proc/{pid}/comm', encoding='utf-8') as f:
                        self.assertEqual('dbus-broker', f.read().strip())

    def test_a_bad_command_line(self):
        budget = dropin_budget_command(0)[0]
        for args in ([], [''], ['12x'], ['1', '2'], ['--broker'], ['--broker', 'x'],
                     ['--self', '1']):
            with self.subTest(args=args):
                out = subprocess.run([budget] + args, capture_output=True, text=True,
                                     env=self.env, timeout=10)
                self.assertEqual(2, out.returncode, out.stderr)
                self.assertEqual('usage: event-bus-budget [--broker] PID', out.stderr.strip())


class MemberFloodOnDbusDaemon(MemberFlood):
    """The event bus on dbus-daemon, at the unit's budget, under a member's
    churn: the holds come out right and the bus keeps to its budget. Not
    under held incomplete connections: there dbus-daemon stops taking new
    connections, and here, where the flooder is fast, routes nothing at
    all, at its budget as at SCHED_RR 10 (docs/device.md)."""

    broker = False
    floods = ('churn',)


def main():
    harness.test_main(lambda d: globals().__setitem__('BUILD_DIR', d))


if __name__ == '__main__':
    main()
