"""The key chain: hallkeeper-keys with the board's button (QEMU's
gpio-keys, pressed through QMP) and a uinput key named like it; its uinput
unit tests on this kernel, logind kept off the key, short and long
presses, the key unplugged and plugged again."""

import json
import os
import re
import time

import common as C


class KeyDevice:
    """A key device with KEY_POWER through uinput, named like the board's
    button. down()/up() return the CLOCK_MONOTONIC time of the event."""

    def __init__(self):
        from evdev import UInput, ecodes
        self.ecodes = ecodes
        self.ui = UInput({ecodes.EV_KEY: [ecodes.KEY_POWER]}, name=C.KEY_DEVICE)

    def key(self, value):
        t = time.clock_gettime(time.CLOCK_MONOTONIC)
        self.ui.write(self.ecodes.EV_KEY, self.ecodes.KEY_POWER, value)
        self.ui.syn()
        return t

    def down(self):
        return self.key(1)

    def up(self):
        return self.key(0)

    def close(self):
        self.ui.close()


def plug():
    before = len(C.keys_reading())
    C.STATE['key'] = KeyDevice()
    return C.wait_keys_ready(before)


def unplug():
    C.STATE.pop('key').close()


def inhibitors():
    out = C.run(['systemd-inhibit', '--list', '--no-pager', '--no-legend']).stdout
    return [line for line in out.splitlines() if 'handle-power-key' in line]


# --- the checks, in their order ----------------------------------------------

def check_keys_uinput_tests():
    """The key-device publisher's unit tests that need a kernel input
    device (Uinput*), from the arm64 cross build, on this kernel with
    /dev/uinput and udev running: none may skip."""
    C.expect(C.CONFIG.get('test_keys'), 'no build-aarch64/tests/test-keys on the host '
                                        '(tools/cross-build makes it): not run')
    C.run(['modprobe', 'uinput'], check=True)
    exe = '/root/test-keys'
    C.run(['cp', os.path.join(C.SHARE, 'test-keys'), exe], check=True)
    t = time.monotonic()
    out = C.run([exe, '--gtest_filter=Uinput*', '--gtest_brief=0'], timeout=300,
                env=dict(os.environ, G_DEBUG='fatal-criticals'))
    took = time.monotonic() - t
    text = out.stdout + out.stderr
    passed = re.search(r'\[  PASSED  \] (\d+) tests?', text)
    skipped = re.search(r'\[  SKIPPED \] (\d+) tests?', text)
    failed = re.findall(r'\[  FAILED  \] (\S+)', text)
    C.expect(out.returncode == 0 and passed and not skipped and int(passed.group(1)) > 0,
             f'test-keys --gtest_filter=Uinput*: exit {out.returncode}, '
             f'{passed.group(1) if passed else 0} passed, '
             f'{skipped.group(1) if skipped else 0} skipped, failed {sorted(set(failed))}; '
             f'{text[-700:]}')
    return f'test-keys --gtest_filter=Uinput*: {passed.group(1)} passed, none skipped, {took:.1f} s'


def qmp(command, timeout=30):
    """A request to QEMU through the host's relay (vm/qmp-relay)."""
    name = f'{time.monotonic_ns()}'
    request = os.path.join(C.OUT, f'qmp-request-{name}.json')
    reply = os.path.join(C.OUT, f'qmp-reply-{name}.json')
    with open(request + '.tmp', 'w', encoding='utf-8') as f:
        json.dump({'execute': command}, f)
    os.rename(request + '.tmp', request)
    C.expect(C.wait_until(lambda: os.path.exists(reply), timeout, 0.1),
             f'no answer from the host to {command} within {timeout} s')
    with open(reply, encoding='utf-8') as f:
        answer = json.load(f)
    os.unlink(reply)
    C.expect('error' not in answer, f'{command}: {answer}')
    return answer


def check_keys_qmp():
    """QEMU's system_powerdown pulses the board's power-button GPIO for
    about 100 ms: through the kernel's gpio-keys driver and the bridge,
    one SetAlarm(false), and no power-off."""
    node = C.STATE['board_node']
    uid = C.hallkeeper_uid()
    irq_before = gpio_keys_interrupts()
    logind_before = len(C.logind_power_lines())
    m = C.marks()
    qmp('system_powerdown')
    C.expect(C.wait_until(lambda: C.BUZZER.since(m['buzzer'], 'SetAlarm'), 10),
             f'no SetAlarm within 10 s of system_powerdown; calls: {C.describe(C.new_calls(m))}')
    time.sleep(1.0)
    calls = [(k, c) for k, c in C.new_calls(m) if c['method'] != 'GetAll']
    C.expect([(c['method'], c['args'], c['uid']) for _, c in calls] == [('SetAlarm', [False], uid)],
             f'expected one SetAlarm(False) from uid {uid}; calls: {C.describe(calls)}')
    C.expect_still_up(logind_before, 'after system_powerdown')
    irq_after = gpio_keys_interrupts()
    return (f'system_powerdown: one SetAlarm(False) through {node} (gpio-keys driver; its '
            f'interrupts {irq_before} -> {irq_after}); no power-off')


def gpio_keys_interrupts():
    total = 0
    for line in open('/proc/interrupts', encoding='utf-8'):
        if 'gpio' in line.lower() and ('key' in line.lower() or 'power' in line.lower()):
            total += sum(int(x) for x in line.split()[1:] if x.isdigit())
    return total


def check_keys_uinput():
    """QEMU's gpio-keys unbound: the bridge says it waits, then takes the
    uinput key, the board's one button for the rest of the run."""
    unbound = []
    names, _ = C.board_gpio_keys()
    for name in names:
        with open(os.path.join(C.GPIO_KEYS, 'unbind'), 'w', encoding='utf-8') as f:
            f.write(name)
        unbound.append(name)
    C.expect(C.wait_until(lambda: any('Waiting for' in C.message(e)
                                      for e in C.journal('-t', 'hallkeeper-keys')), 20, 0.5),
             f'hallkeeper-keys does not say that it waits for a device: '
             f'{C.show(C.KEYS_UNIT, "ActiveState", "Result")}')
    pid, line = plug()
    node = re.search(r'from (/dev/input/event\d+)', line).group(1)
    props = C.udev_properties(node)
    out = C.run(['systemd-analyze', 'security', '--no-pager', C.KEYS_UNIT])
    m = re.search(r'Overall exposure level for \S+: (\d+\.\d+) (\S+)', out.stdout)
    if m:
        C.write_result({'figure': 'exposure-keys', 'value': float(m.group(1)),
                        'rating': m.group(2),
                        'text': f'systemd-analyze security {C.KEYS_UNIT}: {m.group(1)} '
                                f'{m.group(2)}'})
    locks = C.wait_until(inhibitors, 10, 0.5)
    grabbed = grabbed_by_other(line)
    C.STATE['keys_inhibitor'] = bool(locks) or grabbed
    if not C.STATE['keys_inhibitor']:
        # keys-inhibit fails; so that the rest of the chain can still be
        # tried, logind is told to leave the power key alone.
        path = '/run/systemd/logind.conf.d/50-vm-test.conf'
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write('[Login]\nHandlePowerKey=ignore\n')
        C.run(['systemctl', 'restart', 'systemd-logind.service'], check=True)
    C.expect(props.get(C.BUTTON_PROPERTY) == '1' and not C.power_switch(node)
             and not C.logind_holds(node),
             f'the uinput key {node}: {C.BUTTON_PROPERTY}={props.get(C.BUTTON_PROPERTY)}, '
             f'TAGS={props.get("TAGS")}, CURRENT_TAGS={props.get("CURRENT_TAGS")}, '
             f'open in logind: {C.logind_holds(node)}')
    return (f'QEMU\'s gpio-keys unbound ({", ".join(unbound) or "none"}); '
            f'pid {pid}: "{line}", owns com.quelt.EventBus1; not tagged power-switch, '
            f'not open in logind; ' + keys_protection(locks, grabbed))


def keys_protection(locks, grabbed):
    text = ('logind power-key lock ' + (f'held ({" ".join(locks[0].split())})' if locks else 'not held')
            + '; the device ' + ('grabbed (EVIOCGRAB) by hallkeeper-keys' if grabbed else 'not grabbed'))
    if not locks and not grabbed:
        text += ' (logind set to ignore the power key for the rest of the run)'
    C.STATE['keys_protection'] = text
    return text


def grabbed_by_other(line):
    """Whether another process holds the device named in the bridge's
    "Reading KEY_POWER from /dev/input/eventN (NAME)" line: our own grab
    fails with EBUSY then."""
    import errno
    from evdev import InputDevice
    m = re.search(r'from (/dev/input/event\d+)', line)
    if not m:
        return False
    dev = InputDevice(m.group(1))
    try:
        dev.grab()
        dev.ungrab()
        return False
    except OSError as e:
        return e.errno == errno.EBUSY
    finally:
        dev.close()


def check_keys_short():
    """Key-up after 0.5 s: SetAlarm(false); logind does not power off."""
    latencies = [C.key_short_press() for _ in range(5)]
    return f'5 presses of 0.5 s: SetAlarm(False) each, {min(latencies):.0f}-{max(latencies):.0f} ms after the key-up'


def check_keys_inhibit():
    C.expect(C.STATE.get('keys_inhibitor'),
             'no logind power-key lock and no grab: logind would power the box off on a short '
             'press; ' + '; '.join(C.message(e) for e in C.journal('-t', 'hallkeeper-keys')
                                   if 'logind' in C.message(e)))
    time.sleep(1.0)
    jobs = C.run(['systemctl', 'list-jobs', '--no-legend', '--no-pager']).stdout
    state = C.run(['systemctl', 'is-system-running']).stdout.strip()
    seen = [C.message(e) for e in C.journal('-u', 'systemd-logind.service')
            if 'ower key' in C.message(e)]
    C.expect('poweroff' not in jobs and 'shutdown' not in jobs and state == 'running',
             f'after short key presses: system {state}, jobs {jobs.strip()!r}')
    return (f'system still {state}, no power-off job after the short presses; '
            f'{C.STATE.get("keys_protection")}; logind: '
            f'{seen[-1] if seen else "no power-key message"}')


def check_keys_long():
    m = C.marks()
    key = C.STATE['key']
    t0 = key.down()
    time.sleep(2.5)
    key.up()
    C.expect(C.wait_until(lambda: C.FIRMWARE.since(m['firmware'], 'PowerOff'), 15),
             f'no PowerOff within 15 s; calls: {C.describe(C.new_calls(m))}')
    time.sleep(0.5)
    details = C.key_long_press(m, t0).replace('the tool started', 'the key-down')
    return details + '; firmware manager not armed: logged only'


def check_keys_replug():
    unplug()
    time.sleep(1.0)
    pid, line = plug()
    latency = C.key_short_press()
    return f'uinput device destroyed and made again; "{line}"; short press: SetAlarm(False) {latency:.0f} ms after the key-up'


def check_keys_unplug_held():
    m = C.marks()
    C.STATE['key'].down()
    time.sleep(0.8)
    unplug()
    time.sleep(3.0)
    calls = [(k, c) for k, c in C.new_calls(m) if c['method'] not in ('GetAll',)]
    bad = [c for _, c in calls if c['method'] in ('Beep', 'SetState', 'PowerOff')]
    C.expect(not bad, f'the key unplugged while held: {C.describe(calls)}')
    pid, line = plug()
    return (f'key down, device gone 0.8 s later: {C.describe(calls)} (no Beep, SetState, '
            f'PowerOff); plugged again: "{line}"')
