#!/usr/bin/env python3
"""Runs the hosts that check-package built from the bundle under Wine.

    run_under_wine.py TREE WORK

TREE is the bundle's tree, WORK the directory where check-package left the
hosts, in WORK/x86 and WORK/x64, each beside the bundle's DLL of its kind. A
64-bit Wine prefix, which runs both kinds, is made in WORK; each COM port is a
pty whose far end the Wine test peer plays (tools/wine-peer), with the
modem-line shim (tools/modem-shim, one for each kind of process) giving the
pty the lines a serial port has.

Cases:
  - GetFileVersionInfo reads from each DLL and from tarnwick-term.exe the
    version of the bundle's header, the architecture in the description,
    the file's own name and the product's;
and, for x86 and for x64:
  - the example host, built for Microsoft's ABI and with mingw, by hand and
    through the CMake package, opens COM5 from explicit settings, writes its
    line and gets the echo back;
  - the export probes of both builds call every export;
  - regsvr32 registers the bundle's DLL, in the registry view of its kind;
  - the bundle's example device, imported with (32-bit) regedit as set-up
    tools do, is opened with OpenDevice and gives its echo.
Every wait has a bound, so a fault fails a case instead of hanging the run.
"""

import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEER_DIR = os.path.join(ROOT, 'tools', 'wine-peer')
SHIM_SOURCE = os.path.join(ROOT, 'tools', 'modem-shim', 'modem_shim.c')
RUN_TIMEOUT = 90
LINE = b'hello\r\n'


class Run:
    def __init__(self, tree, work):
        self.tree = tree
        self.work = work
        self.logs = os.path.join(work, 'logs')
        self.lines = os.path.join(work, 'lines')
        os.makedirs(self.logs, exist_ok=True)
        os.makedirs(self.lines, exist_ok=True)
        home = os.path.join(work, 'home')
        self.env = dict(os.environ)
        for name in ('DISPLAY', 'WAYLAND_DISPLAY', 'LD_PRELOAD'):
            self.env.pop(name, None)
        self.env.update({
            'HOME': home,
            'XDG_CONFIG_HOME': os.path.join(home, '.config'),
            'XDG_DATA_HOME': os.path.join(home, '.local', 'share'),
            'XDG_CACHE_HOME': os.path.join(home, '.cache'),
            'WINEPREFIX': os.path.join(work, 'prefix'),
            'WINEARCH': 'win64',
            'WINEDEBUG': '-all',
            # No menu entries and no offer of Mono or Gecko: there is no network.
            'WINEDLLOVERRIDES': 'winemenubuilder.exe=d;mscoree=d;mshtml=d',
        })
        self.failures = []
        self.arches = [a for a in ('x86', 'x64') if os.path.isdir(os.path.join(work, a))]

    def sh(self, args, timeout, env=None, log=None):
        done = subprocess.run(args, cwd=self.work, env=env or self.env, capture_output=True,
                              text=True, timeout=timeout)
        if log:
            with open(os.path.join(self.logs, log), 'w') as f:
                f.write('$ %s\nexit %d\n%s%s' % (' '.join(args), done.returncode, done.stdout,
                                                  done.stderr))
        return done

    def start(self):
        # Each process loads the shim of its own kind: the loader puts its
        # library directory in for $LIB.
        for flag, libdir in (('-m32', 'i386-linux-gnu'), ('-m64', 'x86_64-linux-gnu')):
            shim = os.path.join(self.work, 'shim', 'lib', libdir, 'modem_shim.so')
            os.makedirs(os.path.dirname(shim), exist_ok=True)
            built = self.sh(['gcc', flag, '-shared', '-fPIC', '-O2', '-o', shim, SHIM_SOURCE,
                             '-ldl'], 120, log='shim%s.log' % flag)
            if built.returncode != 0:
                sys.exit('run_under_wine: the modem-line shim does not build (see logs/shim%s.log)'
                         % flag)
        shim = os.path.join(self.work, 'shim', '$LIB', 'modem_shim.so')
        self.host_env = dict(self.env, LD_PRELOAD=shim, TARNWICK_MODEM_DIR=self.lines)
        if self.sh(['wineboot', '-i'], 240, log='wineboot.log').returncode != 0:
            sys.exit('run_under_wine: wineboot failed (see logs/wineboot.log)')
        self.sh(['wineserver', '-w'], 120)
        # One server for the whole run: a new one would reset dosdevices/com1.
        with open(os.path.join(self.logs, 'wineserver.log'), 'w') as log:
            # A file, not a pipe: the server lives on after this call returns.
            subprocess.run(['wineserver', '-p60'], env=self.env, stdout=log,
                           stderr=subprocess.STDOUT, timeout=30, check=True)

    def stop(self):
        self.sh(['wineserver', '-k'], 30)

    def wine(self, name, *args, log):
        try:
            return self.sh(['wine', os.path.join(self.work, name) if name.endswith('.exe') else name]
                           + list(args), RUN_TIMEOUT, env=self.host_env, log=log)
        except subprocess.TimeoutExpired:
            return None

    def check(self, ok, what):
        print('%s %s' % ('ok  ' if ok else 'FAIL', what))
        if not ok:
            self.failures.append(what)

    def peer(self, port):
        sys.path.insert(0, PEER_DIR)
        import wine_peer
        return wine_peer.Peer(self.env['WINEPREFIX'], port, self.lines, echo=True)

    def echo_case(self, exe, args, port, what):
        peer = self.peer(port)
        try:
            log = '%s-%s.log' % (exe.replace('/', '-'), port)
            done = self.wine(exe + '.exe', *args, log=log)
            got = peer.received()
        finally:
            peer.close()
        self.check(done is not None and done.returncode == 0 and 'received' in done.stdout
                   and LINE in bytes(got),
                   '%s: %s (logs/%s)' % (exe, what, log))

    def header_version(self):
        with open(os.path.join(self.tree, 'include', 'tarnwick.h')) as f:
            text = f.read()
        parts = [re.search(r'#define TARNWICK_VERSION_%s (\d+)' % p, text).group(1)
                 for p in ('MAJOR', 'MINOR', 'PATCH')]
        return '.'.join(parts)

    def version_cases(self):
        version = self.header_version()
        files = (('bin/Tarnwick.dll', 'x86'), ('bin/x64/Tarnwick.dll', 'x64'),
                 ('bin/tarnwick-term.exe', 'x86'))
        for name, arch in files:
            path = 'Z:' + os.path.join(self.tree, name).replace('/', '\\')
            log = 'version-%s.log' % name.replace('/', '-')
            done = self.wine('version_probe.exe', path, log=log)
            got = {}
            if done is not None and done.returncode == 0:
                got = dict(line.split('=', 1) for line in done.stdout.replace('\r', '').split('\n')
                           if '=' in line)
            base = os.path.basename(name)
            want = {
                'Fixed': '%s.0/%s.0' % (version, version),
                'FileVersion': version,
                'ProductVersion': version,
                'OriginalFilename': base,
                'InternalName': os.path.splitext(base)[0],
                'ProductName': 'Tarnwick',
            }
            wrong = {k: got.get(k) for k, v in want.items() if got.get(k) != v}
            if not got.get('FileDescription', '').endswith('(%s)' % arch):
                wrong['FileDescription'] = got.get('FileDescription')
            if not got.get('LegalCopyright'):
                wrong['LegalCopyright'] = None
            self.check(not wrong, '%s: version resource of %s, %s (%s)'
                       % (name, version, arch, wrong or 'logs/' + log))

    def cases(self):
        self.version_cases()
        builds = ('msvc', 'mingw', 'cmake-msvc', 'cmake-mingw')
        for arch in self.arches:
            for build in builds:
                self.echo_case('%s/minimal_host-%s' % (arch, build), ['COM5'], 'com5',
                               'connect, open from settings, claim, write, receive, release, '
                               'delete')
            for build in ('msvc', 'mingw'):
                exe = '%s/exports_probe-%s' % (arch, build)
                done = self.wine(exe + '.exe', log=exe.replace('/', '-') + '.log')
                self.check(done is not None and done.returncode == 0,
                           '%s: every export links and is called with its convention' % exe)

        # regsvr32 of either kind runs a DLL's registration in a process of
        # the DLL's kind, as on Windows, so each lands in its own view.
        for arch, view in (('x86', '32'), ('x64', '64')):
            if arch not in self.arches:
                continue
            done = self.wine('regsvr32', '/s', os.path.join(self.work, arch, 'Tarnwick.dll'),
                             log='regsvr32-%s.log' % arch)
            query = self.wine('reg', 'query', r'HKLM\Software\TRELK\OPOS\LineWarden1.0', '/v',
                              'COM', '/reg:' + view, log='reg-query-%s.log' % arch)
            self.check(done is not None and done.returncode == 0 and query is not None
                       and 'Tarnwick.dll' in query.stdout,
                       'regsvr32 registers the %s DLL as the handler of COM, in the %s-bit view'
                       % (arch, view))

        # Debian's `wine regedit` is the 32-bit one: the device lands in the
        # 32-bit view, where a 32-bit set-up tool writes it.
        reg = os.path.join(self.tree, 'examples', 'example-device.reg')
        done = self.wine('regedit', '/S', reg, log='regedit.log')
        self.check(done is not None and done.returncode == 0, 'regedit imports the example device')
        for arch in self.arches:
            self.echo_case('%s/minimal_host-msvc' % arch, ['/device', r'POSPrinter\ExamplePrinter'],
                           'com3', 'opens the example device with OpenDevice and gets its echo')


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: run_under_wine.py TREE WORK')
    for need in (SHIM_SOURCE, os.path.join(PEER_DIR, 'wine_peer.py')):
        if not os.path.exists(need):
            print('run_under_wine: %s is missing; not run' % need)
            return 0
    run = Run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    try:
        run.start()
        run.cases()
    finally:
        run.stop()
    if run.failures:
        print('run_under_wine: %d case(s) failed' % len(run.failures))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
