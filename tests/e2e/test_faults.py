#!/usr/bin/python3
"""Fault tests of the real daemon: the bus going away, device services that
never answer, quit signals at random moments, and an event storm.

Run: test_faults.py --build-dir BUILD [unittest options]
"""

import os
import random
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..'))
import harness  # noqa: E402
import test_daemon  # noqa: E402
from test_daemon import START_LINE, STOP_LINE  # noqa: E402
from test_stalls import STOP_BOUND  # noqa: E402



class BusGoesAway(test_daemon.DaemonTestCase):
    """GLib's connections to the system bus raise SIGTERM in the process when
    the bus closes them, and so does the event consumer's to the event bus:
    the daemon stops with its stop line and status 0, and its service
    manager starts it again once a bus is back."""

    def kill_bus_and_expect_clean_stop(self, bus=None):
        bus = bus or self.device.bus
        bus.process.kill()
        bus.process.wait(5)
        self.assertEqual(0, self.device.daemon.wait(10))
        self.assertEqual(STOP_LINE, self.lines()[-1])

    def test_event_bus_goes_away(self):
        self.start()
        self.device.button('press', 'release')
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        self.kill_bus_and_expect_clean_stop(self.device.events)
        self.assertEqual([START_LINE, STOP_LINE], self.lines())

    def test_idle_daemon_stops_cleanly_and_runs_again_on_a_new_bus(self):
        self.start()
        self.kill_bus_and_expect_clean_stop()
        self.assertEqual([START_LINE, STOP_LINE], self.lines())
        # A new bus on the same socket, new services, and the daemon again.
        os.unlink(self.device.bus.socket)
        self.device.bus = harness.SystemBus(self.device.workdir)
        self.device.bus.event_address = self.device.events.address
        for key, service in list(self.device.services.items()):
            service.stop()
            self.device.services[key] = harness.MockService(self.device.bus, self.device.workdir, key)
        self.start()
        self.device.button('press', 'release')
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        self.stop()

    def test_bus_goes_away_after_work_and_while_the_button_is_held(self):
        self.start()
        self.device.button('press', 'release')
        self.assertTrue(self.device.buzzer.wait_for('SetAlarm'))
        # The publisher stays: the press is still pending when the bus goes.
        publisher = harness.Publisher(self.device.events.address)
        try:
            publisher.press()
            self.kill_bus_and_expect_clean_stop()
        finally:
            publisher.close()
        self.assertEqual([START_LINE, STOP_LINE], self.lines())


class StopDuringACallThatHangs(test_daemon.DaemonTestCase):
    """A long press's sequence holds up the main loop in a call that a
    device service never answers (SetState, or PowerOff): either quit
    signal ends the daemon within seconds, not at the call's timeout, with
    its stop line and nothing else logged."""

    def test_each_quit_signal_ends_the_wait(self):
        for key, method in (('led', 'SetState'), ('firmware', 'PowerOff')):
            for signum in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(service=key, signal=signum.name):
                    self.restart_with({key: 'hang'})
                    self.start()
                    self.device.button('hold', 2300)
                    self.assertTrue(self.device.services[key].wait_for(method))
                    time.sleep(0.5)
                    sent = time.monotonic()
                    self.device.daemon.signal(signum)
                    self.assertEqual(0, self.device.daemon.wait(60))
                    took = time.monotonic() - sent
                    print(f'figure: {signum.name} during a {method} never answered: '
                          f'stopped in {took:.2f} s', file=sys.stderr, flush=True)
                    self.assertLess(took, STOP_BOUND)
                    self.assertEqual([START_LINE, STOP_LINE], self.lines())
                    if key == 'led':
                        time.sleep(0.5)
                        self.assertEqual([], self.device.firmware.calls())


class RandomQuitSignals:
    """SIGTERM or SIGINT at a random moment of a random press, hold and
    release pattern: always the stop line, always status 0. The 200 cycles
    are shared out among the classes below, which run side by side, each
    on its own seed: HK_SEED=N repeats a class's run (a failure names the
    seed). Each daemon logs to a syslog socket of its own: a process id can
    come round again within a run on a busy machine."""

    CYCLES = 200
    PARTS = 5
    AT_ONCE = 8
    part = None

    def test_quit_at_random_moments(self):
        seed = int(os.environ.get('HK_SEED', '0')) or random.randrange(1, 2**32)
        rng = random.Random(f'{seed}/{self.part}')
        publisher = harness.Publisher(self.device.events.address)
        cycles = self.CYCLES // self.PARTS
        done = 0
        try:
            while done < cycles:
                batch = min(self.AT_ONCE, cycles - done)
                self.assertTrue(self.device.wait_unsubscribed())
                catchers = []
                daemons = []
                try:
                    for n in range(batch):
                        folder = os.path.join(self.device.workdir, f'daemon-{done + n}')
                        os.mkdir(folder)
                        catchers.append(harness.SyslogCatcher(folder))
                        daemons.append(harness.Daemon(self.device.daemon_binary, self.device.bus,
                                                      catchers[-1]))
                    self.assertTrue(self.device.wait_subscribed(count=batch))
                    t0 = time.monotonic()
                    plan = sorted((rng.uniform(0, 2.8), n, rng.choice([signal.SIGTERM, signal.SIGINT]))
                                  for n in range(batch))
                    pressed = False
                    for at, n, signum in plan:
                        while time.monotonic() - t0 < at:
                            if rng.random() < 0.3:
                                publisher.send({'button': '1', 'pressed': '0' if pressed else '1'})
                                pressed = not pressed
                            time.sleep(rng.uniform(0.0, 0.4))
                        daemons[n].signal(signum)
                    for daemon, catcher in zip(daemons, catchers):
                        self.assertEqual(0, daemon.wait(30), f'daemon {daemon.pid}, HK_SEED={seed}')
                        records = catcher.messages()
                        lines = [r['message'] for r in records]
                        where = f'daemon {daemon.pid}, HK_SEED={seed}: {lines}'
                        self.assertEqual([daemon.pid] * len(records), [r['pid'] for r in records],
                                         where)
                        self.assertEqual(START_LINE[1], lines[0] if lines else None, where)
                        self.assertEqual(STOP_LINE[1], lines[-1], where)
                        for line in lines[1:-1]:
                            self.assertIn(line, ('Timer already running for button press',), where)
                finally:
                    for daemon in daemons:
                        daemon.stop()
                    for catcher in catchers:
                        catcher.close()
                if pressed:
                    publisher.release()
                done += batch
        finally:
            publisher.close()


class RandomQuitSignals1(RandomQuitSignals, test_daemon.DaemonTestCase):
    part = 1


class RandomQuitSignals2(RandomQuitSignals, test_daemon.DaemonTestCase):
    part = 2


class RandomQuitSignals3(RandomQuitSignals, test_daemon.DaemonTestCase):
    part = 3


class RandomQuitSignals4(RandomQuitSignals, test_daemon.DaemonTestCase):
    part = 4


class RandomQuitSignals5(RandomQuitSignals, test_daemon.DaemonTestCase):
    part = 5


class EventStorm(test_daemon.DaemonTestCase):
    """60,000 events as fast as the bus takes them, none of which is a
    press: the daemon keeps up, its memory stays put, it logs nothing, and a
    short press afterwards still silences the alarm within 1 s.

    The storm is sent in bursts of 1000, each answered before the next one
    goes. What the bus delivers waits in GDBus's queue for the event thread,
    in the arena of GDBus's worker thread, about 1.8 KiB an event of this
    mix: how deep that queue gets depends on how often the busy machine lets
    the event thread run, at most one burst, and resident memory keeps the
    deepest queue's mark. So the mark rises now and then by up to about
    1.8 MiB, in a few rounds, and then stays; a leak rises in every round.
    After 4 rounds of 5,000 events that set the mark, the resident size may
    grow by more than STEP_KIB in at most MAX_RISING of the next 8 rounds (a
    leak of 22 bytes an event grows by over 100 KiB a round)."""

    BURST = 1000
    ROUND = 5000
    WARM_UP_ROUNDS = 4
    ROUNDS = 8
    STEP_KIB = 64
    MAX_RISING = 5
    # The storm keeps processors busy, and a press after it has 1 s: with
    # no other test beside it.
    run_alone = True

    def test_storm(self):
        daemon = self.start()
        publisher = harness.Publisher(self.device.events.address)
        try:
            answered = 0

            def press_and_wait(timeout=60):
                nonlocal answered
                publisher.press()
                publisher.release()
                answered += 1
                self.assertTrue(self.device.buzzer.wait_for('SetAlarm', answered, timeout=timeout))

            for _ in range(20):  # warm-up, as in service
                press_and_wait()
            big = 'x' * 1000
            storm = [{'button': '1', 'pressed': '0'}, {'button': '2', 'pressed': '1'},
                     {'button': '1'}, {'button': '1', 'pressed': big}, {'pressed': '1'},
                     {'button': '1', 'pressed': '0', big: big}]
            resident = []
            t0 = time.monotonic()
            for _ in range(self.WARM_UP_ROUNDS + self.ROUNDS):
                for i in range(self.ROUND):
                    publisher.send(storm[i % len(storm)], flush=False)
                    if i % self.BURST == self.BURST - 1:
                        # The marker: once it is answered, the burst has been consumed.
                        press_and_wait()
                resident.append(harness.rss_kib(daemon.pid))
            elapsed = time.monotonic() - t0
            events = (self.WARM_UP_ROUNDS + self.ROUNDS) * self.ROUND
            print(f'\nstorm of {events} events consumed in {elapsed:.1f} s', file=sys.stderr)
            # A short press right after: silenced within 1 s.
            publisher.press()
            released = time.monotonic()
            publisher.release()
            self.assertTrue(self.device.buzzer.wait_for('SetAlarm', answered + 1, timeout=5))
            self.assertLess(self.device.buzzer.calls('SetAlarm')[-1][0] - released, 1.0)
            measured = resident[self.WARM_UP_ROUNDS - 1:]
            growth = [b - a for a, b in zip(measured, measured[1:])]
            print(f'resident size after each round: {resident} KiB; growth over the last '
                  f'{self.ROUNDS}: {growth} KiB', file=sys.stderr)
            rising = [g for g in growth if g > self.STEP_KIB]
            self.assertLessEqual(len(rising), self.MAX_RISING,
                                 f'resident memory rose in most rounds: {growth} KiB')
            self.assertEqual([START_LINE], self.lines())
            self.assertEqual([], self.device.led.calls())
        finally:
            publisher.close()
        self.stop()


class ShortPressSoak(test_daemon.DaemonTestCase):
    """Thousands of short presses, each with its own buzzer request and
    proxy: after the first 500 have set the heap's mark, 2000 more
    leave the resident size within BOUND_KIB (a proxy or a connection kept
    from each would take several times that)."""

    WARM_UP = 500
    PRESSES = 2000
    BOUND_KIB = 512
    # Presses as fast as the bus takes them keep processors busy: with no
    # other test beside it, whose bounds on time it would eat into.
    run_alone = True

    def test_short_presses(self):
        daemon = self.start()
        publisher = harness.Publisher(self.device.events.address)
        answered = 0

        def presses(count):
            # Each release once the one before has its call: one request,
            # with its proxy, per press (releases that came faster would
            # share one).
            nonlocal answered
            for _ in range(count):
                publisher.press(flush=False)
                publisher.release()
                answered += 1
                self.assertTrue(harness.wait_until(
                    lambda: len(self.device.buzzer.calls('SetAlarm')) >= answered, 60, 0.001))

        try:
            presses(self.WARM_UP)
            before = harness.rss_kib(daemon.pid)
            t0 = time.monotonic()
            presses(self.PRESSES)
            elapsed = time.monotonic() - t0
            growth = harness.rss_kib(daemon.pid) - before
        finally:
            publisher.close()
        print(f'\n{self.PRESSES} short presses in {elapsed:.1f} s; '
              f'resident memory growth: {growth} KiB', file=sys.stderr)
        self.assertLess(growth, self.BOUND_KIB)
        self.assertEqual([], self.device.led.calls())
        self.assertEqual([START_LINE], self.lines())
        self.stop()


def main():
    harness.test_main(lambda d: setattr(test_daemon, 'BUILD_DIR', d))


if __name__ == '__main__':
    main()
