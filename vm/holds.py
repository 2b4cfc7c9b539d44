"""Holds of the key under load, on the test device: what the daemon judged
against what the key did.

The error of a hold is the hold the daemon saw (the press reaching its
button callback to the release reaching it) minus the hold at the key.
The daemon's side comes from a probe (floors/hk-probe.c) that a drop-in
of the measuring run preloads into it: it stamps each event's arrival at
the callback with CLOCK_MONOTONIC, into a file of its own. The key's side
is the CLOCK_MONOTONIC stamp the uinput writer (this process, SCHED_FIFO 99
for the hold) takes right before each write: the write itself stamps the
event in the kernel within microseconds, and the bridge grabs the device,
so that no other reader could read the kernel's own time.

A wrong outcome: a hold under 2000 ms that gave Beep, SetState or
PowerOff, or no SetAlarm; a hold of 2100 ms or more that gave no PowerOff,
or a SetAlarm. Holds in between are not judged.

The loads, each from the user that can make it: connection floods at a
bus socket (connections that send one NUL byte and never authenticate),
small-signal floods at the daemon's and the bridge's connections and
broadcast, and busy loops at nice 0 (login user) and nice -20 (root).

check_holds_table is the on-demand table (tools/vm-test --holds); the
guard checks are the few cells of the default run, with the probe too,
each asserting the outcomes (and, for requests on a stalled bus, the
bounds the daemon promises, with margins for the emulated machine).
"""

import collections
import contextlib
import json
import os
import signal
import subprocess
import time

import common as C


SYSTEM_BUS_SOCKET = '/run/dbus/system_bus_socket'
PROBE_SO = '/usr/local/lib/hallkeeper-vm/hk-probe.so'
PROBE_DIR = '/run/hk-probe'
PROBE_FILE = os.path.join(PROBE_DIR, 'stamps')
PROBE_DROPIN = '/run/systemd/system/hallkeeper.service.d/60-vm-test-probe.conf'
FAIL_THREAD_SO = '/usr/local/lib/hallkeeper-vm/libfail-thread.so'
HOLDS = (1000, 1500, 1800, 1900, 2100)
TABLE_PRESSES = 20
HOLDS_JSON = 'holds.json'
HOLDS_MD = 'holds.md'


def now():
    return time.clock_gettime(time.CLOCK_MONOTONIC)


# --- the loads ---------------------------------------------------------------

# keep connections to a bus socket, each sending one NUL byte (the start
# of the authentication) and never more; the oldest closed as a new one is
# made, as fast as the bus takes them (a blocking connect, which waits
# while the socket's backlog is full, at most 1 s). Refusals (no socket,
# no permission) and timeouts are counted; so are connections it made.
# With "churn" after the two arguments: each connection authenticates,
# waits for the answer (at most 1 s) and hangs up.
CONN_FLOOD = r"""
import collections, errno, os, signal, socket, sys, time
path, keep = sys.argv[1], int(sys.argv[2])
churn = sys.argv[3:] == ['churn']
auth = b'\0AUTH EXTERNAL ' + str(os.getuid()).encode().hex().encode() + b'\r\n'
stop = False
def end(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, end)
held, made, errors = collections.deque(), 0, collections.Counter()
print('ready', flush=True)
t = time.monotonic()
while not stop:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(1.0)
    try:
        s.connect(path)
    except socket.timeout:
        s.close()
        errors['timeout'] += 1
        continue
    except OSError as e:
        s.close()
        errors[errno.errorcode.get(e.errno, str(e.errno))] += 1
        time.sleep(0.01)
        continue
    made += 1
    try:
        if churn:
            s.send(auth)
            s.recv(256)
        else:
            s.send(b'\0')
    except socket.timeout:
        errors['timeout'] += 1
    except OSError as e:
        # Taken and closed at once: a bus that refuses the user as it
        # takes the connection.
        errors[errno.errorcode.get(e.errno, str(e.errno))] += 1
    if churn:
        s.close()
        continue
    held.append(s)
    if len(held) > keep:
        held.popleft().close()
took = time.monotonic() - t
print(f'made {made} in {took:.1f} s;', ', '.join(f'{k} {v}' for k, v in sorted(errors.items()))
      or 'no refusals', flush=True)
"""


# Small signals to the named connections (none: broadcast), as fast as it
# goes, until SIGTERM.
SIGNAL_FLOOD = r"""
import dbus, dbus.lowlevel, signal, sys, time
targets = [t for t in sys.argv[1].split(',') if t] or [None]
stop = False
def end(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, end)
bus = dbus.SystemBus()
base = dbus.lowlevel.SignalMessage('/com/quelt/Flood', 'com.quelt.Flood', 'Flood')
base.append(dbus.Dictionary({'k': 'v'}, signature='ss'))
sent, error = 0, ''
print('ready', flush=True)
t = time.monotonic()
while not stop:
    try:
        for _ in range(50):
            for dest in targets:
                m = base.copy()
                if dest:
                    m.set_destination(dest)
                bus.send_message(m)
                sent += 1
        bus.flush()
    except dbus.exceptions.DBusException as e:
        error = ' (' + e.get_dbus_name() + ')'
        time.sleep(0.01)
print(f'sent {sent} in {time.monotonic() - t:.1f} s{error}', flush=True)
"""


class Load:
    """Processes that make a load, started and stopped together; what
    they said at the end is the load's summary. A pulsed load runs only
    around each hold (pause/resume: SIGSTOP/SIGCONT), from just before
    the key-down to PULSE_AFTER past the key-up: a load that starves
    everything at nice 0 (the bus daemon, the device services, this test)
    would otherwise stretch what comes after the hold, not the hold."""

    def __init__(self, name, commands, pulsed=False, after_down=None):
        self.name, self.commands, self.procs, self.said = name, commands, [], []
        # after_down: the pulse starts that long after the key-down instead
        # (the press goes through unloaded, the release does not).
        self.pulsed, self.after_down = pulsed, after_down

    def signal(self, signum):
        for p in self.procs:
            try:
                os.killpg(p.pid, signum)
            except ProcessLookupError:
                pass

    def resume(self):
        if self.pulsed:
            self.signal(signal.SIGCONT)

    def pause(self):
        if self.pulsed:
            self.signal(signal.SIGSTOP)

    def start(self):
        for cmd, ready in self.commands:
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, start_new_session=True)
            self.procs.append(p)
            if ready:
                line = p.stdout.readline().strip()
                C.expect(line == 'ready', f'{self.name}: {" ".join(cmd[-3:])} did not start: '
                                          f'{line!r} {p.stderr.read()[-300:] if p.poll() else ""}')
        self.pause()
        return self

    def stop(self):
        self.signal(signal.SIGCONT)
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in self.procs:
            try:
                out, err = p.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                out, err = p.communicate()
            text = (out.strip() + ' ' + err.strip()[-200:]).strip()
            if text:
                self.said.append(text)
        self.procs = []
        return '; '.join(self.said)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def conn_flood(socket_path, keep=200):
    cmd = C.as_login_user(['/usr/bin/python3', '-c', CONN_FLOOD, socket_path, str(keep)])
    return Load(f'connection flood at {socket_path}', [(cmd, True)])


def signal_flood(what):
    """what: 'daemon', 'bridge' (their connections on the system bus) or
    'broadcast'."""
    if what == 'broadcast':
        targets = []
    else:
        pid = int(C.show(C.UNIT, 'MainPID')['MainPID']) if what == 'daemon' else C.keys_pid()
        targets = C.connections_of(pid) if pid else []
        if not targets:
            return Load(f'signal flood at the {what}: no connection of it on the system bus', [])
    cmd = C.as_login_user(['/usr/bin/python3', '-c', SIGNAL_FLOOD, ','.join(targets)])
    return Load(f'signal flood at the {what} ({", ".join(targets) or "broadcast"})',
                [(cmd, True)])


BUSY = ['sh', '-c', 'while :; do :; done']


def rt_loops(per_cpu, priority):
    """root's busy loops at SCHED_FIFO priority, below the units' own, from
    0.1 s after each key-down to PULSE_AFTER past the key-up."""
    n = per_cpu * (os.cpu_count() or 1)
    return Load(f'{n} busy loops at SCHED_FIFO {priority} from root, from 0.1 s into each hold',
                [(['chrt', '-f', str(priority)] + BUSY, False)] * n, pulsed=True, after_down=0.1)


def busy_loops(per_cpu, nice, root):
    n = per_cpu * (os.cpu_count() or 1)
    cmd = ['nice', '-n', str(nice)] + BUSY
    cmd = cmd if root else C.as_login_user(cmd)
    who = 'root' if root else f'uid {C.LOGIN_UID}'
    return Load(f'{n} busy loops at nice {nice} from {who}, around each hold', [(cmd, False)] * n,
                pulsed=True)


TABLE_LOADS = collections.OrderedDict([
    ('quiet', lambda: Load('quiet', [])),
    ('conn-flood', lambda: conn_flood(SYSTEM_BUS_SOCKET)),
    ('conn-flood-event-bus', lambda: conn_flood(C.EVENT_BUS_SOCKET)),
    ('signals-daemon', lambda: signal_flood('daemon')),
    ('signals-bridge', lambda: signal_flood('bridge')),
    ('signals-broadcast', lambda: signal_flood('broadcast')),
    ('busy-nice0-4', lambda: busy_loops(4, 0, False)),
    ('busy-nice-20-1', lambda: busy_loops(1, -20, True)),
    ('busy-nice-20-2', lambda: busy_loops(2, -20, True)),
])


# --- the probe in the daemon -------------------------------------------------

def probe_install():
    os.makedirs(os.path.dirname(PROBE_SO), exist_ok=True)
    C.run(['cp', os.path.join(C.SHARE, 'probe', 'hk-probe.so'), PROBE_SO], check=True)
    os.makedirs(os.path.dirname(PROBE_DROPIN), exist_ok=True)
    with open(PROBE_DROPIN, 'w', encoding='utf-8') as f:
        f.write('# tools/vm-test: the timing probe (floors/hk-probe.c) of the measuring run.\n'
                '[Service]\n'
                f'Environment=LD_PRELOAD={PROBE_SO} HK_PROBE_FILE={PROBE_FILE}\n'
                'RuntimeDirectory=hk-probe\nRuntimeDirectoryPreserve=yes\n')
    restart_daemon()


def probe_remove():
    if os.path.exists(PROBE_DROPIN):
        os.unlink(PROBE_DROPIN)
        restart_daemon()


def restart_daemon():
    """The daemon started again with the drop-ins as they are now, and
    subscribed. A start that fails is the unit's own to retry
    (Restart=always): an emulated processor on a busy host can run the
    daemon's start for longer than the 1 s that LimitRTTIME= allows a
    real-time thread without blocking, and SIGXCPU ends it (see
    failed_starts)."""
    pid = int(C.show(C.UNIT, 'MainPID')['MainPID'] or 0)
    C.run(['systemctl', 'daemon-reload'], check=True)
    C.run(['systemctl', 'restart', C.UNIT])
    C.wait_ready(90, old_pid=pid)


def failed_starts(since_us):
    """The daemon's exits since since_us (CLOCK_REALTIME, us) that systemd
    logged as failures, for the check's line: a guard's outcome is about
    the holds, and the unit's restarts brought the daemon back."""
    ends = [C.message(e) for e in C.journal('-u', C.UNIT, f'--since=@{since_us / 1e6:.6f}')
            if 'Main process exited' in C.message(e)]
    if not ends:
        return ''
    kinds = collections.Counter(t.split(': ', 1)[-1] for t in ends)
    return ('; the daemon failed at a start on the way and the unit started it again: '
            + ', '.join(f'{n} x "{k}"' for k, n in kinds.items()))


def probe_lines():
    try:
        with open(PROBE_FILE, encoding='ascii') as f:
            return [(float(t), v) for t, v in (line.split() for line in f if line.strip())]
    except FileNotFoundError:
        return []


# --- one hold ----------------------------------------------------------------

def fifo(on):
    """The key's writer at SCHED_FIFO 99 for the hold (the hold at the key
    stays the one asked for under any load)."""
    try:
        if on:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(99))
        else:
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    except OSError as e:
        C.STATE['fifo_error'] = str(e)


PULSE_BEFORE, PULSE_AFTER = 0.2, 1.0


def hold(ms, wait=8.0, probe=True, load=None):
    """A hold of the key for ms (under load, when it is pulsed, from
    PULSE_BEFORE before the key-down to PULSE_AFTER past the key-up);
    returns its record: the hold at the key, the calls it gave, whether
    that was wrong, and (with the probe) the daemon's hold and the
    error."""
    key = C.STATE['key']
    uid = C.STATE.get('uid') or C.hallkeeper_uid()
    C.STATE['uid'] = uid
    m = C.marks()
    pm = len(probe_lines()) if probe else 0
    fifo(True)
    try:
        late = load is not None and load.after_down is not None
        if load and not late:
            load.resume()
            time.sleep(PULSE_BEFORE)
        t0 = key.down()
        if late:
            time.sleep(load.after_down)
            load.resume()
        while True:
            left = t0 + ms / 1000 - now()
            if left <= 0:
                break
            time.sleep(left)
        t1 = key.up()
        if load and load.pulsed:
            time.sleep(PULSE_AFTER)
    finally:
        if load:
            load.pause()
        fifo(False)

    def settled():
        alarms = C.BUZZER.since(m['buzzer'], 'SetAlarm')
        offs = C.FIRMWARE.since(m['firmware'], 'PowerOff')
        return alarms or offs
    C.wait_until(settled, wait, 0.05)
    # A long press under way (Beep, SetState) goes on to its PowerOff; then
    # whatever still comes belongs to this hold, until 0.5 s pass without
    # a call.
    if not settled() and C.new_calls(m):
        C.wait_until(lambda: C.FIRMWARE.since(m['firmware'], 'PowerOff'), 10.0, 0.1)
    count, quiet_since = len(C.new_calls(m)), now()
    while now() - quiet_since < 0.5 and now() - t1 < wait + 20.0:
        time.sleep(0.1)
        n = len(C.new_calls(m))
        if n != count:
            count, quiet_since = n, now()
    calls = [c for _, c in C.new_calls(m) if c['method'] != 'GetAll' and c['uid'] == uid]
    methods = [c['method'] for c in calls]
    key_ms = (t1 - t0) * 1000
    long_calls = any(x in methods for x in ('Beep', 'SetState', 'PowerOff'))
    if key_ms < 2000:
        wrong = long_calls or 'SetAlarm' not in methods
    elif key_ms >= 2100:
        wrong = 'PowerOff' not in methods or 'SetAlarm' in methods
    else:
        wrong = None
    record = {'hold': ms, 'key_ms': round(key_ms, 3), 'calls': methods, 'wrong': wrong,
              't_down': t0, 't_up': t1}
    if probe:
        lines = probe_lines()[pm:]
        press = next((t for t, v in lines if v == '1' and t >= t0), None)
        release = next((t for t, v in lines if v != '1' and press and t >= max(t1, press)), None)
        if press is not None:
            record['press_delay_ms'] = round((press - t0) * 1000, 3)
        if press is not None and release is not None:
            record['release_delay_ms'] = round((release - t1) * 1000, 3)
            record['daemon_ms'] = round((release - press) * 1000, 3)
            record['error_ms'] = round(record['daemon_ms'] - key_ms, 3)
            # What the daemon decided, whatever the bus then delivered.
            if wrong is not None:
                decided_long = record['daemon_ms'] >= 2000
                record['decided_wrong'] = decided_long != (key_ms >= 2000)
    time.sleep(0.3)
    return record


def describe_wrong(records):
    return '; '.join(f"{r['key_ms']:.0f} ms: {', '.join(r['calls']) or 'no call'}"
                     for r in records if r['wrong'])


# --- the table ---------------------------------------------------------------

def both_outcomes(record):
    """A hold answered as a short press and as a long one at once."""
    calls = record['calls']
    return 'SetAlarm' in calls and any(x in calls for x in ('Beep', 'SetState', 'PowerOff'))


def cell_stats(records):
    errors = [r['error_ms'] for r in records if 'error_ms' in r]
    stats = {'presses': len(records), 'wrong': sum(1 for r in records if r['wrong']),
             'both': sum(1 for r in records if both_outcomes(r)),
             'long': sum(1 for r in records if 'PowerOff' in r['calls']),
             'decided_wrong': sum(1 for r in records if r.get('decided_wrong')),
             'measured': len(errors)}
    if errors:
        stats.update({'min': min(errors), 'median': C.percentile(errors, 50),
                      'p99': C.percentile(errors, 99), 'max': max(errors)})
    return stats


def markdown(table, loads_said):
    lines = ['| load | hold (ms) | presses | wrong | judged wrong | PowerOff | both outcomes | '
             'error min / median / p99 (ms) | without a figure |',
             '|---|---|---|---|---|---|---|---|---|']
    for load, cells in table.items():
        for ms, s in cells.items():
            figures = (f"{s['min']:.1f} / {s['median']:.1f} / {s['p99']:.1f}"
                       if 'min' in s else 'none')
            lines.append(f"| {load} | {ms} | {s['presses']} | {s['wrong']} | "
                         f"{s.get('decided_wrong', 0)} | {s['long']} | {s['both']} | {figures} | "
                         f"{s['presses'] - s['measured']} |")
    lines.append('')
    for load, said in loads_said.items():
        lines.append(f'- {load}: {said or "nothing said"}')
    return '\n'.join(lines) + '\n'


def calls_after(m, t_end, uid, settle=5.0, at_most=150.0):
    """The daemon's calls since the marks m that came after t_end (a
    load's end), once none has come for settle seconds (at most at_most):
    {method: count}. A bus that a flood kept from delivering passes them
    on once it ends; counted here, they also stay out of what comes next."""
    count, quiet_since, t0 = len(C.new_calls(m)), now(), now()
    while now() - quiet_since < settle and now() - t0 < at_most:
        time.sleep(0.2)
        n = len(C.new_calls(m))
        if n != count:
            count, quiet_since = n, now()
    late = collections.Counter(c['method'] for _, c in C.new_calls(m)
                               if c['mono'] > t_end and c['uid'] == uid
                               and c['method'] != 'GetAll')
    return dict(late)


def describe_late(late, records):
    short = sum(1 for r in records if r['key_ms'] < 2000)
    long_ = sum(1 for r in records if r['key_ms'] >= 2100)
    if not late:
        return 'no call after the load'
    return (f"after the load: {late.get('SetAlarm', 0)} SetAlarm ({short} holds under "
            f"2000 ms), {late.get('PowerOff', 0)} PowerOff ({long_} of 2100 ms or more)"
            + ''.join(f', {n} {k}' for k, n in sorted(late.items())
                      if k not in ('SetAlarm', 'PowerOff')))


def selected_loads():
    chosen = C.CONFIG.get('holds') or ''
    if chosen in ('', 'all', 'yes', True):
        return list(TABLE_LOADS)
    names = [n for n in str(chosen).split(',') if n]
    unknown = [n for n in names if n not in TABLE_LOADS]
    C.expect(not unknown, f'unknown loads {unknown}; known: {list(TABLE_LOADS)}')
    return names


def table_holds():
    """The holds of the table: HOLDS, or those of --holds-ms."""
    chosen = str(C.CONFIG.get('holds_ms') or '')
    return tuple(int(ms) for ms in chosen.split(',') if ms) or HOLDS


def check_holds_table():
    """Holds of HOLDS (or --holds-ms), TABLE_PRESSES of each (interleaved),
    under each load, with the probe in the daemon: the error's min, median
    and p99, the wrong outcomes, the power-offs and the holds answered both
    ways of each cell, into holds.json and holds.md."""
    presses = int(C.CONFIG.get('holds_presses') or TABLE_PRESSES)
    holds_ms = table_holds()
    probe_install()
    table, said, raw = collections.OrderedDict(), collections.OrderedDict(), {}
    out_json = os.path.join(C.OUT, HOLDS_JSON)
    t_all = time.monotonic()
    try:
        for name in selected_loads():
            t = time.monotonic()
            load = TABLE_LOADS[name]()
            records = []
            m = C.marks()
            with load:
                time.sleep(2.0)
                for _ in range(presses):
                    for ms in holds_ms:
                        records.append(hold(ms, load=load))
                        # A daemon that went away under the load: wait for it.
                        if C.show(C.UNIT, 'ActiveState')['ActiveState'] != 'active':
                            time.sleep(2.0)
            late = describe_late(calls_after(m, now(), C.STATE['uid']), records)
            said[name] = (f'{load.name}: {" ".join(load.said) or "-"}; {late} '
                          f'({time.monotonic() - t:.0f} s)')
            raw[name] = records
            table[name] = collections.OrderedDict(
                (ms, cell_stats([r for r in records if r['hold'] == ms])) for ms in holds_ms)
            with open(out_json, 'w', encoding='utf-8') as f:
                json.dump({'holds': holds_ms, 'presses': presses, 'cells': table,
                           'loads': said, 'records': raw}, f, indent=1)
            C.log(f'holds: {name} done, {sum(s["wrong"] for s in table[name].values())} wrong')
    finally:
        probe_remove()
    text = markdown(table, said)
    with open(os.path.join(C.OUT, HOLDS_MD), 'w', encoding='utf-8') as f:
        f.write(text)
    C.write_result({'figure': 'holds table', 'text': '\n' + text})
    wrong = sum(s['wrong'] for cells in table.values() for s in cells.values())
    return (f'{len(table)} loads x {len(holds_ms)} holds x {presses} presses in '
            f'{time.monotonic() - t_all:.0f} s; {wrong} wrong outcomes in all; '
            f'{HOLDS_MD} and {HOLDS_JSON} in the output folder'
            + (f'; the writer not SCHED_FIFO: {C.STATE["fifo_error"]}' if 'fifo_error' in C.STATE
               else ''))


# --- the guards of the default run -------------------------------------------

# The guards' holds stay 500 ms from the 2000 ms on either side: a busy host
# can hold the emulated machine's processors back for tens of ms at a time,
# which stretches the key's writer (a 1900 ms hold came out at 1932 ms) and
# the chain alike; the full table (--holds) keeps its 1900 ms and shows what
# it saw.
GUARD_SHORT_MS, GUARD_LONG_MS = 1500, 2500
# Three short holds and a long one, twice.
GUARD_HOLDS = ([GUARD_SHORT_MS] * 3 + [GUARD_LONG_MS]) * 2
# What the daemon promises for its requests on a system bus that stalls:
# an alarm-off request that the bus held back goes out within
# REQUEST_AFTER_S of the bus answering again; a PowerOff reaches the
# firmware manager within POWER_OFF_WITHIN_S of the hold's 2000 ms, or it is
# dropped with DROPPED_POWER_OFF at the failure level (LOG_ERR).
REQUEST_AFTER_S = 5.0
POWER_OFF_WITHIN_S = 30.0
DROPPED_POWER_OFF = 'Failed to perform power off. Message: Not sent within 30 s of the long press'
# What the emulated machine on a busy host may add to them: its bus daemon
# and device services are slow to pass on and take what the bus lets
# through.
GUEST_MARGIN_S = 10.0


@contextlib.contextmanager
def probed():
    """The timing probe in the daemon for the guard (a restart with it, and
    one without it at the end): what the daemon decided of each hold."""
    probe_install()
    try:
        yield
    finally:
        probe_remove()


def guard_cell(load, holds, wait=8.0):
    """Holds of the lengths in holds (ms) under load, with the probe: the
    records and what the load said."""
    records = []
    with load:
        time.sleep(1.5)
        for ms in holds:
            records.append(hold(ms, wait=wait, probe=True, load=load))
    return records, load.stop() or '; '.join(load.said)


def decided_wrong(r):
    """What the daemon decided of the hold r against the key's, from the
    probe; None when right, or when the probe saw no press and release."""
    if 'daemon_ms' not in r:
        return None
    if (r['daemon_ms'] >= 2000) == (r['key_ms'] >= 2000):
        return None
    return (f"decided {'long' if r['daemon_ms'] >= 2000 else 'short'}: the daemon's hold "
            f"{r['daemon_ms']:.0f} ms (press {r['press_delay_ms']:.0f} ms, release "
            f"{r['release_delay_ms']:.0f} ms after the key)")


def guard_wrong(records):
    """The holds that went wrong, each with why: what the daemon decided
    (the probe) against the key's hold, and the calls that followed."""
    bad = []
    for r in records:
        why = [w for w in (decided_wrong(r),) if w]
        if r['wrong']:
            why.append(', '.join(r['calls']) or 'no call')
        if why:
            bad.append(f"{r['key_ms']:.0f} ms: {'; '.join(why)}")
    return '; '.join(bad)


def judged(records):
    """What the probe saw of the holds, for the check's line."""
    errors = [r['error_ms'] for r in records if 'error_ms' in r]
    unseen = len(records) - len(errors)
    text = (f"the daemon's hold minus the key's {min(errors):.0f} to {max(errors):.0f} ms"
            if errors else 'the probe saw no hold')
    return text + (f', {unseen} holds not seen by the probe' if unseen else '')


def holds_said(holds):
    counts = collections.Counter(holds)
    return ' and '.join(f'{n} of {ms} ms' for ms, n in sorted(counts.items()))


def journal_lines(since_us, text):
    return [e for e in C.journal('-t', 'hallkeeper', f'--since=@{since_us / 1e6:.6f}')
            if text in C.message(e)]


def check_guard_conn_flood():
    """Holds under the login user's connection flood at the system bus,
    which can keep Debian's dbus-daemon from routing anything while it
    lasts (the device services sit behind it; the button's events come on
    the device event bus): a short hold, a long one, seven short ones.
    The daemon decides each one right (the probe). Counted once the
    request path's own bounds have passed: a SetAlarm comes after the last
    short hold's release, during the flood or within 5 s of the bus
    answering again (and a margin for the emulated machine); no more
    SetAlarms than short holds (the releases during a stall may share
    one); no short hold becomes a long press; the long hold's PowerOff, if
    it comes, within 30 s of its 2000 ms, else dropped with its line.
    --break requests: the daemon's alarm-request thread kept from starting
    (a preloaded shim), so that each SetAlarm is made on its event thread."""
    holds = [GUARD_SHORT_MS, GUARD_LONG_MS] + [GUARD_SHORT_MS] * 7
    dropin = None
    t_check = time.clock_gettime(time.CLOCK_REALTIME) * 1e6
    with probed():
        if C.BREAK == 'requests':
            os.makedirs(os.path.dirname(FAIL_THREAD_SO), exist_ok=True)
            C.run(['cp', os.path.join(C.SHARE, 'fail-thread.so'), FAIL_THREAD_SO], check=True)
            dropin = C.unit_dropin(C.UNIT, '[Service]\n'
                                   f'Environment=LD_PRELOAD={FAIL_THREAD_SO} '
                                   'HK_FAIL_THREAD=AlarmRequests\n')
            restart_daemon()
        try:
            since_us = time.clock_gettime(time.CLOCK_REALTIME) * 1e6
            m = C.marks()
            uid = C.STATE.get('uid') or C.hallkeeper_uid()
            records, said = guard_cell(conn_flood(SYSTEM_BUS_SOCKET), holds, wait=3.0)
            t_end = now()
            back = bus_reachable_after(t_end)
            short = [r for r in records if r['hold'] < 2000]
            long_ = next(r for r in records if r['hold'] >= 2000)
            last_up = max(r['t_up'] for r in short)

            def alarm_after_last():
                return [c for c in C.BUZZER.since(m['buzzer'], 'SetAlarm')
                        if c['uid'] == uid and c['mono'] >= last_up]
            alarm_by = t_end + back + REQUEST_AFTER_S + GUEST_MARGIN_S
            C.wait_until(alarm_after_last, alarm_by - now(), 0.1)
            alarm = alarm_after_last()
            # The long press: its PowerOff comes in its time, or the line
            # that drops it; the long press's other requests wait at most
            # GLib's 25 s each (two a request) on a stalled bus.
            reached = long_['t_down'] + 2.0
            power_off_by = reached + POWER_OFF_WITHIN_S + GUEST_MARGIN_S
            C.wait_until(lambda: (C.FIRMWARE.since(m['firmware'], 'PowerOff')
                                  or journal_lines(since_us, DROPPED_POWER_OFF)),
                         max(0.0, reached + 4 * 25.0 + GUEST_MARGIN_S - now()), 0.5)
            # Whatever else still comes: until none has come for 5 s.
            calls_after(m, t_end, uid)
        finally:
            if dropin:
                os.unlink(dropin)
                restart_daemon()
    calls = [c for _, c in C.new_calls(m) if c['uid'] == uid and c['method'] != 'GetAll']
    count = collections.Counter(c['method'] for c in calls)
    alarms = [c for c in calls if c['method'] == 'SetAlarm']
    during = sum(1 for c in alarms if c['mono'] <= t_end)
    offs = [c for c in calls if c['method'] == 'PowerOff']
    dropped = journal_lines(since_us, DROPPED_POWER_OFF)
    # The events come on the device event bus: the probe sees every press
    # and release at once, unless they wait behind a request.
    decided = '; '.join(f"{r['key_ms']:.0f} ms: {w}" for r in records
                        for w in (decided_wrong(r) if 'daemon_ms' in r
                                  else 'its press and release not both seen in time',) if w)
    C.expect(not decided, f'the daemon judged holds wrong under the flood: {decided} '
             f'(flood: {said})')
    extra = {k: n for k, n in count.items() if k in ('Beep', 'SetState', 'PowerOff') and n > 1}
    C.expect(not extra, f'more long-press calls than the one long hold: {dict(count)}')
    C.expect(alarm, f'no SetAlarm after the last release by {REQUEST_AFTER_S:.0f} s + '
             f'{GUEST_MARGIN_S:.0f} s past the bus\'s return ({back:.1f} s after the flood); '
             f'{len(alarms)} SetAlarm in all, {during} during the flood; flood: {said}')
    C.expect(len(alarms) <= len(short), f'{len(alarms)} SetAlarm for {len(short)} releases')
    if C.CONFIG.get('system_bus') == 'dbus-broker':
        # dbus-broker routes while another user floods it: every release's
        # call in time, during the flood.
        C.expect(during == len(short), f'{len(short) - during} of {len(short)} SetAlarm only '
                 f'after the flood on dbus-broker (flood: {said})')
    t_start = records[0]['t_down']
    timeline = (f"the flood {t_start - reached:.1f} to {t_end - reached:.1f} s, the bus back at "
                f"{t_end + back - reached:.1f} s; " + ', '.join(
                    f"{c['method']} {c['mono'] - reached:.1f} s" for c in calls
                    if c['method'] != 'SetAlarm') + ' (after the long hold\'s 2000 ms)')
    late = [c['mono'] - reached for c in offs if c['mono'] > power_off_by]
    C.expect(not late, f'PowerOff {max(late, default=0):.1f} s after the long hold\'s 2000 ms: '
             f'{timeline}; {len(alarms)} SetAlarm; flood: {said}')
    C.expect(offs or dropped, f'the long hold\'s PowerOff neither came nor was dropped with '
             f'"{DROPPED_POWER_OFF}"; calls: {dict(count)}')
    # SetState is written only with its PowerOff: a dropped power-off had
    # no LED shown for it, also where the flood held its calls back.
    C.expect(not (dropped and count['SetState']), f'the LED showed the shutdown of a power-off '
             f'that was dropped: {timeline}; flood: {said}')
    levels = sorted({e.get('PRIORITY') for e in dropped})
    C.expect(levels in ([], ['3']), f'the dropped PowerOff\'s line at PRIORITY={levels}')
    power_off = (f'its PowerOff came {offs[0]["mono"] - reached:.1f} s after its 2000 ms'
                 if offs else 'its PowerOff dropped with its line (LOG_ERR)')
    return (f'{holds_said(holds)} ({judged(records)}), none judged wrong; '
            f'{len(alarms)} SetAlarm for {len(short)} short holds ({during} during the flood), '
            f'the one after the last release {alarm[0]["mono"] - t_end:.1f} s after the flood '
            f'(the bus back at {back:.1f} s); the long hold: {count["Beep"]} Beep, '
            f'{count["SetState"]} SetState, {power_off}; flood: {said}'
            + failed_starts(t_check))


def check_guard_event_bus_flood():
    """The same flood at the device event bus's socket: refused (no
    connection made) and every hold right, as the daemon judged it (the
    probe) and in the calls it made."""
    load = conn_flood(C.EVENT_BUS_SOCKET)
    t_check = time.clock_gettime(time.CLOCK_REALTIME) * 1e6
    with probed():
        records, said = guard_cell(load, GUARD_HOLDS)
    bad = guard_wrong(records)
    made = int(said.split()[1]) if said.startswith('made ') else -1
    C.expect(made == 0, f'the login user reached {C.EVENT_BUS_SOCKET}: {said}')
    C.expect(not bad, f'wrong under the flood ({said}): {bad}')
    where = 'no such socket' if 'ENOENT' in said else 'refused'
    return (f'{C.EVENT_BUS_SOCKET}: {where} ({said}); {holds_said(GUARD_HOLDS)} right '
            f'({judged(records)})' + failed_starts(t_check))


def check_guard_signal_floods():
    """Holds under the login user's small-signal floods at the daemon, at
    the bridge and broadcast, all at once: every one right, as the daemon
    judged it (the probe) and in the calls it made."""
    t_check = time.clock_gettime(time.CLOCK_REALTIME) * 1e6
    with probed():
        # The daemon's connections as they are with the probe in it.
        loads = [signal_flood(w) for w in ('daemon', 'bridge', 'broadcast')]
        flood = Load('signal floods', [c for lo in loads for c in lo.commands])
        records, said = guard_cell(flood, GUARD_HOLDS)
    bad = guard_wrong(records)
    targets = '; '.join(lo.name for lo in loads)
    C.expect(not bad, f'wrong under the signal floods ({targets}: {said}): {bad}')
    return (f'{holds_said(GUARD_HOLDS)} right ({judged(records)}); {targets}: {said}'
            + failed_starts(t_check))


SCHED_UNITS = ('hallkeeper.service', 'hallkeeper-keys.service', 'hallkeeper-event-bus.service')


def scheduling():
    out = []
    for unit in SCHED_UNITS:
        p = C.show(unit, 'CPUSchedulingPolicy', 'CPUSchedulingPriority', 'LoadState')
        if p.get('LoadState') == 'loaded':
            out.append(f"{unit.split('.')[0]} {p.get('CPUSchedulingPolicy') or '?'}"
                       f"/{p.get('CPUSchedulingPriority') or '0'}")
    return ', '.join(out)


def check_guard_sched():
    """Short holds under root's busy loops at nice -20, 2 per processor,
    then under root's busy loops at SCHED_FIFO 1 (below the units' own
    priority), 1 per processor, from 0.1 s after each key-down to 1 s past
    its key-up: every one right, as the daemon judged it (the probe) and
    in the calls it made. --break sched: the units set to
    CPUSchedulingPolicy=other for it (a release then waits for the
    kernel's real-time throttling to leave the units a moment, which
    mostly comes past the 2000 ms)."""
    dropins = []
    t_check = time.clock_gettime(time.CLOCK_REALTIME) * 1e6
    with probed():
        if C.BREAK == 'sched':
            dropins = [C.unit_dropin(u, '[Service]\nCPUSchedulingPolicy=other\n'
                                        'CPUSchedulingPriority=0\n')
                       for u in SCHED_UNITS]
            restart_units()
        try:
            policy = scheduling()
            records, said = guard_cell(busy_loops(2, -20, True), [GUARD_SHORT_MS] * 6)
            # Real-time loops below the units' priority, during the release
            # alone: the units run before them, or the release waits for
            # them.
            rt, rt_said = guard_cell(rt_loops(1, 1), [GUARD_SHORT_MS] * 8)
        finally:
            if dropins:
                for path in dropins:
                    os.unlink(path)
                restart_units()
    bad = guard_wrong(records)
    rt_bad = guard_wrong(rt)
    C.expect(not bad and not rt_bad,
             f'wrong ({policy}): under nice -20 loops: {bad or "none"}; under '
             f'SCHED_FIFO 1 loops: {rt_bad or "none"}')
    return (f'{len(records)} holds of {GUARD_SHORT_MS} ms right under '
            f'{2 * (os.cpu_count() or 1)} busy loops at nice -20 (root) ({judged(records)}), '
            f'{len(rt)} under {os.cpu_count() or 1} at SCHED_FIFO 1 from 0.1 s into each '
            f'({judged(rt)}); {policy}' + failed_starts(t_check))


def restart_units():
    before = len(C.keys_reading())
    C.run(['systemctl', 'daemon-reload'], check=True)
    present = [u for u in SCHED_UNITS[::-1]
               if C.show(u, 'LoadState').get('LoadState') == 'loaded']
    C.run(['systemctl', 'restart'] + present, check=True)
    C.wait_ready(60)
    C.wait_keys_ready(before, 60)


def subscription_failures(since_us):
    lines = []
    for e in C.journal('-u', C.UNIT, f'--since=@{since_us / 1e6:.6f}'):
        text = C.message(e)
        if 'cannot reach' in text or 'subscription expression' in text:
            lines.append((int(e.get('_PID', '0') or 0), text))
    return lines


def bus_reachable_after(t_end, at_most=60.0):
    """Seconds from t_end until a new connection to the system bus is
    taken and answered (busctl, as root: its own connection each time)."""
    while now() - t_end < at_most:
        r = C.run(['busctl', '--system', '--timeout=1', 'call', 'org.freedesktop.DBus',
                   '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetId'])
        if r.returncode == 0:
            return now() - t_end
        time.sleep(0.1)
    return now() - t_end


def ready_now():
    try:
        return C.wait_ready(0.1)
    except C.Failed:
        return None


def check_guard_deaf_start():
    """The login user's connection flood at the system bus during
    systemctl restart hallkeeper: once the flood ends, a press is answered
    within 5 s (and a margin for the emulated machine), and no daemon that
    failed to subscribe is the unit's running process.
    --break restart: the unit gets Restart=no for it."""
    dropin = None
    if C.BREAK == 'restart':
        dropin = C.unit_dropin(C.UNIT, '[Service]\nRestart=no\n')
        C.run(['systemctl', 'daemon-reload'], check=True)
    restarts = C.restart_count(C.UNIT)
    since_us = time.clock_gettime(time.CLOCK_REALTIME) * 1e6
    old_pid = int(C.show(C.UNIT, 'MainPID')['MainPID'] or 0)
    ok = False
    try:
        # Until a start has failed under it (at most 5 tries): four
        # flooders, so that the bus's backlog stays full.
        for attempt in range(1, 6):
            floods = [conn_flood(SYSTEM_BUS_SOCKET) for _ in range(4)]
            flood = Load('connection floods', [c for f in floods for c in f.commands]).start()
            try:
                time.sleep(3.0)
                C.run(['systemctl', 'restart', '--no-block', C.UNIT], check=True)
                time.sleep(10.0)
            finally:
                said = flood.stop()
            # What became of that start: a failed subscription, which the
            # daemon may log only after the flood (a busy host's bus works
            # through the flood's backlog for a while), or a daemon
            # subscribed.
            C.wait_until(lambda: subscription_failures(since_us) or ready_now(), 90.0, 0.5)
            if subscription_failures(since_us):
                break
            C.wait_ready(60)
        t_end = now()
        reachable = bus_reachable_after(t_end)
        answered = None
        uid = C.hallkeeper_uid()
        while now() < t_end + 5.0 + 15.0 and answered is None:
            m = C.marks()
            key = C.STATE['key']
            key.down()
            time.sleep(0.3)
            key.up()
            if C.wait_until(lambda: C.BUZZER.since(m['buzzer'], 'SetAlarm'), 1.5, 0.05):
                alarm = C.BUZZER.since(m['buzzer'], 'SetAlarm')[0]
                if alarm['uid'] == uid:
                    answered = alarm['mono'] - t_end
        p = C.show(C.UNIT, 'ActiveState', 'SubState', 'MainPID', 'NRestarts', 'Result',
                   'ActiveEnterTimestampMonotonic')
        # The unit is active once the daemon has said READY=1, which it does
        # once subscribed.
        subscribed = int(p.get('ActiveEnterTimestampMonotonic') or 0) / 1e6 - t_end
        failed = subscription_failures(since_us)
        deaf = [text for pid, text in failed if pid and pid == int(p.get('MainPID') or 0)]
        # systemctl restart sets NRestarts to 0: what it counts now are
        # systemd's own restarts since.
        state = (f"{p.get('ActiveState')}/{p.get('SubState')}, pid {old_pid} -> "
                 f"{p.get('MainPID')}, NRestarts={p.get('NRestarts')} (before "
                 f"{restarts}), Result={p.get('Result')}")
        C.expect(not deaf, f'the running daemon failed to subscribe and stays: {deaf[:2]}; '
                           f'{state}; flood: {said}')
        C.expect(answered is not None,
                 f'no press answered within 20 s of the flood\'s end; {state}; its lines: '
                 f'{[t for _, t in failed][:3]}; flood: {said}')
        # Subscribed within 5 s of the bus taking connections again, and a
        # margin for the emulated machine.
        C.expect(subscribed <= reachable + 5.0 + 5.0,
                 f'subscribed {subscribed:.1f} s after the flood\'s end, the bus reachable '
                 f'{reachable:.1f} s after it; {state}')
        ok = True
    finally:
        if dropin:
            os.unlink(dropin)
            C.run(['systemctl', 'daemon-reload'], check=True)
        if not ok:
            # A daemon left deaf or down: started afresh, without a flood,
            # for the checks after this one.
            C.run(['systemctl', 'restart', C.UNIT])
    C.wait_ready(60)
    return (f'flood ({said}) through the restart (try {attempt}); after its end, the bus '
            f'took a connection in {reachable:.1f} s, the daemon was subscribed at '
            f'{subscribed:.1f} s and a press answered at {answered:.1f} s; {state}; '
            f'{len(failed)} subscription failures '
            f'logged on the way' + (f' ({failed[0][1]})' if failed else
                                    ' (no start failed: nothing shown about restarts)'))


# --- several runs' tables as one, on the host --------------------------------

def merge(paths):
    """The tables of several runs' holds.json (loads split between machines
    run side by side) as one Markdown table."""
    table, said = collections.OrderedDict(), collections.OrderedDict()
    for path in paths:
        with open(path, encoding='utf-8') as f:
            d = json.load(f)
        for load in d['cells']:
            table[load] = d['cells'][load]
            said[load] = d['loads'].get(load, '')
    order = [n for n in TABLE_LOADS if n in table] + [n for n in table if n not in TABLE_LOADS]
    return markdown(collections.OrderedDict((n, table[n]) for n in order), said)

if __name__ == '__main__':
    import sys
    # /usr/bin/python3 vm/holds.py merge HOLDS.json... (on the host)
    if len(sys.argv) > 2 and sys.argv[1] == 'merge':
        sys.stdout.write(merge(sys.argv[2:]))
    else:
        sys.exit('usage: holds.py merge HOLDS.json...')
