#!/usr/bin/python3
"""The tools check their arguments before they install or build
anything: help is printed at once, and a wrong argument is refused with
status 2. tools/demo says why its sandbox cannot start (in a chroot, say)
before it installs anything. apt-get, sudo, dpkg-query, meson and ninja are stand-ins here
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

NOBODY = 65534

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
        (['build-debs', '--arch'], 2, 'build-debs: --arch takes amd64 or arm64'),
        (['build-debs', '--arch', 'nosuch'], 2, "unknown architecture 'nosuch'"),
        (['build-debs', '--frob'], 2, "unknown argument '--frob'"),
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


# A chroot made of the host's own files, in a mount namespace of its own:
# / a mount point there or not (CHROOT_BIND), and bubblewrap not installed
# yet (every program of the host's but bwrap on PATH). tools/demo runs in
# it as CHROOT_USER, with the stand-ins first on PATH.
CHROOT = r'''
set -eu
root=$1
[ "$CHROOT_BIND" = no ] || mount --bind "$root" "$root"
for d in usr etc dev proc tmp programs stand source; do mkdir -p "$root/$d"; done
for l in bin lib lib64 sbin; do ln -s usr/$l "$root/$l"; done
mount --bind /usr "$root/usr"
mount --bind /etc "$root/etc"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount --bind "$SOURCE" "$root/source"
chmod 1777 "$root/tmp"
for f in /usr/bin/* /usr/sbin/*; do
    [ "${f##*/}" = bwrap ] || ln -sf "$f" "$root/programs/${f##*/}"
done
cp "$STANDS"/* "$root/stand/"
chmod 777 "$root/stand"
as=""
[ "$CHROOT_USER" = root ] || as="setpriv --reuid=$CHROOT_USER --regid=$CHROOT_USER --clear-groups"
exec chroot "$root" $as env PATH=/stand:/programs HOME=/tmp sh -c 'cd /source && tools/demo'
'''


@unittest.skipUnless(os.geteuid() == 0, 'makes a chroot and switches users: run as root')
@unittest.skipUnless(shutil.which('unshare') and shutil.which('chroot') and
                     shutil.which('setpriv'), 'needs unshare, chroot and setpriv')
class DemoInAChroot(unittest.TestCase):
    """tools/demo in a real chroot, before bubblewrap is installed: it says
    why the daemon's sandbox cannot start there, naming the chroot, before
    it installs or builds anything."""

    def test_the_chroot_is_named_before_anything_is_installed(self):
        # / a mount point, the user, what the demo says
        cases = [('no', 'root', '/ is not a mount point here (a chroot)'),
                 ('no', str(NOBODY), '/ is not a mount point here (a chroot)')]
        if harness.user_namespaces_forbidden() is None:
            cases.append(('yes', str(NOBODY), 'a chroot refuses them'))
        for bind, user, says in cases:
            with self.subTest(bind=bind, user=user):
                folder = tempfile.mkdtemp(prefix='hallkeeper-chroot-')
                self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
                stands = os.path.join(folder, 'stands')
                root = os.path.join(folder, 'root')
                os.makedirs(stands)
                os.makedirs(root)
                os.chmod(folder, 0o755)
                os.chmod(root, 0o755)
                for name in STAND_INS:
                    path = os.path.join(stands, name)
                    with open(path, 'w', encoding='utf-8') as f:
                        f.write(STAND_IN.format(log='/stand/calls'))
                    os.chmod(path, 0o755)
                out = subprocess.run(
                    ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', CHROOT, 'sh',
                     root],
                    env=dict(os.environ, CHROOT_BIND=bind, CHROOT_USER=user, SOURCE=SOURCE_DIR,
                             STANDS=stands),
                    capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                if out.stderr.startswith(('unshare:', 'mount:', 'chroot:')):
                    self.skipTest(f'no chroot of its own here: {out.stderr.strip()}')
                self.assertEqual(1, out.returncode, out.stderr)
                self.assertIn(says, out.stderr)
                self.assertEqual(2, len(out.stderr.splitlines()), out.stderr)
                self.assertFalse(os.path.exists(os.path.join(root, 'stand', 'calls')),
                                 'went on past its check')


def main():
    harness.test_main(lambda d: globals().__setitem__('BUILD_DIR', d))


if __name__ == '__main__':
    main()
