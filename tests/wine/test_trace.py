"""The field trace under Wine: switched on through the registry, written
beside a session on a pty, read back by tarnwick-term --from-trace and its
chart rendered; and the trace's refusal to write through anything planted at
its file's name, which must leave the session's results as they are.

The x64 run also checks which registry view each kind of process reads.
"""

import os
import shutil
import subprocess
import unittest

from harness import *  # noqa: F401,F403 (the codes and constants)
from harness import rendered_size
from harness import ARCH, START_TIMEOUT, WORK, Host, HostCase, wine

TERM = os.environ.get('TARNWICK_TERM', '')
LIBRARY_KEY = r'HKLM\Software\TRELK\OPOS\LineWarden1.0'
DEVICE = r'WineTest\Traced'
DEVICE_KEY = r'HKLM\Software\OLEforRetail\ServiceOPOS' + '\\' + DEVICE
PORT = 'COM12'
TRACES = os.path.join(WORK, 'traces')
# The session's writes: (user, bytes); the second is a burst of 600.
WRITES = [(77, bytes.fromhex('0102037f80ff')), (78, bytes(range(200)) * 3)]
FROM_DEVICE = b'\x10\x20\x30hello'


def win_path(path):
    return 'Z:' + path.replace('/', '\\')


def native_view():
    """The view a host of the DLL under test reads first; none in a 32-bit prefix."""
    return '64' if ARCH == 'x64' else None


def reg(*args, view=None):
    """`wine reg` with the view asked for by name where there are two."""
    args = list(args)
    if view:
        args.append('/reg:' + view)
    return wine('reg', *args)[0]


def set_value(key, name, value, view):
    kind, data = ('REG_DWORD', str(value)) if isinstance(value, int) else ('REG_SZ', value)
    code = reg('add', key, '/v', name, '/t', kind, '/d', data, '/f', view=view)
    assert code == 0, 'reg add %s %s' % (key, name)


def delete_value(key, name, view):
    reg('delete', key, '/v', name, '/f', view=view)


def read_trace(path):
    """(header lines, records) of a trace file: each record its kind, name and
    fields, the line kept whole as 'line'."""
    with open(path, 'rb') as f:
        text = f.read().decode('ascii')
    lines = text.split('\n')
    assert lines[-1] == '', 'the file ends with a whole line'
    end = lines.index('records')
    records = []
    for line in lines[end + 1:-1]:
        words = line.split(' ')
        fields = dict(w.split('=', 1) for w in words[4:] if '=' in w)
        records.append({'kind': words[2], 'name': words[3], 'fields': fields, 'line': line})
    return lines[:end], records


class TraceCase(HostCase):

    @classmethod
    def setUpClass(cls):
        # The first `wine reg` of a run, before any host, takes a minute
        # here (a host's start takes a third of a second, and every `reg`
        # after it a tenth).
        Host('trace-warm-up').close()

    def setUp(self):
        self.dev = self.peer(PORT.lower())

    def folder(self, name='traces'):
        path = os.path.join(TRACES, self.id().rsplit('.', 1)[-1], name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def switch_on(self, folder, key=LIBRARY_KEY, view=None, **values):
        """TraceFolder (a Linux path, given to Windows as Z:, or a value as
        it is) and any other values under key, each removed after the case."""
        view = view or native_view()
        values = dict(TraceFolder=win_path(folder) if folder.startswith('/') else folder,
                      **values)
        for name, value in values.items():
            set_value(key, name, value, view)
            self.addCleanup(delete_value, key, name, view)

    def session(self, name, arch=None, device=False, before_claim=None, writes=WRITES):
        """A claim on the pty with the writes, bytes from the device and a
        release, each result checked as any session's; the host's process
        id, for the name of its trace. before_claim(pid) runs before Claim."""
        h = self.host(name, arch=arch)
        try:
            return self._session(h, device, before_claim, writes)
        except BaseException:
            h.kill()  # no claim left behind for the next case
            raise

    def _session(self, h, device, before_claim, writes):
        self.dev.forget()
        pid = h.call('pid')['pid']
        self.assertEqual(h.rc('connect'), PORT_SUCCESS)
        if device:
            opened = h.call('opendev ' + DEVICE)
        else:
            opened = h.call('open %s 115200 8 0 0 %d 1000 4096' % (PORT, HANDSHAKE_NONE))
        self.assertEqual((opened['rc'], opened['id']), (PORT_SUCCESS, 1), h.transcript())
        if before_claim:
            before_claim(pid)
        claimed = h.call('claim 2000')
        self.assertEqual(claimed['rc'], PORT_SUCCESS, h.transcript())
        for user, data in writes:
            self.assertEqual(h.rc('write 1 %d 0 %s' % (user, data.hex())), PORT_SUCCESS)
        self.assertIsNotNone(
            h.wait_event(lambda e: len(h.events('output')) == len(writes), timeout=10),
            h.transcript())
        self.assertEqual([e.ints() for e in h.events('output')],
                         [(OUTPUT_COMPLETE, 0, user, len(data), 1) for user, data in writes])
        self.assertTrue(self.dev.wait_for(
            lambda: self.dev.received() == b''.join(d for _, d in writes), 5))
        self.dev.send(FROM_DEVICE)
        self.assertEqual(h.received(count=len(FROM_DEVICE)), FROM_DEVICE, h.transcript())
        self.assertEqual(h.rc('release'), PORT_SUCCESS)
        return h, pid

    def trace_of(self, folder, pid):
        """The one trace the session left in folder, read."""
        name = 'Tarnwick-%s-%d.trace' % (PORT, pid)
        self.assertEqual(sorted(os.listdir(folder)), [name])
        return read_trace(os.path.join(folder, name))


class SessionTrace(TraceCase):

    def test_session_traced_read_back_and_drawn(self):
        folder = self.folder()
        self.switch_on(folder)
        _, pid = self.session('trace-session')
        header, records = self.trace_of(folder, pid)
        self.assertEqual(header[0], 'tarnwick-trace 1')
        for line in ('process %d' % pid, 'port ' + PORT, 'data lengths', 'part 1'):
            self.assertIn(line, header)
        names = [(r['kind'], r['name']) for r in records]
        for wanted in [('call', 'Claim'), ('serial', 'CreateFile'),
                       ('serial', 'SetCommState'), ('call', 'Write'), ('serial', 'WriteFile'),
                       ('report', 'OnOutputComplete'), ('serial', 'ReadFile'),
                       ('report', 'OnDataReceived'), ('call', 'Release')]:
            self.assertIn(wanted, names)
        self.assertEqual(len([n for n in names if n == ('call', 'Write')]), len(WRITES))
        self.assertEqual(names[-1], ('trace', 'End'))
        self.assertEqual(records[-1]['fields'].get('dropped'), '0')
        self.assertFalse([r['line'] for r in records if 'data' in r['fields']],
                         'no bytes without TraceData 1')

        # Read back as a live session's files, by the Windows console.
        out = os.path.join(folder, '..', 'read')
        os.makedirs(out, exist_ok=True)
        files = {k: os.path.join(out, 'session.' + k) for k in ('log', 'vcd', 'svg')}
        code, _ = wine(TERM, '--from-trace', win_path(os.path.join(folder, os.listdir(folder)[0])),
                       '--log', win_path(files['log']), '--trace', win_path(files['vcd']),
                       '--chart', win_path(files['svg']), timeout=START_TIMEOUT * 2)
        self.assertEqual(code, 0)
        with open(files['log']) as f:
            log = f.read()
        for user, data in WRITES:
            self.assertRegex(log, r'Write %d bytes .*user %d' % (len(data), user))
            self.assertRegex(log, r'OUTPUT_COMPLETE handle 1 user %d, %d bytes sent'
                             % (user, len(data)))
        self.assertRegex(log, r'data \d+ bytes')
        with open(files['vcd']) as f:
            self.assertIn('$enddefinitions', f.read())
        width, height = rendered_size(files['svg'], os.path.join(out, 'session.png'))
        self.assertGreaterEqual(width, 600)
        self.assertGreaterEqual(height, 100)

    def test_bytes_only_with_trace_data_1(self):
        # (TraceData, what the header says, whether the bytes are there)
        cases = [(0, 'data lengths', False), (1, 'data bytes', True)]
        for value, says, bytes_in in cases:
            with self.subTest(TraceData=value):
                folder = self.folder('data-%d' % value)
                self.switch_on(folder, TraceData=value)
                _, pid = self.session('trace-data-%d' % value)
                header, records = self.trace_of(folder, pid)
                self.assertIn(says, header)
                written = [r['fields'].get('data') for r in records
                           if (r['kind'], r['name']) == ('call', 'Write')]
                got = [r['fields'].get('data') for r in records
                       if (r['kind'], r['name']) == ('report', 'OnDataReceived')]
                if bytes_in:
                    self.assertEqual(written, [d.hex() for _, d in WRITES])
                    self.assertEqual(bytes.fromhex(''.join(got)), FROM_DEVICE)
                else:
                    self.assertEqual(written + got, [None] * (len(written) + len(got)))
                    self.assertFalse([r for r in records if 'data' in r['fields']])

    def test_device_key_wins_over_the_library_key(self):
        device_folder, library_folder = self.folder('device'), self.folder('library')
        for name, value in (('Port', PORT), ('OutputBuf', 4096), ('Timeout', 1000),
                            ('PortFlag', 0), ('Handshake', 0), ('BaudRate', 6),
                            ('Parity', 0), ('BitLength', 1), ('Stop', 0)):
            set_value(DEVICE_KEY, name, value, native_view())
        self.addCleanup(reg, 'delete', DEVICE_KEY, '/f', view=native_view())
        self.switch_on(library_folder)
        self.switch_on(device_folder, key=DEVICE_KEY)
        _, pid = self.session('trace-device', device=True)
        header, _ = self.trace_of(device_folder, pid)
        self.assertIn('port ' + PORT, header)
        self.assertEqual(os.listdir(library_folder), [])


class SafeWhereItWrites(TraceCase):
    """Whatever stands at the trace's names, the library writes nothing
    through it and nothing beside it, and the session goes as without a
    trace."""

    def outside(self):
        """A folder the trace must never touch: a file, a folder, nothing else."""
        outside = os.path.join(TRACES, 'outside')
        shutil.rmtree(outside, ignore_errors=True)
        os.makedirs(os.path.join(outside, 'folder'))
        with open(os.path.join(outside, 'target'), 'w') as f:
            f.write('precious\n')
        return outside

    def assertUntouched(self, outside):
        self.assertEqual(sorted(os.listdir(outside)), ['folder', 'target'])
        self.assertEqual(os.listdir(os.path.join(outside, 'folder')), [])
        with open(os.path.join(outside, 'target')) as f:
            self.assertEqual(f.read(), 'precious\n')

    def test_planted_at_the_trace_name(self):
        cases = [  # (what stands at the name, where the link leads)
            ('link to a file', 'target'),
            ('link to a missing file', 'missing'),
            ('link to a folder', 'folder'),
            ('plain file', None),
        ]
        for plant, leads_to in cases:
            with self.subTest(plant=plant):
                slug = plant.replace(' ', '-')
                outside = self.outside()
                folder = self.folder(slug)
                self.switch_on(folder)
                names = []

                def plant_it(pid):
                    name = os.path.join(folder, 'Tarnwick-%s-%d.trace' % (PORT, pid))
                    if leads_to:
                        os.symlink(os.path.join(outside, leads_to), name)
                    else:
                        with open(name, 'w') as f:
                            f.write('left by someone\n')
                    names.append(name)

                self.session('trace-plant-' + slug, before_claim=plant_it)
                name = names[0]
                self.assertEqual(os.listdir(folder), [os.path.basename(name)], 'no other file')
                if leads_to:
                    self.assertEqual(os.readlink(name), os.path.join(outside, leads_to))
                else:
                    with open(name) as f:
                        self.assertEqual(f.read(), 'left by someone\n')
                self.assertUntouched(outside)

    def test_link_planted_at_the_older_part(self):
        # A trace that reaches its limit moves its file to NAME.old: a link
        # there is replaced or refused, and what it leads to stays.
        outside = self.outside()
        folder = self.folder()
        self.switch_on(folder, TraceLimit=64, TraceData=1)
        names = []

        def plant_it(pid):
            name = os.path.join(folder, 'Tarnwick-%s-%d.trace' % (PORT, pid))
            os.symlink(os.path.join(outside, 'target'), name + '.old')
            names.append(name)

        # With the bytes in, 24 writes of 3000 bytes fill more than 64 KiB.
        burst = bytes((i * 7) & 0xFF for i in range(3000))
        self.session('trace-plant-old', before_claim=plant_it,
                     writes=[(100 + i, burst) for i in range(24)])
        self.assertUntouched(outside)
        old = names[0] + '.old'
        if not os.path.islink(old):
            # Rotated: both parts are the trace's own, one after the other,
            # each within the limit.
            parts = []
            for path in (old, names[0]):
                header, records = read_trace(path)
                parts.append(int([h for h in header if h.startswith('part ')][0].split()[1]))
                self.assertLessEqual(os.path.getsize(path), 64 * 1024)
            self.assertEqual(parts[1], parts[0] + 1)
            self.assertGreaterEqual(parts[0], 1)
            self.assertEqual((records[-1]['kind'], records[-1]['name']), ('trace', 'End'))


class StoppedTrace(TraceCase):

    def test_full_disk_stops_the_trace_and_nothing_else(self):
        # A disk of 96 KiB, a tmpfs mounted in the build tree (root in the
        # container; skipped where mounting is not allowed). Under Wine the
        # write that crosses its end returns TRUE with fewer bytes, and the
        # next one fails with ERROR_DISK_FULL.
        disk = self.folder('disk')
        mounted = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=96k', 'tmpfs', disk],
                                 capture_output=True, text=True, timeout=30)
        if mounted.returncode != 0:
            self.skipTest('no tmpfs can be mounted here: ' + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ['umount', disk], capture_output=True, timeout=30)
        # The mount point itself is a reparse point to Wine (0x410), as to
        # Windows: no trace there.
        self.switch_on(disk, TraceData=1)
        self.session('trace-mount-point')
        self.assertEqual(os.listdir(disk), [])
        folder = os.path.join(disk, 'traces')
        os.mkdir(folder)
        self.switch_on(folder, TraceData=1)
        burst = bytes((i * 11) & 0xFF for i in range(3000))
        _, pid = self.session('trace-full-disk', writes=[(200 + i, burst) for i in range(24)])
        name = 'Tarnwick-%s-%d.trace' % (PORT, pid)
        self.assertEqual(os.listdir(folder), [name])
        with open(os.path.join(folder, name), 'rb') as f:
            text = f.read()
        self.assertTrue(text.startswith(b'tarnwick-trace 1\n'))
        self.assertNotIn(b' trace End ', text, 'the trace stopped at the full disk')
        self.assertLessEqual(len(text), 96 * 1024)
        # Cut where the disk ended (no room was left for its Stopped
        # record): read up to there, with exit 5.
        log = os.path.join(TRACES, 'full-disk.log')
        code, _ = wine(TERM, '--from-trace', win_path(os.path.join(folder, name)), '--log',
                       win_path(log), timeout=START_TIMEOUT * 2)
        self.assertEqual(code, 5)
        with open(log) as f:
            self.assertRegex(f.read(), r'Write 3000 bytes .*user 200')


class NoTrace(TraceCase):
    """A folder that is not a real folder, or no folder at all: no file
    anywhere, and the session as without a trace."""

    def test_folders_refused(self):
        real = self.folder('real')
        outside = os.path.join(TRACES, 'refused-outside')
        shutil.rmtree(outside, ignore_errors=True)
        os.makedirs(outside)
        link = os.path.join(os.path.dirname(real), 'link-to-folder')
        os.symlink(outside, link)
        cases = [  # (why, TraceFolder as the registry has it)
            ('a link to a folder', win_path(link)),
            ('a relative path', 'traces'),
            ('a missing folder', win_path(os.path.join(real, 'missing'))),
            ('a file', None),
        ]
        for why, value in cases:
            with self.subTest(folder=why):
                if value is None:
                    plain = os.path.join(real, 'a-file')
                    with open(plain, 'w') as f:
                        f.write('not a folder\n')
                    value = win_path(plain)
                self.switch_on(value)
                self.session('trace-refused-' + why.replace(' ', '-'))
                self.assertEqual(os.listdir(outside), [])
                self.assertEqual(sorted(os.listdir(real)), ['a-file'] if why == 'a file' else [])


@unittest.skipUnless(ARCH == 'x64', 'needs the x64 DLL and a 64-bit prefix')
class TraceViews(TraceCase):
    """The x64 DLL reads the native view and, where the library's key is
    missing there, the 32-bit one; the x86 DLL only its own."""

    def test_each_kind_reads_its_own_view(self):
        folders = {view: self.folder('view-' + view) for view in ('64', '32')}
        for view, folder in folders.items():
            self.switch_on(folder, view=view)
        cases = [  # (host, the view whose folder gets the trace)
            ('x64', '64'),
            ('x86', '32'),
        ]
        for arch, view in cases:
            with self.subTest(host=arch):
                _, pid = self.session('trace-view-' + arch, arch=arch)
                header, _ = self.trace_of(folders[view], pid)
                self.assertIn('process %d' % pid, header)
                self.assertEqual(os.listdir(folders['32' if view == '64' else '64']), [])
                os.remove(os.path.join(folders[view], os.listdir(folders[view])[0]))

        with self.subTest(host='x64, no key in the native view'):
            # The key is the registration key too: the registration cases
            # make and delete it on their own.
            reg('delete', LIBRARY_KEY, '/f', view='64')
            _, pid = self.session('trace-view-x64-fallback', arch='x64')
            self.trace_of(folders['32'], pid)
            self.assertEqual(os.listdir(folders['64']), [])


if __name__ == '__main__':
    unittest.main()
