"""Key devices of the kernel's input layer, faked with umockdev for a
process run under its preload: sysfs and udev's database (what libudev
enumerates), uevents (what a udev monitor receives), and evdev device
nodes whose ioctls (what libevdev asks) are answered here and whose reads
come from a pty that the test writes input events to.

The code under test is the real one, with the real libudev and libevdev:
only the kernel's side is played here. Every ioctl, read and grab is
recorded per open descriptor, so that a test can tell which descriptor
was grabbed and which one was read.
"""

import errno
import os
import struct
import threading
import time
import tty

import gi
gi.require_version('UMockdev', '1.0')
from gi.repository import UMockdev  # noqa: E402

PRELOAD = 'libumockdev-preload.so.0'

EV_SYN, EV_KEY, EV_REP = 0x00, 0x01, 0x14
SYN_REPORT, SYN_DROPPED = 0, 3
KEY_A, KEY_POWER, KEY_PROG1 = 30, 116, 148

# struct input_event on a 64-bit system: a struct timeval, type, code, value.
EVENT = struct.Struct('qqHHi')

# The evdev ioctls' numbers (the low byte of the request).
_GVERSION, _GID, _GREP, _GNAME, _GPHYS, _GUNIQ, _GPROP, _GMTSLOTS = 1, 2, 3, 6, 7, 8, 9, 10
_GKEY, _GLED, _GSND, _GSW = 0x18, 0x19, 0x1a, 0x1b
_GBIT, _GABS = 0x20, 0x40
_GRAB, _REVOKE, _SCLOCKID = 0x90, 0x91, 0xa0


def _bits(numbers, size):
    out = bytearray(size)
    for n in numbers:
        if n // 8 < size:
            out[n // 8] |= 1 << (n % 8)
    return bytes(out)


class Client:
    """One open descriptor of a device, as the process under test holds it."""

    def __init__(self, number):
        self.number = number
        self.grabs = []       # the values of its EVIOCGRAB calls, in order
        self.grab_times = []  # when each was made (time.monotonic())
        self.bytes_read = 0   # what its reads took from the device
        self.dead = False     # opened after the device was unplugged


class KeyDevice:
    """An input device with keys (gpio-keys-like: EV_KEY and EV_REP), at
    /dev/input/event<number>."""

    def __init__(self, testbed, number, name, keys, down=()):
        self.testbed = testbed
        self.number = number
        self.name = name
        self.keys = set(keys)
        self.down = set(down)   # the keys' true state, as EVIOCGKEY reports it
        self.devnode = f'/dev/input/event{number}'
        self.input_path = f'/sys/devices/platform/hk-test/input/input{number}'
        self.syspath = f'{self.input_path}/event{number}'
        self.failing = None     # an errno that every read and ioctl fails with
        self.removed = False    # descriptors opened from now on fail
        self._lock = threading.Condition()
        self._clients = {}      # id of the umockdev client: (it, Client), while open
        self._closed = []
        self._count = 0
        self._written = 0       # bytes written to the device
        self._consumed = 0      # bytes its readers took
        self._drained = True    # a read found nothing after all that was written
        self._fd = None
        self._add()

    def _add(self):
        tb = self.testbed.tb
        major, minor = 13, 64 + self.number
        self.handler = UMockdev.IoctlBase()
        self.handler.connect('client-connected', self._on_connected)
        self.handler.connect('client-vanished', self._on_vanished)
        self.handler.connect('handle-ioctl', self._on_ioctl)
        self.handler.connect('handle-read', self._on_read)
        # The node's handler is in place before umockdev adds the device and
        # announces it: a node added first gets umockdev's own handler, which
        # answers every ioctl with ENOENT, and replacing it leaves a moment
        # in which the node's socket refuses connections, and umockdev's
        # preload ends a process that opens the node then with status 1.
        tb.attach_ioctl(self.devnode, self.handler)
        tb.add_from_string(f'''P: {self.input_path[4:]}
E: SUBSYSTEM=input
E: NAME="{self.name}"
E: PRODUCT=19/1/1/100
A: name={self.name}

P: {self.syspath[4:]}
N: input/event{self.number}
E: SUBSYSTEM=input
E: DEVNAME={self.devnode}
E: MAJOR={major}
E: MINOR={minor}
E: ID_INPUT=1
E: ID_INPUT_KEY=1
A: dev={major}:{minor}
''')
        self._fd = tb.get_dev_fd(self.devnode)
        # Input events are binary: no line discipline between the test and
        # the reader (umockdev leaves ISIG and IXON on).
        tty.setraw(self._fd)
        if self.testbed.world_readable:
            os.chmod(os.readlink(self.testbed.root + self.devnode), 0o666)
            # umockdev's own "add" went out before the node could be opened
            # by another user: this one announces it once it can. (It is sent
            # through libudev, which sees the testbed only under the preload.)
            if UMockdev.in_mock_environment():
                tb.uevent(self.syspath, 'add')

    # The kernel's side.

    def _client(self, client):
        # The wrapper is kept while the descriptor is open, so that each
        # call on it comes with this same wrapper.
        key = id(client)
        with self._lock:
            if key not in self._clients:
                ours = Client(self._count)
                ours.dead = self.removed
                self._count += 1
                self._clients[key] = (client, ours)
            return self._clients[key][1]

    def _on_connected(self, _base, client):
        self._client(client)

    def _on_vanished(self, _base, client):
        # Closed: its record is kept, and its address may serve a new one.
        with self._lock:
            entry = self._clients.pop(id(client), None)
            if entry:
                self._closed.append(entry[1])

    def _on_ioctl(self, _base, client):
        ours = self._client(client)
        request = client.get_request()
        nr, size = request & 0xff, (request >> 16) & 0x3fff
        if self.failing or ours.dead:
            client.complete(-1, self.failing or errno.ENODEV)
            return True
        arg = client.get_arg()

        def reply(data, result=None):
            data = bytes(data[:size]).ljust(size, b'\0')
            arg.resolve(0, size).update(0, list(data))
            client.complete(len(data) if result is None else result, 0)

        if nr == _GVERSION:
            reply(struct.pack('i', 0x010001), 0)
        elif nr == _GID:
            reply(struct.pack('HHHH', 0x19, 1, 1, 0x100), 0)
        elif nr == _GREP:
            reply(struct.pack('II', 250, 33), 0)
        elif nr == _GNAME:
            name = self.name.encode() + b'\0'
            reply(name, min(len(name), size))
        elif nr in (_GPHYS, _GUNIQ):
            client.complete(-1, errno.ENOENT)
        elif nr == _GBIT:
            reply(_bits({EV_SYN, EV_KEY, EV_REP}, size))
        elif nr == _GBIT + EV_KEY:
            reply(_bits(self.keys, size))
        elif nr == _GBIT + EV_SYN:
            reply(_bits({SYN_REPORT, SYN_DROPPED}, size))
        elif nr == _GKEY:
            with self._lock:
                reply(_bits(self.down, size))
        elif nr in (_GPROP, _GLED, _GSND, _GSW) or _GBIT < nr < _GABS:
            reply(b'')
        elif nr == _GRAB:
            value = struct.unpack_from('q', bytes(arg.retrieve()).ljust(8, b'\0'))[0]
            with self._lock:
                ours.grabs.append(value)
                ours.grab_times.append(time.monotonic())
            client.complete(0, 0)
        elif nr in (_SCLOCKID, _REVOKE):
            client.complete(0, 0)
        else:
            client.complete(-1, errno.EINVAL)
        return True

    def _on_read(self, _base, client):
        ours = self._client(client)
        if self.failing:
            client.complete(-1, self.failing)
            return True
        result, error = client.execute()
        with self._lock:
            if result > 0:
                ours.bytes_read += result
            self._consumed += max(result, 0)
            if result < 0 and error == errno.EAGAIN and self._consumed >= self._written:
                self._drained = True
                self._lock.notify_all()
        client.complete(result, error)
        return True

    # The test's side.

    def write(self, *events):
        """Input events (type, code, value) as the kernel queues them."""
        data = b''.join(EVENT.pack(0, 0, t, c, v) for t, c, v in events)
        with self._lock:
            self._written += len(data)
            self._drained = False
            for t, c, v in events:
                if t == EV_KEY and v in (0, 1):
                    (self.down.add if v else self.down.discard)(c)
        os.write(self._fd, data)

    def key(self, code, value):
        """A key's change (1 down, 0 up, 2 autorepeat) and its SYN_REPORT."""
        self.write((EV_KEY, code, value), (EV_SYN, SYN_REPORT, 0))

    def drop(self, down):
        """The reader's buffer overflowed: the events since are lost, the
        keys now down are these, and SYN_DROPPED says so."""
        with self._lock:
            self.down = set(down)
        self.write((EV_SYN, SYN_DROPPED, 0))

    def wait_read(self, timeout=10.0):
        """Waits until the reader has taken everything written and then
        found the device empty: it has handled every event. (A resync
        after SYN_DROPPED reads the device empty before it asks for the
        keys' state: wait for its outcome instead.)"""
        with self._lock:
            return self._lock.wait_for(lambda: self._drained, timeout)

    def fail_reads(self, error=errno.ENODEV):
        """From now on every read and ioctl fails; the reader is woken."""
        self.failing = error
        os.write(self._fd, b'\0')

    def unplug(self):
        """udev reports the device's removal; it is gone from sysfs after."""
        self.removed = True
        self.testbed.tb.uevent(self.syspath, 'remove')

    def remove(self):
        self.testbed.tb.remove_device(self.input_path)

    def clients(self):
        with self._lock:
            return sorted([c for _, c in self._clients.values()] + self._closed,
                          key=lambda c: c.number)


class KeyTestbed:
    """A umockdev testbed; a process run with env() sees its devices only."""

    def __init__(self, world_readable=False):
        """world_readable: the testbed and its device nodes may be used by
        a process of another user."""
        self.world_readable = world_readable
        self.tb = UMockdev.Testbed.new()
        self.root = self.tb.get_root_dir()
        if world_readable:
            # The preload binds a socket per udev monitor in the root.
            os.chmod(self.root, 0o777)
            for d, dirs, _ in os.walk(self.root):
                for name in dirs:
                    os.chmod(os.path.join(d, name), 0o755)
        self.devices = []

    def add(self, number, name='gpio-keys', keys=(KEY_POWER,), down=()):
        device = KeyDevice(self, number, name, keys, down)
        if self.world_readable:
            for d, dirs, files in os.walk(self.root):
                for n in dirs:
                    os.chmod(os.path.join(d, n), 0o777 if d == self.root else 0o755)
                for n in files:
                    path = os.path.join(d, n)
                    if not os.path.islink(path):
                        os.chmod(path, os.stat(path).st_mode | 0o666)
        self.devices.append(device)
        return device

    def env(self):
        """The variables that put a process under the testbed."""
        return {'LD_PRELOAD': PRELOAD, 'UMOCKDEV_DIR': self.root}

    def close(self):
        self.tb.clear()
        del self.tb
