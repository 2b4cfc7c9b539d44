"""What the checks on the test device share: the run's settings and paths,
commands, the result file, the simulated device services' call logs,
systemd, the journal and the buses, hallkeeper-keys' and logind's hold of
the button, and the presses the checks judge. Imported as C."""

import glob
import json
import os
import subprocess
import time

import dbus


SHARE = '/mnt/hk'
OUT = os.path.join(SHARE, 'out')
RESULTS = os.path.join(OUT, 'results.jsonl')
JOURNAL = os.path.join(OUT, 'journal.txt')
CONFIG_FILE = os.path.join(SHARE, 'config.json')
# The run's settings; none on the host, where holds.py merge imports this.
CONFIG = (json.load(open(CONFIG_FILE, encoding='utf-8')) if os.path.exists(CONFIG_FILE)
          else {})
BREAK = CONFIG.get('break', '')
DEBS = '/root/debs'
UNIT = 'hallkeeper.service'
KEYS_UNIT = 'hallkeeper-keys.service'
KILL_DROPINS = [f'/run/systemd/system/{u}.d/50-vm-test-kill.conf' for u in (UNIT, KEYS_UNIT)]
KEY_DEVICE = 'gpio-keys'  # the board's button: a gpio-keys device
BREAK_SYSCALL = '/etc/systemd/system/hallkeeper.service.d/90-vm-test-break.conf'
NOBODY = 65534
EVENT_RULE = "member='Event'"


STATE = {}


def log(text):
    print('vm-test: ' + text, flush=True)


def run(cmd, timeout=120, check=False, **kw):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and out.returncode != 0:
        raise Failed(f'{" ".join(cmd)}: exit {out.returncode}: {out.stderr.strip()[-500:]}')
    return out


def as_nobody(cmd):
    return ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups'] + cmd


LOGIN_USER, LOGIN_UID = 'hk-login', 1000


def as_login_user(cmd):
    """The command as an ordinary login user (uid 1000, made once)."""
    if run(['getent', 'passwd', LOGIN_USER]).returncode != 0:
        run(['useradd', '--create-home', '--uid', str(LOGIN_UID), '--user-group',
             '--shell', '/bin/bash', LOGIN_USER], check=True)
    return ['setpriv', f'--reuid={LOGIN_UID}', f'--regid={LOGIN_UID}', '--init-groups',
            'env', f'HOME=/home/{LOGIN_USER}', f'USER={LOGIN_USER}'] + cmd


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


def percentile(values, p):
    v = sorted(values)
    k = (len(v) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


# --- the simulated services' call logs ---------------------------------------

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


# --- systemd, the journal and the buses --------------------------------------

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


def restart_count(unit):
    return int(show(unit, 'NRestarts').get('NRestarts', '0') or 0)


BREAK_DROPIN = '90-vm-test-break.conf'


def unit_dropin(unit, text):
    path = f'/run/systemd/system/{unit}.d/{BREAK_DROPIN}'
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)
    return path


EVENT_BUS_SOCKET = '/run/hallkeeper/event-bus'
# On the dbus-broker image, the event bus on it too: the packages' drop-in,
# linked in by tools/vm-test as an integrator links it in.
EVENT_BUS_BROKER_DROPIN = ('/etc/systemd/system/hallkeeper-event-bus.service.d/'
                           '50-dbus-broker.conf')
EVENT_BUS_ADDRESS = 'unix:path=' + EVENT_BUS_SOCKET


BUS = None
EVENT_BUS = None


def bus():
    global BUS
    if BUS is None:
        BUS = dbus.SystemBus(private=True)
    return BUS


def event_bus():
    """Whether the device event bus is there (its socket)."""
    return os.path.exists(EVENT_BUS_SOCKET)


def events_bus():
    """The bus the button events travel on: the device event bus (as root)
    where it is there, else the system bus."""
    global EVENT_BUS
    if not event_bus():
        return bus()
    if EVENT_BUS is None or not EVENT_BUS.get_is_connected():
        EVENT_BUS = dbus.bus.BusConnection(EVENT_BUS_ADDRESS)
    return EVENT_BUS


def dbus_daemon(connection=None):
    return dbus.Interface((connection or bus()).get_object('org.freedesktop.DBus',
                                                           '/org/freedesktop/DBus'),
                          'org.freedesktop.DBus')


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


# --- hallkeeper-keys, udev and logind ----------------------------------------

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


GPIO_KEYS = '/sys/bus/platform/drivers/gpio-keys'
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


# --- the presses the checks judge --------------------------------------------

def button(*args, timeout=60):
    return run(['hallkeeper-button'] + [str(a) for a in args], timeout=timeout)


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


def key_long_press(m, t0):
    details = check_long_press(m, t0)
    beep = min(c['mono'] for c in BUZZER.since(m['buzzer'], 'Beep'))
    FIGURES['key-down to Beep, minus 2000 ms'].append((beep - t0) * 1000 - 2000)
    return details
