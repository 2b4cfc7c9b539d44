#!/usr/bin/python3
"""The closing summary of tools/run-tests, from the meson test run just
made in a build folder: one line over every test case run (from the
GoogleTest reports and the Python suites' unittest output), then each
skipped case's test and reason, and, run as another user than root, which
of the chosen tests need root and did not run. When that run ran no test
(a name, suite or option that matched none), it says so and exits with
status 1: a log or report older than the run is never counted.

tools/run-tests removes meson-logs/testlog.json and touches
meson-logs/run-tests-start just before it runs meson test; a GoogleTest
report older than that stamp is an earlier run's.

Run: summary.py BUILD_DIR
"""

import json
import os
import re
import sys
import xml.etree.ElementTree as ET

# What unittest prints (verbosity 2) for a skipped case, after its name and
# the first line of its docstring: the reason as Python quotes it, in
# double quotes when it holds an apostrophe.
SKIPPED = re.compile(r""" \.\.\. skipped (?:'(.*)'|"(.*)")$""", re.M)

# The heading of each failure in unittest's closing report: the test as
# "method (module.Class.method)", then a subtest's parameters, or a class's
# or module's set-up or tear-down as "setUpClass (module.Class)".
FAILURE = re.compile(r'^={70}\n(?:ERROR|FAIL|UNEXPECTED SUCCESS): (\S+) \(([\w.]+)\)', re.M)

NO_TEST_RAN = ('No test ran (see meson test\'s message above; tools/run-tests BUILD_DIR --list '
               'lists the tests).')

STAMP = 'run-tests-start'
# The end of a skip's reason that says the test switches users.
NEEDS_ROOT = re.compile(r'run (them )?as root( to switch users)?$')


def unittest_counts(out, result):
    """(passed, failed, skipped) test cases of one unittest run, from its
    output and meson's result for it. A case is a test method: one whose
    subtests fail counts once, as unittest's "Ran N tests" counts it, not
    once per subtest as its "failures=N" does. A class whose set-up fails
    is one failed case, one whose set-up skips one skipped case. A run that
    ended before unittest's closing lines (a timeout, a crash) is one
    failed case."""
    ran = re.search(r'^Ran (\d+) tests?', out, re.M)
    if not ran:
        return 0, 1, 0
    closing = re.findall(r'^(OK|FAILED)(?: \((.*)\))?$', out, re.M)
    verdict, counts = closing[-1] if closing else ('FAILED', '')
    skipped = re.search(r'skipped=(\d+)', counts)
    skipped = int(skipped.group(1)) if skipped else 0
    failures = set(FAILURE.findall(out))
    failed_methods = sum(1 for name, where in failures if where.endswith('.' + name))
    failed = len(failures)
    if not failed and (verdict != 'OK' or result not in ('OK', 'SKIP')):
        failed = 1  # the program failed without naming a case
    return max(0, int(ran.group(1)) - failed_methods - skipped), failed, skipped


def summarize(build, euid):
    """The summary's lines, or None when the run ran no test."""
    passed = failed = skipped = 0
    skips = {}  # (test, reason): count, in the order met

    def skip(test, reason):
        skips[(test, reason)] = skips.get((test, reason), 0) + 1

    logs = os.path.join(build, 'meson-logs')
    try:
        since = os.stat(os.path.join(logs, STAMP)).st_mtime_ns
    except FileNotFoundError:
        since = 0
    log = os.path.join(logs, 'testlog.json')
    try:
        if os.stat(log).st_mtime_ns < since:
            return None  # left from an earlier run
        with open(log, encoding='utf-8') as f:
            records = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return None
    if not records:
        return None
    for t in records:
        out = (t.get('stdout') or '') + (t.get('stderr') or '')
        name = t['name'].split(' / ')[-1]
        xml = os.path.join(build, name + '.xml')
        if os.path.exists(xml):
            bad = 0
            if os.path.exists(xml) and os.stat(xml).st_mtime_ns >= since:
                for case in ET.parse(xml).getroot().iter('testcase'):
                    if case.find('failure') is not None:
                        bad += 1
                    elif case.get('result') == 'skipped':
                        skipped += 1
                        why = case.find('skipped')
                        # "file:line" and then the reason given.
                        text = (why.get('message', '') if why is not None else '').strip()
                        skip(case.get('classname'), text.splitlines()[-1] if text else '')
                    else:
                        passed += 1
            # A crash or a timeout leaves no failure in the report, or no
            # report of this run.
            failed += bad or (t['result'] not in ('OK', 'SKIP'))
            continue
        p, f, s = unittest_counts(out, t['result'])
        passed += p
        failed += f
        skipped += s
        for single, double in SKIPPED.findall(out):
            skip(name, single or double)
    lines = [f'{passed} passed, {failed} failed, {skipped} skipped']
    for (test, reason), count in skips.items():
        lines.append(f'  skipped: {test}: {reason or "no reason given"}'
                     + (f' ({count} cases)' if count > 1 else ''))
    # A test that switches users ends its reason so ("... run them as
    # root"); one that names root as one way out among others does not.
    needing = sorted({test for test, reason in skips if NEEDS_ROOT.search(reason)})
    if euid != 0 and needing:
        lines.append('Not run as root: the tests that switch users need root and did '
                     f'not run ({", ".join(needing)}); run tools/run-tests as root for them.')
    return lines


def main():
    lines = summarize(sys.argv[1], os.geteuid())
    if lines is None:
        print(NO_TEST_RAN, file=sys.stderr)
        sys.exit(1)
    print('\n'.join(lines))


if __name__ == '__main__':
    main()
