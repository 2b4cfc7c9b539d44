#!/usr/bin/python3
"""The checks on the booted test device (run by hk-vm-test.service).

The share /mnt/hk brings in the packages (debs/) and config.json, and takes
out results.jsonl (one JSON object a line: a check with ok and details, a
timing or a figure) and journal.txt.

The daemons are the ones systemd starts from the packaged units. For all
checks but the last, a drop-in in /run sets SystemCallErrorNumber= empty
for hallkeeper.service and hallkeeper-keys.service: a system call that a
unit's filter refuses then kills with SIGSYS, which systemd and the kernel
(audit type 1326) log, instead of failing with EPERM unseen. Nothing else
of the units changes. The drop-ins go before the last check, which runs on
the packaged units alone: it arms the simulated firmware manager and holds
the button (the uinput key when hallkeeper-keys is there, else
hallkeeper-button); the machine powers off, and this process, stopped on
the way down, writes the last result.

The checks with hallkeeper-button run before hallkeeper-keys is installed:
only one connection owns com.quelt.EventBus1.
"""

import glob
import json
import os
import re
import signal
import subprocess
import sys
import time
import traceback

import dbus

import holds

SHARE = '/mnt/hk'
OUT = os.path.join(SHARE, 'out')
RESULTS = os.path.join(OUT, 'results.jsonl')
JOURNAL = os.path.join(OUT, 'journal.txt')
CONFIG = json.load(open(os.path.join(SHARE, 'config.json'), encoding='utf-8'))
BREAK = CONFIG.get('break', '')
DEBS = '/root/debs'
UNIT = 'hallkeeper.service'
KEYS_UNIT = 'hallkeeper-keys.service'
KILL_DROPINS = [f'/run/systemd/system/{u}.d/50-vm-test-kill.conf' for u in (UNIT, KEYS_UNIT)]
KEY_DEVICE = 'gpio-keys'  # the board's button: a gpio-keys device
BREAK_SYSCALL = '/etc/systemd/system/hallkeeper.service.d/90-vm-test-break.conf'
BREAK_POLICY = '/etc/dbus-1/system.d/zz-vm-test-break.conf'
FIRMWARE_DIR = '/run/hk-sim-firmware'
NOBODY = 65534
EVENT_RULE = "member='Event'"


def log(text):
    print('vm-test: ' + text, flush=True)


def run(cmd, timeout=120, check=False, **kw):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and out.returncode != 0:
        raise Failed(f'{" ".join(cmd)}: exit {out.returncode}: {out.stderr.strip()[-500:]}')
    return out


def as_nobody(cmd):
    return ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups'] + cmd


def wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Failed(Exception):
    pass


def expect(condition, text):
    if not condition:
        raise Failed(text)


def write_result(record):
    with open(RESULTS, 'a', encoding='utf-8') as f:
        f.write(json.dumps(record) + '\n')
        f.flush()
        os.fsync(f.fileno())


# --- the simulated services' call logs -------------------------------------

class CallLog:
    def __init__(self, kind):
        self.path = f'/run/hk-sim-{kind}/calls.jsonl'

    def all(self):
        try:
            with open(self.path, encoding='utf-8') as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def mark(self):
        return len(self.all())

    def since(self, mark, method=None):
        return [c for c in self.all()[mark:] if method is None or c['method'] == method]


BUZZER, LED, FIRMWARE = CallLog('buzzer'), CallLog('led'), CallLog('firmware')
LOGS = {'buzzer': BUZZER, 'led': LED, 'firmware': FIRMWARE}


def marks():
    return {k: v.mark() for k, v in LOGS.items()}


def new_calls(m):
    """Every call since the marks, (service, call) in the order they came."""
    calls = [(k, c) for k, v in LOGS.items() for c in v.since(m[k])]
    return sorted(calls, key=lambda kc: kc[1]['mono'])


def describe(calls):
    return ', '.join(f"{c['method']}({', '.join(map(repr, c['args']))}) uid {c['uid']}"
                     for _, c in calls) or 'no calls'


# --- systemd, the journal and the bus ----------------------------------------

def show(unit, *props):
    out = run(['systemctl', 'show', unit] + [f'--property={p}' for p in props]).stdout
    return dict(line.split('=', 1) for line in out.splitlines() if '=' in line)


def journal(*args):
    cmd = ['journalctl', '-b', '--no-pager', '-o', 'json'] + list(args)
    entries = []
    for line in run(cmd).stdout.splitlines():
        try:
            entries.append(json.loads(line))
        except ValueError:
            pass
    return entries


def message(entry):
    m = entry.get('MESSAGE', '')
    return bytes(m).decode('utf-8', 'replace') if isinstance(m, list) else m


def hallkeeper_uid():
    out = run(['getent', 'passwd', 'hallkeeper']).stdout
    return int(out.split(':')[2]) if out else None


BUS = None
EVENT_BUS = None


def bus():
    global BUS
    if BUS is None:
        BUS = dbus.SystemBus(private=True)
    return BUS


def events_bus():
    """The bus the button events travel on: the device event bus (as root)
    where it is there, else the system bus."""
    global EVENT_BUS
    if not holds.event_bus():
        return bus()
    if EVENT_BUS is None or not EVENT_BUS.get_is_connected():
        EVENT_BUS = dbus.bus.BusConnection(holds.EVENT_BUS_ADDRESS)
    return EVENT_BUS


def dbus_daemon(connection=None):
    return dbus.Interface((connection or bus()).get_object('org.freedesktop.DBus',
                                                           '/org/freedesktop/DBus'),
                          'org.freedesktop.DBus')


def subscribed_connection(pid):
    """The unique name of the daemon's connection (process pid) whose event
    rule is in force on the bus of the events, or None."""
    connection = None
    try:
        connection = events_bus()
        stats = dbus.Interface(connection.get_object('org.freedesktop.DBus',
                                                     '/org/freedesktop/DBus'),
                               'org.freedesktop.DBus.Debug.Stats')
        rules = stats.GetAllMatchRules()
    except dbus.exceptions.DBusException:
        # A bus that shows nobody its match rules: the daemon's connection
        # there stands for its subscription.
        names = connections_of(pid, connection) if connection else []
        return names[0] if names else None
    daemon = dbus_daemon(connection)
    for name, rs in rules.items():
        if not any(EVENT_RULE in r for r in rs):
            continue
        try:
            if int(daemon.GetConnectionUnixProcessID(name)) == pid:
                return str(name)
        except dbus.exceptions.DBusException:
            continue
    return None


def wait_ready(timeout=30, old_pid=None):
    """Waits until the daemon runs (a new process, when old_pid is given)
    with its event rule in force; returns (pid, unique name)."""
    def ready():
        p = show(UNIT, 'ActiveState', 'MainPID')
        pid = int(p.get('MainPID', '0') or 0)
        if p.get('ActiveState') != 'active' or pid == 0 or pid == old_pid:
            return None
        name = subscribed_connection(pid)
        return (pid, name) if name else None
    result = wait_until(ready, timeout, 0.2)
    if not result:
        p = show(UNIT, 'ActiveState', 'SubState', 'MainPID', 'Result')
        raise Failed(f'the daemon is not running and subscribed after {timeout} s: {p}')
    return result


def processes_of(uid):
    pids = []
    for d in glob.glob('/proc/[0-9]*'):
        try:
            if os.stat(d).st_uid == uid:
                pids.append(int(os.path.basename(d)))
        except OSError:
            pass
    return pids


def button(*args, timeout=60):
    return run(['hallkeeper-button'] + [str(a) for a in args], timeout=timeout)


def short_press():
    """hallkeeper-button hold 500 as root; the SetAlarm(false) call, checked."""
    uid = hallkeeper_uid()
    m = marks()
    t = time.clock_gettime(time.CLOCK_MONOTONIC)
    out = button('hold', 500)
    expect(out.returncode == 0, f'hallkeeper-button failed: {out.stderr.strip()}')
    expect(wait_until(lambda: BUZZER.since(m['buzzer'], 'SetAlarm'), 10),
           f'no SetAlarm within 10 s; calls: {describe(new_calls(m))}')
    time.sleep(0.3)
    calls = new_calls(m)
    alarms = [c for k, c in calls if c['method'] == 'SetAlarm']
    expect([c['args'] for c in alarms] == [[False]] and alarms[0]['uid'] == uid,
           f'expected one SetAlarm(False) from uid {uid}; calls: {describe(calls)}')
    others = [c for k, c in calls if c['method'] not in ('SetAlarm', 'GetAll')]
    expect(not others, f'unexpected calls: {describe(calls)}')
    return f'SetAlarm(False) from hallkeeper, {alarms[0]["mono"] - t:.2f} s after the tool started'


def long_press(hold_ms=2500):
    """hallkeeper-button hold 2500: Beep, SetState, PowerOff in that order."""
    m = marks()
    t = time.clock_gettime(time.CLOCK_MONOTONIC)
    out = button('hold', hold_ms)
    expect(out.returncode == 0, f'hallkeeper-button failed: {out.stderr.strip()}')
    expect(wait_until(lambda: FIRMWARE.since(m['firmware'], 'PowerOff'), 15),
           f'no PowerOff within 15 s; calls: {describe(new_calls(m))}')
    time.sleep(0.5)
    return check_long_press(m, t)


def check_long_press(m, t):
    # Looked up before the last hold: the system may be going down now.
    uid = STATE.get('uid') or hallkeeper_uid()
    calls = [(k, c) for k, c in new_calls(m) if c['method'] != 'GetAll']
    got = [(c['method'], c['args'], c['uid']) for _, c in calls]
    want = [('Beep', [], uid), ('SetState', ['LED_STATE_BOOTING'], uid), ('PowerOff', [], uid)]
    expect(got == want, f'expected Beep, SetState(LED_STATE_BOOTING), PowerOff from uid {uid}; '
                        f'calls: {describe(calls)}')
    beep = calls[0][1]['mono'] - t
    return (f'Beep {beep:.2f} s after the tool started, SetState +'
            f'{(calls[1][1]["mono"] - calls[0][1]["mono"]) * 1000:.0f} ms, PowerOff +'
            f'{(calls[2][1]["mono"] - calls[0][1]["mono"]) * 1000:.0f} ms')


def install(debs):
    out = run(['apt-get', 'install', '-y', '-q'] + debs, timeout=300,
              env=dict(os.environ, DEBIAN_FRONTEND='noninteractive'))
    expect(out.returncode == 0, f'apt-get install failed: {out.stdout[-800:]} {out.stderr[-800:]}')
    holds.apply_break_event_bus()


def deb(name):
    found = sorted(glob.glob(f'{DEBS}/{name}_*_arm64.deb'))
    return found[-1] if found else None


# --- the checks ----------------------------------------------------------------

STATE = {}


def check_boot():
    up = float(open('/proc/uptime', encoding='utf-8').read().split()[0])
    STATE['boot'] = up
    write_result({'timing': 'boot', 'seconds': up})
    out = run(['systemctl', 'is-system-running', '--wait'], timeout=120)
    state = out.stdout.strip()
    failed = run(['systemctl', '--failed', '--plain', '--no-legend']).stdout.strip()
    sims = {u: run(['systemctl', 'is-active', u]).stdout.strip()
            for u in ('hk-sim-buzzer.service', 'hk-sim-led.service', 'hk-sim-firmware.service')}
    with open(os.path.join(OUT, 'boot-analyze.txt'), 'w', encoding='utf-8') as f:
        for cmd in (['systemd-analyze'], ['systemd-analyze', 'critical-chain'],
                    ['systemd-analyze', 'blame']):
            f.write(run(cmd + ['--no-pager']).stdout + '\n')
    expect(all(s == 'active' for s in sims.values()), f'simulated services: {sims}')
    expect(state in ('running', 'degraded'), f'system state {state}')
    return (f'test started {up:.1f} s after the kernel; system {state}'
            + (f' (failed: {failed})' if failed else '') + '; simulated services active')


def check_install():
    for path in KILL_DROPINS:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write('# tools/vm-test: a refused system call kills (SIGSYS) instead of EPERM.\n'
                    '[Service]\nSystemCallErrorNumber=\n')
    debs = [deb('hallkeeper'), deb('hallkeeper-tools')]
    expect(all(debs), f'packages missing in {DEBS}: {os.listdir(DEBS)}')
    t = time.monotonic()
    install(debs)
    took = time.monotonic() - t
    enabled = run(['systemctl', 'is-enabled', UNIT]).stdout.strip()
    expect(enabled == 'enabled', f'{UNIT} is {enabled!r} after install')
    uid = hallkeeper_uid()
    expect(uid is not None, 'no user hallkeeper after install')
    pid, name = wait_ready()
    STATE['files'] = run(['dpkg', '-L', 'hallkeeper'], check=True).stdout.split('\n')
    return (f'installed {", ".join(os.path.basename(d) for d in debs)} in {took:.1f} s; '
            f'{UNIT} enabled, running as pid {pid} ({name}), user hallkeeper uid {uid}')


def check_startup_journal():
    entries = journal('-t', 'hallkeeper', '-p', 'info..info')
    starts = [e for e in entries if message(e) == 'Starting Hallkeeper']
    expect(starts, 'no "Starting Hallkeeper" at priority info in the journal')
    e = starts[0]
    expect(e.get('PRIORITY') == '6' and e.get('SYSLOG_IDENTIFIER') == 'hallkeeper',
           f'"Starting Hallkeeper" with PRIORITY={e.get("PRIORITY")} '
           f'SYSLOG_IDENTIFIER={e.get("SYSLOG_IDENTIFIER")}')
    bad = [e for e in journal('-t', 'hallkeeper')
           if 'Failed to create subscription expression' in message(e)]
    expect(not bad, '"Failed to create subscription expression" in the journal')
    active = run(['systemctl', 'is-active', UNIT]).stdout.strip()
    expect(active == 'active', f'{UNIT} is {active}')
    return (f'{UNIT} active; "Starting Hallkeeper" PRIORITY=6 SYSLOG_IDENTIFIER=hallkeeper '
            f'(transport {e.get("_TRANSPORT")}); no subscription failure')


def check_short_press():
    return short_press()


def check_long_press_sequence():
    return long_press()


def check_unprivileged():
    """As nobody: owning the publisher's name and calling the device
    services are refused, and fake events (broadcast and straight to the
    daemon's connection, a press held past 2 s, a release) do nothing. The
    fake publisher also tries to own the name first: where a policy let it,
    its events would be the trusted publisher's, and show what that means."""
    pid, name = wait_ready()
    details, failures = [], []
    out = run(as_nobody(['dbus-send', '--system', '--print-reply', '--dest=org.freedesktop.DBus',
                         '/org/freedesktop/DBus', 'org.freedesktop.DBus.RequestName',
                         'string:com.quelt.EventBus1', 'uint32:4']))
    if out.returncode != 0 and 'AccessDenied' in out.stderr:
        details.append('owning com.quelt.EventBus1 refused')
    else:
        failures.append(f'nobody could own com.quelt.EventBus1 ({out.stdout.split()[-1:]})')
    m = marks()
    for dest, path, method, args in (
            ('com.quelt.FirmwareManager1', '/com/quelt/FirmwareManager1',
             'com.quelt.FirmwareManager1.PowerOff', []),
            ('com.quelt.NVR.Buzzer', '/com/quelt/NVR/Buzzer', 'com.quelt.NVR.Buzzer.Beep', []),
            ('com.quelt.LEDController', '/com/quelt/LEDController',
             'com.quelt.LEDController.SetState', ['string:LED_STATE_BOOTING'])):
        out = run(as_nobody(['dbus-send', '--system', '--print-reply', '--dest=' + dest, path,
                             method] + args))
        if out.returncode == 0 or 'AccessDenied' not in out.stderr:
            failures.append(f'nobody could call {method}')
    if not failures:
        details.append('PowerOff, Beep, SetState refused')
    if holds.event_bus():
        # Where the events travel on a bus of their own, nobody may not
        # even connect to it.
        out = run(as_nobody(['dbus-send', f'--bus={holds.EVENT_BUS_ADDRESS}', '--print-reply',
                             '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
                             'org.freedesktop.DBus.RequestName', 'string:com.quelt.EventBus1',
                             'uint32:4']))
        # Refused at the connection itself: the socket's permissions.
        if out.returncode != 0 and 'Failed to connect' in out.stderr:
            details.append(f'the event bus refused nobody ({out.stderr.strip()[-120:]})')
        else:
            failures.append(f'nobody reached the event bus: {out.stdout.split()[-1:]}')
    # A bus monitor (root) sees that the bus passed the fake events on.
    monitor = subprocess.Popen(
        ['dbus-monitor', '--system', "type='signal',interface='com.quelt.EventBus1'"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    time.sleep(1.0)
    spoof = (
        'import dbus, dbus.lowlevel, sys, time\n'
        'try:\n'
        '    bus = dbus.bus.BusConnection(sys.argv[2]) if sys.argv[2] else dbus.SystemBus()\n'
        'except dbus.exceptions.DBusException as e:\n'
        '    print("refused", e.get_dbus_name(), e.get_dbus_message(), flush=True)\n'
        '    sys.exit(0)\n'
        'try:\n'
        '    owner = bus.request_name("com.quelt.EventBus1", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == 1\n'
        'except dbus.exceptions.DBusException:\n'
        '    owner = False\n'
        'print(bus.get_unique_name(), owner, flush=True)\n'
        'def send(pressed, dest):\n'
        '    msg = dbus.lowlevel.SignalMessage("/com/quelt/EventBus1", "com.quelt.EventBus1", "Event")\n'
        '    if dest:\n'
        '        msg.set_destination(dest)\n'
        '    msg.append(dbus.Dictionary({"button": "1", "pressed": pressed}, signature="ss"))\n'
        '    bus.send_message(msg)\n'
        '    bus.flush()\n'
        'for dest in (None, sys.argv[1] or None):\n'
        '    send("1", dest)\n'
        'time.sleep(2.6)\n'
        'for dest in (None, sys.argv[1] or None):\n'
        '    send("0", dest)\n'
        'bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetId(\n'
        '    dbus_interface="org.freedesktop.DBus")\n')
    # On the system bus, to the daemon's connection there (the one with its
    # event rule, or where the events have a bus of their own, the one its
    # requests go through).
    on_events_bus = holds.event_bus()
    target = name if not on_events_bus else (connections_of(pid) or [''])[0]
    if on_events_bus:
        out = run(as_nobody(['/usr/bin/python3', '-c', spoof, name, holds.EVENT_BUS_ADDRESS]),
                  timeout=30)
        if out.stdout.startswith('refused') and 'Failed to connect' in out.stdout:
            details.append(f'fake events on the event bus: connection {out.stdout.strip()}')
        else:
            failures.append(f'nobody published on the event bus: {out.stdout.strip()} '
                            f'{out.stderr.strip()[-200:]}')
    out = run(as_nobody(['/usr/bin/python3', '-c', spoof, target, '']), timeout=30)
    expect(out.returncode == 0, f'the fake publisher failed: {out.stderr.strip()[-500:]}')
    spoofer, owner = out.stdout.split()[:2]
    name = target or 'no connection of the daemon'
    time.sleep(2.0)
    monitor.terminate()
    seen = monitor.communicate(timeout=10)[0]
    passed = len(re.findall(r'signal .*sender=' + re.escape(spoofer) + r' .*member=Event', seen))
    calls = new_calls(m)
    if owner == 'True':
        failures.append('nobody owned com.quelt.EventBus1 and published')
    if calls:
        failures.append(f'calls after the refused requests and fake events: {describe(calls)}')
    else:
        details.append(f'4 fake events from nobody ({spoofer}; {passed} seen passed on by the bus '
                       f'monitor, broadcast and to {name}) had no effect')
    still = show(UNIT, 'MainPID')['MainPID']
    if int(still) != pid:
        failures.append(f'the daemon changed from pid {pid} to {still}')
    expect(not failures, '; '.join(failures))
    return '; '.join(details)


def check_kill_restart():
    pid, _ = wait_ready()

    def kills():
        return len([e for e in journal('-u', UNIT) if 'status=9/KILL' in message(e)])
    before = kills()
    run(['systemctl', 'kill', '-s', 'KILL', UNIT], check=True)
    t = time.monotonic()
    new_pid, _ = wait_ready(30, old_pid=pid)
    took = time.monotonic() - t
    expect(wait_until(lambda: kills() > before, 10, 0.5),
           'systemd did not log the daemon killed by SIGKILL')
    return (f'pid {pid} killed, pid {new_pid} running and subscribed {took:.1f} s later; '
            + short_press())


SIM_UNITS = ('hk-sim-buzzer.service', 'hk-sim-led.service', 'hk-sim-firmware.service')


def check_sim_restart():
    """The simulated device services come back after a crash (SIGKILL), as
    a real device's services do; the button works through them again."""
    pids = {u: int(show(u, 'MainPID')['MainPID']) for u in SIM_UNITS}
    for u in SIM_UNITS:
        run(['systemctl', 'kill', '-s', 'KILL', u], check=True)

    def back():
        now = {u: show(u, 'ActiveState', 'MainPID') for u in SIM_UNITS}
        return all(p.get('ActiveState') == 'active' and int(p.get('MainPID', '0') or 0)
                   not in (0, pids[u]) for u, p in now.items())
    ok = wait_until(back, 20, 0.2)
    if not ok:
        states = [(u, show(u, 'ActiveState', 'Result')) for u in SIM_UNITS]
        # Started by hand, so that the rest of the run still has a device.
        run(['systemctl', 'restart'] + list(SIM_UNITS), check=True)
        raise Failed(f'not back 20 s after SIGKILL: {states}')
    return 'buzzer, LED and firmware manager killed and started again; ' + short_press()


def check_stop_start():
    pid, _ = wait_ready()
    out = run(['systemctl', 'stop', UNIT], timeout=120)
    expect(out.returncode == 0, f'systemctl stop failed: {out.stderr.strip()}')
    p = show(UNIT, 'ActiveState', 'ExecMainCode', 'ExecMainStatus', 'Result')
    stopped = wait_until(lambda: [e for e in journal('-t', 'hallkeeper', f'_PID={pid}')
                                  if message(e) == 'Hallkeeper stopped'], 10, 0.5)
    expect(stopped and stopped[0].get('PRIORITY') == '6',
           'no "Hallkeeper stopped" at priority info in the journal')
    # ExecMainCode 1 is CLD_EXITED: the process exited by itself.
    expect(p.get('ExecMainCode') == '1' and p.get('ExecMainStatus') == '0',
           f'main process: {p}')
    run(['systemctl', 'start', UNIT], check=True)
    new_pid, _ = wait_ready()
    return (f'"Hallkeeper stopped" (PRIORITY=6); ExecMainCode=1 (exited) ExecMainStatus=0; '
            f'started again as pid {new_pid}')


def check_security():
    out = run(['systemd-analyze', 'security', '--no-pager', UNIT])
    m = re.search(r'Overall exposure level for hallkeeper\.service: (\d+\.\d+) (\S+)', out.stdout)
    expect(m, f'no exposure figure: {out.stdout[-300:]} {out.stderr[-300:]}')
    STATE['exposure'] = float(m.group(1))
    write_result({'figure': 'exposure', 'value': float(m.group(1)), 'rating': m.group(2)})
    expect(float(m.group(1)) <= 2.0, f'exposure {m.group(1)} {m.group(2)} above 2.0')
    return f'systemd-analyze security: overall exposure {m.group(1)} {m.group(2)}'


def check_syscalls():
    """Nothing the daemon did was refused by its system-call filter: with
    SystemCallErrorNumber= empty a refused call kills with SIGSYS, which
    systemd and the kernel (audit type 1326) log."""
    p = show(UNIT, 'SystemCallFilter', 'SystemCallErrorNumber')
    expect(p.get('SystemCallFilter'), 'the unit has no system-call filter')
    sigsys = [message(e) for e in journal('-u', UNIT, '-u', KEYS_UNIT)
              if 'SYS' in message(e) and 'status=31' in message(e)]
    kernel = [message(e) for e in journal('-k')] + \
        [message(e) for e in journal('_TRANSPORT=audit')]
    seccomp = [line for line in kernel if 'type=1326' in line or line.startswith('SECCOMP ')]
    mine = sorted({m.group(1) for line in seccomp
                   if 'hallkeeper' in line
                   for m in [re.search(r'(comm="[^"]*" exe="[^"]*" sig=\d+ arch=\w+ syscall=\d+)',
                                       line)] if m})
    expect(not sigsys and not mine,
           f'system calls refused: {len(sigsys)} SIGSYS exits ({sigsys[:1]}); '
           f'seccomp records: {mine[:5]}')
    return (f'no SIGSYS, no seccomp record for the daemon over the run '
            f'(SystemCallErrorNumber={p.get("SystemCallErrorNumber")}, '
            f'{len(seccomp)} seccomp records in all)')


def check_remove_purge():
    files = [f for f in STATE.get('files', []) if f and f != '/.']
    expect(files, 'no file list from dpkg -L hallkeeper')
    env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
    out = run(['apt-get', 'remove', '-y', '-q', 'hallkeeper'], env=env, timeout=300)
    expect(out.returncode == 0, f'apt-get remove failed: {out.stdout[-500:]} {out.stderr[-500:]}')
    active = run(['systemctl', 'is-active', UNIT]).stdout.strip()
    left = processes_of(hallkeeper_uid())
    expect(active != 'active' and not left, f'after remove: {UNIT} {active}, processes {left}')
    out = run(['apt-get', 'purge', '-y', '-q', 'hallkeeper'], env=env, timeout=300)
    expect(out.returncode == 0, f'apt-get purge failed: {out.stdout[-500:]} {out.stderr[-500:]}')
    status = run(['dpkg-query', '-W', '-f=${Status}', 'hallkeeper']).stdout.strip()
    expect(status in ('', 'unknown ok not-installed', 'deinstall ok not-installed')
           or 'not-installed' in status, f'dpkg status after purge: {status!r}')
    remaining = [f for f in files if os.path.lexists(f) and not os.path.isdir(f)]
    dirs = [f for f in files if os.path.isdir(f) and 'hallkeeper' in f]
    expect(not remaining and not dirs, f'left after purge: {remaining + dirs}')
    links = run(['find', '/etc/systemd/system', '-name', '*hallkeeper*']).stdout.split()
    links = [f for f in links if not f.startswith(os.path.dirname(BREAK_SYSCALL))]
    helper = glob.glob('/var/lib/systemd/deb-systemd-helper-*/**/*hallkeeper*', recursive=True)
    expect(not links and not helper, f'enablement left after purge: {links + helper}')
    user = hallkeeper_uid()
    debs = [deb('hallkeeper')]
    if run(['dpkg-query', '-W', '-f=${Status}', 'hallkeeper-tools']).stdout.find(' installed') < 0:
        debs.append(deb('hallkeeper-tools'))
    install(debs)
    enabled = run(['systemctl', 'is-enabled', UNIT]).stdout.strip()
    expect(enabled == 'enabled', f'{UNIT} is {enabled!r} after installing again')
    pid, _ = wait_ready()
    return (f'remove stopped the daemon; purge left none of its {len(files)} paths and no '
            f'enablement (user hallkeeper {"kept" if user is not None else "removed"}); '
            f'installed again, running as pid {pid}')


# --- the key device (hallkeeper-keys) ----------------------------------------

class KeyDevice:
    """A key device with KEY_POWER through uinput, named like the board's
    button. down()/up() return the CLOCK_MONOTONIC time of the event."""

    def __init__(self):
        from evdev import UInput, ecodes
        self.ecodes = ecodes
        self.ui = UInput({ecodes.EV_KEY: [ecodes.KEY_POWER]}, name=KEY_DEVICE)

    def key(self, value):
        t = time.clock_gettime(time.CLOCK_MONOTONIC)
        self.ui.write(self.ecodes.EV_KEY, self.ecodes.KEY_POWER, value)
        self.ui.syn()
        return t

    def down(self):
        return self.key(1)

    def up(self):
        return self.key(0)

    def close(self):
        self.ui.close()


def keys_pid():
    p = show(KEYS_UNIT, 'ActiveState', 'MainPID')
    return int(p.get('MainPID', '0') or 0) if p.get('ActiveState') == 'active' else 0


def keys_reading():
    """The journal lines of hallkeeper-keys taking up a device."""
    return [message(e) for e in journal('-t', 'hallkeeper-keys')
            if message(e).startswith('Reading KEY_POWER from')]


def wait_keys_ready(reading_before, timeout=30):
    """Waits until hallkeeper-keys has taken up a new device and owns the
    publisher's name; returns its pid and the journal line."""
    def ready():
        pid = keys_pid()
        if not pid:
            return None
        lines = keys_reading()
        if len(lines) <= reading_before:
            return None
        try:
            daemon = dbus_daemon(events_bus())
            owner = daemon.GetNameOwner('com.quelt.EventBus1')
            if int(daemon.GetConnectionUnixProcessID(owner)) != pid:
                return None
        except dbus.exceptions.DBusException:
            return None
        return pid, lines[-1]
    result = wait_until(ready, timeout, 0.3)
    if not result:
        p = show(KEYS_UNIT, 'ActiveState', 'SubState', 'MainPID', 'Result')
        raise Failed(f'hallkeeper-keys did not take up {KEY_DEVICE} and com.quelt.EventBus1 '
                     f'within {timeout} s: {p}; its journal: '
                     f'{[message(e) for e in journal("-t", "hallkeeper-keys")][-5:]}')
    return result


def plug():
    before = len(keys_reading())
    STATE['key'] = KeyDevice()
    return wait_keys_ready(before)


def unplug():
    STATE.pop('key').close()


def inhibitors():
    out = run(['systemd-inhibit', '--list', '--no-pager', '--no-legend']).stdout
    return [line for line in out.splitlines() if 'handle-power-key' in line]


FIGURES = {'key-up to SetAlarm (ms)': [], 'key-down to Beep, minus 2000 ms': []}


def key_short_press(hold=0.5):
    uid = hallkeeper_uid()
    m = marks()
    key = STATE['key']
    key.down()
    time.sleep(hold)
    t = key.up()
    expect(wait_until(lambda: BUZZER.since(m['buzzer'], 'SetAlarm'), 10),
           f'no SetAlarm within 10 s of the key-up; calls: {describe(new_calls(m))}')
    time.sleep(0.3)
    calls = [(k, c) for k, c in new_calls(m) if c['method'] != 'GetAll']
    expect([(c['method'], c['args'], c['uid']) for _, c in calls] == [('SetAlarm', [False], uid)],
           f'expected one SetAlarm(False) from uid {uid}; calls: {describe(calls)}')
    latency = (calls[0][1]['mono'] - t) * 1000
    FIGURES['key-up to SetAlarm (ms)'].append(latency)
    return latency


GPIO_KEYS = '/sys/bus/platform/drivers/gpio-keys'
KEYS_RULE = '/lib/udev/rules.d/71-hallkeeper-keys.rules'
KEYS_POLICY = '/usr/share/dbus-1/system.d/com.quelt.Hallkeeper.Keys.conf'
BUTTON_PROPERTY = 'HALLKEEPER_BUTTON'


def board_gpio_keys():
    """The virt board's own gpio-keys devices (QEMU's power button, on the
    PL061 GPIO controller): their platform names, and the event nodes of
    those bound to the driver."""
    names = [n for n in (os.listdir(GPIO_KEYS) if os.path.isdir(GPIO_KEYS) else [])
             if os.path.islink(os.path.join(GPIO_KEYS, n)) and n != 'module']
    nodes = ['/dev/input/' + os.path.basename(e) for n in names
             for e in glob.glob(os.path.join(GPIO_KEYS, n, 'input', 'input*', 'event*'))]
    return names, nodes


def udev_properties(devnode):
    out = run(['udevadm', 'info', '--query=property', '--name=' + devnode]).stdout
    return dict(line.split('=', 1) for line in out.splitlines() if '=' in line)


def power_switch(devnode):
    """Whether udev's current tags of the device have power-switch, which
    is what logind watches."""
    return ':power-switch:' in udev_properties(devnode).get('CURRENT_TAGS', '')


def logind_holds(devnode):
    """Whether systemd-logind has the device open (it watches it for its
    power key). The node itself is compared, not its name: a descriptor of
    a device that went away keeps the name its successor may have."""
    pid = int(show('systemd-logind.service', 'MainPID').get('MainPID', '0') or 0)
    try:
        node = os.stat(devnode)
        fds = os.listdir(f'/proc/{pid}/fd') if pid else []
    except OSError:
        return False
    for fd in fds:
        try:
            st = os.stat(f'/proc/{pid}/fd/{fd}')
        except OSError:
            continue
        if (st.st_dev, st.st_ino, st.st_rdev) == (node.st_dev, node.st_ino, node.st_rdev):
            return True
    return False


def logind_watching_lines(devnode):
    return [message(e) for e in journal('-u', 'systemd-logind.service')
            if message(e).startswith(f'Watching system buttons on {devnode} ')]


def logind_power_lines():
    """logind's lines of a power-key action ("Power key pressed short.",
    "Powering off...")."""
    return [message(e) for e in journal('-u', 'systemd-logind.service')
            if 'ower key' in message(e) or 'Powering off' in message(e)]


def expect_still_up(logind_before, what):
    """Nothing is taking the system down: no power-off job, no new power-key
    line from logind. (When logind does power off, the system goes down
    and finish() records this check as failed.)"""
    jobs = run(['systemctl', 'list-jobs', '--no-legend', '--no-pager']).stdout
    state = run(['systemctl', 'is-system-running']).stdout.strip()
    seen = logind_power_lines()[logind_before:]
    expect(not seen and 'poweroff' not in jobs and 'shutdown' not in jobs
           and state in ('running', 'degraded'),
           f'{what}: system {state}, jobs {jobs.strip()!r}, logind: {seen}')


def break_keys_package():
    """--break receive and --break logind: the installed package loses
    what they name."""
    if BREAK == 'receive':
        text = open(KEYS_POLICY, encoding='utf-8').read()
        text = re.sub(r'\s*<(deny|allow) receive_type="signal"[^>]*/>', '', text)
        with open(KEYS_POLICY, 'w', encoding='utf-8') as f:
            f.write(text)
        run(['systemctl', 'reload', 'dbus.service'], check=True)
    elif BREAK == 'logind':
        text = open(KEYS_RULE, encoding='utf-8').read()
        text = '\n'.join(line for line in text.splitlines() if 'TAG-=' not in line) + '\n'
        with open(KEYS_RULE, 'w', encoding='utf-8') as f:
            f.write(text)
        run(['udevadm', 'control', '--reload'], check=True)
        run(['udevadm', 'trigger', '--settle', '--action=change', '--subsystem-match=input'],
            check=True)


def check_keys_install():
    """With QEMU's gpio-keys bound, which logind has watched since boot:
    installing takes the button from logind (udev's change event drops
    its power-switch tag, and logind closes it) and the bridge takes it."""
    names, nodes = board_gpio_keys()
    expect(nodes, f'no event device of the board\'s gpio-keys ({names})')
    node = STATE['board_node'] = nodes[0]
    failures = []
    if not wait_until(lambda: logind_holds(node), 20, 0.5):
        failures.append(f'before the install logind does not watch {node}: '
                        f'{logind_watching_lines(node)}')
    run(['modprobe', 'uinput'], check=True)
    before = len(keys_reading())
    t = time.monotonic()
    install([deb('hallkeeper-keys')])
    took = time.monotonic() - t
    break_keys_package()
    enabled = run(['systemctl', 'is-enabled', KEYS_UNIT]).stdout.strip()
    expect(enabled == 'enabled', f'{KEYS_UNIT} is {enabled!r} after install')
    pid, line = wait_keys_ready(before)
    if node not in line:
        failures.append(f'hallkeeper-keys took another device: "{line}"')
    props = udev_properties(node)
    if props.get(BUTTON_PROPERTY) != '1':
        failures.append(f'{node} has no {BUTTON_PROPERTY}=1 after the install')
    if not wait_until(lambda: not logind_holds(node), 10, 0.2):
        failures.append(f'logind still watches {node} after the install (TAGS='
                        f'{props.get("TAGS")}, CURRENT_TAGS={props.get("CURRENT_TAGS")})')
    if power_switch(node):
        failures.append(f'{node} still tagged power-switch (CURRENT_TAGS='
                        f'{props.get("CURRENT_TAGS")})')
    expect(not failures, '; '.join(failures))
    return (f'installed in {took:.1f} s; logind watched {node} (QEMU\'s gpio-keys) before, '
            f'not after: {BUTTON_PROPERTY}=1, CURRENT_TAGS={props.get("CURRENT_TAGS")}; '
            f'{KEYS_UNIT} pid {pid}: "{line}"')


def qmp(command, timeout=30):
    """A request to QEMU through the host's relay (vm/qmp-relay)."""
    name = f'{time.monotonic_ns()}'
    request = os.path.join(OUT, f'qmp-request-{name}.json')
    reply = os.path.join(OUT, f'qmp-reply-{name}.json')
    with open(request + '.tmp', 'w', encoding='utf-8') as f:
        json.dump({'execute': command}, f)
    os.rename(request + '.tmp', request)
    expect(wait_until(lambda: os.path.exists(reply), timeout, 0.1),
           f'no answer from the host to {command} within {timeout} s')
    with open(reply, encoding='utf-8') as f:
        answer = json.load(f)
    os.unlink(reply)
    expect('error' not in answer, f'{command}: {answer}')
    return answer


def check_keys_qmp():
    """QEMU's system_powerdown pulses the board's power-button GPIO for
    about 100 ms: through the kernel's gpio-keys driver and the bridge,
    one SetAlarm(false), and no power-off."""
    node = STATE['board_node']
    uid = hallkeeper_uid()
    irq_before = gpio_keys_interrupts()
    logind_before = len(logind_power_lines())
    m = marks()
    qmp('system_powerdown')
    expect(wait_until(lambda: BUZZER.since(m['buzzer'], 'SetAlarm'), 10),
           f'no SetAlarm within 10 s of system_powerdown; calls: {describe(new_calls(m))}')
    time.sleep(1.0)
    calls = [(k, c) for k, c in new_calls(m) if c['method'] != 'GetAll']
    expect([(c['method'], c['args'], c['uid']) for _, c in calls] == [('SetAlarm', [False], uid)],
           f'expected one SetAlarm(False) from uid {uid}; calls: {describe(calls)}')
    expect_still_up(logind_before, 'after system_powerdown')
    irq_after = gpio_keys_interrupts()
    return (f'system_powerdown: one SetAlarm(False) through {node} (gpio-keys driver; its '
            f'interrupts {irq_before} -> {irq_after}); no power-off')


def gpio_keys_interrupts():
    total = 0
    for line in open('/proc/interrupts', encoding='utf-8'):
        if 'gpio' in line.lower() and ('key' in line.lower() or 'power' in line.lower()):
            total += sum(int(x) for x in line.split()[1:] if x.isdigit())
    return total


def check_keys_uinput():
    """QEMU's gpio-keys unbound: the bridge says it waits, then takes the
    uinput key, the board's one button for the rest of the run."""
    unbound = []
    names, _ = board_gpio_keys()
    for name in names:
        with open(os.path.join(GPIO_KEYS, 'unbind'), 'w', encoding='utf-8') as f:
            f.write(name)
        unbound.append(name)
    expect(wait_until(lambda: any('Waiting for' in message(e)
                                  for e in journal('-t', 'hallkeeper-keys')), 20, 0.5),
           f'hallkeeper-keys does not say that it waits for a device: '
           f'{show(KEYS_UNIT, "ActiveState", "Result")}')
    pid, line = plug()
    node = re.search(r'from (/dev/input/event\d+)', line).group(1)
    props = udev_properties(node)
    out = run(['systemd-analyze', 'security', '--no-pager', KEYS_UNIT])
    m = re.search(r'Overall exposure level for \S+: (\d+\.\d+) (\S+)', out.stdout)
    if m:
        write_result({'figure': 'exposure-keys', 'value': float(m.group(1)), 'rating': m.group(2),
                      'text': f'systemd-analyze security {KEYS_UNIT}: {m.group(1)} {m.group(2)}'})
    locks = wait_until(inhibitors, 10, 0.5)
    grabbed = grabbed_by_other(line)
    STATE['keys_inhibitor'] = bool(locks) or grabbed
    if not STATE['keys_inhibitor']:
        # keys-inhibit fails; so that the rest of the chain can still be
        # tried, logind is told to leave the power key alone.
        path = '/run/systemd/logind.conf.d/50-vm-test.conf'
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write('[Login]\nHandlePowerKey=ignore\n')
        run(['systemctl', 'restart', 'systemd-logind.service'], check=True)
    expect(props.get(BUTTON_PROPERTY) == '1' and not power_switch(node)
           and not logind_holds(node),
           f'the uinput key {node}: {BUTTON_PROPERTY}={props.get(BUTTON_PROPERTY)}, '
           f'TAGS={props.get("TAGS")}, CURRENT_TAGS={props.get("CURRENT_TAGS")}, '
           f'open in logind: {logind_holds(node)}')
    return (f'QEMU\'s gpio-keys unbound ({", ".join(unbound) or "none"}); '
            f'pid {pid}: "{line}", owns com.quelt.EventBus1; not tagged power-switch, '
            f'not open in logind; ' + keys_protection(locks, grabbed))


def keys_protection(locks, grabbed):
    text = ('logind power-key lock ' + (f'held ({" ".join(locks[0].split())})' if locks else 'not held')
            + '; the device ' + ('grabbed (EVIOCGRAB) by hallkeeper-keys' if grabbed else 'not grabbed'))
    if not locks and not grabbed:
        text += ' (logind set to ignore the power key for the rest of the run)'
    STATE['keys_protection'] = text
    return text


def grabbed_by_other(line):
    """Whether another process holds the device named in the bridge's
    "Reading KEY_POWER from /dev/input/eventN (NAME)" line: our own grab
    fails with EBUSY then."""
    import errno
    from evdev import InputDevice
    m = re.search(r'from (/dev/input/event\d+)', line)
    if not m:
        return False
    dev = InputDevice(m.group(1))
    try:
        dev.grab()
        dev.ungrab()
        return False
    except OSError as e:
        return e.errno == errno.EBUSY
    finally:
        dev.close()


def check_keys_short():
    """Key-up after 0.5 s: SetAlarm(false); logind does not power off."""
    latencies = [key_short_press() for _ in range(5)]
    return f'5 presses of 0.5 s: SetAlarm(False) each, {min(latencies):.0f}-{max(latencies):.0f} ms after the key-up'


def check_keys_inhibit():
    expect(STATE.get('keys_inhibitor'),
           'no logind power-key lock and no grab: logind would power the box off on a short '
           'press; ' + '; '.join(message(e) for e in journal('-t', 'hallkeeper-keys')
                                 if 'logind' in message(e)))
    time.sleep(1.0)
    jobs = run(['systemctl', 'list-jobs', '--no-legend', '--no-pager']).stdout
    state = run(['systemctl', 'is-system-running']).stdout.strip()
    seen = [message(e) for e in journal('-u', 'systemd-logind.service')
            if 'ower key' in message(e)]
    expect('poweroff' not in jobs and 'shutdown' not in jobs and state == 'running',
           f'after short key presses: system {state}, jobs {jobs.strip()!r}')
    return (f'system still {state}, no power-off job after the short presses; '
            f'{STATE.get("keys_protection")}; logind: '
            f'{seen[-1] if seen else "no power-key message"}')


def key_long_press(m, t0):
    details = check_long_press(m, t0)
    beep = min(c['mono'] for c in BUZZER.since(m['buzzer'], 'Beep'))
    FIGURES['key-down to Beep, minus 2000 ms'].append((beep - t0) * 1000 - 2000)
    return details


def check_keys_long():
    m = marks()
    key = STATE['key']
    t0 = key.down()
    time.sleep(2.5)
    key.up()
    expect(wait_until(lambda: FIRMWARE.since(m['firmware'], 'PowerOff'), 15),
           f'no PowerOff within 15 s; calls: {describe(new_calls(m))}')
    time.sleep(0.5)
    details = key_long_press(m, t0).replace('the tool started', 'the key-down')
    return details + '; firmware manager not armed: logged only'


def check_keys_replug():
    unplug()
    time.sleep(1.0)
    pid, line = plug()
    latency = key_short_press()
    return f'uinput device destroyed and made again; "{line}"; short press: SetAlarm(False) {latency:.0f} ms after the key-up'


def check_keys_unplug_held():
    m = marks()
    STATE['key'].down()
    time.sleep(0.8)
    unplug()
    time.sleep(3.0)
    calls = [(k, c) for k, c in new_calls(m) if c['method'] not in ('GetAll',)]
    bad = [c for _, c in calls if c['method'] in ('Beep', 'SetState', 'PowerOff')]
    expect(not bad, f'the key unplugged while held: {describe(calls)}')
    pid, line = plug()
    return (f'key down, device gone 0.8 s later: {describe(calls)} (no Beep, SetState, PowerOff); '
            f'plugged again: "{line}"')


def check_keys_uinput_tests():
    """The key-device publisher's unit tests that need a kernel input
    device (Uinput*), from the arm64 cross build, on this kernel with
    /dev/uinput and udev running: none may skip."""
    expect(CONFIG.get('test_keys'), 'no build-aarch64/tests/test-keys on the host '
                                    '(tools/cross-build makes it): not run')
    run(['modprobe', 'uinput'], check=True)
    exe = '/root/test-keys'
    run(['cp', os.path.join(SHARE, 'test-keys'), exe], check=True)
    t = time.monotonic()
    out = run([exe, '--gtest_filter=Uinput*', '--gtest_brief=0'], timeout=300,
              env=dict(os.environ, G_DEBUG='fatal-criticals'))
    took = time.monotonic() - t
    text = out.stdout + out.stderr
    passed = re.search(r'\[  PASSED  \] (\d+) tests?', text)
    skipped = re.search(r'\[  SKIPPED \] (\d+) tests?', text)
    failed = re.findall(r'\[  FAILED  \] (\S+)', text)
    expect(out.returncode == 0 and passed and not skipped and int(passed.group(1)) > 0,
           f'test-keys --gtest_filter=Uinput*: exit {out.returncode}, '
           f'{passed.group(1) if passed else 0} passed, '
           f'{skipped.group(1) if skipped else 0} skipped, failed {sorted(set(failed))}; '
           f'{text[-700:]}')
    return f'test-keys --gtest_filter=Uinput*: {passed.group(1)} passed, none skipped, {took:.1f} s'


LOGIN_USER, LOGIN_UID = 'hk-login', 1000


def as_login_user(cmd):
    """The command as an ordinary login user (uid 1000, made once)."""
    if run(['getent', 'passwd', LOGIN_USER]).returncode != 0:
        run(['useradd', '--create-home', '--uid', str(LOGIN_UID), '--user-group',
             '--shell', '/bin/bash', LOGIN_USER], check=True)
    return ['setpriv', f'--reuid={LOGIN_UID}', f'--regid={LOGIN_UID}', '--init-groups',
            'env', f'HOME=/home/{LOGIN_USER}', f'USER={LOGIN_USER}'] + cmd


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
    key = STATE['key']
    flooder = subprocess.Popen(as_login_user(['/usr/bin/python3', '-c', FLOOD, kind,
                                              ','.join(targets)]),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        ready = flooder.stdout.readline().strip()
        expect(ready == 'ready', f'the {kind} flooder did not start: {ready!r} '
                                 f'{flooder.stderr.read()[-500:] if flooder.poll() is not None else ""}')
        uid = hallkeeper_uid()
        m = marks()
        t0 = key.down()
        time.sleep(max(0.0, t0 + 0.3 - time.clock_gettime(time.CLOCK_MONOTONIC)))
        flooder.stdin.write('go\n')
        flooder.stdin.flush()
        time.sleep(max(0.0, t0 + 1.0 - time.clock_gettime(time.CLOCK_MONOTONIC)))
        key.up()
        said, err = flooder.communicate(timeout=180)
        wait_until(lambda: BUZZER.since(m['buzzer'], 'SetAlarm') or
                   FIRMWARE.since(m['firmware'], 'PowerOff'), 15)
        time.sleep(0.5)
        calls = [(k, c) for k, c in new_calls(m) if c['method'] != 'GetAll']
        expect([(c['method'], c['args'], c['uid']) for _, c in calls] == [('SetAlarm', [False], uid)],
               f'{kind} flood during a 1000 ms press: expected one SetAlarm(False) from uid '
               f'{uid}; calls: {describe(calls)}; flooder: {said.strip()} {err.strip()[-300:]}')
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
    pid = keys_pid()
    targets = connections_of(pid)
    note = ''
    if not targets and holds.event_bus():
        # The bridge publishes on the device event bus alone, which the
        # login user cannot reach: the floods go to the daemon's system-bus
        # connection, while the bridge's memory is watched.
        targets = connections_of(int(show(UNIT, 'MainPID')['MainPID']))
        note = ' (the daemon\'s: the bridge has none on the system bus)'
    expect(targets, f'no bus connection of hallkeeper-keys (pid {pid})')
    key_short_press()
    dirty = [private_dirty_kib(pid)]
    said = []
    for kind in ('big', 'small'):
        said.append(f'{kind}: {flood_press(kind, targets)}')
        dirty.append(private_dirty_kib(pid))
    latency = key_short_press()
    dirty.append(private_dirty_kib(pid))
    expect(keys_pid() == pid, f'hallkeeper-keys changed from pid {pid} to {keys_pid()}')
    grown = max(dirty) - dirty[0]
    write_result({'figure': 'keys flood: Private_Dirty growth (KiB)', 'value': grown,
                  'text': f'{grown} KiB ({" -> ".join(map(str, dirty))} KiB)'})
    # A generous bound: what got through once cost 100 MB and more.
    expect(grown < 4096, f'the bridge\'s Private_Dirty grew by {grown} KiB over the floods: '
                         f'{dirty} KiB')
    return (f'to {", ".join(targets)}{note} as uid {LOGIN_UID} ({"; ".join(said)} signals/MB): '
            f'each press one SetAlarm(False); Private_Dirty {" -> ".join(map(str, dirty))} KiB; '
            f'next press answered {latency:.0f} ms after the key-up')


def press_nowhere(hold=0.3):
    """A short press that no running bridge may see."""
    key = STATE['key']
    key.down()
    time.sleep(hold)
    key.up()


def check_keys_kill_midpress():
    """Key down, the bridge killed (SIGKILL) 0.4 s later, key up at 0.8 s:
    no Beep, SetState, PowerOff (and no SetAlarm: nobody saw the release)."""
    key = STATE['key']
    pid = keys_pid()
    before = len(keys_reading())
    logind_before = len(logind_power_lines())
    m = marks()
    t0 = key.down()
    time.sleep(max(0.0, t0 + 0.4 - time.clock_gettime(time.CLOCK_MONOTONIC)))
    os.kill(pid, signal.SIGKILL)
    time.sleep(max(0.0, t0 + 0.8 - time.clock_gettime(time.CLOCK_MONOTONIC)))
    key.up()
    # Past the 2 s a long press would have taken, with room.
    time.sleep(max(0.0, t0 + 3.5 - time.clock_gettime(time.CLOCK_MONOTONIC)))
    calls = [(k, c) for k, c in new_calls(m) if c['method'] != 'GetAll']
    new_pid, _ = wait_keys_ready(before)
    expect_still_up(logind_before, 'after the kill mid-press')
    expect(not calls, f'key down, hallkeeper-keys pid {pid} killed 0.4 s later, key up at '
                      f'0.8 s: {describe(calls)}')
    latency = key_short_press()
    return (f'pid {pid} killed mid-press: no calls in 3.5 s; pid {new_pid} back, its press '
            f'answered {latency:.0f} ms after the key-up')


def check_keys_unheld():
    """Short presses while no bridge holds the key never power off: the
    bridge killed (SIGKILL), stopped, and in its first second after a
    start; its presses work once it is back."""
    logind_before = len(logind_power_lines())
    m = marks()
    details = []
    # Killed: presses before systemd starts it again (RestartSec=1s).
    pid = keys_pid()
    before = len(keys_reading())
    run(['systemctl', 'kill', '-s', 'KILL', KEYS_UNIT], check=True)
    press_nowhere(0.3)
    expect_still_up(logind_before, 'a short press with hallkeeper-keys killed')
    new_pid, _ = wait_keys_ready(before)
    details.append(f'killed (pid {pid}): a 0.3 s press; back as pid {new_pid}, press answered '
                   f'{key_short_press():.0f} ms after the key-up')
    # Stopped.
    run(['systemctl', 'stop', KEYS_UNIT], check=True)
    for _ in range(2):
        press_nowhere(0.3)
        time.sleep(0.3)
    expect_still_up(logind_before, 'short presses with hallkeeper-keys stopped')
    # Started: presses of 0.1 s every 0.2 s over its first 1.2 s.
    m_start = marks()
    before = len(keys_reading())
    run(['systemctl', 'start', KEYS_UNIT], check=True)
    t = time.monotonic()
    presses = 0
    while time.monotonic() - t < 1.2:
        press_nowhere(0.1)
        presses += 1
        time.sleep(0.1)
    new_pid, _ = wait_keys_ready(before)
    time.sleep(0.5)
    expect_still_up(logind_before, 'short presses in the first second after a start')
    early = [(k, c) for k, c in new_calls(m_start) if c['method'] != 'GetAll']
    bad = [c for _, c in early if c['method'] != 'SetAlarm' or c['args'] != [False]]
    expect(not bad, f'presses in the first second after a start: {describe(early)}')
    details.append(f'stopped: 2 presses; started: {presses} presses of 0.1 s in its first '
                   f'1.2 s ({len(early)} SetAlarm(False) from those it saw); pid {new_pid}, '
                   f'press answered {key_short_press():.0f} ms after the key-up')
    others = [c for _, c in new_calls(m) if c['method'] in ('Beep', 'SetState', 'PowerOff')]
    expect(not others, f'calls: {describe([(None, c) for c in others])}')
    return '; '.join(details) + '; no power-off, no logind power-key action'


def restart_count(unit):
    return int(show(unit, 'NRestarts').get('NRestarts', '0') or 0)


def check_keys_crash_loop():
    """10 SIGKILLs in quick succession to each unit (each as soon as
    systemd has started it again): neither gives up, and a press works
    without reset-failed."""
    details = []
    for unit in (UNIT, KEYS_UNIT):
        restarts = restart_count(unit)
        last = 0
        t = time.monotonic()
        reading = 0
        for i in range(10):
            def started():
                p = show(unit, 'ActiveState', 'MainPID')
                pid = int(p.get('MainPID', '0') or 0)
                return pid if p.get('ActiveState') == 'active' and pid not in (0, last) else None
            pid = wait_until(started, 15, 0.05)
            p = show(unit, 'ActiveState', 'SubState', 'Result')
            expect(pid, f'{unit}: not started again after {i} kills: {p}; '
                        f'{[message(e) for e in journal("-u", unit)][-2:]}')
            if unit == KEYS_UNIT and i == 9:
                reading = len(keys_reading())
            os.kill(pid, signal.SIGKILL)
            last = pid
        took = time.monotonic() - t
        if unit == UNIT:
            wait_ready(30, old_pid=last)
        else:
            wait_keys_ready(reading)
        p = show(unit, 'ActiveState', 'Result')
        details.append(f'{unit}: 10 kills in {took:.1f} s, {restart_count(unit) - restarts} '
                       f'restarts, {p.get("ActiveState")}')
    latency = key_short_press()
    return '; '.join(details) + f'; no reset-failed: press answered {latency:.0f} ms after the key-up'


def check_keys_removal():
    """Removing hallkeeper-keys gives logind the key again (the change
    event after the removal tags it power-switch, and logind opens it);
    installing it again takes it back."""
    node = re.search(r'from (/dev/input/event\d+)', keys_reading()[-1]).group(1)
    watching = len(logind_watching_lines(node))
    env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
    out = run(['apt-get', 'remove', '-y', '-q', 'hallkeeper-keys'], env=env, timeout=300)
    expect(out.returncode == 0, f'apt-get remove failed: {out.stdout[-500:]} {out.stderr[-500:]}')
    held = wait_until(lambda: logind_holds(node), 10, 0.2)
    lines = logind_watching_lines(node)[watching:]
    tagged = power_switch(node)
    before = len(keys_reading())
    install([deb('hallkeeper-keys')])
    break_keys_package()
    dropped = wait_until(lambda: not logind_holds(node), 10, 0.2)
    expect(held and lines and tagged,
           f'after the removal: logind has {node} open: {bool(held)}, its lines: {lines}, '
           f'tagged power-switch: {tagged}')
    expect(dropped and not power_switch(node),
           f'installed again: logind still has {node} open: {not dropped}, tagged '
           f'power-switch: {power_switch(node)}')
    pid, _ = wait_keys_ready(before)
    latency = key_short_press()
    return (f'removed: {node} tagged power-switch, logind: "{lines[-1]}"; installed again: '
            f'logind closed it, pid {pid} took it, press answered {latency:.0f} ms after the key-up')


# --- the key chain's figures, side by side with its floors -------------------

FLOOR_DIR = os.path.join(SHARE, 'floor')
CHAIN_ROUNDS = 30
CHAIN_FIGURES = os.path.join(OUT, 'key-chain.json')


class LineReader:
    """Lines from a process's output, each waited for with a timeout."""

    def __init__(self, process, what):
        self.process, self.what = process, what
        self.fd = process.stdout.fileno()
        self.buffer = b''

    def line(self, timeout=10.0):
        import select
        deadline = time.monotonic() + timeout
        while b'\n' not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise Failed(f'{self.what}: nothing within {timeout} s')
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise Failed(f'{self.what} ended (exit {self.process.poll()})')
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b'\n', 1)
        return line.decode()


def floor_process(*args, stdin=None, env=None):
    p = subprocess.Popen([os.path.join(FLOOR_DIR, args[0])] + list(args[1:]), stdin=stdin,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0,
                         env=dict(os.environ, **(env or {})))
    reader = LineReader(p, args[0])
    got = reader.line()
    expect(got == 'ready', f'{" ".join(args)} said {got!r}')
    return p, reader


def connections_of(pid, connection=None):
    """The unique names of process pid on the system bus (or the bus of
    connection)."""
    try:
        daemon = dbus_daemon(connection)
        listed = daemon.ListNames()
    except dbus.exceptions.DBusException:
        return []
    names = []
    for name in listed:
        if not name.startswith(':'):
            continue
        try:
            if int(daemon.GetConnectionUnixProcessID(name)) == pid:
                names.append(str(name))
        except dbus.exceptions.DBusException:
            continue
    return sorted(names)


def chain_stats(values):
    """min, median and p90 (linear between ranks)."""
    v = sorted(values)

    def pct(p):
        k = (len(v) - 1) * p / 100
        lo, hi = int(k), min(int(k) + 1, len(v) - 1)
        return v[lo] + (v[hi] - v[lo]) * (k - lo)
    return {'min': v[0], 'median': pct(50), 'p90': pct(90)}


def chain_short_press(key, getall, events, published):
    """The key-up to SetAlarm, in ms; on the way, the key-up to the button
    event on the bus (read by events) goes to published, and to the buzzer
    proxy's GetAll to getall."""
    uid = hallkeeper_uid()
    m = marks()
    key.down()
    events.line()
    time.sleep(0.2)
    t = key.up()
    published.append((float(events.line()) - t) * 1000)
    expect(wait_until(lambda: BUZZER.since(m['buzzer'], 'SetAlarm'), 10, 0.005),
           f'no SetAlarm within 10 s of the key-up; calls: {describe(new_calls(m))}')
    calls = [(k, c) for k, c in new_calls(m) if c['method'] != 'GetAll']
    expect([(c['method'], c['args'], c['uid']) for _, c in calls] == [('SetAlarm', [False], uid)],
           f'expected one SetAlarm(False) from uid {uid}; calls: {describe(calls)}')
    proxies = BUZZER.since(m['buzzer'], 'GetAll')
    if proxies:
        getall.append((proxies[0]['mono'] - t) * 1000)
    return (calls[0][1]['mono'] - t) * 1000


def chain_long_press(key, events):
    m = marks()
    t0 = key.down()
    events.line()
    expect(wait_until(lambda: BUZZER.since(m['buzzer'], 'Beep'), 10, 0.005),
           f'no Beep within 10 s of the key-down; calls: {describe(new_calls(m))}')
    time.sleep(max(0.0, t0 + 2.3 - time.clock_gettime(time.CLOCK_MONOTONIC)))
    key.up()
    events.line()
    expect(wait_until(lambda: FIRMWARE.since(m['firmware'], 'PowerOff'), 15, 0.02),
           f'no PowerOff within 15 s; calls: {describe(new_calls(m))}')
    check_long_press(m, t0)
    return (BUZZER.since(m['buzzer'], 'Beep')[0]['mono'] - t0) * 1000 - 2000


def idle_figures(pid, seconds=10):
    """Context switches of all the process's threads over an idle while,
    and its Private_Dirty."""
    def switches():
        total = 0
        for task in glob.glob(f'/proc/{pid}/task/*/status'):
            with open(task, encoding='ascii') as f:
                for line in f:
                    if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                        total += int(line.split()[1])
        return total
    # Installed binaries sit dirty in the page cache, and smaps counts their
    # mapped pages as Private_Dirty until written back.
    os.sync()
    time.sleep(3.0)  # GLib's own after-work of the last request
    before = switches()
    time.sleep(seconds)
    woke = switches() - before
    dirty = 0
    with open(f'/proc/{pid}/smaps_rollup', encoding='ascii') as f:
        for line in f:
            if line.startswith('Private_Dirty:'):
                dirty = int(line.split()[1])
    return woke, dirty


def check_keys_figures():
    """CHAIN_ROUNDS rounds, each of: a short press of the key (key-up to
    SetAlarm), a key-up on a twin uinput device read by a minimal evdev
    reader, one signal plus one call between two minimal GDBus processes,
    and a long press (key-down to Beep, minus 2000 ms). A listener of the
    button events on the bus, and the buzzer proxy's GetAll, show where
    the short press's time goes. The twin has
    KEY_PROG1, not KEY_POWER, and its reader takes it for itself: the
    bridge grabs the key's own device, and neither the bridge nor logind
    looks at the twin."""
    from evdev import UInput, ecodes
    key = STATE['key']
    twin = UInput({ecodes.EV_KEY: [ecodes.KEY_PROG1]}, name='hk-floor-keys')
    request_twin = UInput({ecodes.EV_KEY: [ecodes.KEY_PROG2]}, name='hk-floor-request')
    procs = []
    try:
        evdev_p, evdev_out = floor_process('hk-floor-evdev', twin.device.path)
        procs.append(evdev_p)
        serve_p, serve_out = floor_process('hk-floor-bus', 'serve', stdin=subprocess.PIPE)
        procs.append(serve_p)
        client_p, _ = floor_process('hk-floor-bus', 'client')
        procs.append(client_p)
        # The button events' listener goes where they travel.
        listen_p, events = floor_process(
            'hk-floor-bus', 'listen',
            env={'HALLKEEPER_EVENT_BUS_ADDRESS': holds.EVENT_BUS_ADDRESS
                 if holds.event_bus() else ''})
        procs.append(listen_p)
        request_p, requests = floor_process('hk-floor-request', request_twin.device.path)
        procs.append(request_p)
        series = {'chain-up': [], 'chain-published': [], 'chain-getall': [], 'chain-long': [],
                  'evdev': [], 'bus': [], 'request': []}
        for _ in range(CHAIN_ROUNDS):
            series['chain-up'].append(chain_short_press(key, series['chain-getall'], events,
                                                        series['chain-published']))
            for value in (1, 0):
                t = time.clock_gettime(time.CLOCK_MONOTONIC)
                twin.write(ecodes.EV_KEY, ecodes.KEY_PROG1, value)
                twin.syn()
                read_at, code, got = evdev_out.line().split()
                expect((int(code), int(got)) == (ecodes.KEY_PROG1, value),
                       f'the evdev reader read {code} {got}')
            series['evdev'].append((float(read_at) - t) * 1000)
            serve_p.stdin.write(b'\n')
            series['bus'].append(float(serve_out.line()))
            series['request'].append(floor_request(request_twin, requests))
            series['chain-long'].append(chain_long_press(key, events))
    finally:
        for p in procs:
            p.kill()
            p.wait(5)
        twin.close()
        request_twin.close()
    pid = int(show(UNIT, 'MainPID')['MainPID'])
    keys = keys_pid()
    # A request's connection goes with its last reference, which the bus
    # hears of a moment later.
    wait_until(lambda: len(connections_of(pid)) == 1, 10)
    daemon_names, keys_names = connections_of(pid), connections_of(keys)
    separate = holds.event_bus()
    daemon_events = connections_of(pid, events_bus()) if separate else []
    keys_events = connections_of(keys, events_bus()) if separate else []
    woke, dirty = idle_figures(pid)
    stats = {k: chain_stats(v) for k, v in series.items() if v}
    with open(CHAIN_FIGURES, 'w', encoding='utf-8') as f:
        json.dump({'series': series, 'stats': stats, 'idle_switches_10s': woke,
                   'private_dirty_kib': dirty, 'connections': {
                       'hallkeeper': daemon_names, 'hallkeeper-keys': keys_names,
                       'event bus': {'hallkeeper': daemon_events,
                                     'hallkeeper-keys': keys_events}}}, f)

    def text(key):
        if key not in stats:
            return 'none'
        s = stats[key]
        return f"min {s['min']:.1f}, median {s['median']:.1f}, p90 {s['p90']:.1f} (n={len(series[key])})"

    def ratios(a, b):
        return ', '.join(f"{p} {stats[a][p] / stats[b][p]:.1f}x" if stats[b][p] > 0 else f'{p} n/a'
                         for p in ('min', 'median', 'p90'))
    rows = [
        ('key chain: key-up to SetAlarm (ms)', text('chain-up')),
        ('key chain: key-up to the button event on the bus, on the way (ms)',
         text('chain-published')),
        ('key chain: key-up to the buzzer proxy\'s GetAll, on the way (ms)', text('chain-getall')),
        ('key chain: key-down to Beep, minus 2000 ms', text('chain-long')),
        ('floor: key-up to a minimal evdev reader (ms)', text('evdev')),
        ('floor: one signal plus one call, two minimal GDBus processes (ms)', text('bus')),
        ('floor: key-up to SetAlarm from a minimal evdev reader, a fresh buzzer proxy on a '
         'kept connection (ms)', text('request')),
        ('key chain: key-up to SetAlarm / signal plus call', ratios('chain-up', 'bus')),
        ('key chain: key-up to SetAlarm / evdev reader\'s request', ratios('chain-up', 'request')),
        ('key chain: key-up to SetAlarm / evdev reader', ratios('chain-up', 'evdev')),
        ('key chain: key-down to Beep minus 2000 ms / signal plus call', ratios('chain-long', 'bus')),
        ('key chain: bus connections', f'system bus: hallkeeper {len(daemon_names)}, '
                                       f'hallkeeper-keys {len(keys_names)}'
         + (f'; event bus: hallkeeper {len(daemon_events)}, hallkeeper-keys {len(keys_events)}'
            if separate else '')),
        ('hallkeeper idle', f'{woke} context switches in 10 s (all threads), '
                            f'Private_Dirty {dirty} KiB'),
    ]
    for name, value in rows:
        write_result({'figure': name, 'text': value})
    # Idle, the daemon holds one connection to the system bus (its event
    # consumer's, or where the events have a bus of their own, the one its
    # requests reuse) and the bridge its publisher's; on an event bus, one
    # each there, and the bridge at most one (logind's) on the system bus.
    if separate:
        expect(len(daemon_names) == 1 and len(keys_names) <= 1 and
               (len(daemon_events), len(keys_events)) == (1, 1),
               f'bus connections: system bus hallkeeper {daemon_names}, hallkeeper-keys '
               f'{keys_names}; event bus hallkeeper {daemon_events}, hallkeeper-keys '
               f'{keys_events}')
    else:
        expect((len(daemon_names), len(keys_names)) == (1, 1),
               f'bus connections: hallkeeper {daemon_names}, hallkeeper-keys {keys_names}')
    return (f"{CHAIN_ROUNDS} rounds; key-up to SetAlarm median {stats['chain-up']['median']:.1f} ms, "
            f"signal plus call {stats['bus']['median']:.1f} ms, evdev "
            f"{stats['evdev']['median']:.1f} ms, evdev reader's request "
            f"{stats['request']['median']:.1f} ms, Beep {stats['chain-long']['median']:.1f} ms "
            'past 2000 ms')


def floor_request(twin, requests):
    """A key press of the twin read by hk-floor-request: its key-up to the
    SetAlarm the buzzer logged, in ms."""
    from evdev import ecodes
    m = marks()
    twin.write(ecodes.EV_KEY, ecodes.KEY_PROG2, 1)
    twin.syn()
    time.sleep(0.05)
    t = time.clock_gettime(time.CLOCK_MONOTONIC)
    twin.write(ecodes.EV_KEY, ecodes.KEY_PROG2, 0)
    twin.syn()
    said = requests.line()
    expect(said.startswith('done'), f'hk-floor-request: {said}')
    alarms = [c for c in BUZZER.since(m['buzzer'], 'SetAlarm') if c['uid'] == 0]
    expect(alarms, f'hk-floor-request said {said}, the buzzer logged no SetAlarm from root')
    return (alarms[0]['mono'] - t) * 1000


KEYS_CHECKS = [
    ('keys-uinput-tests', 'keys: its uinput unit tests on this kernel', check_keys_uinput_tests),
    ('keys-install', 'keys: installed, takes the button from logind', check_keys_install),
    ('keys-qmp', 'keys: QEMU\'s power button (gpio-keys): SetAlarm, no power-off',
     check_keys_qmp),
    ('keys-uinput', 'keys: takes the uinput key and the name', check_keys_uinput),
    ('keys-short', 'keys: 0.5 s key press silences the alarm', check_keys_short),
    ('keys-inhibit', 'keys: logind does not power off on it', check_keys_inhibit),
    ('keys-long', 'keys: 2.5 s hold: Beep, SetState, PowerOff', check_keys_long),
    ('keys-replug', 'keys: unplugged and plugged, the next press works', check_keys_replug),
    ('keys-unplug-held', 'keys: unplugged while held: no PowerOff', check_keys_unplug_held),
    ('keys-figures', 'keys: the key chain against its floors', check_keys_figures),
    ('keys-flood', 'keys: signal floods during a press: short, memory flat', check_keys_flood),
    ('keys-kill-midpress', 'keys: SIGKILL mid-press: no Beep, SetState, PowerOff',
     check_keys_kill_midpress),
    ('keys-crash-loop', 'keys: 10 SIGKILLs to each unit, then a press works',
     check_keys_crash_loop),
    ('keys-removal', 'keys: removed, logind has the key; installed again', check_keys_removal),
] + holds.GUARD_CHECKS + [
    # Last: where the button still reaches logind, it powers the VM off.
    ('keys-unheld', 'keys: killed, stopped, starting: presses never power off',
     check_keys_unheld),
]


def check_power_off_prepare():
    """The last check, on the packaged units alone (the drop-ins of the run
    go): arm the firmware manager and hold the button (the key, when
    hallkeeper-keys is there). The result is written while the system goes
    down (finish)."""
    for path in KILL_DROPINS:
        if os.path.exists(path):
            os.unlink(path)
    run(['systemctl', 'daemon-reload'], check=True)
    keys = 'key' in STATE
    if keys:
        before = len(keys_reading())
        run(['systemctl', 'restart', UNIT, KEYS_UNIT], check=True)
        wait_keys_ready(before)
    else:
        # hallkeeper-button needs the publisher's name.
        run(['systemctl', 'stop', KEYS_UNIT])
        run(['systemctl', 'restart', UNIT], check=True)
    pid, _ = wait_ready()
    STATE['uid'] = hallkeeper_uid()
    STATE['final_marks'] = marks()
    open(os.path.join(FIRMWARE_DIR, 'armed'), 'w').close()
    write_result({'timing': 'tests', 'seconds': time.monotonic() - STATE['t0']})
    write_figures()
    STATE['final'] = 'key' if keys else 'hallkeeper-button'
    if keys:
        STATE['final_start'] = STATE['key'].down()
        time.sleep(2.5)
        STATE['key'].up()
        what = 'the key'
    else:
        STATE['final_start'] = time.clock_gettime(time.CLOCK_MONOTONIC)
        out = button('hold', 2500)
        what = f'hallkeeper-button (exit {out.returncode})'
    # Normally the system is going down now and SIGTERM ends us first.
    time.sleep(60)
    raise Failed(f'still running 60 s after the hold of {what}; '
                 f'calls: {describe(new_calls(STATE["final_marks"]))}')


def write_figures():
    for name, values in FIGURES.items():
        if values:
            v = sorted(values)
            median = (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2
            write_result({'figure': name, 'value': median,
                          'text': f'median {median:.0f}, min {v[0]:.0f}, '
                                  f'max {v[-1]:.0f} (n={len(v)})'})


CHECKS = [
    ('boot', 'the system is up', check_boot),
    ('install', 'install: unit enabled and started, user hallkeeper', check_install),
    ('startup', 'active, "Starting Hallkeeper" at info, subscribed', check_startup_journal),
    ('short-press', 'short press (hold 500) silences the alarm', check_short_press),
    ('long-press', 'hold 2500: Beep, SetState, PowerOff in order', check_long_press_sequence),
    ('unprivileged', 'nobody cannot publish, power off or fake events', check_unprivileged),
    ('kill-restart', 'SIGKILL: systemd restarts it, short press works', check_kill_restart),
    ('sim-restart', 'the device services come back after SIGKILL', check_sim_restart),
    ('stop-start', 'stop: "Hallkeeper stopped", status 0; start', check_stop_start),
    ('exposure', 'systemd-analyze security', check_security),
    ('packages', 'remove stops, purge leaves nothing, reinstall', check_remove_purge),
]


def copy_journal():
    with open(JOURNAL, 'w', encoding='utf-8') as f:
        subprocess.run(['journalctl', '-b', '--no-pager', '-o', 'short-monotonic'], stdout=f,
                       stderr=subprocess.STDOUT, timeout=60)
        f.flush()
        os.fsync(f.fileno())


def finish(signum=None, frame=None):
    """On the way down: the last check's result, the journal."""
    try:
        if STATE.get('final'):
            try:
                if STATE['final'] == 'key':
                    details = key_long_press(STATE['final_marks'], STATE['final_start'])
                    details = 'the key: ' + details.replace('the tool started', 'the key-down')
                    write_figures()
                else:
                    details = check_long_press(STATE['final_marks'], STATE['final_start'])
                requested = os.path.exists(os.path.join(FIRMWARE_DIR, 'poweroff'))
                expect(requested, 'the system is going down, but not by the firmware manager')
                write_result({'check': 'power-off', 'title': 'hold 2500 turns the box off',
                              'ok': True, 'pending_host': True,
                              'details': details + '; the firmware manager powered off'})
            except Failed as e:
                write_result({'check': 'power-off', 'title': 'hold 2500 turns the box off',
                              'ok': False, 'details': str(e)})
        elif 'current' in STATE:
            key, title = STATE['current']
            down = [message(e) for e in journal('-u', 'systemd-logind.service')][-3:]
            write_result({'check': key, 'title': title, 'ok': False,
                          'details': f'the system went down during this check; logind: {down}'})
        copy_journal()
        os.sync()
    finally:
        os._exit(0)


def main():
    os.makedirs(OUT, exist_ok=True)
    signal.signal(signal.SIGTERM, finish)
    STATE['t0'] = time.monotonic()
    log(f'checks start (break: {BREAK or "none"})')
    run(['mkdir', '-p', DEBS], check=True)
    for f in glob.glob(os.path.join(SHARE, 'debs', '*.deb')):
        run(['cp', f, DEBS], check=True)
    if BREAK == 'syscall':
        os.makedirs(os.path.dirname(BREAK_SYSCALL), exist_ok=True)
        with open(BREAK_SYSCALL, 'w', encoding='utf-8') as f:
            f.write('[Service]\nSystemCallFilter=~@io-event\n')
    elif BREAK == 'eventbus':
        holds.prepare_break_event_bus()
    elif BREAK == 'policy':
        with open(BREAK_POLICY, 'w', encoding='utf-8') as f:
            f.write('<busconfig>\n  <policy context="default">\n'
                    '    <allow own="com.quelt.EventBus1"/>\n  </policy>\n</busconfig>\n')
        run(['systemctl', 'reload', 'dbus.service'], check=True)
    checks = CHECKS + (KEYS_CHECKS if deb('hallkeeper-keys') else []) + [
        ('syscalls', 'no system call refused over the run', check_syscalls)]
    if CONFIG.get('only'):
        # Some checks alone, after what the key checks need.
        wanted = ('boot', 'install', 'keys-install', 'keys-uinput') + tuple(
            CONFIG['only'].split(','))
        checks = [c for c in checks if c[0] in wanted]
    if CONFIG.get('holds'):
        # The on-demand table: what it needs, the table, the end.
        wanted = ('boot', 'install', 'keys-install', 'keys-uinput')
        checks = [c for c in checks if c[0] in wanted] + [
            ('holds', 'holds under load: the daemon\'s hold minus the key\'s',
             holds.check_holds_table)]
    for key, title, fn in checks:
        STATE['current'] = (key, title)
        t = time.monotonic()
        try:
            details = fn()
            ok = True
        except Failed as e:
            details, ok = str(e), False
        except Exception as e:  # a broken check is a failed one
            details, ok = f'{type(e).__name__}: {e} {traceback.format_exc()[-600:]}', False
        STATE.pop('current', None)
        log(f'{"PASS" if ok else "FAIL"} {key}: {details}')
        write_result({'check': key, 'title': title, 'ok': ok, 'details': details,
                      'seconds': round(time.monotonic() - t, 2)})
    try:
        check_power_off_prepare()
    except Exception as e:  # noqa: BLE001
        STATE['final'] = False
        write_result({'check': 'power-off', 'title': 'hold 2500 turns the box off', 'ok': False,
                      'details': f'{type(e).__name__}: {e}'})
    copy_journal()
    os.sync()
    subprocess.run(['systemctl', '--no-block', 'poweroff'])
    time.sleep(120)


holds.bind(sys.modules[__name__])

if __name__ == '__main__':
    sys.exit(main())
