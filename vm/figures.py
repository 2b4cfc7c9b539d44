"""The figures: the key chain (key-up to SetAlarm, key-down to Beep) side
by side with its floors (floors/: a minimal evdev reader, one signal plus
one call between two minimal GDBus processes, an evdev reader's own
request), the daemon idle, and the medians of the run's key presses."""

import glob
import json
import os
import subprocess
import time

import common as C


# --- the key chain against its floors ----------------------------------------

FLOOR_DIR = os.path.join(C.SHARE, 'floor')
CHAIN_ROUNDS = 30
CHAIN_FIGURES = os.path.join(C.OUT, 'key-chain.json')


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
                raise C.Failed(f'{self.what}: nothing within {timeout} s')
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise C.Failed(f'{self.what} ended (exit {self.process.poll()})')
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b'\n', 1)
        return line.decode()


def floor_process(*args, stdin=None, env=None):
    p = subprocess.Popen([os.path.join(FLOOR_DIR, args[0])] + list(args[1:]), stdin=stdin,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0,
                         env=dict(os.environ, **(env or {})))
    reader = LineReader(p, args[0])
    got = reader.line()
    C.expect(got == 'ready', f'{" ".join(args)} said {got!r}')
    return p, reader


def chain_stats(values):
    """min, median and p90 (linear between ranks)."""
    return {'min': min(values), 'median': C.percentile(values, 50),
            'p90': C.percentile(values, 90)}


def chain_short_press(key, getall, events, published):
    """The key-up to SetAlarm, in ms; on the way, the key-up to the button
    event on the bus (read by events) goes to published, and to the buzzer
    proxy's GetAll to getall."""
    uid = C.hallkeeper_uid()
    m = C.marks()
    key.down()
    events.line()
    time.sleep(0.2)
    t = key.up()
    published.append((float(events.line()) - t) * 1000)
    C.expect(C.wait_until(lambda: C.BUZZER.since(m['buzzer'], 'SetAlarm'), 10, 0.005),
             f'no SetAlarm within 10 s of the key-up; calls: {C.describe(C.new_calls(m))}')
    calls = [(k, c) for k, c in C.new_calls(m) if c['method'] != 'GetAll']
    C.expect([(c['method'], c['args'], c['uid']) for _, c in calls] == [('SetAlarm', [False], uid)],
             f'expected one SetAlarm(False) from uid {uid}; calls: {C.describe(calls)}')
    proxies = C.BUZZER.since(m['buzzer'], 'GetAll')
    if proxies:
        getall.append((proxies[0]['mono'] - t) * 1000)
    return (calls[0][1]['mono'] - t) * 1000


def chain_long_press(key, events):
    m = C.marks()
    t0 = key.down()
    events.line()
    C.expect(C.wait_until(lambda: C.BUZZER.since(m['buzzer'], 'Beep'), 10, 0.005),
             f'no Beep within 10 s of the key-down; calls: {C.describe(C.new_calls(m))}')
    time.sleep(max(0.0, t0 + 2.3 - time.clock_gettime(time.CLOCK_MONOTONIC)))
    key.up()
    events.line()
    C.expect(C.wait_until(lambda: C.FIRMWARE.since(m['firmware'], 'PowerOff'), 15, 0.02),
             f'no PowerOff within 15 s; calls: {C.describe(C.new_calls(m))}')
    C.check_long_press(m, t0)
    return (C.BUZZER.since(m['buzzer'], 'Beep')[0]['mono'] - t0) * 1000 - 2000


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
    key = C.STATE['key']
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
            env={'HALLKEEPER_EVENT_BUS_ADDRESS': C.EVENT_BUS_ADDRESS
                 if C.event_bus() else ''})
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
                C.expect((int(code), int(got)) == (ecodes.KEY_PROG1, value),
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
    pid = int(C.show(C.UNIT, 'MainPID')['MainPID'])
    keys = C.keys_pid()
    # A request's connection goes with its last reference, which the bus
    # hears of a moment later.
    C.wait_until(lambda: len(C.connections_of(pid)) == 1, 10)
    daemon_names, keys_names = C.connections_of(pid), C.connections_of(keys)
    separate = C.event_bus()
    daemon_events = C.connections_of(pid, C.events_bus()) if separate else []
    keys_events = C.connections_of(keys, C.events_bus()) if separate else []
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
        C.write_result({'figure': name, 'text': value})
    # Idle, the daemon holds one connection to the system bus (its event
    # consumer's, or where the events have a bus of their own, the one its
    # requests reuse) and the bridge its publisher's; on an event bus, one
    # each there, and the bridge at most one (logind's) on the system bus.
    if separate:
        C.expect(len(daemon_names) == 1 and len(keys_names) <= 1 and
                 (len(daemon_events), len(keys_events)) == (1, 1),
                 f'bus connections: system bus hallkeeper {daemon_names}, hallkeeper-keys '
                 f'{keys_names}; event bus hallkeeper {daemon_events}, hallkeeper-keys '
                 f'{keys_events}')
    else:
        C.expect((len(daemon_names), len(keys_names)) == (1, 1),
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
    m = C.marks()
    twin.write(ecodes.EV_KEY, ecodes.KEY_PROG2, 1)
    twin.syn()
    time.sleep(0.05)
    t = time.clock_gettime(time.CLOCK_MONOTONIC)
    twin.write(ecodes.EV_KEY, ecodes.KEY_PROG2, 0)
    twin.syn()
    said = requests.line()
    C.expect(said.startswith('done'), f'hk-floor-request: {said}')
    alarms = [c for c in C.BUZZER.since(m['buzzer'], 'SetAlarm') if c['uid'] == 0]
    C.expect(alarms, f'hk-floor-request said {said}, the buzzer logged no SetAlarm from root')
    return (alarms[0]['mono'] - t) * 1000


# --- the figures of the run --------------------------------------------------

def write_figures():
    for name, values in C.FIGURES.items():
        if values:
            v = sorted(values)
            median = C.percentile(v, 50)
            C.write_result({'figure': name, 'value': median,
                            'text': f'median {median:.0f}, min {v[0]:.0f}, '
                                    f'max {v[-1]:.0f} (n={len(v)})'})
