#!/usr/bin/env python3
"""Installs, upgrades, refuses to downgrade and removes the two Windows
Installer packages under Wine, looking at the files and the registry after
each step.

    check_installers.py TREE WORK MSI_X86 MSI_X64 WIN32_BUILD WIN64_BUILD

TREE is the bundle's tree, MSI_X86 and MSI_X64 the packages made beside it.
An older package of each architecture is built here with make-installer,
version 0.9.0, from the same files each with a few bytes appended, so that
the files an upgrade leaves can be told from the old ones. Everything runs
in one fresh 64-bit prefix under WORK/installers, the two architectures side
by side as on a till that has hosts of both kinds.
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MAKE_INSTALLER = os.path.join(ROOT, 'tools', 'package', 'make-installer')
OLD_VERSION = '0.9.0'
OLD_MARK = b'\0older package\0'
KEY = r'HKLM\Software\TRELK\OPOS\LineWarden1.0'
UNINSTALL = r'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# ERROR_INSTALL_FAILURE, as the Linux shell sees a Windows exit code: Wine
# hands on its low byte.
INSTALL_FAILURE = 1603 & 0xff
TIMEOUT = 120

# What each package puts where, as the 64-bit prefix lays it out. A 32-bit
# process reads its own view (reg /reg:32) and the 64-bit one the other.
ARCHES = {
    'x86': {'dll': 'windows/syswow64/Tarnwick.dll', 'dir': 'Program Files (x86)/Tarnwick',
            'view': '32', 'term': r'C:\Program Files (x86)\Tarnwick\tarnwick-term.exe'},
    'x64': {'dll': 'windows/system32/Tarnwick.dll', 'dir': 'Program Files/Tarnwick',
            'view': '64', 'term': r'C:\Program Files\Tarnwick\tarnwick-term.exe'},
}


class Run:
    def __init__(self, tree, work, msi, builds):
        self.tree = tree
        self.work = os.path.join(work, 'installers')
        shutil.rmtree(self.work, ignore_errors=True)
        self.logs = os.path.join(self.work, 'logs')
        os.makedirs(self.logs)
        self.msi = msi
        self.builds = builds
        home = os.path.join(self.work, 'home')
        self.env = dict(os.environ)
        for name in ('DISPLAY', 'WAYLAND_DISPLAY', 'LD_PRELOAD'):
            self.env.pop(name, None)
        self.env.update({
            'HOME': home,
            'XDG_CONFIG_HOME': os.path.join(home, '.config'),
            'XDG_DATA_HOME': os.path.join(home, '.local', 'share'),
            'XDG_CACHE_HOME': os.path.join(home, '.cache'),
            'WINEPREFIX': os.path.join(self.work, 'prefix'),
            'WINEARCH': 'win64',
            'WINEDEBUG': '-all',
            'WINEDLLOVERRIDES': 'winemenubuilder.exe=d;mscoree=d;mshtml=d',
        })
        self.drive = os.path.join(self.env['WINEPREFIX'], 'drive_c')
        self.failures = []
        self.count = 0

    def sh(self, args, log=None):
        # Output to files, not pipes: the first msiexec starts Wine's services,
        # which would hold a pipe open until the server ends.
        out = os.path.join(self.logs, log or 'last.log')
        with open(out + '.out', 'w+') as stdout:
            try:
                rc = subprocess.run(args, cwd=self.work, env=self.env, stdout=stdout,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    timeout=TIMEOUT).returncode
            except subprocess.TimeoutExpired:
                rc = -1
            stdout.seek(0)
            text = stdout.read()
        os.unlink(out + '.out')
        if log:
            with open(out, 'w') as f:
                f.write('$ %s\nexit %d\n%s' % (' '.join(args), rc, text))
        return subprocess.CompletedProcess(args, rc, text, '')

    def check(self, ok, what):
        print('%s %s' % ('ok  ' if ok else 'FAIL', what))
        if not ok:
            self.failures.append(what)

    def start(self):
        if self.sh(['wineboot', '-i'], log='wineboot.log').returncode != 0:
            sys.exit('check_installers: wineboot failed (see %s/wineboot.log)' % self.logs)
        self.sh(['wineserver', '-w'])
        with open(os.path.join(self.logs, 'wineserver.log'), 'w') as log:
            subprocess.run(['wineserver', '-p60'], env=self.env, stdout=log,
                           stderr=subprocess.STDOUT, timeout=30, check=True)

    def stop(self):
        self.sh(['wineserver', '-k'])

    def older_packages(self):
        """0.9.0 of each architecture, from the files with OLD_MARK appended."""
        old = {}
        for arch, build, sub in (('x86', self.builds[0], ''), ('x64', self.builds[1], 'x64')):
            stage = os.path.join(self.work, 'old-' + arch)
            os.makedirs(stage)
            for name, source in (('Tarnwick.dll', os.path.join(self.tree, 'bin', sub,
                                                                'Tarnwick.dll')),
                                 ('tarnwick-term.exe', os.path.join(build, 'tools', 'term',
                                                                    'tarnwick-term.exe'))):
                with open(source, 'rb') as f, open(os.path.join(stage, name), 'wb') as g:
                    g.write(f.read() + OLD_MARK)
            old[arch] = os.path.join(self.work, 'Tarnwick-%s-%s.msi' % (OLD_VERSION, arch))
            self.make_package(arch, OLD_VERSION, os.path.join(stage, 'Tarnwick.dll'),
                              os.path.join(stage, 'tarnwick-term.exe'), old[arch])
        return old

    def make_package(self, arch, version, dll, term, out):
        done = subprocess.run([MAKE_INSTALLER, arch, version, dll, term, out],
                              capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit('check_installers: %s does not build: %s' % (out, done.stderr))

    # ---- what a step leaves ------------------------------------------------

    def msiexec(self, *args):
        self.count += 1
        log = 'msiexec-%02d.log' % self.count
        done = self.sh(['wine', 'msiexec'] + list(args) + ['/qn', '/l*v',
                       'Z:' + os.path.join(self.logs, 'msi-%02d.log' % self.count)], log=log)
        return done.returncode, log

    def value(self, view):
        """The registration value as reg shows it in a view, or None."""
        done = self.sh(['wine', 'reg', 'query', KEY, '/v', 'COM', '/reg:' + view])
        if done.returncode != 0:
            return None
        return next((' '.join(line.split()) for line in done.stdout.splitlines()
                     if line.split()[:1] == ['COM']), None)

    def key_exists(self, key, view):
        return self.sh(['wine', 'reg', 'query', key, '/reg:' + view]).returncode == 0

    def entries(self, view):
        """(name, version) of each product of ours under Uninstall in a view."""
        done = self.sh(['wine', 'reg', 'query', UNINSTALL, '/s', '/reg:' + view])
        found, name = [], None
        for line in done.stdout.splitlines():
            words = line.split(None, 2)
            if len(words) == 3 and words[0] == 'DisplayName':
                name = words[2]
            elif len(words) == 3 and words[0] == 'DisplayVersion' and name:
                if name.startswith('Tarnwick'):
                    found.append((name, words[2]))
                name = None
        return sorted(found)

    def file(self, path):
        full = os.path.join(self.drive, path)
        if not os.path.isfile(full):
            return None
        with open(full, 'rb') as f:
            return f.read()

    def shortcut(self, arch):
        """The Start-menu entry of arch's console, or None."""
        # Wine puts even an all-users Start menu under the user's profile.
        name = 'Tarnwick console (%s).lnk' % arch
        for top in ('users', 'ProgramData'):
            for folder, _, files in os.walk(os.path.join(self.drive, top)):
                if name in files:
                    with open(os.path.join(folder, name), 'rb') as f:
                        return f.read()
        return None

    def opens_console(self, arch):
        """Whether the entry opens a prompt in the console's folder."""
        entry = self.shortcut(arch) or b''
        folder = os.path.dirname(ARCHES[arch]['term']) + '\\'
        return all(text.encode('utf-16-le') in entry
                   for text in ('cmd.exe', '/k tarnwick-term.exe --help', folder))

    def installed(self, arch, version, old=False, console=True):
        """Checks that arch's package of version is there, with its files."""
        a = ARCHES[arch]
        with open(os.path.join(self.tree, 'bin', '' if arch == 'x86' else 'x64',
                               'Tarnwick.dll'), 'rb') as f:
            dll = f.read() + (OLD_MARK if old else b'')
        term = self.file(a['dir'] + '/tarnwick-term.exe')
        self.check(self.file(a['dll']) == dll,
                   '%s %s: the DLL is in %s' % (arch, version, a['dll']))
        if console:
            self.check(term is not None and term.endswith(OLD_MARK) == old,
                       '%s %s: tarnwick-term.exe is in %s' % (arch, version, a['dir']))
            self.check(self.opens_console(arch),
                       '%s %s: the Start menu has its entry, a prompt in that folder'
                       % (arch, version))
        else:
            self.check(term is None and not os.path.exists(os.path.join(self.drive, a['dir']))
                       and self.shortcut(arch) is None,
                       '%s %s: without its console, no tarnwick-term.exe, folder or entry'
                       % (arch, version))
        self.check(self.value(a['view']) == 'COM REG_SZ Tarnwick.dll',
                   '%s %s: "COM" = "Tarnwick.dll" in the %s-bit view' % (arch, version, a['view']))
        self.check(self.entries(a['view']) == [('Tarnwick (%s)' % arch, version)],
                   '%s %s: one entry among the installed programs, of that version: %s'
                   % (arch, version, self.entries(a['view'])))

    def absent(self, arch):
        a = ARCHES[arch]
        self.check(self.file(a['dll']) is None and
                   not os.path.exists(os.path.join(self.drive, a['dir'])) and
                   self.shortcut(arch) is None,
                   '%s removed: no DLL, no folder, no Start-menu entry' % arch)
        self.check(not self.key_exists(r'HKLM\Software\TRELK', a['view']),
                   '%s removed: no registration value nor its key in the %s-bit view'
                   % (arch, a['view']))
        self.check(self.entries(a['view']) == [], '%s removed: no entry among the installed '
                   'programs' % arch)

    # ---- the cases ---------------------------------------------------------

    def cases(self):
        old = self.older_packages()
        new = self.msi

        # The x86 package alone first: it must leave the 64-bit side alone.
        rc, log = self.msiexec('/i', 'Z:' + old['x86'])
        self.check(rc == 0, 'msiexec /i of the x86 %s package succeeds (logs/%s)'
                   % (OLD_VERSION, log))
        self.installed('x86', OLD_VERSION, old=True)
        self.absent('x64')
        rc, log = self.msiexec('/i', 'Z:' + old['x64'])
        self.check(rc == 0, 'msiexec /i of the x64 %s package succeeds (logs/%s)'
                   % (OLD_VERSION, log))
        self.installed('x64', OLD_VERSION, old=True)

        version = os.path.basename(self.tree).split('-', 1)[1]
        for arch in ('x86', 'x64'):
            rc, log = self.msiexec('/i', 'Z:' + new[arch])
            self.check(rc == 0, 'the %s package upgrades %s in place (logs/%s)'
                       % (arch, OLD_VERSION, log))
        for arch in ('x86', 'x64'):
            self.installed(arch, version)

        # Back to the older one is refused, and the newer stays as it was.
        for arch in ('x86', 'x64'):
            rc, log = self.msiexec('/i', 'Z:' + old[arch])
            self.check(rc == INSTALL_FAILURE, 'the %s %s package is refused over %s: exit %d '
                       '(logs/%s)' % (arch, OLD_VERSION, version, rc, log))
            self.installed(arch, version)

        # The installed console host finds the DLL by its name alone.
        for arch in ('x86', 'x64'):
            log = 'Z:' + os.path.join(self.logs, 'term-%s.txt' % arch)
            done = self.sh(['wine', ARCHES[arch]['term'], '--port', 'COM77', '--wait', '0',
                            '--log', log], log='term-%s.log' % arch)
            header = self.file_text(log[2:])
            self.check(done.returncode != 0 and r'Tarnwick.dll from C:\windows\system32' in header,
                       '%s: the installed tarnwick-term loads the DLL from the system directory '
                       '(logs/term-%s.log)' % (arch, arch))

        # A rebuild of the same version has a product code of its own; it
        # replaces the installed one instead of making a second entry.
        rebuilt = os.path.join(self.work, 'Tarnwick-%s-x86-rebuilt.msi' % version)
        self.make_package('x86', version, os.path.join(self.tree, 'bin', 'Tarnwick.dll'),
                          os.path.join(self.builds[0], 'tools', 'term', 'tarnwick-term.exe'),
                          rebuilt)
        rc, log = self.msiexec('/i', 'Z:' + rebuilt)
        self.check(rc == 0, 'a rebuild of the x86 %s package installs over it (logs/%s)'
                   % (version, log))
        self.installed('x86', version)

        # The console is a feature of its own: taking it away keeps the DLL.
        rc, log = self.msiexec('/i', 'Z:' + rebuilt, 'REMOVE=Console')
        self.check(rc == 0, 'the x86 console feature can be removed (logs/%s)' % log)
        self.installed('x86', version, console=False)

        exported = {view: self.export(view, 'installed') for view in ('32', '64')}

        rc, log = self.msiexec('/x', 'Z:' + rebuilt)
        self.check(rc == 0, 'msiexec /x of the x86 package succeeds (logs/%s)' % log)
        self.absent('x86')
        self.installed('x64', version)
        rc, log = self.msiexec('/x', 'Z:' + new['x64'])
        self.check(rc == 0, 'msiexec /x of the x64 package succeeds (logs/%s)' % log)
        self.absent('x64')
        left = [os.path.join(d, f) for d, _, files in os.walk(self.drive) for f in files
                if 'tarnwick' in f.lower()]
        self.check(left == [], 'no file of ours is left: %s' % left)

        # The value the packages wrote is the one DllRegisterServer writes.
        for arch, view in (('x86', '32'), ('x64', '64')):
            dll = 'Z:' + os.path.join(self.tree, 'bin', '' if arch == 'x86' else 'x64',
                                      'Tarnwick.dll')
            done = self.sh(['wine', 'regsvr32', '/s', dll], log='regsvr32-%s.log' % arch)
            registered = self.export(view, 'registered')
            self.check(done.returncode == 0 and registered is not None
                       and registered == exported[view],
                       'the %s package writes what DllRegisterServer writes, in the %s-bit view'
                       % (arch, view))

    def file_text(self, path):
        try:
            with open(path, encoding='latin-1') as f:
                return f.read()
        except OSError:
            return ''

    def export(self, view, what):
        """The key in a view as reg exports it, or None."""
        path = os.path.join(self.work, 'key-%s-%s.reg' % (what, view))
        done = self.sh(['wine', 'reg', 'export', KEY, 'Z:' + path, '/reg:' + view, '/y'])
        if done.returncode != 0:
            return None
        with open(path, 'rb') as f:
            return f.read()


def main():
    if len(sys.argv) != 7:
        sys.exit('usage: check_installers.py TREE WORK MSI_X86 MSI_X64 WIN32_BUILD WIN64_BUILD')
    tree, work, msi86, msi64, build86, build64 = (os.path.abspath(a) for a in sys.argv[1:])
    run = Run(tree, work, {'x86': msi86, 'x64': msi64}, (build86, build64))
    try:
        run.start()
        run.cases()
    finally:
        run.stop()
    if run.failures:
        print('check_installers: %d case(s) failed' % len(run.failures))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
