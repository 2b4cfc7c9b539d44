#!/usr/bin/python3
"""The Debian packages' maintainer scripts, as dpkg runs them.

The scripts are made as the package build makes them: debhelper's own
sequence (`dh binary`, as debian/rules runs it) over a copy of debian/,
with the build's installed files put where Debian's configuration puts
them in place of dh_auto_install, up to dh_installdeb, which joins the
hand-written scripts with the snippets of dh_installsystemd,
dh_installsysusers and any other helper. The units, sysusers.d entries and
scripts are found as the package build finds them, so a unit added to a
package needs nothing here but its calls in CALLS.

Each package's scripts then run as dpkg runs them for an install, an
upgrade, a removal and a purge, on a booted system, with udev stopped and
in an image being built (no systemd, no udev), each in a sandbox with the
host's files read-only, a /run of its own, and recording stand-ins for
every command that changes the system (udevadm, systemctl,
deb-systemd-helper, ...) on PATH and over the host's copies. The calls are
checked in order, each script's own marked by a line "[SCRIPT ACTION]".

Run: test_packaging.py --build-dir BUILD [unittest options]
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(HERE, '..'))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import test_device  # noqa: E402

BUILD_DIR = None

# The conditions a call may depend on: systemd is running
# (/run/systemd/system), udev's runtime folder is there (/run/udev), udev
# answers udevadm's ping, and the package goes onto the running system
# (DPKG_ROOT empty), not into another root that dpkg --root=DIR fills,
# whose system is not running.
SYSTEMD, UDEV_DIR, UDEV, HOST = 'systemd', 'udev-dir', 'udev', 'host'
SCENARIOS = {
    'booted': {SYSTEMD, UDEV_DIR, UDEV, HOST},
    'udev stopped': {SYSTEMD, UDEV_DIR, HOST},
    'image being built': {HOST},
    'into DPKG_ROOT from a booted system': {SYSTEMD, UDEV_DIR, UDEV},
}
# The root of that other system.
IMAGE_ROOT = '/tmp/image'



def package_version():
    with open(os.path.join(SOURCE_DIR, 'debian', 'changelog'), encoding='utf-8') as f:
        return re.match(r'\S+ \(([^)]+)\)', f.readline()).group(1)


# What dpkg runs, in order, for each action: (script, arguments). The old
# package's scripts, in an upgrade, are this one's.
OLD, NEW = '0.0.1', package_version()
ACTIONS = {
    'install': [('preinst', ['install']), ('postinst', ['configure', ''])],
    'upgrade': [('prerm', ['upgrade', NEW]), ('preinst', ['upgrade', OLD]),
                ('postrm', ['upgrade', NEW]), ('postinst', ['configure', OLD])],
    'remove': [('prerm', ['remove']), ('postrm', ['remove'])],
    'purge': [('prerm', ['remove']), ('postrm', ['remove']), ('postrm', ['purge'])],
}


def _units_enabled(*units):
    return [f'deb-systemd-helper {verb} {unit}' for unit in units
            for verb in ('unmask', '--quiet was-enabled', 'enable')]


# The publisher's policy file in the event bus's folder ({root}: the root
# the package goes into), a link to the file the package ships where the
# bus does not read it.
KEYS_POLICY_LINK = '{root}/usr/share/hallkeeper/event-bus.d/hallkeeper-keys.conf'


def _event_bus_admits_the_user():
    """The user is made before its policy file is in the event bus's
    folder, and the bus reads it, and its socket opens for the user, before
    the unit starts."""
    return ['systemd-sysusers hallkeeper-keys.conf',
            'ln -sf ../../hallkeeper-keys/event-bus.conf ' + KEYS_POLICY_LINK,
            ((SYSTEMD, HOST), 'systemctl kill --signal=HUP hallkeeper-event-bus.service'),
            ((SYSTEMD, HOST), 'systemctl start hallkeeper-event-bus-access.service')]


def _udev_applies_the_rule():
    return [((UDEV_DIR, HOST), 'udevadm control --ping'),
            ((UDEV, HOST), 'udevadm control --reload'),
            ((UDEV, HOST), 'udevadm trigger --action=change --subsystem-match=input'),
            ((UDEV, HOST), 'udevadm settle --timeout=30')]


HALLKEEPER_UNITS = ('hallkeeper-event-bus-access.path hallkeeper-event-bus-access.service '
                    'hallkeeper-event-bus.service hallkeeper-event-bus.socket hallkeeper.service')


# The calls of each package's scripts, per action, in order: a call, or
# (condition, call) for one made only where the condition holds, or
# ((condition, ...), call) where they all do. Into another root, every call
# that acts on the running system is left out: debhelper's stop before
# removal, its daemon-reload and start (in Debian 12 from the package's own
# copies of those snippets, debian/autoscripts/) and ours; systemd-sysusers
# and deb-systemd-helper work on that root.
CALLS = {
    # The event bus's socket is enabled with the daemon, and the bus is
    # started and stopped with it; so is the path unit that sets the
    # socket's ACL again on a policy change, and its service runs once
    # (after an upgrade, for the new policy).
    'hallkeeper': {
        'install': ['[postinst configure]', 'systemd-sysusers hallkeeper.conf']
        + _units_enabled('hallkeeper-event-bus-access.path', 'hallkeeper-event-bus.socket',
                         'hallkeeper.service')
        + [((SYSTEMD, HOST), 'systemctl --system daemon-reload'),
           ((SYSTEMD, HOST), 'deb-systemd-invoke start ' + HALLKEEPER_UNITS)],
        'upgrade': ['[prerm upgrade]', '[postrm upgrade]', '[postinst configure]',
                    'systemd-sysusers hallkeeper.conf']
        + _units_enabled('hallkeeper-event-bus-access.path', 'hallkeeper-event-bus.socket',
                         'hallkeeper.service')
        + [((SYSTEMD, HOST), 'systemctl --system daemon-reload'),
           ((SYSTEMD, HOST), 'deb-systemd-invoke restart ' + HALLKEEPER_UNITS)],
        'remove': ['[prerm remove]',
                   ((SYSTEMD, HOST), 'deb-systemd-invoke stop ' + HALLKEEPER_UNITS),
                   '[postrm remove]', ((SYSTEMD, HOST), 'systemctl --system daemon-reload')],
        'purge': ['[prerm remove]',
                  ((SYSTEMD, HOST), 'deb-systemd-invoke stop ' + HALLKEEPER_UNITS),
                  '[postrm remove]', ((SYSTEMD, HOST), 'systemctl --system daemon-reload'),
                  '[postrm purge]',
                  'deb-systemd-helper purge hallkeeper-event-bus-access.path '
                  'hallkeeper-event-bus.socket hallkeeper.service'],
    },
    # The udev rule is applied before the unit starts, so that the bridge
    # finds the button marked, and given up on removal, not only on purge.
    'hallkeeper-keys': {
        'install': ['[postinst configure]'] + _udev_applies_the_rule()
        + _event_bus_admits_the_user()
        + ['systemd-sysusers hallkeeper-keys.conf']
        + _units_enabled('hallkeeper-keys.service')
        + [((SYSTEMD, HOST), 'systemctl --system daemon-reload'),
           ((SYSTEMD, HOST), 'deb-systemd-invoke start hallkeeper-keys.service')],
        'upgrade': ['[prerm upgrade]', '[postrm upgrade]', '[postinst configure]']
        + _udev_applies_the_rule()
        + _event_bus_admits_the_user()
        + ['systemd-sysusers hallkeeper-keys.conf']
        + _units_enabled('hallkeeper-keys.service')
        + [((SYSTEMD, HOST), 'systemctl --system daemon-reload'),
           ((SYSTEMD, HOST), 'deb-systemd-invoke restart hallkeeper-keys.service')],
        'remove': ['[prerm remove]',
                   ((SYSTEMD, HOST), 'deb-systemd-invoke stop hallkeeper-keys.service'),
                   '[postrm remove]'] + _udev_applies_the_rule()
        + ['rm -f ' + KEYS_POLICY_LINK, ((SYSTEMD, HOST), 'systemctl --system daemon-reload')],
        'purge': ['[prerm remove]',
                  ((SYSTEMD, HOST), 'deb-systemd-invoke stop hallkeeper-keys.service'),
                  '[postrm remove]'] + _udev_applies_the_rule()
        + ['rm -f ' + KEYS_POLICY_LINK, ((SYSTEMD, HOST), 'systemctl --system daemon-reload'),
           '[postrm purge]', 'deb-systemd-helper purge hallkeeper-keys.service'],
    },
    # No scripts.
    'hallkeeper-tools': {'install': [], 'upgrade': [], 'remove': [], 'purge': []},
}

# Commands that change the system, which a maintainer script may call by
# name or by path: each is a recording stand-in in the sandbox.
STAND_INS = ['udevadm', 'systemctl', 'deb-systemd-helper', 'deb-systemd-invoke',
             'systemd-sysusers', 'systemd-tmpfiles', 'invoke-rc.d', 'update-rc.d', 'service',
             'dpkg-trigger', 'dpkg-maintscript-helper', 'ldconfig', 'adduser', 'addgroup',
             'deluser', 'delgroup', 'useradd', 'userdel', 'groupadd', 'groupdel', 'usermod',
             'udevd', 'modprobe', 'ln', 'rm', 'mv', 'cp', 'install']

STAND_IN = r'''#!/bin/sh
# A recording stand-in: one line per call; udevadm's ping answers as the
# scenario says, everything else succeeds.
name=${0##*/}
printf '%s\n' "$name${*:+ $*}" >> "$HK_CALLS"
if [ "$name $*" = "udevadm control --ping" ]; then
    exit "$HK_UDEV_PING"
fi
exit 0
'''

# Runs one action's scripts in order, as dpkg does, each marked in the
# record; stops at the first that fails. The steps follow, one
# "run SCRIPT ARGUMENTS..." each.
DRIVER = r'''
dir=$1
run() {
    script=$1
    shift
    [ -e "$dir/$script" ] || return 0
    printf '[%s %s]\n' "$script" "$1" >> "$HK_CALLS"
    DPKG_MAINTSCRIPT_NAME=$script "$dir/$script" "$@" || {
        echo "$script $* failed with status $?" >&2
        exit 1
    }
}
'''


def packages():
    with open(os.path.join(SOURCE_DIR, 'debian', 'control'), encoding='utf-8') as f:
        return re.findall(r'^Package:\s*(\S+)', f.read(), re.M)


def rules_requires_root():
    """The source package's Rules-Requires-Root, or dpkg's default."""
    with open(os.path.join(SOURCE_DIR, 'debian', 'control'), encoding='utf-8') as f:
        m = re.search(r'^Rules-Requires-Root:\s*(.+?)\s*$', f.read(), re.M)
    return m.group(1) if m else 'binary-targets'


def sandbox_base(workdir):
    """bubblewrap's command line for a sandbox with the host's files
    read-only, a /run and /tmp of its own and workdir writable. Only the
    namespaces it needs: its own mounts (always), its own processes (for
    its /proc, and so that nothing a script starts outlives it) and no
    network. As another user than root, a user namespace too, to be root
    in it; never as root, where it is not needed and where a chroot
    refuses it even to root."""
    sandbox = ['bwrap', '--ro-bind', '/', '/', '--dev', '/dev', '--proc', '/proc',
               '--tmpfs', '/run', '--tmpfs', '/tmp', '--bind', workdir, workdir,
               '--unshare-pid', '--unshare-net', '--die-with-parent', '--chdir', '/']
    if os.geteuid() != 0:
        sandbox += ['--unshare-user', '--uid', '0', '--gid', '0']
    return sandbox


def sandbox_refused(workdir):
    """Why bubblewrap cannot make the sandbox here, with the way out, or
    None when it can."""
    out = subprocess.run(sandbox_base(workdir) + ['true'], capture_output=True, text=True,
                         timeout=60)
    if out.returncode == 0:
        return None
    said = out.stderr.strip().splitlines()[-1] if out.stderr.strip() else \
        f'status {out.returncode}'
    forbidden = harness.user_namespaces_forbidden()
    if 'make / slave' in said or not os.path.ismount('/'):
        way = ('in a chroot, / must be a mount point: bind-mount the chroot onto itself '
               '(mount --bind DIR DIR) before entering it')
    elif os.geteuid() != 0 and forbidden:
        way = f'{forbidden}, which forbids this user a user namespace: run as root, or allow them'
    elif os.geteuid() != 0:
        way = ('the kernel allows user namespaces, but not here: a chroot refuses them (even '
               'one entered through a bind mount), as may a container\'s seccomp profile; '
               'run as root, or enter the root by pivot_root (systemd-nspawn, unshare)')
    else:
        way = 'run where bubblewrap may make mount, PID and network namespaces'
    return f'bubblewrap cannot make the scripts\' sandbox here ({said}): {way}'


def debian_dirs():
    """The folders debian/rules gives Meson, and Debian's prefix."""
    with open(os.path.join(SOURCE_DIR, 'debian', 'rules'), encoding='utf-8') as f:
        dirs = dict(re.findall(r'-D(\w+)=(/\S+)', f.read()))
    dirs['prefix'] = '/usr'  # debhelper's Meson build system
    return dirs


def stage(tmp):
    """The build's installed files, put into tmp (debian/tmp) where the
    package build's `meson install` puts them: each of the build's
    folders is mapped to Debian's."""
    opts = test_device.meson_options()
    built = {
        'prefix': opts['prefix'],
        'systemdsystemunitdir': test_device.configured_dir('HK_UNIT_DIR', 'hallkeeper.service'),
        'sysusersdir': test_device.configured_dir('HK_SYSUSERS_DIR', 'hallkeeper.conf'),
        'udevrulesdir': test_device.configured_dir('HK_UDEV_RULES_DIR',
                                                   '71-hallkeeper-keys.rules'),
    }
    debian = debian_dirs()
    mapping = sorted(((built[k], debian[k]) for k in built), key=lambda m: -len(m[0]))
    out = subprocess.run(['meson', 'introspect', '--installed', BUILD_DIR],
                         capture_output=True, text=True, check=True).stdout
    for source, dest in json.loads(out).items():
        for ours, theirs in mapping:
            if dest == ours or dest.startswith(ours.rstrip('/') + '/'):
                dest = theirs + dest[len(ours.rstrip('/')):]
                break
        else:
            raise AssertionError(f'{dest}: in none of the build\'s folders')
        target = os.path.join(tmp, dest.lstrip('/'))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, target)
        else:
            shutil.copy2(source, target)


def make_scripts(srcdir):
    """debian/ copied to srcdir and debhelper's sequence run there; each
    package's scripts end up in srcdir/debian/PACKAGE/DEBIAN."""
    names = packages()

    def left_by_a_build(folder, entries):
        if folder != os.path.join(SOURCE_DIR, 'debian'):
            return []
        return [e for e in entries if e in names + ['tmp', '.debhelper', 'files']
                or e.endswith(('.debhelper', '.substvars', '-stamp', '.log'))]
    shutil.copytree(os.path.join(SOURCE_DIR, 'debian'), os.path.join(srcdir, 'debian'),
                    ignore=left_by_a_build)
    # As dpkg-buildpackage runs the sequence: debhelper asks for root only
    # where the package says it needs it (dh_testroot).
    env = {k: v for k, v in os.environ.items() if not k.startswith(('DH_', 'DEB_'))}
    env['DEB_RULES_REQUIRES_ROOT'] = rules_requires_root()
    sequence = subprocess.run(['dh', 'binary', '--no-act'], cwd=srcdir, env=env,
                              capture_output=True, text=True, check=True).stdout.split('\n')
    # The build itself, and the steps that work on the binaries alone, have
    # no part in the scripts; in dh_auto_install's place, the build's files
    # are staged.
    skipped = ('dh_auto_', 'dh_dwz', 'dh_strip', 'dh_shlibdeps', 'create-stamp',
               'debian/rules override_dh_auto_')
    done = False
    for line in (l.strip() for l in sequence):
        if line == 'dh_auto_install':
            stage(os.path.join(srcdir, 'debian', 'tmp'))
            continue
        if not line or line.startswith(skipped):
            continue
        out = subprocess.run(shlex.split(line), cwd=srcdir, env=env, capture_output=True,
                             text=True, stdin=subprocess.DEVNULL)
        if out.returncode != 0:
            raise AssertionError(f'{line} failed: {out.stdout}{out.stderr}')
        if line == 'dh_installdeb':
            done = True
            break
    if not done:
        raise AssertionError('dh binary has no dh_installdeb: ' + ' '.join(sequence))


def expected(package, action, scenario):
    conditions = SCENARIOS[scenario]
    calls = []
    for call in CALLS[package][action]:
        if isinstance(call, tuple):
            needed = call[0] if isinstance(call[0], tuple) else (call[0],)
            if not conditions.issuperset(needed):
                continue
            call = call[1]
        if HOST not in conditions and call.startswith('systemd-sysusers '):
            call = call.replace(' ', f' --root={IMAGE_ROOT} ', 1)
        call = call.replace('{root}', '' if HOST in conditions else IMAGE_ROOT)
        calls.append(call)
    return calls


@unittest.skipUnless(shutil.which('dh'), 'debhelper is not installed (tools/install-deps)')
@unittest.skipUnless(shutil.which('bwrap'), 'bubblewrap is not installed')
class MaintainerScripts(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix='hallkeeper-packaging-')
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)
        refused = sandbox_refused(cls.workdir)
        if refused:
            raise unittest.SkipTest(refused)
        cls.srcdir = os.path.join(cls.workdir, 'src')
        os.mkdir(cls.srcdir)
        make_scripts(cls.srcdir)
        cls.stand_ins = harness.stand_ins(cls.workdir, {name: STAND_IN for name in STAND_INS})

    def run_action(self, package, action, scenario):
        """The calls the package's scripts make for the action."""
        conditions = SCENARIOS[scenario]
        calls = os.path.join(self.workdir, 'calls')
        with open(calls, 'w', encoding='utf-8'):
            pass
        sandbox = sandbox_base(self.workdir)
        if SYSTEMD in conditions:
            sandbox += ['--dir', '/run/systemd/system']
        if UDEV_DIR in conditions:
            sandbox += ['--dir', '/run/udev']
        # Over the host's own copies too, for a script that calls one by
        # its path or tests that it is there.
        # (A link, e.g. addgroup to adduser, is followed to its file.)
        covered = set()
        for name in STAND_INS:
            for folder in ('/usr/sbin', '/usr/bin', '/sbin', '/bin'):
                real = os.path.realpath(os.path.join(folder, name))
                if os.path.exists(real) and real not in covered:
                    covered.add(real)
                    sandbox += ['--ro-bind', os.path.join(self.stand_ins, name), real]
        env = {
            'PATH': f'{self.stand_ins}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:'
                    '/sbin:/bin',
            'HK_CALLS': calls,
            'HK_UDEV_PING': '0' if UDEV in conditions else '1',
            'DPKG_MAINTSCRIPT_PACKAGE': package,
            'DPKG_MAINTSCRIPT_ARCH': subprocess.run(
                ['dpkg', '--print-architecture'], capture_output=True, text=True).stdout.strip(),
            'DPKG_ROOT': '' if HOST in conditions else IMAGE_ROOT,
            'LC_ALL': 'C',
        }
        driver = DRIVER + ''.join(f'run {script} {" ".join(shlex.quote(a) for a in args)}\n'
                                  for script, args in ACTIONS[action])
        scripts = os.path.join(self.srcdir, 'debian', package, 'DEBIAN')
        out = subprocess.run(sandbox + ['/bin/sh', '-c', driver, 'driver', scripts],
                             env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(0, out.returncode, out.stderr)
        with open(calls, encoding='utf-8') as f:
            return f.read().splitlines()

    def test_the_calls_of_each_package_in_order(self):
        self.assertEqual(sorted(packages()), sorted(CALLS))
        for package in packages():
            for action in ACTIONS:
                for scenario in SCENARIOS:
                    with self.subTest(package=package, action=action, scenario=scenario):
                        calls = self.run_action(package, action, scenario)
                        self.assertEqual(expected(package, action, scenario), calls,
                                         f'\n{package}, {action}, {scenario}: the calls were\n'
                                         + '\n'.join(calls))

    def test_no_package_ships_a_policy_file_into_the_event_bus_folder(self):
        """The event bus reads its folder as soon as a file lands there:
        hallkeeper-keys' file, which names a user its postinst makes, is
        shipped elsewhere, where postinst's link leads."""
        folder = 'usr/share/hallkeeper/event-bus.d'
        for package in packages():
            with self.subTest(package=package):
                root = os.path.join(self.srcdir, 'debian', package)
                inside = os.listdir(os.path.join(root, folder)) \
                    if os.path.isdir(os.path.join(root, folder)) else []
                self.assertEqual([], inside)
        link = KEYS_POLICY_LINK.format(root='')
        target = [c.split()[2] for c in CALLS['hallkeeper-keys']['install']
                  if isinstance(c, str) and c.startswith('ln ')][0]
        shipped = os.path.normpath(os.path.join(os.path.dirname(link), target))
        self.assertTrue(os.path.isfile(os.path.join(self.srcdir, 'debian', 'hallkeeper-keys',
                                                    shipped.lstrip('/'))), shipped)


# bubblewrap as a chroot lets it run (CHROOT_REFUSES=userns): every
# namespace but a user namespace, which a chroot refuses even to root, and
# the sandbox is made (and does nothing); or not at all (CHROOT_REFUSES=all:
# / is not a mount point there). Each run's arguments are logged to
# BWRAP_LOG.
CHROOT_BWRAP = r'''#!/bin/sh
printf '%s\\n' "$*" >> "$BWRAP_LOG"
case "$CHROOT_REFUSES $*" in
all*) echo "bwrap: Failed to make / slave: Invalid argument" >&2; exit 1 ;;
*--unshare-all* | *--unshare-user*)
    echo "bwrap: Creating new namespace failed: Operation not permitted" >&2; exit 1 ;;
esac
exit 0
'''


class Sandbox(unittest.TestCase):
    """The scripts' sandbox where bubblewrap may do less (a stand-in for
    it): in a chroot, it asks for no user namespace as root; where it
    cannot run at all, the scripts' test skips once, with the reason and
    the way out."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='hallkeeper-sandbox-')
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        bin_dir = harness.stand_ins(self.folder, {'bwrap': CHROOT_BWRAP})
        self.log = os.path.join(self.folder, 'bwrap.log')
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ['PATH'],
                        BWRAP_LOG=self.log)

    @unittest.skipUnless(os.geteuid() == 0, 'as another user the sandbox needs a user namespace')
    def test_root_asks_for_no_user_namespace(self):
        saved = dict(os.environ)
        os.environ.update(self.env, CHROOT_REFUSES='userns')
        try:
            self.assertIsNone(sandbox_refused(self.folder))
        finally:
            os.environ.clear()
            os.environ.update(saved)

    @unittest.skipUnless(shutil.which('dh'), 'debhelper is not installed (tools/install-deps)')
    def test_no_sandbox_skips_the_scripts_once_with_the_way_out(self):
        out = subprocess.run([harness.PYTHON, os.path.abspath(__file__), '--build-dir', BUILD_DIR,
                              'MaintainerScripts'], env=dict(self.env, CHROOT_REFUSES='all'),
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(0, out.returncode, out.stderr)
        said = re.findall(r"""\.\.\. skipped ['"](.*)['"]$""", out.stderr, re.M)
        self.assertEqual(["bubblewrap cannot make the scripts' sandbox here (bwrap: Failed to "
                          "make / slave: Invalid argument): in a chroot, / must be a mount "
                          "point: bind-mount the chroot onto itself (mount --bind DIR DIR) "
                          "before entering it"], said, out.stderr)
        self.assertIn('Ran 0 tests', out.stderr)
        # Refused before debhelper's sequence was run.
        with open(self.log, encoding='utf-8') as f:
            self.assertEqual(1, len(f.read().splitlines()))


def set_build_dir(build_dir):
    global BUILD_DIR
    BUILD_DIR = build_dir
    test_device.BUILD_DIR = build_dir


def main():
    harness.test_main(set_build_dir)


if __name__ == '__main__':
    main()
