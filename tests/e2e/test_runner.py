#!/usr/bin/python3
"""The closing summary of tools/run-tests, read from a meson test log with
a GoogleTest report and the output of real unittest runs: the count of
cases, the skipped ones with their reasons, and the note for a run as
another user than root.

Run: test_runner.py --build-dir BUILD [unittest options]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))
import harness  # noqa: E402
import summary  # noqa: E402

BUILD_DIR = None

# A gtest report as GoogleTest 1.12 writes it: one pass, one failure, two
# skips with the reason given to GTEST_SKIP().
GTEST_REPORT = '''<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="4" failures="1" disabled="0" errors="0" time="0.1" name="AllTests">
  <testsuite name="KeysTest" tests="2" failures="1" skipped="0">
    <testcase name="Passes" status="run" result="completed" classname="KeysTest" />
    <testcase name="Fails" status="run" result="completed" classname="KeysTest">
      <failure message="test-keys.cpp:10&#x0A;Expected equality" type=""></failure>
    </testcase>
  </testsuite>
  <testsuite name="UinputKeys" tests="2" failures="0" skipped="2">
    <testcase name="Press" status="run" result="skipped" classname="UinputKeys">
      <skipped message="test-keys.cpp:552&#x0A;no /dev/uinput here"></skipped>
    </testcase>
    <testcase name="Replug" status="run" result="skipped" classname="UinputKeys">
      <skipped message="test-keys.cpp:552&#x0A;no /dev/uinput here"></skipped>
    </testcase>
  </testsuite>
</testsuites>
'''

# Run with unittest as the suites run: a class skipped for want of root,
# one of whose tests has a docstring, and a class with a failure, an error
# and a pass.
UNITTEST_MODULE = '''
import unittest

@unittest.skipUnless(False, 'the policy tests switch users: run them as root')
class BusPolicy(unittest.TestCase):
    def test_a(self):
        pass

    def test_b(self):
        """Says what it tries.

        At length."""

# A reason with an apostrophe: unittest quotes it with double quotes.
@unittest.skip("umockdev's preload is for this machine's processor only")
class KeyDevice(unittest.TestCase):
    def test_a(self):
        pass

class Presses(unittest.TestCase):
    def test_fails(self):
        self.fail('no SetAlarm')

    def test_raises(self):
        raise OSError('gone')

    def test_passes(self):
        pass

# One method whose subtests fail three times, and one that passes:
# unittest says "Ran 2 tests" and "failures=3".
class Scripts(unittest.TestCase):
    def test_calls(self):
        for action in ('install', 'upgrade', 'remove', 'purge'):
            with self.subTest(action=action):
                self.assertEqual('install', action)

    def test_passes(self):
        pass

# Classes whose set-up skips and fails: no method runs.
class NoSandbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest('bubblewrap cannot run here: run as root, or where this user '
                                'may make user namespaces')

    def test_a(self):
        pass

class Broken(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise OSError('no folder')

    def test_a(self):
        pass

unittest.main(verbosity=2)
'''


class Summary(unittest.TestCase):

    def setUp(self):
        self.build = tempfile.mkdtemp(prefix='hallkeeper-summary-')
        os.makedirs(os.path.join(self.build, 'meson-logs'))
        with open(os.path.join(self.build, 'keys.xml'), 'w', encoding='utf-8') as f:
            f.write(GTEST_REPORT)
        script = os.path.join(self.build, 'cases.py')
        with open(script, 'w', encoding='utf-8') as f:
            f.write(UNITTEST_MODULE)
        records = [{'name': 'hallkeeper:unit / keys', 'result': 'FAIL', 'stdout': ''},
                   # A crash: the report holds no failure of its own.
                   {'name': 'hallkeeper:unit / event', 'result': 'FAIL', 'stdout': ''}]
        with open(os.path.join(self.build, 'event.xml'), 'w', encoding='utf-8') as f:
            f.write('<testsuites><testsuite name="E"><testcase name="Ok" result="completed" '
                    'classname="E"/></testsuite></testsuites>')
        for name, test in (('device.BusPolicy', 'BusPolicy'), ('end-to-end.Presses', 'Presses'),
                           ('key-device.KeyDevice', 'KeyDevice'),
                           ('packaging.Scripts', 'Scripts'), ('packaging.NoSandbox', 'NoSandbox'),
                           ('runner.Broken', 'Broken')):
            out = subprocess.run([harness.PYTHON, script, test], capture_output=True, text=True)
            records.append({'name': 'hallkeeper:e2e / ' + name,
                            'result': 'OK' if out.returncode == 0 else 'FAIL',
                            'stdout': out.stdout, 'stderr': out.stderr})
        # A timeout: killed before unittest said anything.
        records.append({'name': 'hallkeeper:faults / faults.EventStorm', 'result': 'TIMEOUT',
                        'stdout': 'test_storm (__main__.EventStorm.test_storm) ... '})
        self.records = records
        self.write_log(records)

    def write_log(self, records):
        with open(os.path.join(self.build, 'meson-logs', 'testlog.json'), 'w',
                  encoding='utf-8') as f:
            for record in records:
                f.write(json.dumps(record) + '\n')

    def tearDown(self):
        shutil.rmtree(self.build, ignore_errors=True)

    def test_counts_and_skips(self):
        # keys: 1 passed, 1 failed, 2 skipped; event: 1 passed, and its
        # crash 1 failed; BusPolicy: 2 skipped; Presses: 1 passed, 2
        # failed; KeyDevice: 1 skipped; Scripts: 1 passed, 1 failed (its
        # three failed subtests); NoSandbox: 1 skipped; Broken: 1 failed;
        # EventStorm: 1 failed.
        self.assertEqual(
            ['4 passed, 7 failed, 6 skipped',
             '  skipped: UinputKeys: no /dev/uinput here (2 cases)',
             '  skipped: device.BusPolicy: the policy tests switch users: run them as root '
             '(2 cases)',
             "  skipped: key-device.KeyDevice: umockdev's preload is for this machine's "
             'processor only',
             '  skipped: packaging.NoSandbox: bubblewrap cannot run here: run as root, or '
             'where this user may make user namespaces'],
            summary.summarize(self.build, 0))

    def test_only_this_runs_log_and_reports_count(self):
        stamp = os.path.join(self.build, 'meson-logs', summary.STAMP)
        log = os.path.join(self.build, 'meson-logs', 'testlog.json')
        # The log of an earlier run, which meson leaves as it was when it
        # runs no test; an empty one; none.
        for case in ('stale', 'empty', 'none'):
            with self.subTest(log=case):
                if case == 'stale':
                    os.utime(log, ns=(1, 1))
                elif case == 'empty':
                    open(log, 'w').close()
                else:
                    os.remove(log)
                open(stamp, 'w').close()
                self.assertIsNone(summary.summarize(self.build, 0))
        # This run's log, beside the report of an earlier run of keys,
        # which crashed this time before writing one: 1 failed for it.
        self.write_log(self.records)
        os.utime(stamp, ns=(2, 2))
        os.utime(os.path.join(self.build, 'keys.xml'), ns=(1, 1))
        self.assertEqual('3 passed, 7 failed, 4 skipped', summary.summarize(self.build, 0)[0])

    def test_a_run_as_another_user_says_what_needs_root(self):
        for euid, says in ((1000, True), (0, False)):
            with self.subTest(euid=euid):
                last = summary.summarize(self.build, euid)[-1]
                self.assertEqual(says, last.startswith(
                    'Not run as root: the tests that switch users need root and did not '
                    'run (device.BusPolicy)'), last)
        # Only tests that need no root chosen (--suite unit): no such line.
        self.write_log(self.records[:2])
        self.assertEqual(['2 passed, 2 failed, 2 skipped',
                          '  skipped: UinputKeys: no /dev/uinput here (2 cases)'],
                         summary.summarize(self.build, 1000))


# A test file run as the suites run: where its test's folder is made, and
# what TMPDIR its children get.
WHERE_FOLDERS_GO = """
import os, sys, tempfile, unittest
sys.path.insert(0, sys.argv.pop(1))
import harness

class Where(unittest.TestCase):
    def test_where(self):
        folder = tempfile.mkdtemp()
        os.rmdir(folder)
        print(os.path.dirname(folder), os.environ.get('TMPDIR'))

harness.test_main(lambda d: None)
"""


class TestFolders(unittest.TestCase):
    """Run as root, the tests make their folders where the users they
    switch to can reach what is in them: a TMPDIR that others may not
    enter gives way to /tmp. Another user's TMPDIR is left as it is."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='hallkeeper-tmpdir-')
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def where(self, tmpdir):
        out = subprocess.run([harness.PYTHON, '-c', WHERE_FOLDERS_GO, os.path.join(HERE, '..'),
                              '--build-dir', self.folder], capture_output=True, text=True,
                             env=dict(os.environ, TMPDIR=tmpdir), timeout=60)
        self.assertEqual(0, out.returncode, out.stderr)
        return out.stdout.split()

    def test_a_private_tmpdir(self):
        private = os.path.join(self.folder, 'private')
        open_ = os.path.join(self.folder, 'open')
        os.makedirs(os.path.join(private, 'tmp'))
        os.makedirs(open_)
        os.chmod(self.folder, 0o755)
        os.chmod(private, 0o700)
        os.chmod(open_, 0o1777)
        inner = os.path.join(private, 'tmp')
        cases = [(open_, [open_, open_]),
                 (inner, ['/tmp', '/tmp'] if os.geteuid() == 0 else [inner, inner])]
        for tmpdir, where in cases:
            with self.subTest(tmpdir=tmpdir):
                self.assertEqual(where, self.where(tmpdir))


# Test files as they are written: tests inherited, bases without tests,
# classes imported by name and by module; each runs as the suites do, the
# class named on the command line.
MAIN = """
if __name__ == '__main__':
    unittest.main()
"""
LISTED_FILES = {
    'test_one.py': """
import unittest

class Base(unittest.TestCase):
    def helper(self):
        pass

class Presses(Base):
    def test_short(self):
        pass

class MorePresses(Presses):
    pass

class Storm(unittest.TestCase):
    run_alone = True

    def test_storm(self):
        pass

class NotATestCase:
    def test_nothing(self):
        pass
""" + MAIN,
    'test_two.py': """
import unittest
import test_one
from test_one import Presses as Again

class Soak(test_one.Base):
    def test_soak(self):
        pass
""" + MAIN,
    'helper.py': """
import unittest

class Helper(unittest.TestCase):
    def test_not_a_test_file(self):
        pass
""",
}


class Listing(unittest.TestCase):
    """Every class that unittest runs from a file, by the name it runs it
    under, and nothing else: a class left out would never run."""

    LISTER = os.path.join(HERE, '..', 'list-python-tests.py')

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='hallkeeper-listing-')

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def write(self, files):
        for name, text in files.items():
            with open(os.path.join(self.folder, name), 'w', encoding='utf-8') as f:
                f.write(text)

    def listing(self):
        env = dict(os.environ)
        env.pop('PYTHONDONTWRITEBYTECODE', None)  # as a user's would be
        return subprocess.run([harness.PYTHON, self.LISTER, self.folder], capture_output=True,
                              text=True, env=env)

    def test_lists_the_classes_unittest_runs(self):
        self.write(LISTED_FILES)
        out = self.listing()
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertNotIn('__pycache__', os.listdir(self.folder), 'the listing left files')
        listed = sorted(tuple(line.split('\t')) for line in out.stdout.splitlines())
        self.assertEqual([('test_one.py', 'MorePresses', 'shared'),
                          ('test_one.py', 'Presses', 'shared'),
                          ('test_one.py', 'Storm', 'alone'),
                          ('test_two.py', 'Again', 'shared'),
                          ('test_two.py', 'Soak', 'shared')],
                         [(os.path.basename(f), c, how) for f, c, how in listed])
        # Each runs under that name, as Meson will run it.
        for path, name, _ in listed:
            with self.subTest(name=name):
                run = subprocess.run([harness.PYTHON, os.path.join(os.path.dirname(self.LISTER),
                                                                    path), name],
                                     capture_output=True, text=True)
                self.assertIn('Ran 1 test', run.stderr)

    def test_a_file_without_test_classes_is_an_error(self):
        self.write({'test_empty.py': 'import unittest\n'})
        out = self.listing()
        self.assertNotEqual(0, out.returncode)
        self.assertIn('test_empty.py: no test class found', out.stderr)


class MesonTests(unittest.TestCase):
    """The build being tested has one Meson test per listed class, run as
    the listing says: side by side, or alone."""

    def test_one_per_listed_class(self):
        here = os.path.dirname(Listing.LISTER)
        listing = subprocess.run([harness.PYTHON, Listing.LISTER], capture_output=True,
                                 text=True, check=True).stdout
        wanted = {(f, c): how != 'alone'
                  for f, c, how in (line.split('\t') for line in listing.splitlines())}
        out = subprocess.run(['meson', 'introspect', '--tests', BUILD_DIR], capture_output=True,
                             text=True, check=True).stdout
        found = {}
        for test in json.loads(out):
            cmd = test['cmd']
            if len(cmd) > 1 and cmd[1].endswith('.py'):
                key = (os.path.relpath(os.path.realpath(cmd[1]), os.path.realpath(here)), cmd[-1])
                found[key] = test['is_parallel']
        self.assertEqual(wanted, found)
        self.assertIn(False, found.values())


SOURCE_DIR = os.path.abspath(os.path.join(HERE, '..', '..'))


def write_script(path, text):
    with open(path, 'w', encoding='utf-8') as f:
        f.write('#!/bin/bash\n' + text)
    os.chmod(path, 0o755)


def calls(log):
    """The logged calls of the fake programs, one list of words each."""
    if not os.path.exists(log):
        return []
    with open(log, encoding='utf-8') as f:
        return [line.split() for line in f.read().splitlines()]


class InstallDeps(unittest.TestCase):
    """tools/install-deps against a fake dpkg and apt-get: the packages of
    every target named, each once, in one apt-get run; a wrong target
    refused before anything is installed."""

    # A package of each target's own, and of the tests'.
    MARKS = {'aarch64': 'g++-aarch64-linux-gnu', 'gates': 'clang-tidy', 'debs': 'lintian',
             'vm': 'mmdebstrap', 'tests': 'umockdev'}
    DEMO = ['g++', 'meson', 'ninja-build', 'pkg-config', 'libglib2.0-dev', 'libevdev-dev',
            'libudev-dev', 'libacl1-dev', 'python3', 'dbus-daemon', 'dbus-bin', 'bubblewrap',
            'python3-dbus', 'python3-gi']

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='hallkeeper-install-deps-')
        self.bin = os.path.join(self.folder, 'bin')
        self.log = os.path.join(self.folder, 'calls')
        os.makedirs(self.bin)
        log = f'echo "$(basename "$0") $*" >>{self.log}\n'
        # FAKE_INSTALLED=all: every package is installed; else none is.
        write_script(os.path.join(self.bin, 'dpkg-query'),
                     '[[ ${FAKE_INSTALLED:-} == all ]] && echo "install ok installed all"\n'
                     '[[ ${FAKE_INSTALLED:-} == all ]]\n')
        write_script(os.path.join(self.bin, 'dpkg'),
                     'case $1 in --print-architecture) echo amd64 ;;\n'
                     '--print-foreign-architectures) ;; *) ' + log + ' ;; esac\n')
        # At the install, what policy-rc.d says: no service may start.
        self.policy = os.path.join(self.folder, 'policy-rc.d')
        write_script(os.path.join(self.bin, 'apt-get'),
                     log + '[[ " $* " != *" install "* ]] ||\n'
                     f'    echo "policy-rc.d $(tail -n 1 {self.policy} 2>&1)" >>{self.log}\n')
        write_script(os.path.join(self.bin, 'sudo'), 'exec "$@"\n')

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def install_deps(self, *targets, installed='none'):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ['PATH'],
                   FAKE_INSTALLED=installed, HK_POLICY_RC_D=self.policy)
        return subprocess.run([os.path.join(SOURCE_DIR, 'tools', 'install-deps'), *targets],
                              capture_output=True, text=True, env=env, timeout=60)

    def installed_packages(self):
        installs = [c for c in calls(self.log) if c[0] == 'apt-get' and 'install' in c]
        self.assertEqual(1, len(installs), calls(self.log))
        return installs[0][installs[0].index('--no-install-recommends') + 1:]

    def test_every_target_named_is_installed(self):
        for targets in (['aarch64', 'gates', 'debs', 'vm'], ['vm', 'gates'], ['debs'], []):
            with self.subTest(targets=targets):
                if os.path.exists(self.log):
                    os.remove(self.log)
                out = self.install_deps(*targets)
                self.assertEqual(0, out.returncode, out.stderr)
                packages = self.installed_packages()
                self.assertEqual(len(set(packages)), len(packages), 'a package twice')
                for target, mark in self.MARKS.items():
                    self.assertEqual(target in targets + ['tests'], mark in packages,
                                     (target, packages))
                self.assertEqual([['apt-get', '-q', '-o', 'DPkg::Lock::Timeout=600', 'update']],
                                 [c for c in calls(self.log) if 'update' in c])
                foreign = [c for c in calls(self.log) if c[0] == 'dpkg']
                arm64 = bool({'aarch64', 'debs', 'vm'} & set(targets))
                self.assertEqual([['dpkg', '--add-architecture', 'arm64']] if arm64 else [],
                                 foreign)

    def test_the_demo_gets_only_what_it_uses(self):
        out = self.install_deps('demo')
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertEqual(self.DEMO, self.installed_packages())

    def test_no_service_starts_while_it_installs(self):
        # A machine without a policy-rc.d gets one for the install alone;
        # one that has its own keeps it as it was.
        for own in (None, '#!/bin/sh\nexit 0\n'):
            with self.subTest(own=own):
                if os.path.exists(self.log):
                    os.remove(self.log)
                if own:
                    with open(self.policy, 'w', encoding='utf-8') as f:
                        f.write(own)
                out = self.install_deps()
                self.assertEqual(0, out.returncode, out.stderr)
                said = [c for c in calls(self.log) if c[0] == 'policy-rc.d']
                self.assertEqual([['policy-rc.d', 'exit', '0' if own else '101']], said)
                if own:
                    with open(self.policy, encoding='utf-8') as f:
                        self.assertEqual(own, f.read())
                else:
                    self.assertFalse(os.path.exists(self.policy), 'policy-rc.d left behind')

    def test_nothing_missing_runs_no_apt_get(self):
        out = self.install_deps('aarch64', 'gates', installed='all')
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertEqual([], calls(self.log))

    def test_a_wrong_target_is_refused_before_anything_is_installed(self):
        for targets, wrong in ((['nosuch'], 'nosuch'), (['aarch64', 'nosuch', 'gates'], 'nosuch'),
                               (['--all'], '--all')):
            with self.subTest(targets=targets):
                if os.path.exists(self.log):
                    os.remove(self.log)
                out = self.install_deps(*targets)
                self.assertEqual(2, out.returncode, out.stderr)
                self.assertIn(f"install-deps: unknown target '{wrong}' "
                              '(known: demo, aarch64, gates, debs, vm;', out.stderr)
                self.assertEqual([], calls(self.log))


# A meson stand-in, after its call is logged: setup and compile chatter as
# meson's do; test lists two tests (--list), runs none where a name, suite
# or option matches none (as meson does: it leaves the log as it was), or
# runs one whose passing case it logs.
FAKE_MESON = r"""
case $1 in
setup) echo "INFO: setting up"; mkdir -p "$2" && touch "$2/build.ninja" ;;
introspect) echo "[]" ;;
compile) echo "INFO: autodetecting backend as ninja"; echo "ninja: no work to do." ;;
test)
    build=$3
    case " $* " in
    *" --list "*) echo "hallkeeper:unit / keys"; echo "hallkeeper:e2e / runner.Summary" ;;
    *" --lsit "*) echo "meson: error: unrecognized arguments: --lsit" >&2; exit 2 ;;
    *" end-to-end.Pressess "* | *" nosuch "*) echo "No suitable tests defined." ;;
    *)
        mkdir -p "$build/meson-logs"
        printf '%s\n' '{"name": "hallkeeper:e2e / runner.Summary", "result": "OK", '\
'"stderr": "test_a (__main__.Summary.test_a) ... ok\n\nRan 1 test in 0.1s\n\nOK\n"}' \
            >"$build/meson-logs/testlog.json"
        ;;
    esac
    ;;
esac
"""


# dpkg-buildpackage and lintian stand-ins for tools/build-debs: the build
# writes a .changes file and the .deb it lists next to the source folder;
# lintian leaves a database file in its TMPDIR, as lintian's MLDBM storage
# does, and logs which TMPDIR that was.
FAKE_BUILD = r"""version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
echo deb >"../hallkeeper_${version}_${arch}.deb"
printf 'Format: 1.8\nFiles:\n 0123456789abcdef0123456789abcdef 4 misc optional %s\n' \
    "hallkeeper_${version}_${arch}.deb" >"../hallkeeper_${version}_${arch}.changes"
"""
FAKE_LINTIAN = r"""mktemp -t mldbm-elf-XXXXXXXX >/dev/null
echo "${TMPDIR:-/tmp}" >>"$LINTIAN_LOG"
"""


class BuildDebs(unittest.TestCase):
    """tools/build-debs in a checkout of its own, with stand-ins for the
    package build and lintian: lintian's temporary files go to a folder of
    its own, which is removed, and none is left in TMPDIR."""

    def test_lintian_leaves_nothing_in_tmpdir(self):
        folder = tempfile.mkdtemp(prefix='hallkeeper-build-debs-')
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        checkout, bin_dir, tmp = (os.path.join(folder, d) for d in ('checkout', 'bin', 'tmp'))
        for d in (os.path.join(checkout, 'tools'), os.path.join(checkout, 'debian'), bin_dir,
                  tmp):
            os.makedirs(d)
        os.chmod(tmp, 0o1777)
        shutil.copy(os.path.join(SOURCE_DIR, 'tools', 'build-debs'),
                    os.path.join(checkout, 'tools'))
        shutil.copy(os.path.join(SOURCE_DIR, 'debian', 'changelog'),
                    os.path.join(checkout, 'debian'))
        subprocess.run(['git', 'init', '-q', checkout], check=True)
        subprocess.run(['git', '-C', checkout, 'add', '.'], check=True)
        write_script(os.path.join(bin_dir, 'dpkg-buildpackage'), FAKE_BUILD)
        write_script(os.path.join(bin_dir, 'lintian'), FAKE_LINTIAN)
        log = os.path.join(folder, 'lintian.log')
        open(log, 'w').close()
        os.chmod(log, 0o666)  # lintian runs as nobody, run as root
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ['PATH'], TMPDIR=tmp,
                   LINTIAN_LOG=log)
        arch = subprocess.run(['dpkg', '--print-architecture'], capture_output=True, text=True,
                              check=True).stdout.strip()
        out = subprocess.run([os.path.join(checkout, 'tools', 'build-debs'), '--no-deps',
                              '--arch', arch], capture_output=True, text=True, env=env,
                             timeout=120)
        self.assertEqual(0, out.returncode, out.stdout + out.stderr)
        self.assertIn('build-debs: all built, lintian clean', out.stdout)
        with open(log, encoding='utf-8') as f:
            used = f.read().split()
        self.assertEqual(1, len(used), used)
        self.assertTrue(used[0].startswith(tmp + os.sep), used)
        self.assertEqual([], os.listdir(tmp))


class RunTestsArguments(unittest.TestCase):
    """tools/run-tests's build folder, in a checkout of its own with a fake
    meson and install-deps: build/ is set up when missing, another folder
    only when asked to (--create); a folder named by mistake is an error
    before anything is installed or built. A run that runs no test fails
    and counts none; a listing is the list alone."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='hallkeeper-run-tests-')
        self.checkout = os.path.join(self.folder, 'checkout')
        self.log = os.path.join(self.folder, 'calls')
        self.bin = os.path.join(self.folder, 'bin')
        os.makedirs(self.bin)
        for folder in ('tools', 'tests/e2e'):
            os.makedirs(os.path.join(self.checkout, folder))
        shutil.copy(os.path.join(SOURCE_DIR, 'tools', 'run-tests'),
                    os.path.join(self.checkout, 'tools'))
        log = f'echo "$(basename "$0") $*" >>{self.log}\n'
        write_script(os.path.join(self.checkout, 'tools', 'install-deps'), log)
        shutil.copy(os.path.join(SOURCE_DIR, 'tests', 'summary.py'),
                    os.path.join(self.checkout, 'tests'))
        open(os.path.join(self.checkout, 'tests', 'e2e', 'test_one.py'), 'w').close()
        write_script(os.path.join(self.bin, 'meson'), log + FAKE_MESON)

    def run_tests(self, *args):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ['PATH'])
        return subprocess.run([os.path.join(self.checkout, 'tools', 'run-tests'), *args],
                              capture_output=True, text=True, env=env, timeout=60)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_the_build_folder(self):
        cases = [
            # arguments, build folders there before, status, calls after
            # install-deps (None: nothing may be called)
            ([], [], 0, [['meson', 'setup', 'build'], ['meson', 'compile', '-C', 'build'],
                         ['meson', 'test', '-C', 'build', '--no-rebuild', '--print-errorlogs']]),
            (['--list'], [], 0, [['meson', 'setup', 'build'], ['meson', 'compile', '-C', 'build'],
                                 ['meson', 'test', '-C', 'build', '--no-rebuild', '--list']]),
            (['build/', '--suite', 'unit'], [], 0, [
                ['meson', 'setup', 'build'], ['meson', 'compile', '-C', 'build'],
                ['meson', 'test', '-C', 'build', '--no-rebuild', '--print-errorlogs', '--suite',
                 'unit']]),
            (['--suite', 'unit'], ['build'], 0, [
                ['meson', 'introspect', '--tests', 'build'], ['meson', 'compile', '-C', 'build'],
                ['meson', 'test', '-C', 'build', '--no-rebuild', '--print-errorlogs', '--suite',
                 'unit']]),
            (['other', '--list'], ['other'], 0, [
                ['meson', 'introspect', '--tests', 'other'], ['meson', 'compile', '-C', 'other'],
                ['meson', 'test', '-C', 'other', '--no-rebuild', '--list']]),
            (['--create', 'new', '--list'], [], 0, [
                ['meson', 'setup', 'new'], ['meson', 'compile', '-C', 'new'],
                ['meson', 'test', '-C', 'new', '--no-rebuild', '--list']]),
            (['nosuchdir', '--list'], [], 2, None),
            (['end-to-end.Presses'], ['build'], 2, None),
            (['tools', '--list'], [], 2, None),
            (['--create'], [], 2, None),
            (['--create', '--list'], [], 2, None),
        ]
        for args, before, status, after in cases:
            with self.subTest(args=args, before=before):
                if os.path.exists(self.log):
                    os.remove(self.log)
                for name in set(os.listdir(self.checkout)) - {'tools', 'tests'}:
                    shutil.rmtree(os.path.join(self.checkout, name))
                for folder in before:
                    os.makedirs(os.path.join(self.checkout, folder))
                    open(os.path.join(self.checkout, folder, 'build.ninja'), 'w').close()
                out = self.run_tests(*args)
                self.assertEqual(status, out.returncode, out.stderr)
                if after is None:
                    self.assertEqual([], calls(self.log), 'installed or built all the same')
                    self.assertEqual(sorted(before + ['tools', 'tests']),
                                     sorted(os.listdir(self.checkout)))
                    self.assertRegex(out.stderr, r'^run-tests: (no build folder \S+ \(|'
                                     r'\S+ is not a build folder \(|'
                                     r'--create needs a build folder)')
                else:
                    self.assertEqual([['install-deps']] + after, calls(self.log))

    def test_a_run_that_runs_no_test_fails_and_counts_none(self):
        # The log of an earlier run, which meson leaves in place when it
        # runs nothing.
        logs = os.path.join(self.checkout, 'build', 'meson-logs')
        os.makedirs(logs)
        open(os.path.join(self.checkout, 'build', 'build.ninja'), 'w').close()
        with open(os.path.join(logs, 'testlog.json'), 'w', encoding='utf-8') as f:
            f.write(json.dumps({'name': 'hallkeeper:e2e / end-to-end.Presses', 'result': 'OK',
                                'stderr': 'Ran 7 tests in 9.0s\n\nOK\n'}) + '\n')
        for args, status in ((['build', 'end-to-end.Pressess'], 1),
                             (['build', '--suite', 'nosuch'], 1), (['build', '--lsit'], 2)):
            with self.subTest(args=args):
                out = self.run_tests(*args)
                self.assertEqual(status, out.returncode, out.stdout + out.stderr)
                self.assertNotRegex(out.stdout + out.stderr, r'\d+ passed')
                self.assertIn('No test ran (', out.stderr)
        out = self.run_tests('build', 'runner.Summary')
        self.assertEqual((0, '1 passed, 0 failed, 0 skipped\n'),
                         (out.returncode, out.stdout[-30:]))

    def test_a_listing_is_the_list_alone(self):
        for before in ([], ['build']):
            with self.subTest(before=before):
                if before:
                    open(os.path.join(self.checkout, 'build', 'build.ninja'), 'w').close()
                out = self.run_tests('--list')
                self.assertEqual((0, 'hallkeeper:unit / keys\nhallkeeper:e2e / runner.Summary\n',
                                  ''), (out.returncode, out.stdout, out.stderr))
        # What a failed build said is shown.
        write_script(os.path.join(self.bin, 'meson'),
                     '[ "$1" != compile ] || { echo "ninja: build stopped"; exit 1; }\n'
                     + FAKE_MESON)
        out = self.run_tests('--list')
        self.assertEqual((1, '', 'ninja: build stopped\n'),
                         (out.returncode, out.stdout, out.stderr))


def main():
    harness.test_main(lambda d: globals().__setitem__('BUILD_DIR', d))


if __name__ == '__main__':
    main()
