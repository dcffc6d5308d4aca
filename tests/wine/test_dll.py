"""Tarnwick.dll end to end under Wine, through a host built for Microsoft's ABI.

The simulation suites prove the logic in detail; these cases prove that the
DLL itself, on the real Win32 API, is what such a host gets: its tables, its
vtable layout, the registry, named mutexes between processes and a COM port.
"""

import os
import re
import subprocess
import time
import unittest

from harness import *  # noqa: F401,F403 (the codes and constants)
from harness import DLL, FIXTURES, OBJDUMP, PREFIX, WORK, HostCase, import_reg

SETTINGS_9600_8N1 = '9600 8 0 0'
HRESULT_FILE_NOT_FOUND = -0x7FF8FFFE  # 0x80070002, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)


def open_line(port, mode, settings=SETTINGS_9600_8N1, timeout=1000, outbuf=4096):
    return 'open %s %s %d %d %d' % (port, settings, mode, timeout, outbuf)


def resident_kb(host):
    with open('/proc/%d/status' % host.proc.pid) as f:
        return int(re.search(r'VmRSS:\s+(\d+)', f.read()).group(1))


class BinaryInterface(HostCase):

    def test_export_and_import_tables(self):
        dump = subprocess.run([OBJDUMP, '-p', DLL], capture_output=True,
                              text=True, timeout=60, check=True).stdout
        self.assertRegex(dump, r'Export Address Table -- Ordinal Base 1\b')
        self.assertRegex(dump, r'Export Address Table\s+0+6\b', 'six ordinal places')
        exports = dump.split('Export Address Table -- ')[-1].split('\n\n')[0]
        ordinals = sorted(int(o) for o in re.findall(r'\+base\[\s*(\d+)\]', exports))
        self.assertEqual(ordinals, [1, 5, 6])
        pointers = dump.split('[Ordinal/Name Pointer] Table\n')[-1].split('\n\n')[0]
        names = set(re.findall(r'\[\s*(\d+)\] (\w+)', pointers))
        self.assertEqual(sorted((int(i) + 1, n) for i, n in names),
                         [(1, 'ConnectDll'), (5, 'DllRegisterServer'),
                          (6, 'DllUnregisterServer')])
        imports = sorted(set(re.findall(r'DLL Name: (\S+)', dump)), key=str.lower)
        self.assertEqual([i.lower() for i in imports],
                         ['advapi32.dll', 'kernel32.dll', 'msvcrt.dll'])

    def test_loader_finds_functions_by_ordinal_and_name(self):
        h = self.host()
        r = h.call('exports')
        self.assertEqual((r['connect'], r['register'], r['unregister']), (1, 1, 1),
                         'ordinals 1, 5, 6 and the names lead to the same functions')
        self.assertEqual(r['empty'], 1, 'ordinals 2, 3, 4 and 7 lead nowhere')

    def test_connect_dll(self):
        h = self.host()
        r = h.call('connect null')
        self.assertEqual((r['rc'], r['untouched']), (PORT_E_ILLEGAL, 1))
        first, second = h.call('connect'), h.call('connect')
        self.assertEqual((first['rc'], second['rc']), (PORT_SUCCESS, PORT_SUCCESS))
        self.assertEqual(second['distinct'], 1, 'two drivers, not one')

    def test_every_slot_is_reached_from_the_microsoft_layout(self):
        # Neighbouring slots give different codes for these arguments, so a
        # vtable shifted by one slot (GCC's two destructor slots) shows here.
        h = self.host(modem_lines=False)
        self.assertEqual(h.rc('connect'), PORT_SUCCESS)
        opened = h.call(open_line('COM79', HANDSHAKE_NONE))
        self.assertEqual((opened['rc'], opened['id']), (PORT_SUCCESS, 1))
        cases = [
            ('OpenWithSettings', 'opennull', PORT_E_ILLEGAL),
            ('OpenWithSettings, wrong size', open_line('COM79', 0) + ' 31', PORT_E_ILLEGAL),
            ('OpenDevice', 'opendev NoSuchDevice', PORT_E_CONFIG),
            ('Close', 'close 99', PORT_E_CLOSED),
            ('Claim', 'claim 300', PORT_E_NOPORT),
            ('Release', 'release', PORT_E_NOTCLAIMED),
            ('Write', 'write 99 1 0 41', PORT_E_FAILURE),
            ('Clear', 'clear %d -1 0' % CLEAR_QUEUED, PORT_E_NOTFOUND),
            ('GetProperty', 'get 99 1', PORT_E_BADPROPERTY),
            ('SetProperty', 'set %d 0 1' % PROP_QUEUED_BYTES, PORT_E_READONLY),
        ]
        for slot, line, code in cases:
            with self.subTest(slot=slot):
                self.assertEqual(h.rc(line), code, h.transcript())
        with self.subTest(slot='OpenDevice stores 0 on a configuration failure'):
            self.assertEqual(h.call('opendev NoSuchDevice')['id'], 0)
        with self.subTest(slot='GetProperty stores the value'):
            self.assertEqual([h.call('get %d 1' % p)['value'] for p in (3, 7)], [1, 1])

        # Every argument of Write arrives where it belongs: the queued
        # request comes back from Clear with its flags, user value and handle.
        self.assertEqual(h.rc('write 1 4242 %d 414243' % WRITE_PRIORITY), PORT_SUCCESS)
        self.assertEqual(h.call('get %d 1' % PROP_QUEUED_BYTES)['value'], 3)
        self.assertEqual(h.rc('clear %d 4242 1' % CLEAR_QUEUED), PORT_SUCCESS)
        cancelled = h.wait_event(lambda e: e.kind == 'output', timeout=5)
        self.assertIsNotNone(cancelled, h.transcript())
        self.assertEqual(cancelled.ints(), (OUTPUT_CANCELLED, WRITE_PRIORITY, 4242, 0, 1))

    def test_deletion_through_slot_zero(self):
        h = self.host(modem_lines=False)
        self.assertEqual(h.rc('connect'), PORT_SUCCESS)
        self.assertEqual(h.rc('connect'), PORT_SUCCESS)
        self.assertEqual(h.rc(open_line('COM79', 0)), PORT_SUCCESS)
        self.assertEqual(h.rc('write 1 5 0 41'), PORT_SUCCESS)
        # A driver never claimed frees what it still queues without a report.
        self.assertEqual(h.rc('delete'), 0)
        # The other driver lives on, and goes the same way.
        self.assertEqual(h.rc('use 0'), 0)
        self.assertEqual(h.rc('get 99 0'), PORT_E_BADPROPERTY)
        self.assertEqual(h.rc('delete'), 0)
        self.assertEqual(h.events(), [])
        # Slot 0 with flags 1 gives the memory back: many drivers later the
        # process is no bigger than after the first few.
        self.assertEqual(h.rc('churn 200'), PORT_SUCCESS)
        before = resident_kb(h)
        self.assertEqual(h.rc('churn 4000', timeout=120), PORT_SUCCESS)
        grown = resident_kb(h) - before
        self.assertLess(grown, 2048, 'kB more after 4000 drivers')
        self.assertEqual(h.close(), 0, 'the host ends normally: ' + h.transcript())

    def test_ports_that_cannot_be_claimed(self):
        # What Wine reports for each kind of missing or unusable port, and the
        # code the DLL makes of it.
        devices = os.path.join(PREFIX, 'dosdevices')
        for port, target in (('com8', '/dev/tarnwick-none'), ('com9', '/dev/null')):
            link = os.path.join(devices, port)
            os.symlink(target, link)
            self.addCleanup(os.unlink, link)
        h = self.host(modem_lines=False)
        self.assertEqual(h.rc('connect'), PORT_SUCCESS)
        cases = [  # (port, what CreateFileA gives, Claim's code)
            ('COM77', 'error=2', PORT_E_NOPORT),    # no dosdevices entry
            ('COM8', 'error=2', PORT_E_NOPORT),     # an entry that leads nowhere
            ('COM9', 'ok', PORT_E_PORTFAIL),        # opens, but is no serial line
        ]
        for port, opened, code in cases:
            with self.subTest(port=port):
                self.assertEqual(' '.join(h.call('rawopen \\\\.\\' + port)['words']), opened)
                r = h.call(open_line(port, HANDSHAKE_NONE))
                self.assertEqual(r['rc'], PORT_SUCCESS)
                self.assertEqual(h.rc('claim 500'), code, h.transcript())
                self.assertEqual(h.rc('release'), PORT_E_NOTCLAIMED)
                self.assertEqual(h.rc('close %d' % r['id']), PORT_SUCCESS)


class Registry(HostCase):

    def test_register_and_unregister(self):
        h = self.host(modem_lines=False)
        self.assertEqual(h.rc('regdelkey'), 2, 'a fresh prefix has no registration')
        self.assertEqual(h.rc('unregister'), HRESULT_FILE_NOT_FOUND,
                         'ERROR_FILE_NOT_FOUND as an HRESULT without the key')
        self.assertEqual(h.rc('register'), 0)
        self.assertEqual(h.rc('register'), 0)
        # Read back by another process: it is in Wine's registry, not the DLL.
        other = self.host('test_register_and_unregister-reader', modem_lines=False)
        r = other.call('regquery')
        self.assertEqual((r['rc'], r['type'], r['size'], r['data']),
                         (0, 1, 13, 'Tarnwick.dll'), 'one REG_SZ with its NUL')
        self.assertEqual(h.rc('unregister'), 0)
        self.assertEqual(other.call('regquery')['rc'], 2, 'the value is gone')
        self.assertEqual(h.rc('unregister'), 0, 'a value already gone is no failure')
        self.assertEqual(h.rc('regdelkey'), 0, 'the key itself stays')

    def test_regsvr32_reports_a_failed_registration(self):
        # regsvr32 takes a result for a failure only when FAILED() sees it.
        h = self.host(modem_lines=False)
        h.rc('regdelkey')
        dll = 'Z:' + DLL.replace('/', '\\')

        def regsvr32(*args):
            # The regsvr32 of the other kind, which this one starts for the
            # DLL, keeps a pipe open past its end: its output goes nowhere.
            return subprocess.run(['wine', 'regsvr32', '/s'] + list(args) + [dll], cwd=WORK,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=60).returncode

        self.assertNotEqual(regsvr32('/u'), 0, 'regsvr32 /u of a missing key must fail')
        self.assertEqual(regsvr32(), 0)
        self.assertEqual(regsvr32('/u'), 0)

    def test_open_device_from_imported_configuration(self):
        code = import_reg(os.path.join(FIXTURES, 'devices.reg'))
        self.assertEqual(code, 0, 'reg imports the fixture')
        dev = self.peer('com7')
        h = self.host()
        self.assertEqual(h.rc('connect'), PORT_SUCCESS)
        for name in ('WineTest\\Refused\\BaudRate', 'WineTest\\Refused\\PortType',
                     'WineTest\\Missing'):
            with self.subTest(device=name):
                r = h.call('opendev ' + name)
                self.assertEqual((r['rc'], r['id']), (PORT_E_CONFIG, 0))
        r = h.call('opendev WineTest\\Scale')
        self.assertEqual((r['rc'], r['id']), (PORT_SUCCESS, 1))
        self.assertEqual(h.call('claim 2000')['rc'], PORT_SUCCESS, h.transcript())
        # The registry's numbering (19200 as 7, two stop bits as 2) reaches
        # the real line; a pty keeps no data bits or parity to look at.
        self.assertEqual(dev.line_settings(), (19200, 2))
        self.assertEqual(h.call('get 4 1')['value'], HANDSHAKE_NONE, 'claimed in no mode')
        dev.set_lines(cts=False)
        line = h.wait_event(lambda e: e.kind == 'line')
        self.assertIsNotNone(line, 'PortFlag 1 makes a CTS handle: ' + h.transcript())
        self.assertEqual(line.ints(), (STATUS_NOT_READY, 1))
        self.assertEqual(h.rc('release'), PORT_SUCCESS)


class ClaimedPort(HostCase):
    """One driver on COM5, a pty; handle 1 has no handshake, 2 CTS, 3 DSR."""

    PORT = 'com5'

    def setUp(self):
        self.dev = self.peer(self.PORT)
        self.h = self.host()
        h = self.h
        self.assertEqual(h.rc('connect'), PORT_SUCCESS)
        for mode in (HANDSHAKE_NONE, HANDSHAKE_CTS, HANDSHAKE_DSR):
            self.assertEqual(h.rc(open_line('COM5', mode)), PORT_SUCCESS)
        r = h.call('claim 2000')
        self.assertEqual(r['rc'], PORT_SUCCESS, h.transcript())
        self.assertTrue(self.dev.wait_for(self.dev.is_open, 5), 'the peer sees the port open')

    def test_claim_raises_dtr_and_rts_and_sets_the_line(self):
        self.assertEqual(self.dev.host_lines(), (True, True))
        self.assertEqual(self.dev.line_settings(), (9600, 1))
        self.assertEqual(self.h.call('get %d 0' % PROP_LINE_CONTROL)['value'], 1)
        self.assertEqual(self.h.call('get %d 2' % PROP_LINE_STATUS)['value'], STATUS_READY)

    def test_bytes_out_and_in(self):
        h, dev = self.h, self.dev
        self.assertEqual(h.rc('write 1 77 0 0102037f80ff'), PORT_SUCCESS)
        done = h.wait_event(lambda e: e.kind == 'output')
        self.assertIsNotNone(done, h.transcript())
        self.assertEqual(done.ints(), (OUTPUT_COMPLETE, 0, 77, 6, 1))
        self.assertTrue(dev.wait_for(lambda: len(dev.received()) >= 6, 5))
        self.assertEqual(dev.received(), bytes.fromhex('0102037f80ff'))

        sent = bytes(range(256)) * 6  # more than one read of 1024 bytes
        dev.send(sent)
        self.assertEqual(h.received(count=len(sent)), sent, h.transcript())
        counts = [len(e.args[0]) // 2 for e in h.events('data')]
        self.assertTrue(all(1 <= c <= 1024 for c in counts), counts)
        self.assertEqual({e.args[1:] == [] for e in h.events('data')}, {True}, 'reserved is 0')

    def test_line_changes_reach_the_handles_that_watch_them(self):
        h, dev = self.h, self.dev
        cases = [  # (line, handle that watches it)
            ('cts', 2),
            ('dsr', 3),
        ]
        for line, watcher in cases:
            with self.subTest(line=line):
                h.forget_events()
                dev.set_lines(**{line: False})
                off = h.wait_event(lambda e: e.kind == 'line')
                self.assertIsNotNone(off, h.transcript())
                self.assertEqual(h.call('get %d %d' % (PROP_LINE_STATUS, watcher))['value'],
                                 STATUS_NOT_READY)
                dev.set_lines(**{line: True})
                on = h.wait_event(lambda e: e.kind == 'line' and e is not off)
                self.assertIsNotNone(on, h.transcript())
                time.sleep(0.3)  # any stray report to another handle comes by now
                self.assertEqual([e.ints() for e in h.events('line')],
                                 [(STATUS_NOT_READY, watcher), (STATUS_READY, watcher)])

    def test_line_control_drops_and_raises_dtr_and_rts(self):
        h, dev = self.h, self.dev
        for value, seen in ((0, (False, False)), (1, (True, True))):
            with self.subTest(value=value):
                self.assertEqual(h.rc('set %d %d 0' % (PROP_LINE_CONTROL, value)), PORT_SUCCESS)
                self.assertEqual(dev.host_lines(), seen)
                self.assertEqual(h.call('get %d 0' % PROP_LINE_CONTROL)['value'], value)
        self.assertEqual(h.rc('set %d 2 0' % PROP_LINE_CONTROL), PORT_E_ILLEGAL)
        self.assertEqual(dev.host_lines(), (True, True))

    def test_cts_mode_write_goes_in_paced_chunks(self):
        h, dev = self.h, self.dev
        dev.forget()
        self.assertEqual(h.rc('write 2 9 0 n:100'), PORT_SUCCESS)
        done = h.wait_event(lambda e: e.kind == 'output', timeout=10)
        self.assertIsNotNone(done, h.transcript())
        self.assertEqual(done.ints(), (OUTPUT_COMPLETE, 0, 9, 100, 2))
        self.assertTrue(dev.wait_for(lambda: len(dev.received()) >= 100, 5))
        chunks = dev.chunks()
        sizes = [len(c) for _, c in chunks]
        self.assertEqual(sizes, [40, 40, 20], 'arrival times %s'
                         % [round(t - chunks[0][0], 3) for t, _ in chunks])
        # Two pauses of 20 ms lie between the first and the last write.
        self.assertGreater(chunks[-1][0] - chunks[0][0], 0.02)

    def test_release_closes_the_port_and_deletion_silences_the_sink(self):
        h, dev = self.h, self.dev
        self.assertEqual(h.rc('release'), PORT_SUCCESS)
        # Wine lets go of the tty once its pending read has timed out.
        self.assertTrue(dev.wait_for(lambda: not dev.is_open(), 5), 'port closed after Release')
        self.assertEqual(h.rc('release'), PORT_E_NOTCLAIMED)
        self.assertEqual(h.call('claim 2000')['rc'], PORT_SUCCESS, 'the port claims again')
        self.assertTrue(dev.wait_for(dev.is_open, 5))
        self.assertEqual(h.rc('delete'), 0)  # deleting a claimed driver releases it
        self.assertTrue(dev.wait_for(lambda: not dev.is_open(), 5), 'port closed after deletion')
        dev.send(b'too late')
        dev.set_lines(cts=False, dsr=False)
        time.sleep(0.5)
        self.assertEqual([e for e in h.events() if e.late or e.kind == 'destroyed'], [])


class UnpluggedPort(HostCase):
    """A pty whose far end hangs up while claimed, the nearest thing Wine has
    to an adapter pulled out: the open port's writes and its line and
    settings calls fail with ERROR_NOT_READY, its reads with
    ERROR_BROKEN_PIPE, and its name is gone until a new pty is behind it."""

    def test_hang_up_while_claimed_then_plug_back(self):
        dev = self.peer('com11')
        h = self.host()
        self.assertEqual(h.rc('connect'), PORT_SUCCESS)
        self.assertEqual(h.rc(open_line('COM11', HANDSHAKE_NONE)), PORT_SUCCESS)
        self.assertEqual(h.rc(open_line('COM11', HANDSHAKE_CTS)), PORT_SUCCESS)
        self.assertEqual(h.call('claim 2000')['rc'], PORT_SUCCESS, h.transcript())
        self.assertTrue(dev.wait_for(dev.is_open, 5))
        time.sleep(0.3)  # the claim's first polls are over
        h.forget_events()

        dev.hang_up()
        off = h.wait_event(lambda e: e.kind == 'line')
        self.assertIsNotNone(off, h.transcript())
        self.assertEqual(off.ints(), (STATUS_NOT_READY, 2), 'the handle watching CTS')
        self.assertIsNotNone(h.wait_event(lambda e: e.kind == 'commerror'), h.transcript())
        # Accepted, refused by the port, ended once the port time-out passed.
        self.assertEqual(h.rc('write 1 5 0 68656c6c6f'), PORT_SUCCESS)
        done = h.wait_event(lambda e: e.kind == 'output', timeout=10)
        self.assertIsNotNone(done, h.transcript())
        self.assertEqual(done.ints(), (OUTPUT_CANCELLED, 0, 5, 0, 1))
        self.assertEqual(h.rc('write 2 6 0 6869'), PORT_E_TIMEOUT, 'CTS reads as off')
        time.sleep(0.5)
        self.assertEqual([e.ints() for e in h.events('commerror')], [(COMM_ERROR_LINE,)],
                         'one line error for the whole silence')
        self.assertEqual([e.ints() for e in h.events('line')], [(STATUS_NOT_READY, 2)])

        self.assertEqual(h.rc('release'), PORT_SUCCESS)
        self.assertEqual(h.call('claim 2000')['rc'], PORT_E_NOPORT, 'the name is gone')
        dev.plug_back()
        self.assertEqual(h.call('claim 2000')['rc'], PORT_SUCCESS, h.transcript())
        self.assertTrue(dev.wait_for(dev.is_open, 5))
        self.assertEqual(h.rc('write 1 7 0 6f6b'), PORT_SUCCESS)
        done = h.wait_event(lambda e: e.kind == 'output' and e.ints()[2] == 7)
        self.assertIsNotNone(done, h.transcript())
        self.assertEqual(done.ints(), (OUTPUT_COMPLETE, 0, 7, 2, 1))
        self.assertTrue(dev.wait_for(lambda: dev.received().endswith(b'ok'), 5))
        ready = h.wait_event(lambda e: e.kind == 'line' and e is not off)
        self.assertIsNotNone(ready, h.transcript())
        self.assertEqual(ready.ints(), (STATUS_READY, 2))
        self.assertEqual(h.rc('release'), PORT_SUCCESS)


class TwoProcesses(HostCase):
    """The named mutex of a port between two Wine processes on COM6."""

    def setUp(self):
        self.dev = self.peer('com6')
        self.first, self.second = self.host('first'), self.host('second')
        for h in (self.first, self.second):
            self.assertEqual(h.rc('connect'), PORT_SUCCESS)
            self.assertEqual(h.rc(open_line('COM6', HANDSHAKE_NONE)), PORT_SUCCESS)
        self.assertEqual(self.first.rc('claim 2000'), PORT_SUCCESS, self.first.transcript())

    def test_second_claim_times_out_until_the_first_releases(self):
        r = self.second.call('claim 500')
        self.assertEqual(r['rc'], PORT_E_CLAIMTIMEOUT, self.second.transcript())
        self.assertEqual(self.first.rc('release'), PORT_SUCCESS)
        self.assertEqual(self.second.rc('claim 2000'), PORT_SUCCESS)
        self.assertEqual(self.second.rc('write 1 3 0 6f6b'), PORT_SUCCESS)
        self.assertTrue(self.dev.wait_for(lambda: self.dev.received() == b'ok', 5))
        self.assertEqual(self.second.rc('release'), PORT_SUCCESS)

    def test_owner_killed_leaves_the_lock_abandoned(self):
        self.first.kill()
        r = self.second.call('claim 5000')
        self.assertEqual(r['rc'], PORT_SUCCESS, self.second.transcript())
        self.assertEqual(self.dev.host_lines(), (True, True))
        self.assertEqual(self.second.rc('release'), PORT_SUCCESS)


if __name__ == '__main__':
    unittest.main()
