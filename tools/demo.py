#!/usr/bin/python3
"""Hallkeeper demo: the real daemon on a private system bus with simulated
buzzer, LED controller and firmware manager. Plays a short press and a long
press and prints what the device did next to the daemon's own log lines.

Run through tools/demo, which installs what is missing and builds first.
"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests'))
import harness  # noqa: E402

PRIORITIES = {3: 'err', 4: 'warning', 5: 'notice', 6: 'info', 7: 'debug'}

DESCRIPTIONS = {
    'SetAlarm': lambda args: f'buzzer: alarm {"on" if args == "True" else "silenced"} (SetAlarm {args})',
    'Beep': lambda args: 'buzzer: beep (Beep)',
    'SetState': lambda args: f'LED: shows {args.strip(chr(34))} (SetState)',
    'PowerOff': lambda args: 'firmware manager: power-off requested (PowerOff)',
}


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..', 'build-demo'))
    device = harness.Device(build_dir)
    actions = []

    def act(text):
        actions.append((time.time(), text))

    ok = False
    try:
        try:
            daemon = device.start_daemon()
        except harness.DaemonStartError as e:
            print(f'Demo FAILED: {e}', file=sys.stderr)
            return 1
        device.syslog.wait_for('Starting Hallkeeper')
        act(f'hallkeeper started (pid {daemon.pid}), subscribed to button "1"')
        time.sleep(0.3)

        act('button: short press (held 600 ms)')
        device.button('hold', 600)
        act('button: released')
        device.buzzer.wait_for('SetAlarm', timeout=2.0)
        time.sleep(1.0)

        act('button: long press (held 2500 ms)')
        device.button('hold', 2500)
        act('button: released')
        device.firmware.wait_for('PowerOff', timeout=3.0)
        time.sleep(0.3)

        act('SIGTERM sent to hallkeeper')
        status = device.stop_daemon(signal.SIGTERM)
        act(f'hallkeeper exited with status {status}')

        rows = [(t, 'demo', text) for t, text in actions]
        # On the wall clock, as the syslog catcher stamps its records.
        for service in device.services.values():
            for r in service.records():
                if r['method'] in DESCRIPTIONS:
                    text = DESCRIPTIONS[r['method']](service.argument_text(r['args']))
                    rows.append((r['real'], 'device', text))
        for r in device.syslog.messages():
            level = PRIORITIES.get(r['priority'], str(r['priority']))
            rows.append((r['time'], 'syslog', f'{r["ident"]}[{r["pid"]}] <{level}> {r["message"]}'))
        rows.sort(key=lambda row: row[0])

        start = rows[0][0]
        print()
        print('  time     source  what happened')
        print('  -------  ------  ' + '-' * 60)
        for t, source, text in rows:
            print(f'  {t - start:7.3f}  {source:6}  {text}')
        print()

        expected = {
            'SetAlarm': len(device.buzzer.calls('SetAlarm')) == 1,
            'Beep': len(device.buzzer.calls('Beep')) == 1,
            'SetState': len(device.led.calls('SetState')) == 1,
            'PowerOff': len(device.firmware.calls('PowerOff')) == 1,
            'exit status 0': status == 0,
        }
        missing = [name for name, seen in expected.items() if not seen]
        if missing:
            print('Demo FAILED: missing ' + ', '.join(missing))
            print(device.report())
        else:
            print('Demo OK: the short press silenced the alarm; the long press beeped, '
                  'showed LED_STATE_BOOTING and asked for power-off.')
            ok = True
    finally:
        device.close()
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
