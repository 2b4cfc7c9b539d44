#!/usr/bin/python3
"""What the daemon asks of the device while the system bus stalls: on a bus
whose daemon the test stops (SIGSTOP) and lets go on again (SIGCONT), and
with a buzzer that never answers. The stop stays short, requests do not
pile up, a held-back request goes out soon after the bus is back, and a
power-off is sent in its time or not at all.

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
# A power-off reaches the firmware manager within 30 s of the hold's
# 2000 ms, or never.
POWER_OFF_WITHIN = 30.0
DROPPED_LINE = (LOG_ERR, 'Failed to perform power off. Message: Not sent within 30 s of the '
                'long press: the system bus or the device services did not answer in time')


def figure(text):
    print(f'figure: {text}', file=sys.stderr, flush=True)


class StallTestCase(test_daemon.DaemonTestCase):

    @contextlib.contextmanager
    def bus_stopped(self):
        """The system bus's daemon stopped: it reads and answers nothing
        until the block ends (or the test fails)."""
        pid = self.device.bus.process.pid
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

    def timed_stop(self):
        """SIGTERM; returns the seconds to the daemon's exit, which must be
        clean."""
        sent = time.monotonic()
        self.device.daemon.signal(signal.SIGTERM)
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


class RequestsHeldBack:
    """Short presses while the system bus stalls for longer than a call
    timeout: their SetAlarm reaches the buzzer within seconds of the bus's
    return, never lost, and many releases make at most two calls (the one
    under way and one that stands for the rest). One class per count of
    presses, so that the stalls run side by side."""

    presses = 1

    def test_released_during_a_long_stall(self):
        self.start()
        with self.bus_stopped():
            self.short_presses(self.presses)
            time.sleep(27.0)
            back = time.monotonic()
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm', timeout=30),
                        'the SetAlarm was lost to the stall')
        delay = self.device.buzzer.calls('SetAlarm')[0][0] - back
        figure(f'{self.presses} releases in a 27 s stall: SetAlarm {delay:.2f} s after '
               'the bus came back')
        self.assertLess(delay, RETURN_BOUND)
        time.sleep(3.0)
        calls = self.device.buzzer.calls('SetAlarm')
        self.assertLessEqual(len(calls), 2, calls)
        self.assertTrue(all(args == 'False' for _, _, args in calls), calls)
        self.assertEqual([START_LINE], self.lines())
        self.stop()


class OneRequestHeldBack(RequestsHeldBack, StallTestCase):
    presses = 1


class ManyRequestsHeldBack(RequestsHeldBack, StallTestCase):
    presses = 6


class PowerOffInTime:
    """The system bus stops as the long press ends. Back within the
    power-off's time, the sequence ends with its PowerOff; back after it,
    the power-off is dropped with its line and never reaches the firmware
    manager. One class per stall, so that they run side by side."""

    stall = 8.0

    def test_stall_during_the_sequence(self):
        self.start()
        pressed = time.monotonic()
        with self.bus_stopped():
            self.device.button('hold', 2300)
            time.sleep(self.stall - (time.monotonic() - pressed))
        if self.stall < POWER_OFF_WITHIN:
            self.assertTrue(self.device.firmware.wait_for('PowerOff', timeout=30))
            late = self.device.firmware.calls('PowerOff')[0][0] - pressed - 2.0
            figure(f'PowerOff {late:.2f} s after the 2000 ms, bus back after {self.stall} s')
            self.assertLess(late, POWER_OFF_WITHIN)
            self.assertEqual([START_LINE], self.lines())
        else:
            self.assert_lines([START_LINE, DROPPED_LINE], timeout=30)
            dropped = time.monotonic() - pressed - 2.0
            time.sleep(3.0)
            self.assertEqual([], self.device.firmware.calls('PowerOff'))
            figure(f'power-off dropped, seen {dropped:.2f} s after the 2000 ms, '
                   f'bus back after {self.stall} s')
        self.stop()


class PowerOffAfterShortStall(PowerOffInTime, StallTestCase):
    stall = 8.0


class PowerOffDroppedAfterLongStall(PowerOffInTime, StallTestCase):
    stall = 34.0


class ServicesNeverAnswer(StallTestCase):
    """Each call waits for GLib's default timeout (25 s), and the sequence
    goes on as if the service had answered with an error, until the
    power-off's time is up: the PowerOff, which could come only long after
    it, is dropped with its line."""

    services = {'buzzer': 'hang', 'led': 'hang', 'firmware': 'hang'}

    def test_every_step_times_out_and_the_power_off_is_dropped(self):
        self.start()
        pressed = time.monotonic()
        self.device.button('hold', 2300)
        self.assertTrue(self.device.buzzer.wait_for('Beep'))
        self.assertTrue(self.device.led.wait_for('SetState', timeout=30))
        self.assertGreaterEqual(self.device.led.calls()[0][0] - pressed, 2.0 + 24.0)
        self.assert_lines([START_LINE, (harness.LOG_WARNING, 'SetState failed: Timeout was '
                                        'reached'), DROPPED_LINE], timeout=30)
        time.sleep(1.0)
        self.assertEqual([], self.device.firmware.calls('PowerOff'))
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
