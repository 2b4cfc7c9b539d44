#!/usr/bin/python3
"""Benchmarks of the real hallkeeper binary against the floor, a minimal
client doing the same bus work (floors/hallkeeper-floor.c). Both run in the same
session, alternately, on one private bus with simulated services, so that
the machine's noise cancels in the ratios. Prints a Markdown table and
draws the latency distributions into a PNG. Never fails on a figure.

Run through tools/bench (tools/bench --help: the options).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests'))

dbus = harness = None  # load(): after the options, which need neither


def load():
    """The bus client and the harness, which the options do not need: they
    are checked before those are installed."""
    global dbus, harness
    import dbus
    import dbus.bus
    import harness


LONG_PRESS_NS = 2_000_000_000



class Bench:
    def __init__(self, build_dir, before_dir=None):
        # Freshly built binaries sit dirty in the page cache, and smaps
        # counts their mapped pages as Private_Dirty until written back.
        os.sync()
        self.programs = {
            'daemon': os.path.join(build_dir, 'daemon', 'hallkeeper'),
            'floor': os.path.join(build_dir, 'floors', 'hallkeeper-floor'),
        }
        if before_dir:
            # An earlier daemon, built from another tree, measured alongside.
            self.programs['before'] = os.path.join(before_dir, 'daemon', 'hallkeeper')
        self.workdir = harness.tempfile.mkdtemp(prefix='hallkeeper-bench-')
        self.system_bus = harness.SystemBus(self.workdir)
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = self.system_bus.address
        # The tests' simulated services, each stamping its calls with
        # CLOCK_MONOTONIC in its call log.
        self.mocks = [harness.MockService(self.system_bus, self.workdir, key)
                      for key in ('buzzer', 'led', 'firmware')]
        self.buzzer = self.mocks[0]
        self.buzzer_seen = 0  # the buzzer's calls that stamps() has returned
        self.bus = dbus.bus.BusConnection(self.system_bus.address)
        self.driver = self.bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
        self.publisher = harness.Publisher(self.system_bus.address)
        self.process = None

    def stamps(self):
        """The buzzer's calls since the last look: [(method, CLOCK_MONOTONIC ns)]."""
        calls = self.buzzer.records()[self.buzzer_seen:]
        self.buzzer_seen += len(calls)
        return [(c['method'], int(c['mono'] * 1e9)) for c in calls]

    def wait_stamp(self, method, timeout=5.0):
        got = []

        def seen():
            got.extend(self.stamps())
            return any(m == method for m, _ in got)
        if not harness.wait_until(seen, timeout, 0.0005):
            raise RuntimeError(f'no {method} within {timeout} s')
        return [t for m, t in got if m == method][0]

    def subscribed(self, pid):
        rules = self.driver.GetAllMatchRules(dbus_interface='org.freedesktop.DBus.Debug.Stats')
        for name, conn_rules in rules.items():
            if any("member='Event'" in r for r in conn_rules):
                try:
                    if self.driver.GetConnectionUnixProcessID(
                            name, dbus_interface='org.freedesktop.DBus') == pid:
                        return True
                except dbus.exceptions.DBusException:
                    pass
        return False

    def start(self, program):
        t0 = time.monotonic_ns()
        self.process = subprocess.Popen([self.programs[program]], env=self.system_bus.env(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_until(lambda: self.subscribed(self.process.pid), 10, 0.0002):
            raise RuntimeError(f'{program} did not subscribe')
        return (time.monotonic_ns() - t0) / 1e6

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process = None
        time.sleep(0.05)
        self.stamps()

    def short_press(self):
        self.publisher.press()
        time.sleep(0.02)
        released = self.publisher.release()
        return (self.wait_stamp('SetAlarm') - released) / 1e6

    def long_press(self):
        pressed = self.publisher.press()
        beep = self.wait_stamp('Beep')
        self.publisher.release()
        time.sleep(1.2)  # the daemon's power-off request, a second at most
        return (beep - pressed - LONG_PRESS_NS) / 1e6

    def threads(self):
        return [os.path.join('/proc', str(self.process.pid), 'task', t)
                for t in os.listdir(f'/proc/{self.process.pid}/task')]

    def context_switches(self):
        total = 0
        for task in self.threads():
            try:
                with open(os.path.join(task, 'status'), encoding='utf-8') as f:
                    for line in f:
                        if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def memory(self):
        values = {}
        with open(f'/proc/{self.process.pid}/smaps_rollup', encoding='utf-8') as f:
            for line in f:
                key, _, rest = line.partition(':')
                if key in ('Pss', 'Private_Dirty', 'Rss'):
                    values[key] = int(rest.split()[0])
        values['Threads'] = len(self.threads())
        return values

    def rss(self):
        return harness.rss_kib(self.process.pid)

    def storm(self, count):
        """Floods releases (no timer pending: no buzzer work), then one short
        press as a marker; the rate is count over the time until the marker
        is answered."""
        rss_before = peak = self.rss()
        t0 = time.monotonic_ns()
        for i in range(count):
            self.publisher.release(flush=False)
            if i % 2000 == 0:
                self.publisher.flush()
                peak = max(peak, self.rss())
        self.publisher.flush()
        sent = time.monotonic_ns()
        self.publisher.press()
        self.publisher.release()
        while True:
            peak = max(peak, self.rss())
            got = self.stamps()
            if any(m == 'SetAlarm' for m, _ in got):
                done = [t for m, t in got if m == 'SetAlarm'][0]
                break
            if time.monotonic_ns() - sent > 60e9:
                raise RuntimeError('the storm was not consumed within 60 s')
            time.sleep(0.001)
        time.sleep(0.5)
        return {'rate': count / ((done - t0) / 1e9), 'publish_rate': count / ((sent - t0) / 1e9),
                'rss_growth': self.rss() - rss_before, 'peak_growth': peak - rss_before}

    def close(self):
        if self.process:
            self.process.kill()
        self.publisher.close()
        for mock in self.mocks:
            mock.stop()
        self.system_bus.stop()
        harness.shutil.rmtree(self.workdir, ignore_errors=True)


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def run(args):
    bench = Bench(args.build_dir, args.before)
    names = ('daemon', 'before', 'floor') if args.before else ('daemon', 'floor')
    data = {n: {'latency': [], 'accuracy': [], 'startup': [], 'memory': None,
                'idle': None, 'storm': None} for n in names}
    try:
        for round_no in range(args.rounds):
            order = names if round_no % 2 == 0 else names[::-1]
            for name in order:
                d = data[name]
                d['startup'].append(bench.start(name))
                for _ in range(5):
                    bench.short_press()  # warm-up
                if d['memory'] is None:
                    d['memory'] = bench.memory()
                for _ in range(args.presses // args.rounds):
                    d['latency'].append(bench.short_press())
                for _ in range(args.long_presses // args.rounds):
                    d['accuracy'].append(bench.long_press())
                bench.stop()
            print(f'round {round_no + 1}/{args.rounds} done', file=sys.stderr)
        for name in names:
            bench.start(name)
            for _ in range(5):
                bench.short_press()
            time.sleep(3.0)  # GLib's own after-work of the last press
            before = bench.context_switches()
            time.sleep(args.idle_seconds)
            data[name]['idle'] = bench.context_switches() - before
            data[name]['storm'] = bench.storm(args.storm)
            bench.stop()
            print(f'idle and storm of {name} done', file=sys.stderr)
    finally:
        bench.close()
    return data


def table(data, args):
    d, f = data['daemon'], data['floor']
    b = data.get('before')

    def row(label, x, y, fmt='{:.2f}', ratio=True):
        """x and y: a figure of the daemon and of the floor; with an
        earlier daemon measured too, the same figure of it goes between."""
        def cells(value):
            r = f'{value / y:.2f}x' if ratio and y else ('n/a' if ratio else '')
            return fmt.format(value), r
        ours, ours_r = cells(x)
        if b is None:
            return f'| {label} | {ours} | {fmt.format(y)} | {ours_r} |'
        theirs, theirs_r = cells(BEFORE[label])
        return f'| {label} | {theirs} | {ours} | {fmt.format(y)} | {theirs_r} | {ours_r} |'

    # The same rows for the earlier daemon, looked up by label.
    BEFORE = {}
    if b is not None:
        for label, x, *_ in figures(b, f, args):
            BEFORE[label] = x
    header = (['| figure | daemon | floor | daemon/floor |', '|---|---|---|---|'] if b is None else
              ['| figure | before | after | floor | before/floor | after/floor |',
               '|---|---|---|---|---|---|'])
    lines = header + [row(label, x, y, *rest) for label, x, y, *rest in figures(d, f, args)]
    return '\n'.join(lines)


def figures(d, f, args):
    """(label, figure of d, figure of f[, format, ratio]) of the table."""
    def row(label, a, b, fmt='{:.2f}', ratio=True):
        return (label, a, b, fmt, ratio)

    return [
        row('response latency, min (ms)', min(d['latency']), min(f['latency'])),
        row(f'response latency, median (ms, n={len(d["latency"])})',
            statistics.median(d['latency']), statistics.median(f['latency'])),
        row('response latency, p90 (ms)', percentile(d['latency'], 90), percentile(f['latency'], 90)),
        row('response latency, p99 (ms)', percentile(d['latency'], 99), percentile(f['latency'], 99)),
        row('long-press accuracy, min (ms past 2000)', min(d['accuracy']), min(f['accuracy'])),
        row(f'long-press accuracy, median (ms past 2000, n={len(d["accuracy"])})',
            statistics.median(d['accuracy']), statistics.median(f['accuracy'])),
        row('long-press accuracy, p90 (ms past 2000)',
            percentile(d['accuracy'], 90), percentile(f['accuracy'], 90)),
        row('long-press accuracy, p99 (ms past 2000)',
            percentile(d['accuracy'], 99), percentile(f['accuracy'], 99)),
        row(f'idle context switches, all threads, {args.idle_seconds} s', d['idle'], f['idle'],
            '{:d}', ratio=bool(f['idle'])),
        row('Pss after warm-up (KiB)', d['memory']['Pss'], f['memory']['Pss'], '{:d}'),
        row('Private_Dirty after warm-up (KiB)', d['memory']['Private_Dirty'],
            f['memory']['Private_Dirty'], '{:d}'),
        row('threads', d['memory']['Threads'], f['memory']['Threads'], '{:d}'),
        row(f'start-up to subscription in force, median (ms, n={len(d["startup"])})',
            statistics.median(d['startup']), statistics.median(f['startup'])),
        row(f'storm: events consumed per second ({args.storm} events)',
            d['storm']['rate'], f['storm']['rate'], '{:.0f}'),
        row('storm: publisher\'s send rate (events/s)', d['storm']['publish_rate'],
            f['storm']['publish_rate'], '{:.0f}'),
        row('storm: peak resident growth (KiB)', d['storm']['peak_growth'],
            f['storm']['peak_growth'], '{:d}', ratio=False),
        row('storm: resident growth after (KiB)', d['storm']['rss_growth'],
            f['storm']['rss_growth'], '{:d}', ratio=False),
    ]


def plot(data, path):
    try:
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
    except ImportError:
        print('python3-matplotlib is not installed: no plot', file=sys.stderr)
        return False
    fig, axes = plt.subplots(1, 2, figsize=(11, 4))
    for ax, key, title in ((axes[0], 'latency', 'Response latency: release to SetAlarm (ms)'),
                           (axes[1], 'accuracy', 'Long press: press to Beep, minus 2000 ms (ms)')):
        for name, color in (('before', 'tab:gray'), ('daemon', 'tab:blue'),
                            ('floor', 'tab:orange')):
            if name not in data:
                continue
            values = sorted(data[name][key])
            ys = [(i + 1) / len(values) for i in range(len(values))]
            label = 'after' if name == 'daemon' and 'before' in data else name
            ax.step(values, ys, where='post', label=label, color=color)
        ax.set_title(title, fontsize=10)
        ax.set_ylabel('fraction of presses')
        ax.grid(alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    return True


def count(minimum):
    """An argparse type: a whole number, at least minimum."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < minimum:
            raise argparse.ArgumentTypeError(f'{text!r}: a whole number, at least {minimum}')
        return value
    return parse


def main():
    parser = argparse.ArgumentParser(
        prog='tools/bench', usage='tools/bench [OPTION...]   (tools/bench --help: the options)',
        description=__doc__)
    parser.add_argument('--build-dir', required=True)
    parser.add_argument('--rounds', type=count(1), default=4)
    parser.add_argument('--presses', type=count(1), default=200)
    parser.add_argument('--long-presses', type=count(1), default=12)
    parser.add_argument('--idle-seconds', type=count(0), default=30)
    parser.add_argument('--storm', type=count(1), default=20000)
    parser.add_argument('--png', default='bench-latency.png')
    parser.add_argument('--no-plot', action='store_true', help='draw no picture')
    parser.add_argument('--before', metavar='BUILD_DIR',
                        help='also measure the daemon of this build (e.g. of main), as "before"')
    parser.add_argument('--check-options', action='store_true', help=argparse.SUPPRESS)
    args = parser.parse_args()
    # Each round takes its share of the presses.
    for name in ('presses', 'long_presses'):
        if getattr(args, name) < args.rounds:
            parser.error(f'--{name.replace("_", "-")} {getattr(args, name)}: at least one '
                         f'a round ({args.rounds} rounds)')
    if args.before and not os.path.isfile(os.path.join(args.before, 'daemon', 'hallkeeper')):
        parser.error(f'--before {args.before}: no daemon/hallkeeper there (a build folder)')
    if args.check_options:
        return
    load()
    data = run(args)
    print()
    # The processors this run may use (taskset narrows them), not the
    # machine's.
    print(f'Benchmarks, {time.strftime("%Y-%m-%d")}, {len(os.sched_getaffinity(0))} cores')
    print()
    print(table(data, args))
    if not args.no_plot and plot(data, args.png):
        print(f'\nLatency distributions: {args.png}')


if __name__ == '__main__':
    main()
