#!/usr/bin/env python3
"""Runs the hosts that check-package built from the bundle under Wine.

    run_under_wine.py TREE WORK

TREE is the bundle's tree, WORK the directory where check-package left the
hosts. A 32-bit Wine prefix is made in WORK; each COM port is a pty whose far
end the Wine test peer plays (tools/wine-peer), with the modem-line shim
(tools/modem-shim) giving the pty the lines a serial port has. The hosts run
against the bundle's own DLL, copied beside them.

Cases:
  - the example host, built for Microsoft's ABI and with mingw, opens COM5
    from explicit settings, writes its line and gets the echo back;
  - the export probes of both builds call every export;
  - regsvr32 registers the bundle's DLL;
  - the bundle's example device imports with regedit, and the example host
    opens it with OpenDevice and gets its echo.
Every wait has a bound, so a fault fails a case instead of hanging the run.
"""

import os
import shutil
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
            'WINEARCH': 'win32',
            'WINEDEBUG': '-all',
            # No menu entries and no offer of Mono or Gecko: there is no network.
            'WINEDLLOVERRIDES': 'winemenubuilder.exe=d;mscoree=d;mshtml=d',
        })
        self.failures = []

    def sh(self, args, timeout, env=None, log=None):
        done = subprocess.run(args, cwd=self.work, env=env or self.env, capture_output=True,
                              text=True, timeout=timeout)
        if log:
            with open(os.path.join(self.logs, log), 'w') as f:
                f.write('$ %s\nexit %d\n%s%s' % (' '.join(args), done.returncode, done.stdout,
                                                  done.stderr))
        return done

    def start(self):
        shim = os.path.join(self.work, 'modem_shim.so')
        built = self.sh(['gcc', '-m32', '-shared', '-fPIC', '-O2', '-o', shim, SHIM_SOURCE,
                         '-ldl'], 120, log='shim.log')
        if built.returncode != 0:
            sys.exit('run_under_wine: the modem-line shim does not build (see logs/shim.log)')
        self.host_env = dict(self.env, LD_PRELOAD=shim, TARNWICK_MODEM_DIR=self.lines)
        if self.sh(['wineboot', '-i'], 240, log='wineboot.log').returncode != 0:
            sys.exit('run_under_wine: wineboot failed (see logs/wineboot.log)')
        self.sh(['wineserver', '-w'], 120)
        # One server for the whole run: a new one would reset dosdevices/com1.
        with open(os.path.join(self.logs, 'wineserver.log'), 'w') as log:
            # A file, not a pipe: the server lives on after this call returns.
            subprocess.run(['wineserver', '-p60'], env=self.env, stdout=log,
                           stderr=subprocess.STDOUT, timeout=30, check=True)
        shutil.copy(os.path.join(self.tree, 'bin', 'Tarnwick.dll'), self.work)

    def stop(self):
        self.sh(['wineserver', '-k'], 30)

    def wine(self, name, *args, log):
        try:
            return self.sh(['wine', name] + list(args), RUN_TIMEOUT, env=self.host_env, log=log)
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
            log = '%s-%s.log' % (exe, port)
            done = self.wine(exe + '.exe', *args, log=log)
            got = peer.received()
        finally:
            peer.close()
        self.check(done is not None and done.returncode == 0 and 'received' in done.stdout
                   and LINE in bytes(got),
                   '%s: %s (logs/%s)' % (exe, what, log))

    def cases(self):
        for build in ('msvc', 'mingw'):
            self.echo_case('minimal_host-' + build, ['COM5'], 'com5',
                           'connect, open from settings, claim, write, receive, release, delete')
        for build in ('msvc', 'mingw'):
            done = self.wine('exports_probe-%s.exe' % build, log='exports_probe-%s.log' % build)
            self.check(done is not None and done.returncode == 0,
                       'exports_probe-%s: every export links and is called with its convention'
                       % build)

        done = self.wine('regsvr32', '/s', 'Tarnwick.dll', log='regsvr32.log')
        query = self.wine('reg', 'query', r'HKLM\Software\TRELK\OPOS\LineWarden1.0', '/v', 'COM',
                          log='reg-query.log')
        self.check(done is not None and done.returncode == 0 and query is not None
                   and 'Tarnwick.dll' in query.stdout,
                   'regsvr32 registers the DLL as the handler of COM')

        reg = os.path.join(self.tree, 'examples', 'example-device.reg')
        done = self.wine('regedit', '/S', reg, log='regedit.log')
        self.check(done is not None and done.returncode == 0, 'regedit imports the example device')
        self.echo_case('minimal_host-msvc', ['/device', r'POSPrinter\ExamplePrinter'], 'com3',
                       'opens the example device with OpenDevice and gets its echo')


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
