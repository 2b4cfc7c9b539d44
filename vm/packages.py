"""The packages: hallkeeper and hallkeeper-tools installed, removed,
purged and installed again; hallkeeper-keys installed, taking the button
from logind, with no complaint from the event bus about its policy, and
removed, giving it back; all three installed into another root (dpkg
--root), leaving the running system alone. --break eventbus, --break
receive and --break logind change the installed files here; --break
keyspolicy and --break dpkgroot repack the packages as they were made
before (the publisher's policy file in the event bus's folder; Debian 12's
own systemd snippets, which act on the running system from another
root)."""

import glob
import os
import re
import shutil
import tempfile
import time

import common as C


def deb(name):
    found = sorted(glob.glob(f'{C.DEBS}/{name}_*_arm64.deb'))
    return found[-1] if found else None


EVENT_BUS_UNITS = ('hallkeeper-event-bus.socket', 'hallkeeper-event-bus.service')
BREAK_EVENT_BUS_POLICY = '/etc/hallkeeper/event-bus.d/zz-vm-test-break.conf'


def repacked(path, change):
    """The package at path unpacked, changed by change(folder), and built
    again in a folder of its own: its path."""
    work = tempfile.mkdtemp(prefix='hk-repack-')
    tree = os.path.join(work, 'tree')
    C.run(['dpkg-deb', '-R', path, tree], check=True)
    change(tree)
    out = os.path.join(work, os.path.basename(path))
    C.run(['dpkg-deb', '--root-owner-group', '-b', tree, out], check=True, timeout=300)
    return out


KEYS_POLICY_SHIPPED = 'usr/share/hallkeeper-keys/event-bus.conf'
KEYS_POLICY_IN_FOLDER = 'usr/share/hallkeeper/event-bus.d/hallkeeper-keys.conf'


def policy_in_the_folder(tree):
    """--break keyspolicy: hallkeeper-keys' policy file shipped in the event
    bus's folder, where the bus reads it before postinst makes the user."""
    os.makedirs(os.path.dirname(os.path.join(tree, KEYS_POLICY_IN_FOLDER)), exist_ok=True)
    shutil.copy2(os.path.join(tree, KEYS_POLICY_SHIPPED), os.path.join(tree, KEYS_POLICY_IN_FOLDER))
    md5 = os.path.join(tree, 'DEBIAN', 'md5sums')
    with open(md5, encoding='utf-8') as f:
        line = [l for l in f.read().splitlines() if l.endswith(' ' + KEYS_POLICY_SHIPPED)][0]
    with open(md5, 'a', encoding='utf-8') as f:
        f.write(line.replace(KEYS_POLICY_SHIPPED, KEYS_POLICY_IN_FOLDER) + '\n')


def keys_deb():
    path = deb('hallkeeper-keys')
    return repacked(path, policy_in_the_folder) if C.BREAK == 'keyspolicy' else path


def install(debs):
    out = C.run(['apt-get', 'install', '-y', '-q'] + debs, timeout=300,
                env=dict(os.environ, DEBIAN_FRONTEND='noninteractive'))
    C.expect(out.returncode == 0,
             f'apt-get install failed: {out.stdout[-800:]} {out.stderr[-800:]}')
    apply_break_event_bus()


def apply_break_event_bus():
    """--break eventbus, after each installation: the event bus's
    configuration lets every user connect (a file in the folder of a
    board's publishers that it includes), and its socket is opened by a
    drop-in written before the installation."""
    if C.BREAK != 'eventbus' or C.show(EVENT_BUS_UNITS[1], 'LoadState').get(
            'LoadState') != 'loaded':
        return
    os.makedirs(os.path.dirname(BREAK_EVENT_BUS_POLICY), exist_ok=True)
    with open(BREAK_EVENT_BUS_POLICY, 'w', encoding='utf-8') as f:
        f.write('<busconfig>\n  <policy context="default">\n    <allow user="*"/>\n'
                '  </policy>\n</busconfig>\n')
    C.run(['systemctl', 'try-reload-or-restart', EVENT_BUS_UNITS[1]])


def processes_of(uid):
    pids = []
    for d in glob.glob('/proc/[0-9]*'):
        try:
            if os.stat(d).st_uid == uid:
                pids.append(int(os.path.basename(d)))
        except OSError:
            pass
    return pids


# --- hallkeeper and hallkeeper-tools -----------------------------------------

def check_install():
    for path in C.KILL_DROPINS:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write('# tools/vm-test: a refused system call kills (SIGSYS) instead of EPERM.\n'
                    '[Service]\nSystemCallErrorNumber=\n')
    debs = [deb('hallkeeper'), deb('hallkeeper-tools')]
    C.expect(all(debs), f'packages missing in {C.DEBS}: {os.listdir(C.DEBS)}')
    t = time.monotonic()
    install(debs)
    took = time.monotonic() - t
    enabled = C.run(['systemctl', 'is-enabled', C.UNIT]).stdout.strip()
    C.expect(enabled == 'enabled', f'{C.UNIT} is {enabled!r} after install')
    uid = C.hallkeeper_uid()
    C.expect(uid is not None, 'no user hallkeeper after install')
    pid, name = C.wait_ready()
    C.STATE['files'] = C.run(['dpkg', '-L', 'hallkeeper'], check=True).stdout.split('\n')
    return (f'installed {", ".join(os.path.basename(d) for d in debs)} in {took:.1f} s; '
            f'{C.UNIT} enabled, running as pid {pid} ({name}), user hallkeeper uid {uid}')


def check_remove_purge():
    files = [f for f in C.STATE.get('files', []) if f and f != '/.']
    C.expect(files, 'no file list from dpkg -L hallkeeper')
    env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
    out = C.run(['apt-get', 'remove', '-y', '-q', 'hallkeeper'], env=env, timeout=300)
    C.expect(out.returncode == 0, f'apt-get remove failed: {out.stdout[-500:]} {out.stderr[-500:]}')
    active = C.run(['systemctl', 'is-active', C.UNIT]).stdout.strip()
    left = processes_of(C.hallkeeper_uid())
    C.expect(active != 'active' and not left, f'after remove: {C.UNIT} {active}, processes {left}')
    out = C.run(['apt-get', 'purge', '-y', '-q', 'hallkeeper'], env=env, timeout=300)
    C.expect(out.returncode == 0, f'apt-get purge failed: {out.stdout[-500:]} {out.stderr[-500:]}')
    status = C.run(['dpkg-query', '-W', '-f=${Status}', 'hallkeeper']).stdout.strip()
    C.expect(status in ('', 'unknown ok not-installed', 'deinstall ok not-installed')
             or 'not-installed' in status, f'dpkg status after purge: {status!r}')
    remaining = [f for f in files if os.path.lexists(f) and not os.path.isdir(f)]
    dirs = [f for f in files if os.path.isdir(f) and 'hallkeeper' in f]
    C.expect(not remaining and not dirs, f'left after purge: {remaining + dirs}')
    links = C.run(['find', '/etc/systemd/system', '-name', '*hallkeeper*']).stdout.split()
    links = [f for f in links if not f.startswith(os.path.dirname(C.BREAK_SYSCALL))
             and not f.startswith(os.path.dirname(C.EVENT_BUS_BROKER_DROPIN))]
    helper = glob.glob('/var/lib/systemd/deb-systemd-helper-*/**/*hallkeeper*', recursive=True)
    C.expect(not links and not helper, f'enablement left after purge: {links + helper}')
    user = C.hallkeeper_uid()
    debs = [deb('hallkeeper')]
    tools = C.run(['dpkg-query', '-W', '-f=${Status}', 'hallkeeper-tools']).stdout
    if tools.find(' installed') < 0:
        debs.append(deb('hallkeeper-tools'))
    install(debs)
    enabled = C.run(['systemctl', 'is-enabled', C.UNIT]).stdout.strip()
    C.expect(enabled == 'enabled', f'{C.UNIT} is {enabled!r} after installing again')
    pid, _ = C.wait_ready()
    return (f'remove stopped the daemon; purge left none of its {len(files)} paths and no '
            f'enablement (user hallkeeper {"kept" if user is not None else "removed"}); '
            f'installed again, running as pid {pid}')


# --- hallkeeper-keys ---------------------------------------------------------

KEYS_RULE = '/lib/udev/rules.d/71-hallkeeper-keys.rules'
KEYS_POLICY = '/usr/share/dbus-1/system.d/com.quelt.Hallkeeper.Keys.conf'


def break_keys_package():
    """--break receive and --break logind: the installed package loses
    what they name."""
    if C.BREAK == 'receive':
        text = open(KEYS_POLICY, encoding='utf-8').read()
        text = re.sub(r'\s*<(deny|allow) receive_type="signal"[^>]*/>', '', text)
        with open(KEYS_POLICY, 'w', encoding='utf-8') as f:
            f.write(text)
        C.run(['systemctl', 'reload', 'dbus.service'], check=True)
    elif C.BREAK == 'logind':
        text = open(KEYS_RULE, encoding='utf-8').read()
        text = '\n'.join(line for line in text.splitlines() if 'TAG-=' not in line) + '\n'
        with open(KEYS_RULE, 'w', encoding='utf-8') as f:
            f.write(text)
        C.run(['udevadm', 'control', '--reload'], check=True)
        C.run(['udevadm', 'trigger', '--settle', '--action=change', '--subsystem-match=input'],
              check=True)


def check_keys_install():
    """With QEMU's gpio-keys bound, which logind has watched since boot:
    installing takes the button from logind (udev's change event drops
    its power-switch tag, and logind closes it) and the bridge takes it."""
    names, nodes = C.board_gpio_keys()
    C.expect(nodes, f'no event device of the board\'s gpio-keys ({names})')
    node = C.STATE['board_node'] = nodes[0]
    failures = []
    if not C.wait_until(lambda: C.logind_holds(node), 20, 0.5):
        failures.append(f'before the install logind does not watch {node}: '
                        f'{C.logind_watching_lines(node)}')
    C.run(['modprobe', 'uinput'], check=True)
    before = len(C.keys_reading())
    t = time.monotonic()
    since = time.time()
    install([keys_deb()])
    took = time.monotonic() - t
    # The event bus never read a policy that names a user it cannot find.
    noise = [C.message(e) for e in C.journal('-u', EVENT_BUS_UNITS[1], f'--since=@{since:.6f}')
             if re.search(r'Unknown (username|user)|Invalid policy', C.message(e))]
    if noise:
        failures.append(f'the event bus complained during the install: {noise[:3]}')
    break_keys_package()
    enabled = C.run(['systemctl', 'is-enabled', C.KEYS_UNIT]).stdout.strip()
    C.expect(enabled == 'enabled', f'{C.KEYS_UNIT} is {enabled!r} after install')
    pid, line = C.wait_keys_ready(before)
    if node not in line:
        failures.append(f'hallkeeper-keys took another device: "{line}"')
    props = C.udev_properties(node)
    if props.get(C.BUTTON_PROPERTY) != '1':
        failures.append(f'{node} has no {C.BUTTON_PROPERTY}=1 after the install')
    if not C.wait_until(lambda: not C.logind_holds(node), 10, 0.2):
        failures.append(f'logind still watches {node} after the install (TAGS='
                        f'{props.get("TAGS")}, CURRENT_TAGS={props.get("CURRENT_TAGS")})')
    if C.power_switch(node):
        failures.append(f'{node} still tagged power-switch (CURRENT_TAGS='
                        f'{props.get("CURRENT_TAGS")})')
    C.expect(not failures, '; '.join(failures))
    return (f'installed in {took:.1f} s; logind watched {node} (QEMU\'s gpio-keys) before, '
            f'not after: {C.BUTTON_PROPERTY}=1, CURRENT_TAGS={props.get("CURRENT_TAGS")}; '
            f'{C.KEYS_UNIT} pid {pid}: "{line}"')


def check_keys_removal():
    """Removing hallkeeper-keys gives logind the key again (the change
    event after the removal tags it power-switch, and logind opens it);
    installing it again takes it back."""
    node = re.search(r'from (/dev/input/event\d+)', C.keys_reading()[-1]).group(1)
    watching = len(C.logind_watching_lines(node))
    env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
    out = C.run(['apt-get', 'remove', '-y', '-q', 'hallkeeper-keys'], env=env, timeout=300)
    C.expect(out.returncode == 0, f'apt-get remove failed: {out.stdout[-500:]} {out.stderr[-500:]}')
    held = C.wait_until(lambda: C.logind_holds(node), 10, 0.2)
    lines = C.logind_watching_lines(node)[watching:]
    tagged = C.power_switch(node)
    before = len(C.keys_reading())
    install([deb('hallkeeper-keys')])
    break_keys_package()
    dropped = C.wait_until(lambda: not C.logind_holds(node), 10, 0.2)
    C.expect(held and lines and tagged,
             f'after the removal: logind has {node} open: {bool(held)}, its lines: {lines}, '
             f'tagged power-switch: {tagged}')
    C.expect(dropped and not C.power_switch(node),
             f'installed again: logind still has {node} open: {not dropped}, tagged '
             f'power-switch: {C.power_switch(node)}')
    pid, _ = C.wait_keys_ready(before)
    latency = C.key_short_press()
    return (f'removed: {node} tagged power-switch, logind: "{lines[-1]}"; installed again: '
            f'logind closed it, pid {pid} took it, press answered {latency:.0f} ms after the key-up')


# --- into another root -------------------------------------------------------

OTHER_ROOT = '/var/tmp/hk-other-root'


def old_snippets(tree):
    """--break dpkgroot: the package's scripts with Debian 12's own
    snippets, whose daemon-reload and start run also into another root."""
    for script in ('postinst', 'postrm'):
        path = os.path.join(tree, 'DEBIAN', script)
        if not os.path.exists(path):
            continue
        with open(path, encoding='utf-8') as f:
            text = f.read()
        text = text.replace('if [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then\n'
                            '\t\tsystemctl --system daemon-reload',
                            'if [ -d /run/systemd/system ]; then\n'
                            '\t\tsystemctl --system daemon-reload')
        text = text.replace('if [ -z "${DPKG_ROOT:-}" ] && [ "$1" = remove ] && '
                            '[ -d /run/systemd/system ] ; then',
                            'if [ "$1" = remove ] && [ -d /run/systemd/system ] ; then')
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


def systemd_reloads(since):
    return [C.message(e) for e in C.journal('_PID=1', f'--since=@{since:.6f}')
            if C.message(e).startswith('Reloading')]


def check_dpkg_root():
    """The three packages installed into another root and removed from it
    (dpkg --root with --force-script-chrootless, as an image is built from
    a running system: their scripts run here, with DPKG_ROOT set) while
    the running system's hallkeeper and hallkeeper-keys are stopped:
    systemd is not reloaded and nothing is started."""
    debs = [deb('hallkeeper'), deb('hallkeeper-tools'), deb('hallkeeper-keys')]
    if C.BREAK == 'dpkgroot':
        debs = [repacked(d, old_snippets) for d in debs]
    shutil.rmtree(OTHER_ROOT, ignore_errors=True)
    for d in ('var/lib/dpkg/info', 'var/lib/dpkg/updates', 'var/lib/dpkg/triggers', 'etc'):
        os.makedirs(os.path.join(OTHER_ROOT, d))
    open(os.path.join(OTHER_ROOT, 'var/lib/dpkg/status'), 'w', encoding='utf-8').close()
    for f in ('passwd', 'group', 'shadow', 'gshadow'):
        shutil.copy2(os.path.join('/etc', f), os.path.join(OTHER_ROOT, 'etc', f))
    units = [C.UNIT, C.KEYS_UNIT]
    C.run(['systemctl', 'stop'] + units, check=True)
    problems, said = [], []
    try:
        since = time.time()
        dpkg = ['dpkg', f'--root={OTHER_ROOT}', '--force-script-chrootless', '--force-depends',
                '--force-bad-path', '--log=/dev/null']
        out = C.run(dpkg + ['-i'] + debs, timeout=300)
        if out.returncode != 0:
            problems.append(f'dpkg --root -i failed: {out.stdout[-400:]} {out.stderr[-400:]}')
        time.sleep(2)
        active = {u: C.run(['systemctl', 'is-active', u]).stdout.strip() for u in units}
        started = [u for u, state in active.items() if state in ('active', 'activating')]
        if started:
            problems.append(f'the install into {OTHER_ROOT} started {started}')
        link = os.path.join(OTHER_ROOT, KEYS_POLICY_IN_FOLDER)
        if not os.path.islink(link):
            problems.append(f'no policy link in the other root ({link})')
        out = C.run(dpkg + ['-r', 'hallkeeper-keys', 'hallkeeper-tools', 'hallkeeper'], timeout=300)
        if out.returncode != 0:
            problems.append(f'dpkg --root -r failed: {out.stdout[-400:]} {out.stderr[-400:]}')
        reloads = systemd_reloads(since)
        if reloads:
            problems.append(f'systemd reloaded {len(reloads)} times: {reloads[:2]}')
        said.append(f'installed into and removed from {OTHER_ROOT}: {C.UNIT} and {C.KEYS_UNIT} '
                    f'{", ".join(sorted(set(active.values())))} after the install, '
                    f'{len(reloads)} reloads of systemd')
    finally:
        # Started again (restarted where the install started them).
        before = len(C.keys_reading())
        C.run(['systemctl', 'restart'] + units, check=True)
        C.wait_ready(60)
        C.wait_keys_ready(before, 60)
        shutil.rmtree(OTHER_ROOT, ignore_errors=True)
    C.expect(not problems, '; '.join(problems + said))
    return '; '.join(said)
