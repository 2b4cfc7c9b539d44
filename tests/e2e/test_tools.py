#!/usr/bin/python3
"""The tools check their arguments before they install or build
anything: help is printed at once, and a wrong argument is refused with
status 2. apt-get, sudo, dpkg-query, meson and ninja are stand-ins here
that note each call and fail, so a tool that went on to install or build
shows.

Run: test_tools.py --build-dir BUILD [unittest options]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(HERE, '..'))
import harness  # noqa: E402

BUILD_DIR = None

# What a tool may not reach while it checks its arguments.
STAND_INS = ('apt-get', 'sudo', 'dpkg-query', 'meson', 'ninja')

STAND_IN = '''#!/bin/sh
echo "$(basename "$0") $*" >> {log}
exit 1
'''

# bubblewrap as it fails in a chroot, where / is not a mount point.
CHROOT_BWRAP = '''#!/bin/sh
echo "bwrap $*" >> {log}
echo "bwrap: Failed to make / slave: Invalid argument" >&2
exit 1
'''


# bubblewrap where the process may make no namespace, with bubblewrap's own
# guess at the cause.
NO_NAMESPACE_BWRAP = '''#!/bin/sh
echo "bwrap $*" >> {log}
echo "bwrap: No permissions to creating new namespace, likely because the kernel does not \
allow non-privileged user namespaces." >&2
exit 1
'''


class ArgumentsFirst(unittest.TestCase):

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix='hallkeeper-tools-')
        self.log = os.path.join(self.bin, 'calls')
        for name in STAND_INS:
            self.stand_in(name, STAND_IN)

    def tearDown(self):
        shutil.rmtree(self.bin, ignore_errors=True)

    def stand_in(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text.format(log=self.log))
        os.chmod(path, 0o755)

    def calls(self):
        try:
            with open(self.log, encoding='utf-8') as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def tool(self, *command):
        env = dict(os.environ)
        env['PATH'] = self.bin + os.pathsep + env.get('PATH', '/usr/bin:/bin')
        return subprocess.run([os.path.join(SOURCE_DIR, 'tools', command[0]), *command[1:]],
                              capture_output=True, text=True, env=env, timeout=60,
                              stdin=subprocess.DEVNULL)

    # command, exit status, a text of its stdout (0) or stderr (2)
    CASES = [
        (['bench', '--help'], 0, '--no-plot'),
        (['bench', '--no-plot', '-h'], 0, '--before OTHER/build'),
        (['bench', '--frob'], 2, 'unrecognized arguments: --frob'),
        (['bench', '--rounds', '0'], 2, "--rounds: '0': a whole number, at least 1"),
        (['bench', '--rounds', '4', '--presses', '3'], 2, '--presses 3: at least one a round'),
        (['check-gates', 'nosuch'], 2, "unknown gate 'nosuch'"),
        (['check-gates', 'static', 'nosuch'], 2, "unknown gate 'nosuch'"),
        (['check-gates', '--help'], 0, 'gates: static asan tsan valgrind fuzz'),
        (['demo', '--help'], 0, 'tools/demo --help'),
        (['demo', 'now'], 2, 'demo: takes no arguments'),
        (['cross-build', '--frob'], 2, "'--frob' is no -DOPTION=VALUE"),
        (['cross-build', '-Dtests'], 2, "'-Dtests' is no -DOPTION=VALUE"),
        (['cross-build', '-Dtests=false', 'x'], 2, "'x' is no -DOPTION=VALUE"),
        (['cross-build', '--help'], 0, 'tools/cross-build [-DOPTION=VALUE...]'),
        (['vm-test', '--holds=nosuch'], 2, '--holds: unknown load nosuch (known: quiet,'),
        (['vm-test', '--holds=quiet,nosuch'], 2, '--holds: unknown load nosuch'),
        (['vm-test', '--checks', 'guard-sched,nosuch'], 2, '--checks: unknown check nosuch'),
        (['vm-test', '--frob'], 2, "unknown argument '--frob'"),
        (['run-tests', '--help'], 0, 'tools/run-tests [--create] [BUILD_DIR]'),
        (['run-tests', 'build', '--suite', 'unit', '-h'], 0, 'meson test --help lists'),
    ]

    def test_arguments_are_checked_before_anything_is_installed(self):
        for command, status, says in self.CASES:
            with self.subTest(command=command):
                open(self.log, 'w').close()
                out = self.tool(*command)
                self.assertEqual(status, out.returncode, out.stderr)
                self.assertIn(says, out.stdout if status == 0 else out.stderr)
                if status == 0:
                    self.assertEqual('', out.stderr)
                self.assertEqual([], self.calls(), 'went on past its arguments')

    def test_demo_says_once_why_bubblewrap_cannot_run(self):
        self.stand_in('bwrap', CHROOT_BWRAP)
        out = self.tool('demo')
        self.assertEqual(1, out.returncode, out.stderr)
        self.assertEqual(1, out.stderr.count('Failed to make / slave'), out.stderr)
        self.assertIn('mount --bind DIR DIR; chroot DIR', out.stderr)
        self.assertEqual(2, len(out.stderr.splitlines()), out.stderr)
        self.assertEqual('', out.stdout)
        # Nothing installed, nothing built.
        self.assertEqual(['bwrap'], [call.split()[0] for call in self.calls()])

    @unittest.skipUnless(os.geteuid() == 0 or harness.user_namespaces_forbidden() is None,
                         "the kernel's settings here forbid user namespaces")
    def test_demo_names_the_place_when_the_kernel_allows_namespaces(self):
        # As root, bubblewrap needs no user namespace: a mount namespace was
        # refused. As another user, with the kernel's settings allowing
        # user namespaces, the refusal comes from where the demo runs (a
        # chroot), whatever bubblewrap guesses.
        self.stand_in('bwrap', NO_NAMESPACE_BWRAP)
        out = self.tool('demo')
        self.assertEqual(1, out.returncode, out.stderr)
        lines = out.stderr.splitlines()
        self.assertEqual(2, len(lines), out.stderr)
        self.assertIn('No permissions to creating new namespace', lines[0])
        if os.geteuid() == 0:
            self.assertIn('this process may not make mount namespaces', lines[1])
        else:
            self.assertIn('a chroot refuses them', lines[1])
            self.assertNotIn('sysctl', lines[1])
        self.assertEqual(['bwrap'], [call.split()[0] for call in self.calls()])


def main():
    harness.test_main(lambda d: globals().__setitem__('BUILD_DIR', d))


if __name__ == '__main__':
    main()
