#!/usr/bin/python3
"""A simulated device service on the system bus: the buzzer, the LED
controller or the firmware manager, which Hallkeeper calls but does not
own. The same program serves the end-to-end tests and the demo (through
tests/harness.py's MockService), the benchmarks (bench/run.py) and the
booted test device (tools/vm-test installs it with vm/sim's units).

    device_sim.py buzzer|led|firmware [--mode MODE] [--log FILE] [--sync]
                  [--error-message TEXT] [--power-off-dir DIR] [--ready]

Every call of a device method, and every properties GetAll, is appended to
the call log FILE (default $RUNTIME_DIRECTORY/calls.jsonl) as it comes, as
one JSON object a line: "method", "args" (a list), the caller's unique name
("sender") and user id ("uid"), and when it came ("mono": CLOCK_MONOTONIC,
"real": CLOCK_REALTIME, in seconds). --sync writes each line through to
the disk before the call is answered. The log is appended to, never
emptied: a service started again goes on with it.

MODE says how the device methods answer (GetAll always answers at once,
with no properties):
    ok      at once
    error   with the error com.quelt.Error.Failed (--error-message: its text)
    slow    after 0.7 s
    late    after 6 s, well inside GLib's 25 s call timeout
    later   after 15 s, still inside it
    value   at once, with a string
    hang    never
A slow answer holds up nothing else: the calls that come meanwhile are
logged and answered in their turn.

--power-off-dir DIR (the firmware manager): PowerOff powers the machine off
while the file DIR/armed exists, by creating DIR/poweroff (holding the
caller's unique name), which a path unit of the test device watches.
Otherwise it is only logged.

--ready: says "ready" on stdout once the service owns its name (and so is
reachable); systemd's Type=dbus takes the name as the sign.
"""

import argparse
import json
import os
import sys
import time

# Each service: bus name, object path, interface, and its methods with their
# input signatures. Reset is one that Hallkeeper never calls.
SERVICES = {
    'buzzer': ('com.quelt.NVR.Buzzer', '/com/quelt/NVR/Buzzer', 'com.quelt.NVR.Buzzer',
               [('Beep', ''), ('SetAlarm', 'b'), ('Reset', '')]),
    'led': ('com.quelt.LEDController', '/com/quelt/LEDController', 'com.quelt.LEDController',
            [('SetState', 's'), ('Reset', '')]),
    'firmware': ('com.quelt.FirmwareManager1', '/com/quelt/FirmwareManager1',
                 'com.quelt.FirmwareManager1', [('PowerOff', ''), ('Reset', '')]),
}

ERROR_NAME = 'com.quelt.Error.Failed'

# The modes, with how long an answer waits (seconds; None: never).
MODES = {'ok': 0, 'error': 0, 'slow': 0.7, 'late': 6, 'later': 15, 'value': 0, 'hang': None}

PROPERTIES = 'org.freedesktop.DBus.Properties'


class CallLog:
    """The call log's writing end: one write a line, so that a reader never
    sees two lines mixed."""

    def __init__(self, path, sync):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        self.sync = sync

    def write(self, record):
        os.write(self.fd, (json.dumps(record) + '\n').encode('utf-8'))
        if self.sync:
            os.fsync(self.fd)


def plain(value, signature):
    """A D-Bus argument as JSON takes it: dbus.Boolean is an int."""
    return bool(value) if signature == 'b' else str(value)


def make_service(args):
    """The service object's class: the device methods of args.kind, which
    answer as args.mode says, and the properties interface."""
    import dbus
    import dbus.exceptions
    import dbus.service
    from gi.repository import GLib

    name, path, interface, methods = SERVICES[args.kind]
    delay = MODES[args.mode]
    out_signature = 's' if args.mode == 'value' else ''
    log = CallLog(args.log, args.sync)

    class Service(dbus.service.Object):
        def __init__(self, bus):
            super().__init__(bus, path)
            self.bus = bus
            self.uids = {}  # unique name: user id (a unique name is never reused)
            self.unanswered = []  # the hang mode's calls, kept unanswered

        def record(self, method, call_args, sender):
            mono = time.clock_gettime(time.CLOCK_MONOTONIC)
            real = time.clock_gettime(time.CLOCK_REALTIME)
            sender = str(sender)
            if sender not in self.uids:
                try:
                    self.uids[sender] = int(self.bus.get_unix_user(sender))
                except dbus.exceptions.DBusException:
                    self.uids[sender] = None  # gone already
            log.write({'mono': mono, 'real': real, 'method': method, 'args': call_args,
                       'sender': sender, 'uid': self.uids[sender]})

        def answer(self, method, call_args, sender, reply, error):
            self.record(method, call_args, sender)
            if method == 'PowerOff' and args.power_off_dir and \
                    os.path.exists(os.path.join(args.power_off_dir, 'armed')):
                with open(os.path.join(args.power_off_dir, 'poweroff'), 'w',
                          encoding='utf-8') as f:
                    f.write(str(sender) + '\n')
            if args.mode == 'error':
                error(dbus.exceptions.DBusException(args.error_message, name=ERROR_NAME))
                return
            result = ('done',) if args.mode == 'value' else ()
            if delay is None:
                self.unanswered.append(reply)
            elif delay:
                GLib.timeout_add(int(delay * 1000), lambda: reply(*result) and False)
            else:
                reply(*result)

        # The device has no properties; a generated client asks for them.
        @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}',
                             sender_keyword='sender')
        def GetAll(self, interface_name, sender=None):
            self.record('GetAll', [str(interface_name)], sender)
            return dbus.Dictionary({}, signature='sv')

        @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
        def Get(self, interface_name, property_name):
            raise dbus.exceptions.DBusException(
                f'No such property {property_name}',
                name='org.freedesktop.DBus.Error.UnknownProperty')

    def device_method(method, signature):
        options = dict(in_signature=signature, out_signature=out_signature,
                       sender_keyword='sender', async_callbacks=('reply', 'error'))
        if signature:
            def handler(self, value, sender=None, reply=None, error=None):
                self.answer(method, [plain(value, signature)], sender, reply, error)
        else:
            def handler(self, sender=None, reply=None, error=None):
                self.answer(method, [], sender, reply, error)
        handler.__name__ = method
        return dbus.service.method(interface, **options)(handler)

    members = {m: device_method(m, signature) for m, signature in methods}
    return name, type(Service)(args.kind.capitalize(), (Service,), members)


def main():
    parser = argparse.ArgumentParser(
        prog='device_sim.py', description='A simulated device service on the system bus.')
    parser.add_argument('kind', choices=sorted(SERVICES))
    parser.add_argument('--mode', choices=list(MODES), default='ok')
    parser.add_argument('--log', help='the call log (default: $RUNTIME_DIRECTORY/calls.jsonl)')
    parser.add_argument('--sync', action='store_true',
                        help='each line through to the disk before the answer')
    parser.add_argument('--error-message', help='the text of the error mode\'s error')
    parser.add_argument('--power-off-dir', metavar='DIR',
                        help='PowerOff creates DIR/poweroff while DIR/armed exists')
    parser.add_argument('--ready', action='store_true',
                        help='say "ready" on stdout once the name is owned')
    args = parser.parse_args()
    if args.log is None:
        if 'RUNTIME_DIRECTORY' not in os.environ:
            parser.error('--log is needed without $RUNTIME_DIRECTORY')
        args.log = os.path.join(os.environ['RUNTIME_DIRECTORY'], 'calls.jsonl')
    if args.error_message is None:
        args.error_message = f'{args.kind} is out of order'

    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name, cls = make_service(args)
    service = cls(bus)  # noqa: F841
    # Owned last: whoever waits for the name finds the service ready.
    bus_name = dbus.service.BusName(name, bus, do_not_queue=True)  # noqa: F841
    if args.ready:
        print('ready', flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
