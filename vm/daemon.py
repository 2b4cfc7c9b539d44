"""The daemon on the device: the system up, the packaged unit started and
subscribed, presses with hallkeeper-button (short and long), what nobody
may do, restarts after a kill, the device services' own restarts, a clean
stop, the unit's exposure, and no system call refused over the run."""

import os
import re
import subprocess
import time

import common as C


def short_press():
    """hallkeeper-button hold 500 as root; the SetAlarm(false) call, checked."""
    uid = C.hallkeeper_uid()
    m = C.marks()
    t = time.clock_gettime(time.CLOCK_MONOTONIC)
    out = C.button('hold', 500)
    C.expect(out.returncode == 0, f'hallkeeper-button failed: {out.stderr.strip()}')
    C.expect(C.wait_until(lambda: C.BUZZER.since(m['buzzer'], 'SetAlarm'), 10),
             f'no SetAlarm within 10 s; calls: {C.describe(C.new_calls(m))}')
    time.sleep(0.3)
    calls = C.new_calls(m)
    alarms = [c for k, c in calls if c['method'] == 'SetAlarm']
    C.expect([c['args'] for c in alarms] == [[False]] and alarms[0]['uid'] == uid,
             f'expected one SetAlarm(False) from uid {uid}; calls: {C.describe(calls)}')
    others = [c for k, c in calls if c['method'] not in ('SetAlarm', 'GetAll')]
    C.expect(not others, f'unexpected calls: {C.describe(calls)}')
    return f'SetAlarm(False) from hallkeeper, {alarms[0]["mono"] - t:.2f} s after the tool started'


def long_press(hold_ms=2500):
    """hallkeeper-button hold 2500: Beep, SetState, PowerOff in that order."""
    m = C.marks()
    t = time.clock_gettime(time.CLOCK_MONOTONIC)
    out = C.button('hold', hold_ms)
    C.expect(out.returncode == 0, f'hallkeeper-button failed: {out.stderr.strip()}')
    C.expect(C.wait_until(lambda: C.FIRMWARE.since(m['firmware'], 'PowerOff'), 15),
             f'no PowerOff within 15 s; calls: {C.describe(C.new_calls(m))}')
    time.sleep(0.5)
    return C.check_long_press(m, t)


# --- the checks, in their order ----------------------------------------------

def check_boot():
    up = float(open('/proc/uptime', encoding='utf-8').read().split()[0])
    C.STATE['boot'] = up
    C.write_result({'timing': 'boot', 'seconds': up})
    out = C.run(['systemctl', 'is-system-running', '--wait'], timeout=120)
    state = out.stdout.strip()
    failed = C.run(['systemctl', '--failed', '--plain', '--no-legend']).stdout.strip()
    sims = {u: C.run(['systemctl', 'is-active', u]).stdout.strip()
            for u in ('hk-sim-buzzer.service', 'hk-sim-led.service', 'hk-sim-firmware.service')}
    with open(os.path.join(C.OUT, 'boot-analyze.txt'), 'w', encoding='utf-8') as f:
        for cmd in (['systemd-analyze'], ['systemd-analyze', 'critical-chain'],
                    ['systemd-analyze', 'blame']):
            f.write(C.run(cmd + ['--no-pager']).stdout + '\n')
    C.expect(all(s == 'active' for s in sims.values()), f'simulated services: {sims}')
    C.expect(state in ('running', 'degraded'), f'system state {state}')
    return (f'test started {up:.1f} s after the kernel; system {state}'
            + (f' (failed: {failed})' if failed else '') + '; simulated services active')


def check_startup_journal():
    entries = C.journal('-t', 'hallkeeper', '-p', 'info..info')
    starts = [e for e in entries if C.message(e) == 'Starting Hallkeeper']
    C.expect(starts, 'no "Starting Hallkeeper" at priority info in the journal')
    e = starts[0]
    C.expect(e.get('PRIORITY') == '6' and e.get('SYSLOG_IDENTIFIER') == 'hallkeeper',
             f'"Starting Hallkeeper" with PRIORITY={e.get("PRIORITY")} '
             f'SYSLOG_IDENTIFIER={e.get("SYSLOG_IDENTIFIER")}')
    bad = [e for e in C.journal('-t', 'hallkeeper')
           if 'Failed to create subscription expression' in C.message(e)]
    C.expect(not bad, '"Failed to create subscription expression" in the journal')
    active = C.run(['systemctl', 'is-active', C.UNIT]).stdout.strip()
    C.expect(active == 'active', f'{C.UNIT} is {active}')
    return (f'{C.UNIT} active; "Starting Hallkeeper" PRIORITY=6 SYSLOG_IDENTIFIER=hallkeeper '
            f'(transport {e.get("_TRANSPORT")}); no subscription failure')


def check_short_press():
    return short_press()


def check_long_press_sequence():
    return long_press()


def check_unprivileged():
    """As nobody: owning the publisher's name and calling the device
    services are refused, and fake events (broadcast and straight to the
    daemon's connection, a press held past 2 s, a release) do nothing. The
    fake publisher also tries to own the name first: where a policy let it,
    its events would be the trusted publisher's, and show what that means."""
    pid, name = C.wait_ready()
    details, failures = [], []
    out = C.run(C.as_nobody(['dbus-send', '--system', '--print-reply',
                             '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
                             'org.freedesktop.DBus.RequestName', 'string:com.quelt.EventBus1',
                             'uint32:4']))
    if out.returncode != 0 and 'AccessDenied' in out.stderr:
        details.append('owning com.quelt.EventBus1 refused')
    else:
        failures.append(f'nobody could own com.quelt.EventBus1 ({out.stdout.split()[-1:]})')
    m = C.marks()
    for dest, path, method, args in (
            ('com.quelt.FirmwareManager1', '/com/quelt/FirmwareManager1',
             'com.quelt.FirmwareManager1.PowerOff', []),
            ('com.quelt.NVR.Buzzer', '/com/quelt/NVR/Buzzer', 'com.quelt.NVR.Buzzer.Beep', []),
            ('com.quelt.LEDController', '/com/quelt/LEDController',
             'com.quelt.LEDController.SetState', ['string:LED_STATE_BOOTING'])):
        out = C.run(C.as_nobody(['dbus-send', '--system', '--print-reply', '--dest=' + dest, path,
                                 method] + args))
        if out.returncode == 0 or 'AccessDenied' not in out.stderr:
            failures.append(f'nobody could call {method}')
    if not failures:
        details.append('PowerOff, Beep, SetState refused')
    if C.event_bus():
        # Where the events travel on a bus of their own, nobody may not
        # even connect to it.
        out = C.run(C.as_nobody(['dbus-send', f'--bus={C.EVENT_BUS_ADDRESS}', '--print-reply',
                                 '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
                                 'org.freedesktop.DBus.RequestName', 'string:com.quelt.EventBus1',
                                 'uint32:4']))
        # Refused at the connection itself: the socket's permissions.
        if out.returncode != 0 and 'Failed to connect' in out.stderr:
            details.append(f'the event bus refused nobody ({out.stderr.strip()[-120:]})')
        else:
            failures.append(f'nobody reached the event bus: {out.stdout.split()[-1:]}')
    # A bus monitor (root) sees that the bus passed the fake events on.
    monitor = subprocess.Popen(
        ['dbus-monitor', '--system', "type='signal',interface='com.quelt.EventBus1'"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    time.sleep(1.0)
    spoof = (
        'import dbus, dbus.lowlevel, sys, time\n'
        'try:\n'
        '    bus = dbus.bus.BusConnection(sys.argv[2]) if sys.argv[2] else dbus.SystemBus()\n'
        'except dbus.exceptions.DBusException as e:\n'
        '    print("refused", e.get_dbus_name(), e.get_dbus_message(), flush=True)\n'
        '    sys.exit(0)\n'
        'try:\n'
        '    owner = bus.request_name("com.quelt.EventBus1", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == 1\n'
        'except dbus.exceptions.DBusException:\n'
        '    owner = False\n'
        'print(bus.get_unique_name(), owner, flush=True)\n'
        'def send(pressed, dest):\n'
        '    msg = dbus.lowlevel.SignalMessage("/com/quelt/EventBus1", "com.quelt.EventBus1", "Event")\n'
        '    if dest:\n'
        '        msg.set_destination(dest)\n'
        '    msg.append(dbus.Dictionary({"button": "1", "pressed": pressed}, signature="ss"))\n'
        '    bus.send_message(msg)\n'
        '    bus.flush()\n'
        'for dest in (None, sys.argv[1] or None):\n'
        '    send("1", dest)\n'
        'time.sleep(2.6)\n'
        'for dest in (None, sys.argv[1] or None):\n'
        '    send("0", dest)\n'
        'bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetId(\n'
        '    dbus_interface="org.freedesktop.DBus")\n')
    # On the system bus, to the daemon's connection there (the one with its
    # event rule, or where the events have a bus of their own, the one its
    # requests go through).
    on_events_bus = C.event_bus()
    target = name if not on_events_bus else (C.connections_of(pid) or [''])[0]
    if on_events_bus:
        out = C.run(C.as_nobody(['/usr/bin/python3', '-c', spoof, name, C.EVENT_BUS_ADDRESS]),
                    timeout=30)
        if out.stdout.startswith('refused') and 'Failed to connect' in out.stdout:
            details.append(f'fake events on the event bus: connection {out.stdout.strip()}')
        else:
            failures.append(f'nobody published on the event bus: {out.stdout.strip()} '
                            f'{out.stderr.strip()[-200:]}')
    out = C.run(C.as_nobody(['/usr/bin/python3', '-c', spoof, target, '']), timeout=30)
    C.expect(out.returncode == 0, f'the fake publisher failed: {out.stderr.strip()[-500:]}')
    spoofer, owner = out.stdout.split()[:2]
    name = target or 'no connection of the daemon'
    time.sleep(2.0)
    monitor.terminate()
    seen = monitor.communicate(timeout=10)[0]
    passed = len(re.findall(r'signal .*sender=' + re.escape(spoofer) + r' .*member=Event', seen))
    calls = C.new_calls(m)
    if owner == 'True':
        failures.append('nobody owned com.quelt.EventBus1 and published')
    if calls:
        failures.append(f'calls after the refused requests and fake events: {C.describe(calls)}')
    else:
        details.append(f'4 fake events from nobody ({spoofer}; {passed} seen passed on by the bus '
                       f'monitor, broadcast and to {name}) had no effect')
    still = C.show(C.UNIT, 'MainPID')['MainPID']
    if int(still) != pid:
        failures.append(f'the daemon changed from pid {pid} to {still}')
    C.expect(not failures, '; '.join(failures))
    return '; '.join(details)


def check_kill_restart():
    pid, _ = C.wait_ready()

    def kills():
        return len([e for e in C.journal('-u', C.UNIT) if 'status=9/KILL' in C.message(e)])
    before = kills()
    C.run(['systemctl', 'kill', '-s', 'KILL', C.UNIT], check=True)
    t = time.monotonic()
    new_pid, _ = C.wait_ready(30, old_pid=pid)
    took = time.monotonic() - t
    C.expect(C.wait_until(lambda: kills() > before, 10, 0.5),
             'systemd did not log the daemon killed by SIGKILL')
    return (f'pid {pid} killed, pid {new_pid} running and subscribed {took:.1f} s later; '
            + short_press())


SIM_UNITS = ('hk-sim-buzzer.service', 'hk-sim-led.service', 'hk-sim-firmware.service')


def check_sim_restart():
    """The simulated device services come back after a crash (SIGKILL), as
    a real device's services do; the button works through them again."""
    pids = {u: int(C.show(u, 'MainPID')['MainPID']) for u in SIM_UNITS}
    for u in SIM_UNITS:
        C.run(['systemctl', 'kill', '-s', 'KILL', u], check=True)

    def back():
        now = {u: C.show(u, 'ActiveState', 'MainPID') for u in SIM_UNITS}
        return all(p.get('ActiveState') == 'active' and int(p.get('MainPID', '0') or 0)
                   not in (0, pids[u]) for u, p in now.items())
    ok = C.wait_until(back, 20, 0.2)
    if not ok:
        states = [(u, C.show(u, 'ActiveState', 'Result')) for u in SIM_UNITS]
        # Started by hand, so that the rest of the run still has a device.
        C.run(['systemctl', 'restart'] + list(SIM_UNITS), check=True)
        raise C.Failed(f'not back 20 s after SIGKILL: {states}')
    return 'buzzer, LED and firmware manager killed and started again; ' + short_press()


def check_stop_start():
    pid, _ = C.wait_ready()
    out = C.run(['systemctl', 'stop', C.UNIT], timeout=120)
    C.expect(out.returncode == 0, f'systemctl stop failed: {out.stderr.strip()}')
    p = C.show(C.UNIT, 'ActiveState', 'ExecMainCode', 'ExecMainStatus', 'Result')
    stopped = C.wait_until(lambda: [e for e in C.journal('-t', 'hallkeeper', f'_PID={pid}')
                                    if C.message(e) == 'Hallkeeper stopped'], 10, 0.5)
    C.expect(stopped and stopped[0].get('PRIORITY') == '6',
             'no "Hallkeeper stopped" at priority info in the journal')
    # ExecMainCode 1 is CLD_EXITED: the process exited by itself.
    C.expect(p.get('ExecMainCode') == '1' and p.get('ExecMainStatus') == '0',
             f'main process: {p}')
    C.run(['systemctl', 'start', C.UNIT], check=True)
    new_pid, _ = C.wait_ready()
    return (f'"Hallkeeper stopped" (PRIORITY=6); ExecMainCode=1 (exited) ExecMainStatus=0; '
            f'started again as pid {new_pid}')


def check_security():
    out = C.run(['systemd-analyze', 'security', '--no-pager', C.UNIT])
    m = re.search(r'Overall exposure level for hallkeeper\.service: (\d+\.\d+) (\S+)', out.stdout)
    C.expect(m, f'no exposure figure: {out.stdout[-300:]} {out.stderr[-300:]}')
    C.STATE['exposure'] = float(m.group(1))
    C.write_result({'figure': 'exposure', 'value': float(m.group(1)), 'rating': m.group(2)})
    C.expect(float(m.group(1)) <= 2.0, f'exposure {m.group(1)} {m.group(2)} above 2.0')
    return f'systemd-analyze security: overall exposure {m.group(1)} {m.group(2)}'


def check_syscalls():
    """Nothing the daemon did was refused by its system-call filter: with
    SystemCallErrorNumber= empty a refused call kills with SIGSYS, which
    systemd and the kernel (audit type 1326) log."""
    p = C.show(C.UNIT, 'SystemCallFilter', 'SystemCallErrorNumber')
    C.expect(p.get('SystemCallFilter'), 'the unit has no system-call filter')
    sigsys = [C.message(e) for e in C.journal('-u', C.UNIT, '-u', C.KEYS_UNIT)
              if 'SYS' in C.message(e) and 'status=31' in C.message(e)]
    kernel = [C.message(e) for e in C.journal('-k')] + \
        [C.message(e) for e in C.journal('_TRANSPORT=audit')]
    seccomp = [line for line in kernel if 'type=1326' in line or line.startswith('SECCOMP ')]
    mine = sorted({m.group(1) for line in seccomp
                   if 'hallkeeper' in line
                   for m in [re.search(r'(comm="[^"]*" exe="[^"]*" sig=\d+ arch=\w+ syscall=\d+)',
                                       line)] if m})
    C.expect(not sigsys and not mine,
             f'system calls refused: {len(sigsys)} SIGSYS exits ({sigsys[:1]}); '
             f'seccomp records: {mine[:5]}')
    return (f'no SIGSYS, no seccomp record for the daemon over the run '
            f'(SystemCallErrorNumber={p.get("SystemCallErrorNumber")}, '
            f'{len(seccomp)} seccomp records in all)')
