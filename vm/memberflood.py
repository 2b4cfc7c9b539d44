"""A member's flood at the device event bus: a user in the group
hallkeeper-events (so the event bus's socket opens for it) whom no policy
file admits floods the bus with connections (held incomplete ones, then
churn from three processes) while the key is held for 1900 ms and 2100 ms,
five times each. The bus must not restart, every hold must come out
right (the probe: what the daemon decided, against the key), the bus
must keep to its budget (SCHED_DEADLINE, 5 ms of every 10 ms), and a daemon and
a bridge restarted during the flood must be subscribed and reading again
within 5 s.

Asked of the event bus on dbus-broker (the dbus-broker image, where
tools/vm-test links in the packages' drop-in). --break memberflood: the
drop-in taken out, the event bus on dbus-daemon, which stops taking
connections on its socket while a member holds its incomplete ones: a
restarted daemon or bridge stays out. --break budget: the bus's
ExecStartPost= (the script that gives it its budget) taken out, the
broker at the ordinary policy.
"""

import os
import time

import common as C
import holds
import procs

MEMBER = 'hk-member'
EVENT_BUS_UNIT = 'hallkeeper-event-bus.service'
MEMBER_HOLDS = (1900, 2100) * 5
# Processes of the member's churn: more than one bus can keep up with.
CHURNERS = 3
# The share of a processor the bus may take during the flood: its budget
# is 5 ms of every 10 ms.
SHARE_BOUND = 0.6
# How long after the flood a new connection may wait for the bus (it works
# through what the flood left in its socket's queue).
AFTERMATH_BOUND = 20.0
# A daemon or bridge restarted during the flood runs again, subscribed or
# reading, within RESTART_BOUND (waited for up to RESTART_WAIT).
RESTART_BOUND = 5.0
RESTART_WAIT = 15.0



def as_member(cmd):
    """The command as a member of hallkeeper-events that no policy file
    of the event bus admits (a system user, made once)."""
    if C.run(['getent', 'passwd', MEMBER]).returncode != 0:
        C.run(['useradd', '--system', '--no-create-home', '--shell', '/usr/sbin/nologin',
               '--groups', 'hallkeeper-events', MEMBER], check=True)
    return ['setpriv', f'--reuid={MEMBER}', f'--regid={MEMBER}', '--init-groups'] + cmd


def member_floods():
    return [
        ('incomplete connections',
         holds.Load('incomplete connections at the event bus',
                    [(as_member(['/usr/bin/python3', '-c', holds.CONN_FLOOD,
                                 C.EVENT_BUS_SOCKET, '200']), True)])),
        ('connection churn',
         holds.Load('connection churn at the event bus',
                    [(as_member(['/usr/bin/python3', '-c', holds.CONN_FLOOD,
                                 C.EVENT_BUS_SOCKET, '0', 'churn']), True)] * CHURNERS)),
    ]


def bus_process():
    """The process that carries the event bus's messages (on dbus-broker
    the launcher's child, the broker) and the unit's restarts."""
    p = C.show(EVENT_BUS_UNIT, 'MainPID', 'NRestarts')
    pid = int(p.get('MainPID') or 0)
    return procs.process_named(pid, 'dbus-broker') or pid, int(p.get('NRestarts') or 0)


def policy(pid):
    out = C.run(['chrt', '-p', str(pid)]).stdout
    for line in out.splitlines():
        if 'scheduling policy' in line:
            return line.split(':', 1)[1].strip()
    return '?'


def answers_after(t_end, at_most=60.0):
    """Seconds from t_end until a new connection to the event bus is taken
    and answered (busctl as root, its own connection each time)."""
    while time.monotonic() - t_end < at_most:
        r = C.run(['busctl', f'--address={C.EVENT_BUS_ADDRESS}', '--timeout=1', 'call',
                   'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                   'GetId'])
        if r.returncode == 0:
            break
        time.sleep(0.1)
    return time.monotonic() - t_end


def check_guard_member_flood():
    dropin = None
    if C.BREAK == 'memberflood' and os.path.lexists(C.EVENT_BUS_BROKER_DROPIN):
        dropin = C.EVENT_BUS_BROKER_DROPIN
        os.rename(dropin, dropin + '.off')
        holds.restart_units()
    if C.BREAK == 'budget':
        C.unit_dropin(EVENT_BUS_UNIT, '[Service]\nExecStartPost=\n')
        holds.restart_units()
    said, problems = [], []
    try:
        with holds.probed():
            run_floods(said, problems)
    finally:
        if dropin:
            os.rename(dropin + '.off', dropin)
            holds.restart_units()
    C.expect(not problems, '; '.join(problems + said))
    return (f'{len(MEMBER_HOLDS)} holds of 1900 and 2100 ms right under each flood by '
            f'{MEMBER}, the event bus {bus_kind()}; ' + '; '.join(said))


def bus_kind():
    exe = C.show(EVENT_BUS_UNIT, 'ExecStart').get('ExecStart', '')
    return 'on dbus-broker' if 'dbus-broker-launch' in exe else 'on dbus-daemon'


def restarted_ready(bound=RESTART_WAIT):
    """The daemon and the bridge restarted (during a flood): the seconds
    until each runs again, subscribed (the daemon) or reading and owning
    the publisher's name (the bridge); None where it was not within
    bound."""
    took = {}
    for name, unit in (('daemon', C.UNIT), ('bridge', C.KEYS_UNIT)):
        pid = int(C.show(unit, 'MainPID').get('MainPID') or 0)
        before = len(C.keys_reading())
        t = time.monotonic()
        C.run(['systemctl', 'restart', '--no-block', unit], check=True)
        try:
            if unit == C.UNIT:
                C.wait_ready(bound, old_pid=pid)
            else:
                C.wait_keys_ready(before, bound)
            took[name] = time.monotonic() - t
        except C.Failed:
            took[name] = None
    return took


def run_floods(said, problems):
    """Each flood with its holds: what it did, into said; what went wrong, into
    problems."""
    for name, load in member_floods():
        pid, restarts = bus_process()
        at = policy(pid)
        cpu0, t0 = procs.cpu_seconds(pid), time.monotonic()
        records = []
        # Root's own connection to the bus, for the checks, is made before.
        C.events_bus()
        with load:
            time.sleep(1.5)
            for ms in MEMBER_HOLDS:
                records.append(holds.hold(ms, wait=8.0, probe=True))
            cpu1, t1 = procs.cpu_seconds(pid), time.monotonic()
            pid_after, restarts_after = bus_process()
            took = restarted_ready()
        flood = load.stop() or '; '.join(load.said)
        if None in took.values():
            # Back before the next flood.
            C.wait_ready(60)
            C.wait_keys_ready(0, 60)
        delays = [f"{r['press_delay_ms']:.0f}/{r['release_delay_ms']:.0f}"
                  for r in records if 'release_delay_ms' in r]
        # Once the flood ends, the bus is soon free for a new client.
        answered = answers_after(time.monotonic())
        share = (cpu1 - cpu0) / (t1 - t0) if None not in (cpu0, cpu1) else None
        shown = f'{share:.0%} of a processor' if share is not None else 'ended'
        said.append(f'{name} ({flood}): the bus at {at}, {shown}, '
                    f'{restarts_after - restarts} restarts, a new connection answered '
                    f'{answered:.1f} s after the flood; {holds.judged(records)}; press/release '
                    f'reached the daemon {", ".join(delays) or "-"} ms after the key; restarted '
                    f'during it, ' + ', '.join(
                        f'the {n} ready after {t:.1f} s' if t is not None else
                        f'the {n} not ready within {RESTART_WAIT:.0f} s'
                        for n, t in took.items()))
        late = [n for n, t in took.items() if t is None or t > RESTART_BOUND]
        if late:
            problems.append(f'{name}: restarted during the flood, the {" and the ".join(late)} '
                            f'not ready within {RESTART_BOUND:.0f} s')
        if answered > AFTERMATH_BOUND:
            problems.append(f'{name}: a new connection waited {answered:.1f} s after the '
                            'flood')
        if pid_after != pid or restarts_after != restarts:
            problems.append(f'{name}: the event bus restarted ({restarts_after - restarts} '
                            f'times, pid {pid} -> {pid_after})')
        bad = holds.guard_wrong(records)
        if bad:
            problems.append(f'{name}: wrong outcomes: {bad}')
        made = flood.split()[1] if flood.startswith('made ') else '0'
        if not made.isdigit() or int(made) == 0:
            problems.append(f'{name}: the member made no connection ({flood})')
        if 'SCHED_DEADLINE' not in at:
            problems.append(f'{name}: the bus at {at}, not at its budget')
        if share is not None and share >= SHARE_BOUND:
            problems.append(f'{name}: the bus took {share:.0%} of a processor at {at}')
