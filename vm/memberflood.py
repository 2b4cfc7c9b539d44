"""Floods of connections at the device event bus, while the key is held
for 1900 ms and 2100 ms: the bus must not restart, every hold must come
out right (the probe: what the daemon decided, against the key), the bus
must keep to its budget (SCHED_DEADLINE, 5 ms of every 10 ms), and a
daemon and a bridge restarted during the flood must be subscribed and
reading again within 5 s. Each flood is of held incomplete connections,
then of churn from three processes.

First by a member of hallkeeper-events whom no policy file admits, five
holds of each: the socket's ACL keeps it out (every connect EACCES), on
either bus. Then by a publisher that a policy file of
/etc/hallkeeper/event-bus.d admits (to connect, nothing more), two holds of
each: the socket opens for it once its file is there (the path unit), and
closes again once the file goes. dbus-broker counts its connections and
serves its clients in turn, so on the dbus-broker image a restart gets in
as before; dbus-daemon takes no new connection while it holds as many
incomplete ones as its limit, so on the default image a publisher can
keep a restart out (docs/device.md): measured and said, not asked.

--break memberflood: the socket's ACL taken away (the socket unit's
ExecStartPost= and the access service emptied), the member's connections
taken (and on dbus-daemon its incomplete ones keep a restart out).
--break publisherflood: the dbus-broker image without the drop-in that
puts the event bus on dbus-broker, so the publisher's flood keeps a
restarted daemon or bridge out. --break budget: the bus's ExecStartPost=
(the script that gives it its budget) taken out, the bus at the unit's
policy.
"""

import os
import time

import common as C
import holds
import procs

MEMBER = 'hk-member'
PUBLISHER = 'hk-publisher'
PUBLISHER_POLICY = '/etc/hallkeeper/event-bus.d/vm-test-publisher.conf'
EVENT_BUS_UNIT = 'hallkeeper-event-bus.service'
ACCESS_UNIT = 'hallkeeper-event-bus-access.service'
MEMBER_HOLDS = (1900, 2100) * 5
PUBLISHER_HOLDS = (1900, 2100) * 2
# Processes of the churn: more than one bus can keep up with.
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
# The socket opens (or closes) for a publisher within this long of its
# policy file coming (or going).
ACCESS_BOUND = 10.0


def as_user(user, cmd):
    """The command as user, a system user in the group hallkeeper-events
    (made once)."""
    if C.run(['getent', 'passwd', user]).returncode != 0:
        C.run(['useradd', '--system', '--no-create-home', '--shell', '/usr/sbin/nologin',
               '--groups', 'hallkeeper-events', user], check=True)
    return ['setpriv', f'--reuid={user}', f'--regid={user}', '--init-groups'] + cmd


def floods(user):
    return [
        ('incomplete connections',
         holds.Load(f'incomplete connections at the event bus by {user}',
                    [(as_user(user, ['/usr/bin/python3', '-c', holds.CONN_FLOOD,
                                     C.EVENT_BUS_SOCKET, '200']), True)])),
        ('connection churn',
         holds.Load(f'connection churn at the event bus by {user}',
                    [(as_user(user, ['/usr/bin/python3', '-c', holds.CONN_FLOOD,
                                     C.EVENT_BUS_SOCKET, '0', 'churn']), True)] * CHURNERS)),
    ]


CONNECTS = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
except OSError as e:
    sys.exit(e.strerror)
"""


def connects(user):
    return C.run(as_user(user, ['/usr/bin/python3', '-c', CONNECTS,
                                C.EVENT_BUS_SOCKET])).returncode == 0


def socket_follows(user, admitted):
    """Seconds until the socket opens for user (admitted) or closes for it;
    None where it did not within ACCESS_BOUND."""
    t = time.monotonic()
    while time.monotonic() - t < ACCESS_BOUND:
        if connects(user) == admitted:
            return time.monotonic() - t
        time.sleep(0.1)
    return None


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


# Drop-ins that leave the socket's ACL unset: at the socket's start, and
# on a policy change.
ACL_OFF_SOCKET = '[Socket]\nExecStartPost=\n'
ACL_OFF_ACCESS = '[Service]\nExecStart=\nExecStart=/bin/true\n'
ACL_DROPINS = {'hallkeeper-event-bus.socket': ACL_OFF_SOCKET, ACCESS_UNIT: ACL_OFF_ACCESS}


def break_acl():
    """--break memberflood: nothing sets the socket's ACL, and the one it
    has goes (the socket then opens for its group, as its mode says)."""
    paths = [C.unit_dropin(unit, text) for unit, text in ACL_DROPINS.items()]
    C.run(['systemctl', 'daemon-reload'], check=True)
    os.removexattr(C.EVENT_BUS_SOCKET, 'system.posix_acl_access')
    return paths


def check_guard_member_flood():
    dropin, undo = None, []
    on_broker_image = C.CONFIG.get('system_bus') == 'dbus-broker'
    if C.BREAK == 'publisherflood' and os.path.lexists(C.EVENT_BUS_BROKER_DROPIN):
        dropin = C.EVENT_BUS_BROKER_DROPIN
        os.rename(dropin, dropin + '.off')
        holds.restart_units()
    if C.BREAK == 'memberflood':
        undo = break_acl()
    if C.BREAK == 'budget':
        C.unit_dropin(EVENT_BUS_UNIT, '[Service]\nExecStartPost=\n')
        holds.restart_units()
    said, problems = [], []
    try:
        with holds.probed():
            run_floods(MEMBER, MEMBER_HOLDS, said, problems, refused=True, restarts_in=True)
            admitted = admit(PUBLISHER, said, problems)
            if admitted:
                run_floods(PUBLISHER, PUBLISHER_HOLDS, said, problems, refused=False,
                           restarts_in=on_broker_image)
                withdraw(PUBLISHER, said, problems)
    finally:
        if dropin:
            os.rename(dropin + '.off', dropin)
            holds.restart_units()
        for path in undo:
            os.unlink(path)
        if undo:
            C.run(['systemctl', 'daemon-reload'], check=True)
            C.run(['systemctl', 'start', ACCESS_UNIT])
        if os.path.exists(PUBLISHER_POLICY):
            os.unlink(PUBLISHER_POLICY)
    C.expect(not problems, '; '.join(problems + said))
    return (f'the event bus {bus_kind()}; ' + '; '.join(said))


def admit(user, said, problems):
    """A policy file that admits user (to connect, nothing more), and the
    socket opens for it: whether it did."""
    os.makedirs(os.path.dirname(PUBLISHER_POLICY), exist_ok=True)
    with open(PUBLISHER_POLICY, 'w', encoding='utf-8') as f:
        f.write('<busconfig>\n  <policy context="default">\n'
                f'    <allow user="{user}"/>\n  </policy>\n</busconfig>\n')
    took = socket_follows(user, True)
    if took is None:
        problems.append(f'the socket did not open for {user} within {ACCESS_BOUND:.0f} s of '
                        f'its policy file')
        return False
    said.append(f'the socket open for {user} {took:.1f} s after its policy file')
    return True


def withdraw(user, said, problems):
    os.unlink(PUBLISHER_POLICY)
    took = socket_follows(user, False)
    if took is None and C.BREAK != 'memberflood':
        problems.append(f'the socket still open for {user} {ACCESS_BOUND:.0f} s after its '
                        'policy file went')
    elif took is not None:
        said.append(f'closed for it {took:.1f} s after the file went')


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


def run_floods(user, hold_ms, said, problems, refused, restarts_in):
    """Each flood by user with its holds: what it did, into said; what went
    wrong, into problems. refused: the socket must refuse user every
    connection; restarts_in: a restarted daemon and bridge must be in
    within RESTART_BOUND (else only said)."""
    for name, load in floods(user):
        pid, restarts = bus_process()
        at = policy(pid)
        cpu0, t0 = procs.cpu_seconds(pid), time.monotonic()
        records = []
        # Root's own connection to the bus, for the checks, is made before.
        C.events_bus()
        with load:
            time.sleep(1.5)
            for ms in hold_ms:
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
        what = f'{name} by {user}'
        said.append(f'{what} ({flood}): the bus at {at}, {shown}, '
                    f'{restarts_after - restarts} restarts, a new connection answered '
                    f'{answered:.1f} s after the flood; {holds.judged(records)}; press/release '
                    f'reached the daemon {", ".join(delays) or "-"} ms after the key; restarted '
                    f'during it, ' + ', '.join(
                        f'the {n} ready after {t:.1f} s' if t is not None else
                        f'the {n} not ready within {RESTART_WAIT:.0f} s'
                        for n, t in took.items()))
        late = [n for n, t in took.items() if t is None or t > RESTART_BOUND]
        if late and restarts_in:
            problems.append(f'{what}: restarted during the flood, the {" and the ".join(late)} '
                            f'not ready within {RESTART_BOUND:.0f} s')
        if answered > AFTERMATH_BOUND:
            problems.append(f'{what}: a new connection waited {answered:.1f} s after the '
                            'flood')
        if pid_after != pid or restarts_after != restarts:
            problems.append(f'{what}: the event bus restarted ({restarts_after - restarts} '
                            f'times, pid {pid} -> {pid_after})')
        bad = holds.guard_wrong(records)
        if bad:
            problems.append(f'{what}: wrong outcomes: {bad}')
        made = flood.split()[1] if flood.startswith('made ') else '?'
        if refused and (made != '0' or 'EACCES' not in flood):
            problems.append(f'{what}: the socket took its connections ({flood})')
        if not refused and (not made.isdigit() or int(made) == 0):
            problems.append(f'{what}: no connection made ({flood})')
        if 'SCHED_DEADLINE' not in at:
            problems.append(f'{what}: the bus at {at}, not at its budget')
        if share is not None and share >= SHARE_BOUND:
            problems.append(f'{what}: the bus took {share:.0%} of a processor at {at}')
