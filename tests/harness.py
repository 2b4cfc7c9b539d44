"""A private device for Hallkeeper: a dbus-daemon acting as the system bus,
simulated device services (device_sim.py) with call logs, a syslog
catcher at the daemon's /dev/log, and the real daemon started under
bubblewrap so that nothing on the host is touched.

Used by the end-to-end tests and by the demo.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import device_sim
import procs

PYTHON = '/usr/bin/python3'

# Syslog priorities (syslog.h).
LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG = 3, 4, 5, 6, 7
LOG_DAEMON = 3

# The simulated device services (tests/device_sim.py): bus name, object
# path, interface and the methods with their input signatures.
SERVICES = device_sim.SERVICES
DEVICE_SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'device_sim.py')


BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''


# Runs the project's programs when they are built for another processor,
# e.g. "qemu-aarch64-static".
EXE_WRAPPER = os.environ.get('HK_EXE_WRAPPER', '').split()

# Runs the daemon alone under a checker, e.g. "valgrind --error-exitcode=99".
DAEMON_WRAPPER = os.environ.get('HK_DAEMON_WRAPPER', '').split()


def stand_ins(folder, programs):
    """folder/bin with a stand-in for each program (name -> its script),
    for the front of PATH; returns that folder."""
    bin_dir = os.path.join(folder, 'bin')
    os.makedirs(bin_dir, exist_ok=True)
    for name, text in programs.items():
        path = os.path.join(bin_dir, name)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)
        os.chmod(path, 0o755)
    return bin_dir


def wait_until(predicate, timeout, interval=0.01):
    """Polls predicate until it returns a true value or timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class SystemBus:
    """A private dbus-daemon acting as the system bus."""

    def __init__(self, workdir, config=None, wrapper=None):
        """config: the configuration text, with {socket} and {services} to
        fill in (default: every connection may do everything). wrapper: a
        command line the dbus-daemon is run under."""
        self.workdir = workdir
        self.socket = os.path.join(workdir, 'system_bus_socket')
        self.address = 'unix:path=' + self.socket
        self.services_dir = os.path.join(workdir, 'services')
        os.makedirs(self.services_dir, exist_ok=True)
        config_path = os.path.join(workdir, 'bus.conf')
        with open(config_path, 'w', encoding='utf-8') as f:
            f.write((config or BUS_CONFIG).format(socket=self.socket, services=self.services_dir))
        self.start(config_path, wrapper)
        # The device event bus that the programs are pointed at: this bus
        # too, unless the test gives them one of its own.
        self.event_address = self.address

    def start(self, config_path, wrapper):
        self.process = subprocess.Popen(
            list(wrapper or []) +
            ['dbus-daemon', '--nofork', '--config-file=' + config_path, '--print-address=1'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.process.stdout.readline()  # the address: the bus is listening
        os.chmod(self.socket, 0o777)

    def env(self):
        env = dict(os.environ)
        env['DBUS_SYSTEM_BUS_ADDRESS'] = self.address
        env['HALLKEEPER_EVENT_BUS_ADDRESS'] = self.event_address
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        return env

    def stop(self):
        # The whole group: a wrapper that changes the user (setpriv) loses
        # the parent-death signal that would end the bus with it.
        # A bus a test left stopped (SIGSTOP) takes the signal once it goes
        # on.
        for signum in (signal.SIGTERM, signal.SIGCONT):
            try:
                os.killpg(self.process.pid, signum)
            except ProcessLookupError:
                pass
        if self.process.poll() is None:
            self.process.wait(5)
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


# Runs a program with the socket of descriptor argv[1] as systemd hands it
# to a socket-activated service: descriptor 3, LISTEN_FDS, LISTEN_PID.
LISTEN_FDS_EXEC = '''
import os, sys
fd = int(sys.argv[1])
if fd != 3:
    os.dup2(fd, 3)
    os.close(fd)
os.environ['LISTEN_FDS'] = '1'
os.environ['LISTEN_PID'] = str(os.getpid())
os.execvp(sys.argv[2], sys.argv[2:])
'''


class BrokerBus(SystemBus):
    """The device event bus on dbus-broker, as the packages' drop-in runs
    it: dbus-broker-launch on a socket that it is handed (as systemd hands
    it the socket unit's), told it is the system bus of its own launcher,
    under wrapper. Its journal goes to a socket of the test's own, in a
    /run of its own."""

    def start(self, config_path, wrapper):
        journal_dir = os.path.join(self.workdir, 'journal')
        os.makedirs(journal_dir)
        os.chmod(journal_dir, 0o755)
        self.journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.journal.bind(os.path.join(journal_dir, 'socket'))
        os.chmod(os.path.join(journal_dir, 'socket'), 0o666)
        self.journal.setblocking(False)
        self._journal = []
        notify_path = os.path.join(self.workdir, 'notify')
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        os.chmod(notify_path, 0o666)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.socket)
        # Open to every user from the start, as systemd sets the socket
        # unit's mode before it starts the service: the launcher, not
        # root here, connects to it as a client right after it says it
        # is ready, and ends when that is refused.
        os.chmod(self.socket, 0o777)
        listener.listen(64)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        fd = listener.fileno()
        try:
            self.process = subprocess.Popen(
                ['bwrap', '--dev-bind', '/', '/', '--tmpfs', '/run',
                 '--perms', '0755', '--dir', '/run/systemd',
                 '--bind', journal_dir, '/run/systemd/journal', '--die-with-parent', '--'] +
                list(wrapper or []) +
                [PYTHON, '-c', LISTEN_FDS_EXEC, str(fd),
                 'dbus-broker-launch', '--scope', 'system', '--config-file=' + config_path],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                start_new_session=True, pass_fds=(fd,))
        finally:
            listener.close()
        # The launcher says it is ready once it has read the configuration
        # (clients wait on the socket until the broker takes them), and
        # says so again after each reload: the socket stays while it runs,
        # as systemd's does.
        self.notify = notify
        notify.settimeout(10)
        try:
            said = notify.recv(4096)
        except socket.timeout:
            said = b''
        if b'READY=1' not in said:
            log = self.log()
            self.process.kill()
            error = self.process.stderr.read().decode(errors='replace')
            self.stop()
            raise RuntimeError(f'dbus-broker-launch did not start: {log} {error}')

    def log(self):
        """What the launcher and the broker have logged so far."""
        while True:
            try:
                entry = self.journal.recv(65536)
            except (BlockingIOError, OSError):
                break
            fields = dict(line.split('=', 1) for line in entry.decode(errors='replace').split('\n')
                          if '=' in line)
            if 'MESSAGE' in fields:
                self._journal.append(fields['MESSAGE'])
        return '\n'.join(self._journal)

    def consumers(self):
        """How many consumers have their event rule on the bus. dbus-broker
        shows no rules, only how many each connection has: a consumer adds
        two, the publisher's owner changes and then the events, so one with
        two or more counts (the launcher's own connection aside)."""
        import dbus  # pylint: disable=import-outside-toplevel
        try:
            bus = dbus.bus.BusConnection(self.address)
        except dbus.exceptions.DBusException:
            return 0
        try:
            stats = bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                      'org.freedesktop.DBus.Debug.Stats', 'GetStats', '', [])
        except dbus.exceptions.DBusException:
            return 0
        finally:
            bus.close()
        launcher = self.launcher_pid()
        count = 0
        for peer in stats.get('org.bus1.DBus.Debug.Stats.PeerAccounting', []):
            credentials, accounting = peer[1], peer[2]
            if int(credentials.get('ProcessID', 0)) != launcher and \
                    int(accounting.get('Matches', 0)) >= 2:
                count += 1
        return count

    def stderr(self):
        """What the launcher said on stderr, once it has ended (the broker
        may hold the pipe a moment longer: what is there by then)."""
        os.set_blocking(self.process.stderr.fileno(), False)
        try:
            return (self.process.stderr.read() or b'').decode(errors='replace')
        except BlockingIOError:
            return ''

    def launcher_pid(self):
        """The dbus-broker-launch process (the wrappers exec it), or -1."""
        return procs.process_named(self.process.pid, 'dbus-broker-launch') or -1

    def stop(self):
        super().stop()
        self.journal.close()
        self.notify.close()


class MockService:
    """A simulated device service (device_sim.py) whose calls are logged
    with their time.

    mode: 'ok' (every method answers), 'error' (every method answers with
    the error com.quelt.Error.Failed), 'slow' (every method answers after
    0.7 s), 'late' (every method answers after 6 s, well inside GLib's 25 s
    call timeout), 'later' (after 15 s, still inside it), 'value' (every
    method answers with a string), 'hang' (no call is ever answered),
    'absent' (nothing is started) or 'broken' (the bus is told to start the
    service on demand, and starting it fails). Properties' GetAll answers
    at once in every mode."""

    def __init__(self, bus, workdir, key, mode='ok', error_message=None):
        self.key = key
        self.name, self.path, self.interface, self.methods = SERVICES[key]
        self.mode = mode
        self.log = os.path.join(workdir, key + '.log')
        open(self.log, 'w', encoding='utf-8').close()
        self._read = 0  # bytes of the log read into _records
        self._records = []
        self.process = None
        if mode == 'broken':
            path = os.path.join(bus.services_dir, self.name + '.service')
            with open(path, 'w', encoding='utf-8') as f:
                f.write(f'[D-BUS Service]\nName={self.name}\nExec=/bin/false\nUser=root\n')
        if mode in ('absent', 'broken'):
            return
        command = [PYTHON, DEVICE_SIM, key, '--mode', mode, '--log', self.log, '--ready']
        if error_message:
            command += ['--error-message', error_message]
        with open(os.path.join(workdir, key + '.stderr'), 'wb') as stderr:
            self.process = subprocess.Popen(command, env=bus.env(), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=stderr)
        said = self.process.stdout.readline().decode('utf-8', 'replace').strip()
        self.process.stdout.close()
        if said != 'ready':
            self.stop()
            with open(os.path.join(workdir, key + '.stderr'), encoding='utf-8',
                      errors='replace') as f:
                raise RuntimeError(f'the simulated {key} did not start: {f.read().strip()}')

    def records(self):
        """Every call logged so far, in the order they came: dicts with
        "method", "args" (a list), "sender", "uid" (the caller's user id),
        "mono" (time.monotonic()) and "real" (time.time()). Read on from
        where the last look ended."""
        with open(self.log, 'rb') as f:
            f.seek(self._read)
            data = f.read()
        complete = data.rfind(b'\n') + 1  # a line being written waits
        for line in data[:complete].splitlines():
            self._records.append(json.loads(line))
        self._read += complete
        return list(self._records)

    @staticmethod
    def argument_text(args):
        """The arguments as one text: strings quoted, booleans True/False."""
        return ' '.join(f'"{a}"' if isinstance(a, str) else str(a) for a in args)

    def calls(self, method=None):
        """[(time.monotonic() time, method, argument text)] in the order they
        came: of the service's own methods, or of the one named (which may
        also be GetAll)."""
        own = dict(self.methods)
        return [(r['mono'], r['method'], self.argument_text(r['args'])) for r in self.records()
                if r['method'] == method or (method is None and r['method'] in own)]

    def wait_for(self, method, count=1, timeout=10.0):
        return wait_until(lambda: len(self.calls(method)) >= count, timeout)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)


class Child:
    """A helper program run with pipes to its standard streams (text), such
    as a flood from another user: told to go with send(), ended with
    finish(), which waits for its exit within a bound, and killed at the
    end of its with block (or by kill()) if it is still running then, so
    that a failing test leaves none behind."""

    def __init__(self, command, env=None, stdin=subprocess.PIPE):
        self.process = subprocess.Popen(command, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.out = self.err = ''

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    @property
    def returncode(self):
        return self.process.returncode

    def readline(self):
        """Its next line on stdout, stripped."""
        return self.process.stdout.readline().strip()

    def ready(self):
        """Its first line on stdout ("ready" once it is), or, when it says
        none, what it said on stderr."""
        return self.readline() or f'nothing on stdout; stderr: {self.process.stderr.read()}'

    def send(self, text):
        self.process.stdin.write(text)
        self.process.stdin.flush()

    def finish(self, text=None, timeout=120):
        """Sends text, closes its stdin and waits for its exit, for timeout
        seconds at most (subprocess.TimeoutExpired then); returns its exit
        status and keeps what it said in out and err."""
        self.out, self.err = self.process.communicate(text, timeout=timeout)
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


class Publisher:
    """The trusted publisher of button events, inside the test process, for
    when many events must go out fast, and for a press that must stay down
    across several steps of a test: the daemon drops a pending press when
    its publisher goes, so a hallkeeper-button run that exits after a press
    ends it."""

    # RequestName flags.
    ALLOW_REPLACEMENT, REPLACE_EXISTING, DO_NOT_QUEUE = 1, 2, 4

    def __init__(self, address, flags=DO_NOT_QUEUE):
        import dbus
        import dbus.bus
        self._dbus = dbus
        self.bus = dbus.bus.BusConnection(address)
        reply = self.bus.request_name('com.quelt.EventBus1', flags)
        assert reply == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, reply

    def send(self, values, flush=True):
        """Publishes an event; returns the CLOCK_MONOTONIC time (ns) of sending."""
        import dbus.lowlevel
        msg = dbus.lowlevel.SignalMessage('/com/quelt/EventBus1', 'com.quelt.EventBus1', 'Event')
        msg.append(self._dbus.Dictionary(values, signature='ss'))
        stamp = time.monotonic_ns()
        self.bus.send_message(msg)
        if flush:
            self.bus.flush()
        return stamp

    def press(self, flush=True):
        return self.send({'button': '1', 'pressed': '1'}, flush)

    def release(self, flush=True):
        return self.send({'button': '1', 'pressed': '0'}, flush)

    def flush(self):
        self.bus.flush()

    def release_name(self):
        self.bus.release_name('com.quelt.EventBus1')

    def close(self):
        self.bus.close()


class SyslogCatcher:
    """Receives syslog datagrams on a Unix socket, as /dev/log would."""

    LINE = re.compile(r'^<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) ([^\[:]+)(?:\[(\d+)\])?: ?(.*)$', re.S)

    MARK = '<15>hallkeeper-test-mark '

    def __init__(self, workdir):
        self.path = os.path.join(workdir, 'log')
        self._marks = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)  # a daemon run as another user logs too
        self.records = []  # dicts: time, priority, facility, ident, pid, message, raw
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            raw = data.decode('utf-8', 'replace')
            if raw.startswith(self.MARK):
                with self.lock:
                    self._marks = max(self._marks, int(raw[len(self.MARK):]))
                continue
            m = self.LINE.match(raw)
            record = {'time': time.time(), 'raw': raw}
            if m:
                pri = int(m.group(1))
                record.update(priority=pri & 7, facility=pri >> 3, ident=m.group(3),
                              pid=int(m.group(4)) if m.group(4) else None,
                              message=m.group(5))
            else:
                record.update(priority=None, facility=None, ident=None, pid=None, message=raw)
            with self.lock:
                self.records.append(record)

    def messages(self):
        with self.lock:
            return list(self.records)

    def sync(self, timeout=10.0):
        """Returns once every datagram already sent to the socket has been
        recorded: a process that has exited has nothing more in flight. A
        mark of our own goes in behind them and the queue is read in
        order."""
        with self.lock:
            mark = self._marks + 1
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as client:
            client.sendto(f'{self.MARK}{mark}'.encode(), self.path)
        def seen():
            with self.lock:
                return self._marks >= mark
        return wait_until(seen, timeout)

    def texts(self):
        return [(r['priority'], r['message']) for r in self.messages()]

    def wait_for(self, message, timeout=10.0):
        """The first record with this message, waiting for it to come."""
        def find():
            for r in self.messages():
                if r['message'] == message:
                    return r
            return None
        return wait_until(find, timeout)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class DaemonStartError(RuntimeError):
    """The sandbox could not start the daemon."""


class Daemon:
    """The real hallkeeper binary, with its own /dev holding the catcher's
    socket as /dev/log. pid is the daemon's own process id, to which
    signals are sent."""

    def __init__(self, binary, bus, syslog_catcher, wrapper=None, env=None, sandbox=None,
                 child_env=None):
        """wrapper: a command line the daemon is run under, inside the
        sandbox. sandbox: bubblewrap options that replace the default view
        of the host (all of it, with a /dev of its own). child_env: variables
        for the daemon's process alone (e.g. LD_PRELOAD), not for bwrap."""
        info_r, info_w = os.pipe()
        command = ['bwrap'] + list(sandbox or host_view(binary))
        for name, value in (child_env or {}).items():
            command += ['--setenv', name, value]
        command += ['--bind', syslog_catcher.path, '/dev/log',
                    '--die-with-parent', '--info-fd', str(info_w), '--']
        command += list(wrapper or []) + DAEMON_WRAPPER + EXE_WRAPPER + [binary]
        # In the bus's folder, which goes with the test's other files.
        fd, self.stderr_path = tempfile.mkstemp(prefix='daemon-stderr-', dir=bus.workdir)
        self._stderr = os.fdopen(fd, 'w+b')
        self.process = subprocess.Popen(command, env=env or bus.env(), pass_fds=[info_w],
                                        stdin=subprocess.DEVNULL, stdout=self._stderr,
                                        stderr=self._stderr)
        os.close(info_w)
        data = None
        with os.fdopen(info_r, 'r') as info:
            text = ''
            decoder = json.JSONDecoder()
            while True:
                chunk = info.read(1)
                if not chunk:
                    break
                text += chunk
                try:
                    data, _ = decoder.raw_decode(text.strip())
                    break
                except ValueError:
                    continue
        self.syslog = syslog_catcher
        self.returncode = None
        if data is None:
            # bwrap gave up before it started the daemon: say why.
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
            self._stderr.close()
            reason = self.stderr().strip() or 'no reason given'
            os.unlink(self.stderr_path)
            raise DaemonStartError(f'hallkeeper did not start: {reason} '
                                   f'(bwrap exit status {self.process.returncode})')
        self.pid = int(data['child-pid'])

    def signal(self, signum):
        os.kill(self.pid, signum)

    def alive(self):
        return self.process.poll() is None

    def wait(self, timeout=10.0):
        """Waits for the daemon to exit, and for its last syslog lines to be
        read."""
        self.returncode = self.process.wait(timeout)
        self.syslog.sync()
        return self.returncode

    def stop(self):
        if self.process.poll() is None:
            try:
                self.signal(signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.kill()
            self.process.wait(5)
        self._stderr.close()

    def stderr(self):
        try:
            with open(self.stderr_path, 'rb') as f:
                return f.read().decode('utf-8', 'replace')
        except OSError:
            return ''


def keys_binary(build_dir):
    """The key-device publisher of the build."""
    return os.path.join(build_dir, 'bridge', 'hallkeeper-keys')


class Device:
    """Everything a test needs, started in a fresh temporary folder."""

    def __init__(self, build_dir, services=None, bus_config=None, bus_wrapper=None,
                 event_bus=False, event_bus_config=None, event_bus_user=None,
                 event_bus_broker=False):
        """event_bus: the device event bus is a dbus-daemon of its own, as
        on a device, with event_bus_config (as SystemBus takes it); without
        it the system bus plays the event bus too. event_bus_user: the user
        id it runs as (as on a device, where it is not root's), inside
        bus_wrapper. event_bus_broker: the event bus on dbus-broker instead
        (BrokerBus)."""
        self.build_dir = build_dir
        self.daemon_binary = os.path.join(build_dir, 'daemon', 'hallkeeper')
        self.button_binary = os.path.join(build_dir, 'cli', 'hallkeeper-button')
        self.workdir = tempfile.mkdtemp(prefix='hallkeeper-')
        os.chmod(self.workdir, 0o755)
        self.bus = SystemBus(self.workdir, bus_config, bus_wrapper)
        self.events = self.bus
        if event_bus:
            events_dir = os.path.join(self.workdir, 'event-bus')
            os.makedirs(events_dir)
            os.chmod(events_dir, 0o755)
            events_wrapper = bus_wrapper
            if event_bus_user is not None:
                os.chown(events_dir, event_bus_user, event_bus_user)
                events_wrapper = list(bus_wrapper or []) + [
                    'setpriv', f'--reuid={event_bus_user}', f'--regid={event_bus_user}',
                    '--clear-groups']
            kind = BrokerBus if event_bus_broker else SystemBus
            self.events = kind(events_dir, event_bus_config, events_wrapper)
            self.bus.event_address = self.events.address
        self.syslog = SyslogCatcher(self.workdir)
        self.services = {}
        modes = services or {}
        for key in SERVICES:
            mode = modes.get(key, 'ok')
            self.services[key] = MockService(self.bus, self.workdir, key, mode)
        self.daemon = None

    @property
    def buzzer(self):
        return self.services['buzzer']

    @property
    def led(self):
        return self.services['led']

    @property
    def firmware(self):
        return self.services['firmware']

    def start_daemon(self, wrapper=None, env=None, wait_subscribed=True, sandbox=None,
                     child_env=None):
        self.daemon = Daemon(self.daemon_binary, self.bus, self.syslog, wrapper, env, sandbox,
                             child_env)
        if wait_subscribed:
            wait_until(lambda: not self.daemon.alive() or self.event_rules() >= 1, 10.0, 0.02)
            if not self.daemon.alive():
                status = self.daemon.process.wait()
                raise DaemonStartError(f'hallkeeper stopped at once (status {status}): '
                                       f'{self.daemon.stderr().strip() or "no reason given"}')
        return self.daemon

    def event_rules(self, timeout=None):
        """How many consumers have their event rule on the bus. timeout:
        at most that long (s) for dbus-daemon's answer, 0 without one in
        time (a bus that takes no connection must not hold the caller
        up)."""
        if isinstance(self.events, BrokerBus):
            return self.events.consumers()
        try:
            out = subprocess.run(
                ['dbus-send', '--bus=' + self.events.address, '--print-reply',
                 '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
                 'org.freedesktop.DBus.Debug.Stats.GetAllMatchRules'],
                capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return 0
        return out.stdout.count("member='Event'")

    def wait_subscribed(self, timeout=10.0, count=1):
        """Waits until count consumers have their event rule on the bus;
        from then on they hear every event. The rules of consumers that have
        gone must have left the bus first (wait_unsubscribed)."""
        return wait_until(lambda: self.event_rules() >= count, timeout, 0.02)

    def wait_unsubscribed(self, timeout=10.0):
        """Waits until the bus has dropped the rules of consumers that have gone."""
        return wait_until(lambda: self.event_rules() == 0, timeout, 0.02)

    def button(self, *commands, check=True):
        """Publishes button events as the trusted publisher."""
        return subprocess.run(EXE_WRAPPER + [self.button_binary] + [str(c) for c in commands],
                              env=self.bus.env(), check=check, capture_output=True,
                              text=True, timeout=60)

    def stop_daemon(self, signum=signal.SIGTERM, timeout=10.0):
        self.daemon.signal(signum)
        return self.daemon.wait(timeout)

    def report(self):
        """What the daemon logged and said, for a failing test."""
        lines = ['--- syslog ---']
        for r in self.syslog.messages():
            lines.append(r['raw'])
        if self.daemon:
            lines.append('--- daemon stdout/stderr ---')
            lines.append(self.daemon.stderr())
        for key, service in self.services.items():
            lines.append(f'--- {key} calls ---')
            lines.extend(repr(c) for c in service.calls())
        if isinstance(self.events, BrokerBus):
            status = self.events.process.poll()
            lines.append('--- event bus (dbus-broker) ---')
            lines.append(f'launcher {"running" if status is None else f"ended, status {status}"}')
            lines.append(self.events.log())
            if status is not None:
                lines.append('--- launcher stderr ---')
                lines.append(self.events.stderr())
        return '\n'.join(lines)

    def close(self):
        if self.daemon:
            self.daemon.stop()
            try:
                os.unlink(self.daemon.stderr_path)
            except OSError:
                pass
        for service in self.services.values():
            service.stop()
        if self.events is not self.bus:
            self.events.stop()
        self.bus.stop()
        self.syslog.close()
        shutil.rmtree(self.workdir, ignore_errors=True)


def footprint(bus_address, pid):
    """What a process holds: its connections to the bus (their count and
    unique names) with their match rules (from the bus's own statistics),
    its open fds and its threads."""
    import dbus
    import dbus.bus
    bus = dbus.bus.BusConnection(bus_address)
    try:
        driver = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
        ours = set()
        for name in driver.ListNames(dbus_interface='org.freedesktop.DBus'):
            if not name.startswith(':'):
                continue
            try:
                if driver.GetConnectionUnixProcessID(name, dbus_interface='org.freedesktop.DBus') == pid:
                    ours.add(str(name))
            except dbus.exceptions.DBusException:
                pass  # gone meanwhile
        rules = driver.GetAllMatchRules(dbus_interface='org.freedesktop.DBus.Debug.Stats')
        ours_rules = sorted(str(rule) for name, names_rules in rules.items() if name in ours
                            for rule in names_rules)
    finally:
        bus.close()
    return {'connections': len(ours), 'names': sorted(ours), 'match rules': ours_rules,
            'fds': len(os.listdir(f'/proc/{pid}/fd')),
            'threads': len(os.listdir(f'/proc/{pid}/task'))}


class BusMonitor:
    """Sees the method calls of a match rule that reach a bus from now on,
    as a monitor does (dbus-monitor --monitor). Calls that a stopped bus
    holds are seen once it reads them."""

    def __init__(self, address, rule):
        self.process = subprocess.Popen(
            ['dbus-monitor', '--address', address, '--monitor', rule],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        # The monitor is in place once it has said so.
        wait_until(lambda: any('NameAcquired' in line or 'NameLost' in line
                               for line in list(self.lines)), 10)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def count(self, member):
        """How many calls of the method member it has seen."""
        return sum(1 for line in list(self.lines)
                   if line.startswith('method call') and line.rstrip().endswith(
                       f'member={member}'))

    def close(self):
        self.process.terminate()
        self.process.wait(5)
        self.thread.join(5)
        self.process.stdout.close()


class HelloCounter(BusMonitor):
    """Counts the connections that are opened to a bus from now on: every
    one begins with a Hello to the bus driver."""

    def __init__(self, address):
        super().__init__(address,
                         "type='method_call',interface='org.freedesktop.DBus',member='Hello'")

    def count(self):  # pylint: disable=arguments-differ
        return super().count('Hello')


def _proc_kib(path, field):
    with open(path, encoding='utf-8') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    """The resident size of a process, in KiB."""
    return _proc_kib(f'/proc/{pid}/status', 'VmRSS')


def private_dirty_kib(pid):
    """The memory a process has written to and shares with none, in KiB."""
    return _proc_kib(f'/proc/{pid}/smaps_rollup', 'Private_Dirty')


class ReportingTestCase(unittest.TestCase):
    """Prints self.report (set in tearDown: what the daemon logged and the
    services saw) when the test fails."""

    report = None

    def run(self, result=None):
        failures = (len(result.failures) + len(result.errors)) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures and self.report:
            sys.stderr.write(f'\n===== {self.id()} =====\n{self.report}\n')
        return outcome


def reachable_by_all(path):
    """Whether every user may enter path and each folder above it."""
    path = os.path.realpath(path)
    while True:
        try:
            if not os.stat(path).st_mode & 0o001:
                return False
        except OSError:
            return False
        if path == os.sep:
            return True
        path = os.path.dirname(path)


def use_a_reachable_tempdir():
    """Run as root, the tests make their folders where every user may
    reach them: the tests that switch users put there what those users
    use (bus sockets, logs). A TMPDIR that other users may not enter (a
    private one, below a folder of mode 0700) gives way to /tmp."""
    if os.geteuid() != 0 or reachable_by_all(tempfile.gettempdir()):
        return
    for folder in ('/tmp', '/var/tmp'):
        if reachable_by_all(folder):
            tempfile.tempdir = os.environ['TMPDIR'] = folder
            return


def test_main(set_build_dir):
    """Runs the calling module's tests: --build-dir BUILD [unittest options]."""
    parser = argparse.ArgumentParser()
    parser.add_argument('--build-dir', required=True)
    args, rest = parser.parse_known_args()
    use_a_reachable_tempdir()
    set_build_dir(os.path.abspath(args.build_dir))
    unittest.main(module='__main__', argv=[sys.argv[0]] + rest, verbosity=2)


def user_namespaces_forbidden():
    """The kernel setting that forbids user namespaces to users other than
    root ("sysctl NAME is VALUE"), or None when none does."""
    for setting, forbids in (('user.max_user_namespaces', '0'),
                             ('kernel.unprivileged_userns_clone', '0'),
                             ('kernel.apparmor_restrict_unprivileged_userns', '1')):
        try:
            with open('/proc/sys/' + setting.replace('.', '/'), encoding='utf-8') as f:
                if f.read().strip() == forbids:
                    return f'sysctl {setting} is {forbids}'
        except OSError:
            pass
    return None


def checker_files():
    """The files that the sanitizers' options and the daemon's checker
    (HK_DAEMON_WRAPPER) name: their suppressions."""
    files = []
    for name in ('ASAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS', 'UBSAN_OPTIONS'):
        for option in os.environ.get(name, '').split(':'):
            key, _, value = option.partition('=')
            if key == 'suppressions' and value:
                files.append(value)
    files += [a.split('=', 1)[1] for a in DAEMON_WRAPPER if a.startswith('--suppressions=')]
    return files


def host_view(binary):
    """bubblewrap options for a program run from the build folder, maybe
    as another user: the host, a /dev of its own, and the build folder
    (the binary's grandparent: BUILD/daemon/hallkeeper) and the checkers'
    files reachable for every user, also in a checkout below a folder of
    mode 0700 (a home)."""
    build = os.path.dirname(os.path.dirname(os.path.realpath(binary)))
    return ['--dev-bind', '/', '/', '--dev', '/dev'] + bwrap_reachable(
        [(build, '--ro-bind')] + [(os.path.realpath(f), '--ro-bind') for f in checker_files()])


def bwrap_reachable(paths, covered=()):
    """bubblewrap arguments that bring each (path, bind option) into a
    sandbox at its own path, reachable for an unprivileged user: where one
    lies below a folder covered already (such as a private /tmp) or below
    a folder that others may not enter (a checkout in /root), that folder
    is replaced by an open, empty one holding only these. A path below
    another one given with the same option comes with it; the rest are
    bound outer first."""
    paths = sorted(set((p, bind) for p, bind in paths
                       if not any(p != o and p.startswith(o + os.sep) and bind == b
                                  for o, b in paths)))
    covers = set(covered)
    args = []
    for path, _ in paths:
        parent = ''
        for part in os.path.dirname(path).strip(os.sep).split(os.sep):
            parent += os.sep + part
            if parent in covers:
                break
            if not os.stat(parent).st_mode & 0o001:
                covers.add(parent)
                args += ['--perms', '0755', '--tmpfs', parent]
                break
    for path, bind in paths:
        under = [c for c in covers if path.startswith(c + os.sep)]
        if not under:
            continue
        parent = max(under, key=len)
        for part in os.path.relpath(os.path.dirname(path), parent).split(os.sep):
            if part != '.':
                parent = os.path.join(parent, part)
                args += ['--perms', '0755', '--dir', parent]
        args += [bind, path, path]
    return args


# A flood, run as another user: python3 -c FLOOD PID COUNT@PATH...
# Finds the connections of process PID and makes its messages; when told
# to go (a line on stdin), sends each connection one large Event signal of
# COUNT a{ss} entries for each COUNT@PATH (about 16 bytes an entry; on the
# event bus's path and interface, or on PATH with the interface x.y), and
# then as many small signals as it can for a second, sent to it and
# broadcast, on the event bus's interface and on another.
FLOOD = r"""
import dbus, dbus.lowlevel, sys, time
bus = dbus.SystemBus()
pid = int(sys.argv[1])
driver = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
names = [n for n in driver.ListNames(dbus_interface='org.freedesktop.DBus') if n.startswith(':')]
targets = []
for n in names:
    try:
        if driver.GetConnectionUnixProcessID(n, dbus_interface='org.freedesktop.DBus') == pid:
            targets.append(n)
    except dbus.exceptions.DBusException:
        pass
assert targets, 'no connection of process %d' % pid
def signal(path, interface, member, target, body):
    msg = dbus.lowlevel.SignalMessage(path, interface, member)
    if target:
        msg.set_destination(target)
    msg.append(body)
    return msg
large = []
for spec in sys.argv[2:]:
    count, path = spec.split('@', 1)
    interface = 'com.quelt.EventBus1' if path == '/com/quelt/EventBus1' else 'x.y'
    big = dbus.Dictionary({'%07d' % i: '' for i in range(int(count))}, signature='ss')
    big['button'], big['pressed'] = '1', '0'
    large += [signal(path, interface, 'Event', target, big) for target in targets]
small = dbus.Dictionary({'button': '1', 'pressed': '1'}, signature='ss')
print('ready', flush=True)
sys.stdin.readline()
for msg in large:
    bus.send_message(msg)
bus.flush()
sent, end = 0, time.monotonic() + 1.0
while time.monotonic() < end:
    for target in targets + [None]:
        bus.send_message(signal('/com/quelt/EventBus1', 'com.quelt.EventBus1', 'Event', target, small))
        bus.send_message(signal('/a/b', 'a.b', 'C', target, small))
        sent += 2
    bus.flush()
print(f'{len(targets)} connections of process {pid}; {len(large)} large and {sent} small signals')
"""


# A connection flood, run as another user:
#   python3 -c CONNECTION_FLOOD SOCKET OPEN
# Keeps about OPEN connections to the bus socket open that send one byte
# and never authenticate, opening new ones as the bus drops the old, as
# fast as it can, until told to stop (a line on stdin, or its end). Says
# "ready" once OPEN are open, and at the end how many it opened and how
# many the socket refused outright.
CONNECTION_FLOOD = r"""
import os, select, socket, sys
path, target = sys.argv[1], int(sys.argv[2])
held, opened, refused = [], 0, 0
ready = False
while True:
    while len(held) < target:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            s.send(b'\0')
            held.append(s)
            opened += 1
        except OSError:
            s.close()
            refused += 1
            if refused > 1000 and not held:
                print('refused: %d' % refused, flush=True)
                sys.exit(0)
            break
    if not ready and len(held) >= target:
        print('ready', flush=True)
        ready = True
    readable, _, _ = select.select([sys.stdin] + held, [], [], 0.05)
    if sys.stdin in readable:
        break
    for s in readable:
        if s is not sys.stdin:
            # The bus dropped it (or said something): open another.
            held.remove(s)
            s.close()
print('opened %d, refused %d' % (opened, refused), flush=True)
"""
