#!/usr/bin/python3
"""Who may open the device event bus's socket: event-bus-access, which the
socket unit runs once the socket is bound, gives it an ACL for exactly the
users and groups that the bus's policy admits.

Acl: the program on its own, against sockets and configurations of the
test's (the users and groups of the host's /etc: root, daemon, bin,
nobody, sys), for the ACL it sets, what it says, and a bad configuration
or socket, which leaves the socket's access as it was.

KeptOut: the event bus on dbus-daemon, its socket as the socket unit
makes it, with the unit's ExecStartPost= run as systemd runs it: a member
of hallkeeper-events whom no policy file admits cannot connect, so the
200 incomplete connections it tries to hold keep no daemon out of the
bus. And without the ACL the same connections do keep a daemon started
after them out, which shows that they are a flood.

Run: test_event_bus_access.py --build-dir BUILD [unittest options]
"""

import os
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(HERE, '..'))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import test_device  # noqa: E402
import test_event_bus_flood  # noqa: E402

BUILD_DIR = None
SOCKET_UNIT = os.path.join(SOURCE_DIR, 'data', 'hallkeeper-event-bus.socket.in')
ACCESS_SERVICE = os.path.join(SOURCE_DIR, 'data', 'hallkeeper-event-bus-access.service.in')


def access_binary():
    return os.path.join(BUILD_DIR, 'event-bus', 'event-bus-access')


# The tags of an access ACL's entries (linux/posix_acl_xattr.h): what
# getfacl writes for each, and whether it names a user or group.
ACL_TAGS = {0x01: ('user', None), 0x02: ('user', 'user'), 0x04: ('group', None),
            0x08: ('group', 'group'), 0x10: ('mask', None), 0x20: ('other', None)}


def acl_of(path):
    """The file's access ACL as getfacl writes it, without the comments:
    ['user::rw-', 'user:nobody:rw-', ...] (names looked up in the host's
    /etc), or None where it has none."""
    import grp
    import pwd
    try:
        data = os.getxattr(path, 'system.posix_acl_access')
    except OSError:
        return None
    version, = struct.unpack_from('<I', data)
    assert version == 2, version
    entries = []
    for offset in range(4, len(data), 8):
        tag, perm, qualifier = struct.unpack_from('<HHI', data, offset)
        kind, named = ACL_TAGS[tag]
        name = '' if named is None else pwd.getpwuid(qualifier).pw_name if named == 'user' \
            else grp.getgrgid(qualifier).gr_name
        perms = ''.join(c if perm & bit else '-' for c, bit in (('r', 4), ('w', 2), ('x', 1)))
        entries.append(f'{kind}:{name}:{perms}')
    return entries


def policy(*rules):
    return ('<busconfig>\n  <policy context="default">\n' +
            ''.join(f'    {r}\n' for r in rules) + '  </policy>\n</busconfig>\n')


# Owner, owning group and others, and the mask, as every ACL set has them.
OWNER, CLOSED_GROUP, OPEN_GROUP = 'user::rw-', 'group::---', 'group::rw-'
TAIL = ['mask::rw-', 'other::---']

# (case, the files ({name: text}, the first the configuration given), the
# ACL's named entries, or None where the ACL must stay as it was (and the
# status is 1), whether the socket's group keeps its access, what it says
# on stderr: lines that must be there)
ACL_CASES = [
    ('users and groups the policy names, deny rules and comments aside',
     {'bus.conf': policy('<!-- <allow user="bin"/> -->', '<deny user="*"/>',
                         '<allow user="root"/>', '<allow user="nobody"/>',
                         '<deny user="sys"/>', '<allow group="daemon"/>',
                         '<allow send_destination="org.freedesktop.DBus"/>')},
     ['user:root:rw-', 'user:nobody:rw-', 'group:daemon:rw-'], False, []),
    ('a folder of policies, a file included, one missing that may be',
     {'bus.conf': '<busconfig>\n  <includedir>d</includedir>\n  <includedir>none</includedir>\n'
                  '  <include>more.conf</include>\n'
                  '  <include ignore_missing="yes">gone.conf</include>\n</busconfig>\n',
      'd/a.conf': policy('<allow user="daemon"/>'),
      'd/b.conf.off': policy('<allow user="bin"/>'),
      'd/c.conf': policy('<allow group="sys"/>'),
      'more.conf': policy('<allow user="nobody"/>')},
     ['user:daemon:rw-', 'user:nobody:rw-', 'group:sys:rw-'], False, []),
    ('a user given by number, and by name too',
     {'bus.conf': policy('<allow user="1"/>', '<allow user="daemon"/>', '<allow group="1"/>')},
     ['user:daemon:rw-', 'group:daemon:rw-'], False, []),
    ('everyone: the socket\'s group keeps its access',
     {'bus.conf': policy('<allow user="*"/>', '<allow user="nobody"/>')},
     ['user:nobody:rw-'], True, []),
    ('a user and a group that are not there are left out',
     {'bus.conf': policy('<allow user="hk-nobody-here"/>', '<allow group="hk-no-group"/>',
                         '<allow user="99999999999999999999"/>', '<allow user="4294967295"/>',
                         '<allow user="nobody"/>')},
     ['user:nobody:rw-'], False,
     ["event-bus-access: no user hk-nobody-here, which the bus's policy admits: left out",
      "event-bus-access: no group hk-no-group, which the bus's policy admits: left out",
      "event-bus-access: no user 99999999999999999999, which the bus's policy admits: left out",
      "event-bus-access: no user 4294967295, which the bus's policy admits: left out"]),
    ('a policy file that is not well formed',
     {'bus.conf': '<busconfig>\n  <includedir>d</includedir>\n</busconfig>\n',
      'd/a.conf': policy('<allow user="nobody"/>'),
      'd/b.conf': '<busconfig><policy context="default"><allow user="bin">'},
     None, False, ['event-bus-access: {dir}/d/b.conf: Error on line 1 char 56: Document ended '
                      'unexpectedly']),
    ('an include that is not there',
     {'bus.conf': '<busconfig><include>more.conf</include></busconfig>'},
     None, False, ['event-bus-access: Failed to open file “{dir}/more.conf”: No such file']),
    ('a file that includes itself',
     {'bus.conf': '<busconfig><include>bus.conf</include></busconfig>'},
     None, False, ['event-bus-access: {dir}/bus.conf: included more than 16 deep']),
    ('an empty include',
     {'bus.conf': '<busconfig><include> </include></busconfig>'},
     None, False, ['event-bus-access: {dir}/bus.conf: an empty <include>']),
]


class Acl(unittest.TestCase):
    """event-bus-access against a socket of the test's own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='hallkeeper-access-')
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.socket_path = os.path.join(self.dir, 'event-bus')
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(self.listener.close)
        self.listener.bind(self.socket_path)
        os.chmod(self.socket_path, 0o660)

    def run_access(self, *args):
        return subprocess.run(harness.EXE_WRAPPER + [access_binary(), *args],
                              capture_output=True, text=True, timeout=30)

    def write(self, files):
        for name, text in files.items():
            path = os.path.join(self.dir, 'conf', name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        return os.path.join(self.dir, 'conf', next(iter(files)))

    def test_the_acl_follows_the_policy(self):
        for name, files, named, group_open, says in ACL_CASES:
            with self.subTest(case=name):
                shutil.rmtree(os.path.join(self.dir, 'conf'), ignore_errors=True)
                config = self.write(files)
                # What an earlier run left, which a failed run must keep.
                before = self.run_access('--socket', self.socket_path,
                                         self.write({'first.conf': policy('<allow user="bin"/>')}))
                self.assertEqual(0, before.returncode, before.stderr)
                kept = acl_of(self.socket_path)
                out = self.run_access('--socket', self.socket_path, config)
                for line in says:
                    self.assertIn(line.format(dir=os.path.join(self.dir, 'conf')), out.stderr)
                if named is None:
                    self.assertEqual(1, out.returncode, out.stderr)
                    self.assertTrue(out.stderr.rstrip().endswith(
                        "; the socket's access is left as it was"), out.stderr)
                    self.assertEqual(kept, acl_of(self.socket_path))
                    continue
                self.assertEqual(0, out.returncode, out.stderr)
                acl = acl_of(self.socket_path)
                users = sorted(e for e in named if e.startswith('user:'))
                groups = sorted(e for e in named if e.startswith('group:'))
                self.assertEqual([OWNER], acl[:1], acl)
                self.assertEqual(sorted(users), sorted(e for e in acl if e.startswith('user:')
                                                       and e != OWNER))
                self.assertEqual([OPEN_GROUP if group_open else CLOSED_GROUP],
                                 [e for e in acl if e.startswith('group::')])
                self.assertEqual(groups, sorted(e for e in acl if e.startswith('group:')
                                                and not e.startswith('group::')))
                self.assertEqual(TAIL, acl[-2:], acl)
                self.assertIn(f'event-bus-access: {self.socket_path} opens for its owner',
                              out.stdout)

    def test_the_installed_configuration(self):
        """The bus's own configuration reads as it is, its folders as
        they are here (none, usually), and admits root, the daemon and the
        bus's own user."""
        out = self.run_access('--socket', self.socket_path,
                              os.path.join(SOURCE_DIR, 'data', 'hallkeeper-event-bus.conf'))
        self.assertEqual(0, out.returncode, out.stderr)
        acl = acl_of(self.socket_path)
        self.assertIn('user:root:rw-', acl)
        self.assertIn(CLOSED_GROUP, acl)
        for user in ('hallkeeper', 'hallkeeper-events'):
            self.assertTrue(f'no user {user},' in out.stderr or f', {user}' in out.stdout,
                            out.stdout + out.stderr)

    def test_a_socket_that_is_not_one(self):
        config = self.write({'bus.conf': policy('<allow user="nobody"/>')})
        link = os.path.join(self.dir, 'link')
        os.symlink(self.socket_path, link)
        for name, path, says in (
                ('no socket', os.path.join(self.dir, 'none'), 'No such file or directory'),
                ('a file', config, 'not a socket'),
                ('a link to the socket', link, 'not a socket')):
            with self.subTest(case=name):
                out = self.run_access('--socket', path, config)
                self.assertEqual(1, out.returncode, out.stderr)
                self.assertEqual(f"event-bus-access: {path}: {says}; the socket's access is "
                                 'left as it was', out.stderr.strip())
        self.assertIsNone(acl_of(self.socket_path))
        self.assertEqual(0o660, os.stat(self.socket_path).st_mode & 0o777)

    def test_bad_command_lines(self):
        for args in (['--socket'], ['--socket', ''], ['--bogus'], ['a.conf', 'b.conf']):
            with self.subTest(args=args):
                out = self.run_access(*args)
                self.assertEqual(2, out.returncode, out.stderr)
                self.assertEqual('usage: event-bus-access [--socket PATH] [CONFIG]',
                                 out.stderr.strip())
        out = self.run_access('--help')
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertIn('usage:', out.stdout)


# A member's connections: python3 -c HOLD SOCKET N makes N connections,
# each sending the NUL byte that starts the authentication and nothing
# more, says what it holds and what was refused ("holding 200; no
# refusals", "holding 0; EACCES 200"), and holds them until a line on
# stdin.
HOLD = r"""
import collections, errno, socket, sys
path, count = sys.argv[1], int(sys.argv[2])
held, refused = [], collections.Counter()
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(path)
        s.send(b'\0')
    except OSError as e:
        s.close()
        refused[errno.errorcode.get(e.errno, str(e.errno))] += 1
        continue
    held.append(s)
print(f'holding {len(held)};', ', '.join(f'{k} {v}' for k, v in sorted(refused.items()))
      or 'no refusals', flush=True)
sys.stdin.readline()
"""


def unit_access_command(socket_path, config):
    """The socket unit's ExecStartPost= as systemd runs it, with the
    build's program, and the test's socket and configuration; and the
    access service's ExecStart=, which must be the same command."""
    lines = test_device.unit_properties(SOCKET_UNIT).get('ExecStartPost', [])
    assert len(lines) == 1, lines
    assert lines[0].startswith('-'), 'the socket must stay up where the ACL cannot be set'
    service = test_device.unit_properties(ACCESS_SERVICE).get('ExecStart', [])
    assert service == [lines[0][1:]], (service, lines)
    program, *arguments = shlex.split(lines[0][1:])
    assert program == '@libexecdir@/hallkeeper/event-bus-access', program
    assert arguments == ['--socket', '@event_bus_socket@',
                         '@datadir@/hallkeeper/event-bus.conf'], arguments
    return [access_binary(), '--socket', socket_path, config]


@unittest.skipUnless(os.geteuid() == 0, 'the bus runs as its own user and the flood as another: '
                     'run as root')
@unittest.skipUnless(shutil.which('setpriv') and shutil.which('bwrap'),
                     'needs setpriv and bwrap')
class KeptOut(harness.ReportingTestCase):
    """The event bus on dbus-daemon, as the units run it, and a member of
    its group whom no policy admits."""

    # A daemon started while the member holds its connections must be in
    # within this long: a generous bound (a daemon under valgrind on a
    # loaded machine starts slowly); the device's own 5 s is the VM's
    # guard-member-flood. Kept out: not in within KEPT_OUT, well inside
    # the 30 s in which dbus-daemon gives up an unfinished connection.
    IN_WITHIN = 20.0
    KEPT_OUT = 5.0

    def setUp(self):
        self.report = None
        self.etc, users = test_device.users_etc(test_event_bus_flood.PASSWD,
                                                test_event_bus_flood.GROUP)
        self.users = ['bwrap', '--dev-bind', '/', '/'] + users + ['--die-with-parent', '--']
        self.device = harness.Device(
            BUILD_DIR, bus_wrapper=self.users, event_bus=True,
            event_bus_config=test_device.device_event_bus_config([]),
            event_bus_user=test_event_bus_flood.EVENTS_UID)
        self.bus = self.device.events
        test_device.as_socket_unit(self.bus.socket)

    def tearDown(self):
        self.report = self.device.report()
        self.device.close()
        shutil.rmtree(self.etc, ignore_errors=True)

    def set_access(self):
        config = os.path.join(self.bus.workdir, 'access.conf')
        with open(config, 'w', encoding='utf-8') as f:
            f.write(test_device.device_event_bus_config([]).replace('{socket}', self.bus.socket))
        out = subprocess.run(self.users + harness.EXE_WRAPPER +
                             unit_access_command(self.bus.socket, config),
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertEqual(f'event-bus-access: {self.bus.socket} opens for its owner, hallkeeper, '
                         'hallkeeper-events, root', out.stdout.strip())

    def flood(self):
        """The member's connections, made once and held: a bus that takes
        none while it holds 64 unfinished ones (dbus-daemon's limit) lets
        nobody in until one of them times out (after 30 s)."""
        return harness.Child(
            ['setpriv', f'--reuid={test_device.INTRUDER_UID}',
             f'--regid={test_device.INTRUDER_UID}', f'--groups={test_device.EVENTS_GID}',
             harness.PYTHON, '-c', HOLD, self.bus.socket, '200'])

    def started_during_the_flood(self, wait):
        """A daemon started once the member holds its connections: the
        seconds until it was subscribed (waited for up to wait), or None;
        and what the member said it holds."""
        with self.flood() as flood:
            held = flood.ready()
            t0 = time.monotonic()
            daemon = self.device.start_daemon(wait_subscribed=False)
            subscribed = harness.wait_until(lambda: self.device.event_rules(timeout=1.0) >= 1,
                                            wait, 0.05)
            took = time.monotonic() - t0 if subscribed else None
            flood.finish('stop\n', timeout=30)
        return daemon, took, held

    def test_a_member_whom_no_policy_admits_keeps_no_daemon_out(self):
        self.set_access()
        daemon, took, said = self.started_during_the_flood(self.IN_WITHIN)
        print(f'\nwith the ACL: {said}; the daemon subscribed after '
              f'{took if took is None else round(took, 2)} s', file=sys.stderr)
        self.assertEqual('holding 0; EACCES 200', said, 'the member got in')
        self.assertIsNotNone(took, f'the daemon was not in within {self.IN_WITHIN:.0f} s')
        publisher = harness.Publisher(self.bus.address)
        try:
            publisher.press()
            publisher.release()
            harness.wait_until(lambda: len(self.device.buzzer.calls()) >= 1, 10)
        finally:
            publisher.close()
        self.assertEqual(['SetAlarm'], [m for _, m, _ in self.device.buzzer.calls()])
        daemon.signal(15)
        self.assertEqual(0, daemon.wait(10))

    def test_without_the_acl_the_flood_keeps_a_daemon_out(self):
        daemon, took, said = self.started_during_the_flood(self.KEPT_OUT)
        print(f'\nwithout the ACL: {said}; the daemon subscribed after '
              f'{took if took is None else round(took, 2)} s', file=sys.stderr)
        # More than the bus takes before it stops taking any (a socket
        # with a shorter queue than 200 refuses the rest: EAGAIN).
        self.assertRegex(said, r'^holding \d+;', said)
        self.assertGreater(int(said.split()[1].rstrip(';')), 64, said)
        self.assertIsNone(took, 'the flood kept nobody out: the test above proves nothing')
        daemon.stop()


def main():
    harness.test_main(lambda d: globals().__setitem__('BUILD_DIR', d))


if __name__ == '__main__':
    main()
