#!/usr/bin/python3
"""The closing summary of tools/run-tests, from the last meson test run in
a build folder: one line over every test case run (from the GoogleTest
reports and the Python suites' unittest output), then each skipped case's
test and reason, and, run as another user than root, that the bus-policy
and confinement tests need root and did not run.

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


def summarize(build, euid):
    """The summary's lines."""
    passed = failed = skipped = 0
    skips = {}  # (test, reason): count, in the order met

    def skip(test, reason):
        skips[(test, reason)] = skips.get((test, reason), 0) + 1

    with open(os.path.join(build, 'meson-logs', 'testlog.json'), encoding='utf-8') as f:
        for line in f:
            t = json.loads(line)
            out = (t.get('stdout') or '') + (t.get('stderr') or '')
            name = t['name'].split(' / ')[-1]
            xml = os.path.join(build, name + '.xml')
            if os.path.exists(xml):
                bad = 0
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
                # A crash or a timeout leaves no failure in the report.
                failed += bad or (t['result'] not in ('OK', 'SKIP'))
                continue
            m = re.search(r'^Ran (\d+) tests?', out, re.M)
            bad = re.search(r'^FAILED \((.*)\)', out, re.M)
            ran = int(m.group(1)) if m else 1
            bad_n = sum(int(x) for x in re.findall(r'(?:failures|errors)=(\d+)', bad.group(1))) \
                if bad else 0
            if not m and t['result'] != 'OK':
                bad_n = 1
            skip_n = re.search(r'skipped=(\d+)', out)
            skip_n = int(skip_n.group(1)) if skip_n else 0
            skipped += skip_n
            failed += bad_n
            passed += ran - bad_n - skip_n
            for single, double in SKIPPED.findall(out):
                skip(name, single or double)
    lines = [f'{passed} passed, {failed} failed, {skipped} skipped']
    for (test, reason), count in skips.items():
        lines.append(f'  skipped: {test}: {reason or "no reason given"}'
                     + (f' ({count} cases)' if count > 1 else ''))
    if euid != 0:
        needing = sorted({test for test, reason in skips if 'root' in reason})
        lines.append('Not run as root: the bus-policy and confinement tests need root and did '
                     'not run' + (f' ({", ".join(needing)})' if needing else '')
                     + '; run tools/run-tests as root for them.')
    return lines


def main():
    print('\n'.join(summarize(sys.argv[1], os.geteuid())))


if __name__ == '__main__':
    main()
