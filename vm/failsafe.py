"""Fail-safety of the key chain: signal floods from a login user during a
press, the bridge killed mid-press, crash loops of both units, and presses
while no bridge holds the key: never a power-off, never a long press from
a short one."""

import os
import signal
import subprocess
import time

import common as C


# --- floods during a press ---------------------------------------------------

def private_dirty_kib(pid):
    with open(f'/proc/{pid}/smaps_rollup', encoding='utf-8') as f:
        for line in f:
            if line.startswith('Private_Dirty:'):
                return int(line.split()[1])
    return 0


# Signals straight to the named connections. big: per connection two of
# 4 MB and two of 16 MB, each an a{ss} of 250,000 or 1,000,000 entries,
# which a receiver parses whole; small: 2,000 small ones each. Made before
# "go" is read, so that they all go out during the press.
FLOOD = r"""
import dbus, dbus.lowlevel, sys
kind, targets = sys.argv[1], sys.argv[2].split(',')
bus = dbus.SystemBus()
def message(entries):
    m = dbus.lowlevel.SignalMessage('/com/quelt/Flood', 'com.quelt.Flood', 'Flood')
    m.append(dbus.Dictionary({'%x' % i: 'v' for i in range(entries)}, signature='ss'))
    return m
if kind == 'big':
    plan = [(message(250000), 2, 4), (message(1000000), 2, 16)]
else:
    plan = [(message(1), 2000, 0)]
print('ready', flush=True)
sys.stdin.readline()
sent = megabytes = 0
try:
    for base, count, size in plan:
        for dest in targets:
            for _ in range(count):
                m = base.copy()
                m.set_destination(dest)
                bus.send_message(m)
                sent += 1
                megabytes += size
    bus.flush()
    print('sent', sent, megabytes, flush=True)
except dbus.exceptions.DBusException as e:
    print('stopped', sent, megabytes, e.get_dbus_name(), flush=True)
"""


def flood_press(kind, targets):
    """A 1000 ms key press with a flood of kind from the login user
    starting 300 ms into it; returns what the flooder said."""
    key = C.STATE['key']
    flooder = subprocess.Popen(C.as_login_user(['/usr/bin/python3', '-c', FLOOD, kind,
                                                ','.join(targets)]),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        ready = flooder.stdout.readline().strip()
        C.expect(ready == 'ready', f'the {kind} flooder did not start: {ready!r} '
                                   f'{flooder.stderr.read()[-500:] if flooder.poll() is not None else ""}')
        uid = C.hallkeeper_uid()
        m = C.marks()
        t0 = key.down()
        time.sleep(max(0.0, t0 + 0.3 - time.clock_gettime(time.CLOCK_MONOTONIC)))
        flooder.stdin.write('go\n')
        flooder.stdin.flush()
        time.sleep(max(0.0, t0 + 1.0 - time.clock_gettime(time.CLOCK_MONOTONIC)))
        key.up()
        said, err = flooder.communicate(timeout=180)
        C.wait_until(lambda: C.BUZZER.since(m['buzzer'], 'SetAlarm') or
                     C.FIRMWARE.since(m['firmware'], 'PowerOff'), 15)
        time.sleep(0.5)
        calls = [(k, c) for k, c in C.new_calls(m) if c['method'] != 'GetAll']
        C.expect([(c['method'], c['args'], c['uid']) for _, c in calls] == [('SetAlarm', [False], uid)],
                 f'{kind} flood during a 1000 ms press: expected one SetAlarm(False) from uid '
                 f'{uid}; calls: {C.describe(calls)}; flooder: {said.strip()} {err.strip()[-300:]}')
        return said.strip()
    finally:
        if flooder.poll() is None:
            flooder.kill()
            flooder.wait()


def check_keys_flood():
    """As an ordinary login user: big and small signal floods straight to
    each of the bridge's connections during a 1000 ms press. The press
    stays short, the bridge's memory flat, and the next press is
    answered."""
    pid = C.keys_pid()
    targets = C.connections_of(pid)
    note = ''
    if not targets and C.event_bus():
        # The bridge publishes on the device event bus alone, which the
        # login user cannot reach: the floods go to the daemon's system-bus
        # connection, while the bridge's memory is watched.
        targets = C.connections_of(int(C.show(C.UNIT, 'MainPID')['MainPID']))
        note = ' (the daemon\'s: the bridge has none on the system bus)'
    C.expect(targets, f'no bus connection of hallkeeper-keys (pid {pid})')
    C.key_short_press()
    dirty = [private_dirty_kib(pid)]
    said = []
    for kind in ('big', 'small'):
        said.append(f'{kind}: {flood_press(kind, targets)}')
        dirty.append(private_dirty_kib(pid))
    latency = C.key_short_press()
    dirty.append(private_dirty_kib(pid))
    C.expect(C.keys_pid() == pid, f'hallkeeper-keys changed from pid {pid} to {C.keys_pid()}')
    grown = max(dirty) - dirty[0]
    C.write_result({'figure': 'keys flood: Private_Dirty growth (KiB)', 'value': grown,
                    'text': f'{grown} KiB ({" -> ".join(map(str, dirty))} KiB)'})
    # A generous bound: what got through once cost 100 MB and more.
    C.expect(grown < 4096, f'the bridge\'s Private_Dirty grew by {grown} KiB over the floods: '
                           f'{dirty} KiB')
    return (f'to {", ".join(targets)}{note} as uid {C.LOGIN_UID} ({"; ".join(said)} signals/MB): '
            f'each press one SetAlarm(False); Private_Dirty {" -> ".join(map(str, dirty))} KiB; '
            f'next press answered {latency:.0f} ms after the key-up')


# --- the bridge killed, stopped, starting ------------------------------------

def press_nowhere(hold=0.3):
    """A short press that no running bridge may see."""
    key = C.STATE['key']
    key.down()
    time.sleep(hold)
    key.up()


def check_keys_kill_midpress():
    """Key down, the bridge killed (SIGKILL) 0.4 s later, key up at 0.8 s:
    no Beep, SetState, PowerOff (and no SetAlarm: nobody saw the release)."""
    key = C.STATE['key']
    pid = C.keys_pid()
    before = len(C.keys_reading())
    logind_before = len(C.logind_power_lines())
    m = C.marks()
    t0 = key.down()
    time.sleep(max(0.0, t0 + 0.4 - time.clock_gettime(time.CLOCK_MONOTONIC)))
    os.kill(pid, signal.SIGKILL)
    time.sleep(max(0.0, t0 + 0.8 - time.clock_gettime(time.CLOCK_MONOTONIC)))
    key.up()
    # Past the 2 s a long press would have taken, with room.
    time.sleep(max(0.0, t0 + 3.5 - time.clock_gettime(time.CLOCK_MONOTONIC)))
    calls = [(k, c) for k, c in C.new_calls(m) if c['method'] != 'GetAll']
    new_pid, _ = C.wait_keys_ready(before)
    C.expect_still_up(logind_before, 'after the kill mid-press')
    C.expect(not calls, f'key down, hallkeeper-keys pid {pid} killed 0.4 s later, key up at '
                        f'0.8 s: {C.describe(calls)}')
    latency = C.key_short_press()
    return (f'pid {pid} killed mid-press: no calls in 3.5 s; pid {new_pid} back, its press '
            f'answered {latency:.0f} ms after the key-up')


def check_keys_crash_loop():
    """10 SIGKILLs in quick succession to each unit (each as soon as
    systemd has started it again): neither gives up, and a press works
    without reset-failed."""
    details = []
    for unit in (C.UNIT, C.KEYS_UNIT):
        restarts = C.restart_count(unit)
        last = 0
        t = time.monotonic()
        reading = 0
        for i in range(10):
            def started():
                p = C.show(unit, 'ActiveState', 'MainPID')
                pid = int(p.get('MainPID', '0') or 0)
                return pid if p.get('ActiveState') == 'active' and pid not in (0, last) else None
            pid = C.wait_until(started, 15, 0.05)
            p = C.show(unit, 'ActiveState', 'SubState', 'Result')
            C.expect(pid, f'{unit}: not started again after {i} kills: {p}; '
                          f'{[C.message(e) for e in C.journal("-u", unit)][-2:]}')
            if unit == C.KEYS_UNIT and i == 9:
                reading = len(C.keys_reading())
            os.kill(pid, signal.SIGKILL)
            last = pid
        took = time.monotonic() - t
        if unit == C.UNIT:
            C.wait_ready(30, old_pid=last)
        else:
            C.wait_keys_ready(reading)
        p = C.show(unit, 'ActiveState', 'Result')
        details.append(f'{unit}: 10 kills in {took:.1f} s, {C.restart_count(unit) - restarts} '
                       f'restarts, {p.get("ActiveState")}')
    latency = C.key_short_press()
    return '; '.join(details) + f'; no reset-failed: press answered {latency:.0f} ms after the key-up'


def check_keys_unheld():
    """Short presses while no bridge holds the key never power off: the
    bridge killed (SIGKILL), stopped, and in its first second after a
    start; its presses work once it is back."""
    logind_before = len(C.logind_power_lines())
    m = C.marks()
    details = []
    # Killed: presses before systemd starts it again (RestartSec=1s).
    pid = C.keys_pid()
    before = len(C.keys_reading())
    C.run(['systemctl', 'kill', '-s', 'KILL', C.KEYS_UNIT], check=True)
    press_nowhere(0.3)
    C.expect_still_up(logind_before, 'a short press with hallkeeper-keys killed')
    new_pid, _ = C.wait_keys_ready(before)
    details.append(f'killed (pid {pid}): a 0.3 s press; back as pid {new_pid}, press answered '
                   f'{C.key_short_press():.0f} ms after the key-up')
    # Stopped.
    C.run(['systemctl', 'stop', C.KEYS_UNIT], check=True)
    for _ in range(2):
        press_nowhere(0.3)
        time.sleep(0.3)
    C.expect_still_up(logind_before, 'short presses with hallkeeper-keys stopped')
    # Started: presses of 0.1 s every 0.2 s over its first 1.2 s.
    m_start = C.marks()
    before = len(C.keys_reading())
    C.run(['systemctl', 'start', C.KEYS_UNIT], check=True)
    t = time.monotonic()
    presses = 0
    while time.monotonic() - t < 1.2:
        press_nowhere(0.1)
        presses += 1
        time.sleep(0.1)
    new_pid, _ = C.wait_keys_ready(before)
    time.sleep(0.5)
    C.expect_still_up(logind_before, 'short presses in the first second after a start')
    early = [(k, c) for k, c in C.new_calls(m_start) if c['method'] != 'GetAll']
    bad = [c for _, c in early if c['method'] != 'SetAlarm' or c['args'] != [False]]
    C.expect(not bad, f'presses in the first second after a start: {C.describe(early)}')
    details.append(f'stopped: 2 presses; started: {presses} presses of 0.1 s in its first '
                   f'1.2 s ({len(early)} SetAlarm(False) from those it saw); pid {new_pid}, '
                   f'press answered {C.key_short_press():.0f} ms after the key-up')
    others = [c for _, c in C.new_calls(m) if c['method'] in ('Beep', 'SetState', 'PowerOff')]
    C.expect(not others, f'calls: {C.describe([(None, c) for c in others])}')
    return '; '.join(details) + '; no power-off, no logind power-key action'
