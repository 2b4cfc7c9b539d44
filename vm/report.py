#!/usr/bin/python3
"""The end of tools/vm-test: reads the results the VM wrote on its share,
adds what only the host sees (the machine powered itself off), prints a
table and the timings, writes them to a file, and exits 0 only when every
check passed."""

import argparse
import json
import sys

# Every check the VM runs, in order; one missing counts as failed.
EXPECTED = ['boot', 'install', 'startup', 'short-press', 'long-press', 'unprivileged',
            'kill-restart', 'sim-restart', 'stop-start', 'exposure', 'syscalls', 'packages']
KEYS_EXPECTED = ['keys-uinput-tests', 'keys-install', 'keys-qmp', 'keys-uinput', 'keys-short',
                 'keys-inhibit', 'keys-long', 'keys-replug', 'keys-unplug-held', 'keys-figures',
                 'keys-flood',
                 'keys-kill-midpress', 'keys-crash-loop', 'keys-removal', 'dpkg-root',
                 'guard-conn-flood', 'guard-event-bus', 'guard-signals', 'guard-sched',
                 'guard-deaf-start', 'keys-unheld']
# tools/vm-test --holds: what the table needs, and the table.
HOLDS_EXPECTED = ['boot', 'install', 'keys-install', 'keys-uinput', 'holds']


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--results', required=True)
    p.add_argument('--qemu-rc', type=int, required=True)
    p.add_argument('--powered-off', type=int, required=True)
    p.add_argument('--timeout', required=True)
    p.add_argument('--time-rootfs', required=True)
    p.add_argument('--time-image', required=True)
    p.add_argument('--time-vm', required=True)
    p.add_argument('--time-total', required=True)
    p.add_argument('--break', dest='break_mode', default='')
    p.add_argument('--keys', type=int, default=0)
    p.add_argument('--test-keys', default='false')
    p.add_argument('--holds', default='')
    p.add_argument('--only', default='')
    p.add_argument('--output', required=True)
    a = p.parse_args()

    checks, timings, figures = {}, {}, {}
    order = []
    try:
        with open(a.results, encoding='utf-8') as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                if 'check' in r:
                    if r['check'] not in checks:
                        order.append(r['check'])
                    checks[r['check']] = r
                elif 'timing' in r:
                    timings[r['timing']] = r['seconds']
                elif 'figure' in r:
                    figures[r['figure']] = r
    except FileNotFoundError:
        pass

    # The last check ends on the host: the machine must have gone down by
    # itself, through a power-off, before the timeout.
    final = checks.get('power-off')
    host = ('qemu exited by itself after the guest powered off' if a.powered_off else
            f'qemu timed out after {a.timeout} s' if a.qemu_rc in (124, 137) else
            f'qemu exit {a.qemu_rc}, no power-off seen on the console')
    if final is None:
        checks['power-off'] = final = {'check': 'power-off', 'title': 'hold 2500 turns the box off',
                                       'ok': False, 'details': 'no result from the VM; ' + host}
        order.append('power-off')
    else:
        final['ok'] = bool(final.get('ok')) and bool(a.powered_off)
        final['details'] = f"{final.get('details', '')}; {host}"

    expected = EXPECTED + (KEYS_EXPECTED if a.keys else []) + ['power-off']
    if a.holds:
        expected = HOLDS_EXPECTED + ['power-off']
    elif a.only:
        expected = HOLDS_EXPECTED[:-1] + [c for c in a.only.split(',') if c] + ['power-off']
    for key in expected:
        if key not in checks:
            checks[key] = {'check': key, 'title': key, 'ok': False, 'details': 'not run'}
            order.append(key)

    lines = []
    if a.break_mode:
        lines.append(f'(--break {a.break_mode}: this run is meant to fail)')
    width = max(len(checks[k].get('title', k)) for k in order)
    lines.append(f'{"check".ljust(width)}  result  details')
    for key in order:
        r = checks[key]
        lines.append(f'{r.get("title", key).ljust(width)}  {"PASS" if r["ok"] else "FAIL"}    '
                     f'{r.get("details", "")}')
    passed = sum(1 for k in order if checks[k]['ok'])
    failed = len(order) - passed
    lines.append('')
    boot = timings.get('boot')
    tests = timings.get('tests')
    lines.append('times (s): root file system ' + a.time_rootfs + ', image ' + a.time_image +
                 ', VM ' + a.time_vm +
                 (f' (boot to the test {boot:.1f}' if boot is not None else ' (boot ?') +
                 (f', checks {tests:.1f}' if tests is not None else ', checks ?') +
                 ', then the power-off), total ' + a.time_total)
    if 'exposure' in figures:
        e = figures['exposure']
        lines.append(f'systemd-analyze security hallkeeper.service: {e["value"]} {e["rating"]}')
    for name, r in figures.items():
        if name == 'exposure-keys':
            lines.append(r['text'])
        elif name != 'exposure':
            lines.append(f'{name}: {r.get("text", r.get("value"))}')
    lines.append(f'{passed} passed, {failed} failed')
    text = '\n'.join(lines) + '\n'
    with open(a.output, 'w', encoding='utf-8') as f:
        f.write(text)
    # The table with the details cut short; the file has them whole.
    for line in lines:
        # The holds table's rows are lines of their own.
        print(line if len(line) <= 200 or '\n|' in line else line[:197] + '...')
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
