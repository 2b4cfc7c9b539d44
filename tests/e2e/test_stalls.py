#!/usr/bin/python3
"""What the daemon asks of the device while a bus stalls: on a bus whose
daemon the test stops (SIGSTOP) and lets go on again (SIGCONT), and with
services that answer slowly or never. The stop stays short, also during
the start, requests do not pile up, a held-back request waits on one
message and goes out soon after the bus is back, and a power-off is
written in its time, with the LED's booting state, or neither is.

The times these tests bound are generous (a busy machine is late by
seconds, not by a call timeout); each test prints what it measured.

Run: test_stalls.py --build-dir BUILD [unittest options]
"""

import contextlib
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..'))
import harness  # noqa: E402
import test_daemon  # noqa: E402
from harness import LOG_ERR  # noqa: E402
from test_daemon import START_LINE, STOP_LINE  # noqa: E402

# The stop ends within 5 s of SIGTERM; the bound leaves a busy machine
# room, and is still far below one call timeout (25 s).
STOP_BOUND = 12.0
# A held-back request goes out within 5 s of the bus's return.
RETURN_BOUND = 12.0
# A power-off is written within 30 s of the hold's 2000 ms, or never.
POWER_OFF_WITHIN = 30.0
DROPPED_LINE = (LOG_ERR, 'Failed to perform power off. Message: Not sent within 30 s of the '
                'long press: the system bus or the device services did not answer in time')
# The LED's lines when the bus did not answer in time for it.
LED_UNANSWERED_LINES = [
    (harness.LOG_INFO, 'Error Timeout was reached, failed to get proxy for service '
     'com.quelt.LEDController'),
    (harness.LOG_INFO, 'SetState failed: proxy is unset.'),
]


def figure(text):
    print(f'figure: {text}', file=sys.stderr, flush=True)


class StallTestCase(test_daemon.DaemonTestCase):

    @contextlib.contextmanager
    def bus_stopped(self, bus=None):
        """The system bus's daemon (or bus's) stopped: it reads and answers
        nothing until the block ends (or the test fails)."""
        pid = (bus or self.device.bus).process.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(pid, signal.SIGCONT)

    def short_presses(self, count):
        commands = []
        for _ in range(count):
            commands += ['press', 'wait', '20', 'release', 'wait', '20']
        self.device.button(*commands)

    def timed_stop(self, signum=signal.SIGTERM):
        """SIGTERM (or signum); returns the seconds to the daemon's exit,
        which must be clean."""
        sent = time.monotonic()
        self.device.daemon.signal(signum)
        status = self.device.daemon.wait(60)
        took = time.monotonic() - sent
        self.assertEqual(0, status)
        self.assertEqual(STOP_LINE, self.lines()[-1])
        return took


class StopBehindSilentBuzzer(StallTestCase):
    """Releases queue alarm-off requests behind one that the buzzer never
    answers. SIGTERM ends the daemon within seconds, the queued requests are
    not made, and the stop opens no connection to the system bus."""

    services = {'buzzer': 'hang'}

    def test_stop_with_requests_queued(self):
        for queued in (1, 4, 8):
            with self.subTest(queued=queued):
                self.restart_with(self.services)
                self.start()
                self.short_presses(1 + queued)
                # The first request is under way: the buzzer has it.
                self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
                time.sleep(0.5)
                hellos = harness.HelloCounter(self.device.bus.address)
                try:
                    took = self.timed_stop()
                    opened = hellos.count()
                finally:
                    hellos.close()
                figure(f'stop with {queued} queued behind a silent buzzer: {took:.2f} s, '
                       f'{opened} connections opened')
                self.assertLess(took, STOP_BOUND)
                self.assertEqual(0, opened, 'the stop opened a connection to the system bus')
                self.assertEqual(1, len(self.device.buzzer.calls('SetAlarm')),
                                 'a queued request was made after SIGTERM')
                self.assertEqual([START_LINE, STOP_LINE], self.lines())


class StopOnStoppedBus(StallTestCase):
    """SIGTERM while the system bus answers nothing: with alarm-off requests
    queued, and with a long press whose sequence waits on the bus. The
    daemon ends within seconds, and nothing it asked for reaches a device
    service once the bus is back."""

    def test_stop_while_the_bus_is_stopped(self):
        cases = {
            'alarm-off requests queued': lambda: self.short_presses(3),
            'a long press under way': lambda: self.device.button('hold', 2300),
        }
        for name, act in cases.items():
            with self.subTest(name):
                self.restart_with(self.services)
                self.start()
                with self.bus_stopped():
                    act()
                    time.sleep(1.0)
                    took = self.timed_stop()
                figure(f'stop on a stopped bus, {name}: {took:.2f} s')
                self.assertLess(took, STOP_BOUND)
                time.sleep(2.0)
                for service in self.device.services.values():
                    self.assertEqual([], service.calls(), service.key)
                self.assertEqual([START_LINE, STOP_LINE], self.lines())


class StopDuringTheStart(StallTestCase):
    """A quit signal while the daemon is still connecting, to a system bus
    or an event bus that answers nothing: the daemon ends within seconds,
    with status 0 and its stop line, as after any stop."""

    def test_stop_while_connecting(self):
        for bus_name in ('system bus', 'event bus'):
            for signum in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(bus=bus_name, signal=signum.name):
                    self.restart_with(self.services)
                    bus = self.device.bus if bus_name == 'system bus' else self.device.events
                    with self.bus_stopped(bus):
                        self.device.start_daemon(wait_subscribed=False)
                        self.assertTrue(self.device.syslog.wait_for(START_LINE[1]))
                        time.sleep(2.0)
                        took = self.timed_stop(signum)
                    figure(f'{signum.name} while connecting to a stopped {bus_name}: '
                           f'{took:.2f} s')
                    self.assertLess(took, STOP_BOUND)
                    self.assertEqual([START_LINE, STOP_LINE], self.lines())


class StopBehindSlowBuzzer(StallTestCase):
    """The stop lets the request under way finish when it can within its
    grace (a buzzer that answers in 0.7 s), and starts none of those
    queued behind it."""

    services = {'buzzer': 'slow'}

    def test_the_request_under_way_ends_and_no_queued_one_starts(self):
        self.start()
        self.short_presses(3)
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        called = self.device.buzzer.calls('SetAlarm')[0][0]
        self.device.daemon.signal(signal.SIGTERM)
        self.assertEqual(0, self.device.daemon.wait(STOP_BOUND))
        ended = time.monotonic()
        figure(f'stop behind a 0.7 s SetAlarm: ended {ended - called:.2f} s after its call')
        # The answer comes 0.7 s after the call: the daemon waited for it.
        self.assertGreater(ended - called, 0.6, 'the request under way was cut off')
        time.sleep(1.5)
        self.assertEqual(1, len(self.device.buzzer.calls('SetAlarm')),
                         'a queued request was made after SIGTERM')
        self.assertEqual([START_LINE, STOP_LINE], self.lines())


class RequestsMerge(StallTestCase):
    """Releases that come faster than the buzzer answers, or during a stall
    of a few seconds: at most one request waits behind the one under way,
    standing for all of them, and the last release is still answered."""

    def test_releases_while_a_request_is_under_way(self):
        cases = {
            # (services, seconds the bus stalls, the most SetAlarm calls)
            'a buzzer that answers in 0.7 s': ({'buzzer': 'slow'}, 0, 4),
            'a stall of 4 s': ({}, 4.0, 2),
        }
        for name, (services, stall, most) in cases.items():
            with self.subTest(name):
                self.restart_with(services)
                self.start()
                with contextlib.ExitStack() as stack:
                    if stall:
                        stack.enter_context(self.bus_stopped())
                    began = time.monotonic()
                    self.short_presses(9)
                    before_last = time.monotonic()
                    self.short_presses(1)
                    time.sleep(max(0.0, stall - (time.monotonic() - began)))
                time.sleep(3.0)
                calls = self.device.buzzer.calls('SetAlarm')
                figure(f'10 releases, {name}: {len(calls)} SetAlarm, the last '
                       f'{calls[-1][0] - before_last:.2f} s after the last release')
                self.assertLessEqual(len(calls), most, calls)
                self.assertGreater(calls[-1][0], before_last,
                                   'the last release got no request of its own')
                self.assertTrue(all(args == 'False' for _, _, args in calls), calls)
                self.assertEqual([START_LINE], self.lines())
                self.stop()


class RequestsHeldBack:
    """Short presses while the system bus stalls for longer than a call
    timeout: their SetAlarm reaches the buzzer within seconds of the bus's
    return, never lost, and many releases make at most two calls (the one
    under way and one that stands for the rest). While the stall lasts,
    the daemon adds at most one message that asks whether the bus answers
    again, once its proxy's own lookups have timed out. One class per
    count of presses, so that the stalls run side by side."""

    presses = 1
    # Longer than the proxy's 25 s lookup, and (for one class) long enough
    # after it that probes repeated every few seconds would show.
    stall = 27.0

    def test_released_during_a_long_stall(self):
        self.start()
        probes = harness.BusMonitor(
            self.device.bus.address, "type='method_call',destination='org.freedesktop.DBus'")
        self.addCleanup(probes.close)
        with self.bus_stopped():
            self.short_presses(self.presses)
            time.sleep(self.stall)
            back = time.monotonic()
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm', timeout=30),
                        'the SetAlarm was lost to the stall')
        delay = self.device.buzzer.calls('SetAlarm')[0][0] - back
        figure(f'{self.presses} releases in a {self.stall:.0f} s stall: SetAlarm {delay:.2f} s '
               'after the bus came back')
        self.assertLess(delay, RETURN_BOUND)
        time.sleep(3.0)
        calls = self.device.buzzer.calls('SetAlarm')
        self.assertLessEqual(len(calls), 2, calls)
        self.assertTrue(all(args == 'False' for _, _, args in calls), calls)
        figure(f'{self.presses} releases in a {self.stall:.0f} s stall: {probes.count("GetId")} GetId, '
               f'{probes.count("GetNameOwner")} GetNameOwner')
        self.assertLessEqual(probes.count('GetId'), 1, 'a probe followed an unanswered one')
        self.assertEqual([START_LINE], self.lines())
        self.stop()


class OneRequestHeldBack(RequestsHeldBack, StallTestCase):
    presses = 1
    stall = 35.0


class ManyRequestsHeldBack(RequestsHeldBack, StallTestCase):
    presses = 6


class PowerOffInTime:
    """The system bus stops as the long press begins (stall counts from
    there). Back within the
    power-off's window, the sequence ends with its SetState and its
    PowerOff, also once the beep's own lookups have timed out (the bus back
    27 s after the 2000 ms);
    back after it, the LED is not asked to show a shutdown, and the
    power-off is dropped with its line when the window ends, while the bus
    is still stopped; neither ever reaches the device. One class per
    stall, so that they run side by side."""

    stall = 8.0

    def test_stall_during_the_sequence(self):
        self.start()
        pressed = time.monotonic()
        with self.bus_stopped():
            self.device.button('hold', 2300)
            if self.stall > POWER_OFF_WITHIN:
                self.assert_lines([START_LINE] + LED_UNANSWERED_LINES + [DROPPED_LINE],
                                  timeout=self.stall - 1.0 - (time.monotonic() - pressed))
                dropped = time.monotonic() - pressed - 2.0
            time.sleep(max(0.0, self.stall - (time.monotonic() - pressed)))
        if self.stall < POWER_OFF_WITHIN:
            self.assertTrue(self.device.firmware.wait_for('PowerOff', timeout=30))
            late = self.device.firmware.calls('PowerOff')[0][0] - pressed - 2.0
            figure(f'PowerOff {late:.2f} s after the 2000 ms, bus back after {self.stall} s')
            self.assertLess(late, POWER_OFF_WITHIN)
            self.assertEqual(['"LED_STATE_BOOTING"'],
                             [args for _, _, args in self.device.led.calls('SetState')])
            self.assertEqual([START_LINE], self.lines())
        else:
            figure(f'power-off dropped {dropped:.2f} s after the 2000 ms, '
                   f'bus back after {self.stall} s')
            # The window is the whole 30 s.
            self.assertGreater(dropped, POWER_OFF_WITHIN - 1.0)
            time.sleep(3.0)
            self.assertEqual([], self.device.led.calls('SetState'),
                             'the LED shows a shutdown that never comes')
            self.assertEqual([], self.device.firmware.calls('PowerOff'))
        self.stop()


class PowerOffAfterShortStall(PowerOffInTime, StallTestCase):
    stall = 8.0


class PowerOffAfterTheBeepTimedOut(PowerOffInTime, StallTestCase):
    stall = 29.0


class PowerOffDroppedAfterLongStall(PowerOffInTime, StallTestCase):
    stall = 34.0


class LedTooLateForItsPowerOff(StallTestCase):
    """The buzzer never answers, so the beep waits GLib's 25 s; the bus
    stops just before that and comes back after the window. The LED's
    proxy, asked for in the window, is made only after it: SetState is not
    written, since its PowerOff could not follow in time, and the
    power-off is dropped."""

    services = {'buzzer': 'hang'}

    def test_no_led_once_the_power_off_cannot_follow(self):
        self.start()
        pressed = time.monotonic()
        self.device.button('hold', 2300)
        self.assertTrue(self.device.buzzer.wait_for('Beep'))
        time.sleep(max(0.0, pressed + 2.0 + 24.0 - time.monotonic()))
        with self.bus_stopped():
            time.sleep(max(0.0, pressed + 2.0 + POWER_OFF_WITHIN + 3.0 - time.monotonic()))
        self.assert_lines([START_LINE,
                           (harness.LOG_INFO, 'Error Not sent: the power-off could no longer '
                            'follow within 30 s of the long press, failed to get proxy for '
                            'service com.quelt.LEDController'),
                           (harness.LOG_INFO, 'SetState failed: proxy is unset.'),
                           DROPPED_LINE], timeout=10)
        time.sleep(1.0)
        self.assertEqual([], self.device.led.calls('SetState'),
                         'the LED shows a shutdown that never comes')
        self.assertEqual([], self.device.firmware.calls('PowerOff'))
        self.stop()


class ServicesNeverAnswer(StallTestCase):
    """The bus answers and the services never do. Each step waits as long
    as GLib would (25 s), but no later than the window leaves it: the beep
    until 2 s before its end, the LED until 0.5 s before it. Then the
    PowerOff is written, still within the window, once; its own answer is
    waited for as long as GLib waits."""

    services = {'buzzer': 'hang', 'led': 'hang', 'firmware': 'hang'}

    def test_every_step_waits_within_the_window(self):
        self.start()
        pressed = time.monotonic()
        self.device.button('hold', 2300)
        self.assertTrue(self.device.buzzer.wait_for('Beep'))
        self.assertTrue(self.device.firmware.wait_for('PowerOff', timeout=40))
        state = self.device.led.calls('SetState')[0][0] - pressed - 2.0
        power_off = self.device.firmware.calls('PowerOff')[0][0] - pressed - 2.0
        figure(f'SetState {state:.2f} s and PowerOff {power_off:.2f} s after the 2000 ms')
        self.assertGreaterEqual(state, 25.0 - 1.0)
        self.assertLess(power_off, POWER_OFF_WITHIN + 2.0)
        self.assert_lines([START_LINE, (harness.LOG_WARNING, 'SetState failed: Timeout was '
                                        'reached'),
                           (LOG_ERR, 'Failed to perform power off. Message: Timeout was '
                            'reached')], timeout=40)
        self.assertEqual(1, len(self.device.firmware.calls('PowerOff')))
        self.stop()


class FirmwareNeverAnswers(StallTestCase):
    """A PowerOff that went out is never sent again: the firmware manager
    that does not answer gets it once, and the call's timeout is logged."""

    services = {'firmware': 'hang'}

    def test_power_off_sent_once(self):
        self.start()
        self.device.button('hold', 2300)
        self.assertTrue(self.device.firmware.wait_for('PowerOff'))
        self.assert_lines([START_LINE, (LOG_ERR, 'Failed to perform power off. Message: '
                                        'Timeout was reached')], timeout=40)
        self.assertEqual(1, len(self.device.firmware.calls('PowerOff')))
        self.stop()


if __name__ == '__main__':
    harness.test_main(lambda d: setattr(test_daemon, 'BUILD_DIR', d))
