#!/usr/bin/python3
"""The checks on the booted test device (run by hk-vm-test.service).

The share /mnt/hk brings in the packages (debs/) and config.json, and takes
out results.jsonl (one JSON object a line: a check with ok and details, a
timing or a figure) and journal.txt.

The daemons are the ones systemd starts from the packaged units. For all
checks but the last, a drop-in in /run sets SystemCallErrorNumber= empty
for hallkeeper.service and hallkeeper-keys.service: a system call that a
unit's filter refuses then kills with SIGSYS, which systemd and the kernel
(audit type 1326) log, instead of failing with EPERM unseen. Nothing else
of the units changes. The drop-ins go before the last check, which runs on
the packaged units alone: it arms the simulated firmware manager and holds
the button (the uinput key when hallkeeper-keys is there, else
hallkeeper-button); the machine powers off, and this process, stopped on
the way down, writes the last result.

The checks with hallkeeper-button run before hallkeeper-keys is installed:
only one connection owns com.quelt.EventBus1.

The checks are in modules by subject; CHECKS and KEYS_CHECKS below list
them in the order they run, with the names the run prints:

  daemon.py    the daemon on the device: boot, start, presses with
               hallkeeper-button, who may do what, restarts, exposure,
               system calls
  packages.py  installing, removing, purging and installing again, of
               hallkeeper and of hallkeeper-keys
  keychain.py  the key chain: hallkeeper-keys and the key (QEMU's gpio-keys,
               a uinput device)
  failsafe.py  no wrong outcome under faults: floods during a press, the
               bridge killed, stopped, starting, crash loops
  figures.py   the key chain's figures against its floors
  holds.py     holds under load: the on-demand table and the guard checks
  memberflood.py  floods of connections at the event bus by a member of
               its group whom no policy admits, and by a publisher
  common.py    what they share: commands, the journal, the buses, the call
               logs of the simulated services, the key's presses, the
               result file
"""

import glob
import os
import signal
import subprocess
import sys
import time
import traceback

import common as C
import daemon
import failsafe
import figures
import holds
import keychain
import memberflood
import packages


BREAK_POLICY = '/etc/dbus-1/system.d/zz-vm-test-break.conf'
FIRMWARE_DIR = '/run/hk-sim-firmware'


# --- the checks, in their order ----------------------------------------------

CHECKS = [
    ('boot', 'the system is up', daemon.check_boot),
    ('install', 'install: unit enabled and started, user hallkeeper', packages.check_install),
    ('startup', 'active, "Starting Hallkeeper" at info, subscribed', daemon.check_startup_journal),
    ('short-press', 'short press (hold 500) silences the alarm', daemon.check_short_press),
    ('long-press', 'hold 2500: Beep, SetState, PowerOff in order',
     daemon.check_long_press_sequence),
    ('unprivileged', 'nobody cannot publish, power off or fake events', daemon.check_unprivileged),
    ('kill-restart', 'SIGKILL: systemd restarts it, short press works', daemon.check_kill_restart),
    ('sim-restart', 'the device services come back after SIGKILL', daemon.check_sim_restart),
    ('stop-start', 'stop: "Hallkeeper stopped", status 0; start', daemon.check_stop_start),
    ('exposure', 'systemd-analyze security', daemon.check_security),
    ('packages', 'remove stops, purge leaves nothing, reinstall', packages.check_remove_purge),
]


KEYS_CHECKS = [
    ('keys-uinput-tests', 'keys: its uinput unit tests on this kernel',
     keychain.check_keys_uinput_tests),
    ('keys-install', 'keys: installed, takes the button from logind', packages.check_keys_install),
    ('keys-qmp', 'keys: QEMU\'s power button (gpio-keys): SetAlarm, no power-off',
     keychain.check_keys_qmp),
    ('keys-uinput', 'keys: takes the uinput key and the name', keychain.check_keys_uinput),
    ('keys-short', 'keys: 0.5 s key press silences the alarm', keychain.check_keys_short),
    ('keys-inhibit', 'keys: logind does not power off on it', keychain.check_keys_inhibit),
    ('keys-long', 'keys: 2.5 s hold: Beep, SetState, PowerOff', keychain.check_keys_long),
    ('keys-replug', 'keys: unplugged and plugged, the next press works', keychain.check_keys_replug),
    ('keys-unplug-held', 'keys: unplugged while held: no PowerOff', keychain.check_keys_unplug_held),
    ('keys-figures', 'keys: the key chain against its floors', figures.check_keys_figures),
    ('keys-flood', 'keys: signal floods during a press: short, memory flat',
     failsafe.check_keys_flood),
    ('keys-kill-midpress', 'keys: SIGKILL mid-press: no Beep, SetState, PowerOff',
     failsafe.check_keys_kill_midpress),
    ('keys-crash-loop', 'keys: 10 SIGKILLs to each unit, then a press works',
     failsafe.check_keys_crash_loop),
    ('keys-removal', 'keys: removed, logind has the key; installed again',
     packages.check_keys_removal),
    ('dpkg-root', 'packages into another root: nothing started, no reload',
     packages.check_dpkg_root),
    ('guard-conn-flood', 'guard: holds under a connection flood at the system bus',
     holds.check_guard_conn_flood),
    ('guard-event-bus', 'guard: the event bus socket refuses the flood, holds right',
     holds.check_guard_event_bus_flood),
    ('guard-member-flood', 'guard: floods at the event bus by a member and a publisher',
     memberflood.check_guard_member_flood),
    ('guard-signals', 'guard: holds under signal floods', holds.check_guard_signal_floods),
    ('guard-sched', 'guard: holds under busy loops at nice -20 and SCHED_FIFO 1',
     holds.check_guard_sched),
    ('guard-deaf-start', 'guard: flooded at its start, the daemon comes back',
     holds.check_guard_deaf_start),
    # Last: where the button still reaches logind, it powers the VM off.
    ('keys-unheld', 'keys: killed, stopped, starting: presses never power off',
     failsafe.check_keys_unheld),
]


# --- the last check: the power-off -------------------------------------------

def check_power_off_prepare():
    """The last check, on the packaged units alone (the drop-ins of the run
    go): arm the firmware manager and hold the button (the key, when
    hallkeeper-keys is there). The result is written while the system goes
    down (finish)."""
    for path in C.KILL_DROPINS:
        if os.path.exists(path):
            os.unlink(path)
    C.run(['systemctl', 'daemon-reload'], check=True)
    keys = 'key' in C.STATE
    if keys:
        before = len(C.keys_reading())
        C.run(['systemctl', 'restart', C.UNIT, C.KEYS_UNIT], check=True)
        C.wait_keys_ready(before)
    else:
        # hallkeeper-button needs the publisher's name.
        C.run(['systemctl', 'stop', C.KEYS_UNIT])
        C.run(['systemctl', 'restart', C.UNIT], check=True)
    pid, _ = C.wait_ready()
    C.STATE['uid'] = C.hallkeeper_uid()
    C.STATE['final_marks'] = C.marks()
    open(os.path.join(FIRMWARE_DIR, 'armed'), 'w').close()
    C.write_result({'timing': 'tests', 'seconds': time.monotonic() - C.STATE['t0']})
    figures.write_figures()
    C.STATE['final'] = 'key' if keys else 'hallkeeper-button'
    if keys:
        C.STATE['final_start'] = C.STATE['key'].down()
        time.sleep(2.5)
        C.STATE['key'].up()
        what = 'the key'
    else:
        C.STATE['final_start'] = time.clock_gettime(time.CLOCK_MONOTONIC)
        out = C.button('hold', 2500)
        what = f'hallkeeper-button (exit {out.returncode})'
    # Normally the system is going down now and SIGTERM ends us first.
    time.sleep(60)
    raise C.Failed(f'still running 60 s after the hold of {what}; '
                   f'calls: {C.describe(C.new_calls(C.STATE["final_marks"]))}')


def finish(signum=None, frame=None):
    """On the way down: the last check's result, the journal."""
    try:
        if C.STATE.get('final'):
            try:
                if C.STATE['final'] == 'key':
                    details = C.key_long_press(C.STATE['final_marks'], C.STATE['final_start'])
                    details = 'the key: ' + details.replace('the tool started', 'the key-down')
                    figures.write_figures()
                else:
                    details = C.check_long_press(C.STATE['final_marks'], C.STATE['final_start'])
                requested = os.path.exists(os.path.join(FIRMWARE_DIR, 'poweroff'))
                C.expect(requested, 'the system is going down, but not by the firmware manager')
                C.write_result({'check': 'power-off', 'title': 'hold 2500 turns the box off',
                                'ok': True, 'pending_host': True,
                                'details': details + '; the firmware manager powered off'})
            except C.Failed as e:
                C.write_result({'check': 'power-off', 'title': 'hold 2500 turns the box off',
                                'ok': False, 'details': str(e)})
        elif 'current' in C.STATE:
            key, title = C.STATE['current']
            down = [C.message(e) for e in C.journal('-u', 'systemd-logind.service')][-3:]
            C.write_result({'check': key, 'title': title, 'ok': False,
                            'details': f'the system went down during this check; logind: {down}'})
        copy_journal()
        os.sync()
    finally:
        os._exit(0)


def copy_journal():
    with open(C.JOURNAL, 'w', encoding='utf-8') as f:
        subprocess.run(['journalctl', '-b', '--no-pager', '-o', 'short-monotonic'], stdout=f,
                       stderr=subprocess.STDOUT, timeout=60)
        f.flush()
        os.fsync(f.fileno())


# --- the run -----------------------------------------------------------------

def prepare_break_event_bus():
    """--break eventbus: the socket open to every user by its mode, with
    nothing to narrow it to the users the policy admits (its ACL)."""
    if C.BREAK == 'eventbus':
        C.unit_dropin('hallkeeper-event-bus.socket',
                      memberflood.ACL_OFF_SOCKET + 'SocketMode=0666\n')
        C.unit_dropin(memberflood.ACCESS_UNIT, memberflood.ACL_OFF_ACCESS)


def main():
    os.makedirs(C.OUT, exist_ok=True)
    signal.signal(signal.SIGTERM, finish)
    C.STATE['t0'] = time.monotonic()
    C.log(f'checks start (break: {C.BREAK or "none"})')
    C.run(['mkdir', '-p', C.DEBS], check=True)
    for f in glob.glob(os.path.join(C.SHARE, 'debs', '*.deb')):
        C.run(['cp', f, C.DEBS], check=True)
    if C.BREAK == 'syscall':
        os.makedirs(os.path.dirname(C.BREAK_SYSCALL), exist_ok=True)
        with open(C.BREAK_SYSCALL, 'w', encoding='utf-8') as f:
            f.write('[Service]\nSystemCallFilter=~@io-event\n')
    elif C.BREAK == 'eventbus':
        prepare_break_event_bus()
    elif C.BREAK == 'policy':
        with open(BREAK_POLICY, 'w', encoding='utf-8') as f:
            f.write('<busconfig>\n  <policy context="default">\n'
                    '    <allow own="com.quelt.EventBus1"/>\n  </policy>\n</busconfig>\n')
        C.run(['systemctl', 'reload', 'dbus.service'], check=True)
    checks = CHECKS + (KEYS_CHECKS if packages.deb('hallkeeper-keys') else []) + [
        ('syscalls', 'no system call refused over the run', daemon.check_syscalls)]
    if C.CONFIG.get('only'):
        # Some checks alone, after what the key checks need.
        wanted = ('boot', 'install', 'keys-install', 'keys-uinput') + tuple(
            C.CONFIG['only'].split(','))
        checks = [c for c in checks if c[0] in wanted]
    if C.CONFIG.get('holds'):
        # The on-demand table: what it needs, the table, the end.
        wanted = ('boot', 'install', 'keys-install', 'keys-uinput')
        checks = [c for c in checks if c[0] in wanted] + [
            ('holds', 'holds under load: the daemon\'s hold minus the key\'s',
             holds.check_holds_table)]
    for key, title, fn in checks:
        C.STATE['current'] = (key, title)
        t = time.monotonic()
        try:
            details = fn()
            ok = True
        except C.Failed as e:
            details, ok = str(e), False
        except Exception as e:  # a broken check is a failed one
            details, ok = f'{type(e).__name__}: {e} {traceback.format_exc()[-600:]}', False
        C.STATE.pop('current', None)
        C.log(f'{"PASS" if ok else "FAIL"} {key}: {details}')
        C.write_result({'check': key, 'title': title, 'ok': ok, 'details': details,
                        'seconds': round(time.monotonic() - t, 2)})
    try:
        check_power_off_prepare()
    except Exception as e:  # noqa: BLE001
        C.STATE['final'] = False
        C.write_result({'check': 'power-off', 'title': 'hold 2500 turns the box off', 'ok': False,
                        'details': f'{type(e).__name__}: {e}'})
    copy_journal()
    os.sync()
    subprocess.run(['systemctl', '--no-block', 'poweroff'])
    time.sleep(120)


if __name__ == '__main__':
    if sys.argv[1:] == ['names']:
        # On the host (tools/vm-test checks its arguments): the checks'
        # names, then the loads' of the holds table.
        print(','.join(c[0] for c in CHECKS + KEYS_CHECKS))
        print(','.join(holds.TABLE_LOADS))
        sys.exit(0)
    sys.exit(main())
