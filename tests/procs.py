"""Processes by name and what they have used, read from /proc. Shared by
the tests and by the checks in the test VM (tools/vm-test puts this file
beside vm/'s modules)."""

import os
import time


def comm(pid):
    """The process's name as the kernel keeps it (15 characters at most),
    or None when it is gone."""
    try:
        with open(f'/proc/{pid}/comm', encoding='utf-8') as f:
            return f.read().strip()
    except OSError:
        return None


def children(pid):
    """The processes pid started that still run, or [] when it is gone."""
    try:
        with open(f'/proc/{pid}/task/{pid}/children', encoding='utf-8') as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def process_named(pid, name, depth=8):
    """pid itself or the nearest of its descendants (children first) named
    name (cut to 15 characters, as the kernel cuts it), or None."""
    name = name[:15]
    level = [pid]
    for _ in range(depth + 1):
        for p in level:
            if comm(p) == name:
                return p
        below = [c for p in level for c in children(p)]
        if not below:
            return None
        level = below
    return None


def cpu_seconds(pid):
    """The processor time (user and system) the process has used, or None
    when it is gone."""
    try:
        with open(f'/proc/{pid}/stat', encoding='utf-8') as f:
            fields = f.read().rsplit(')', 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def descendants(pid):
    """pid and every process below it."""
    found, level = [], [pid]
    while level:
        found += level
        below = [c for p in level for c in children(p)]
        level = below
    return found


def runnable(pid):
    """Whether a thread of the process runs or waits for a processor."""
    try:
        tasks = os.listdir(f'/proc/{pid}/task')
    except OSError:
        return False
    for task in tasks:
        try:
            with open(f'/proc/{pid}/task/{task}/stat', encoding='utf-8') as f:
                if f.read().rsplit(')', 1)[1].split()[0] == 'R':
                    return True
        except OSError:
            pass
    return False


def wait_idle(pid, quiet=0.5, timeout=20.0):
    """Waits until pid and its descendants have used no processor time,
    and none of their threads could run, for quiet seconds (a program done
    with what it was given, blocked until the next), or timeout; True when
    they did."""
    def used():
        procs = descendants(pid)
        busy = any(runnable(p) for p in procs)
        return busy, sum(t for t in (cpu_seconds(p) for p in procs) if t is not None)
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        busy, now = used()
        if busy or now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return True
        time.sleep(0.05)
    return False
