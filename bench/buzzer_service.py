#!/usr/bin/python3
"""A buzzer service for the benchmarks: answers Beep and SetAlarm at once
and keeps the CLOCK_MONOTONIC time (ns) of each call, which Stamps()
returns as [(method, ns)] and clears."""

import dbus
import dbus.mainloop.glib
import dbus.service
import time
from gi.repository import GLib

NAME = 'com.quelt.NVR.Buzzer'
PATH = '/com/quelt/NVR/Buzzer'


class Buzzer(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.stamps = []

    @dbus.service.method(NAME, in_signature='', out_signature='')
    def Beep(self):
        self.stamps.append(('Beep', time.monotonic_ns()))

    @dbus.service.method(NAME, in_signature='b', out_signature='')
    def SetAlarm(self, enabled):
        self.stamps.append(('SetAlarm', time.monotonic_ns()))

    @dbus.service.method('com.quelt.Bench', in_signature='', out_signature='a(sx)')
    def Stamps(self):
        stamps, self.stamps = self.stamps, []
        return stamps


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    buzzer = Buzzer(bus)
    name = dbus.service.BusName(NAME, bus)
    GLib.MainLoop().run()
    return buzzer, name


if __name__ == '__main__':
    main()
