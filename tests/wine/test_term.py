"""tarnwick-term under Wine: the console driving a pty through the real DLL,
typed at over its stdin as a person at the keyboard would, with the pty peer
as the device.

The console prints "[   1234 ms] kind      text"; the cases look at the kind
and the text, never at the times.
"""

import os
import pty
import queue
import re
import select
import signal
import subprocess
import threading
import time
import unittest

from harness import *  # noqa: F401,F403 (the codes and constants)
from harness import rendered_size
from harness import (FIXTURES, LINES_DIR, LOG_DIR, REPLY_TIMEOUT, SHIM, START_TIMEOUT, WORK,
                     peer, wine)

TERM = os.environ.get('TARNWICK_TERM', '')
_LINE = re.compile(r'^\[\s*\d+ ms\] (\S+)\s+(.*?)(?: \(after \d+ ms\))?$')


class Term:
    """One tarnwick-term process under Wine, its output read line by line."""

    def __init__(self, name, args):
        os.makedirs(LOG_DIR, exist_ok=True)
        self._log = open(os.path.join(LOG_DIR, name + '.log'), 'w')
        self._stderr = open(os.path.join(LOG_DIR, name + '.stderr'), 'w')
        env = dict(os.environ, LD_PRELOAD=SHIM, TARNWICK_MODEM_DIR=LINES_DIR)
        self._start = time.monotonic()
        self.proc = subprocess.Popen(
            ['wine', TERM] + args, cwd=os.path.dirname(TERM), env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
            text=True, bufsize=1)
        self._lines = queue.Queue()
        self.seen = []  # (kind, text) of every line so far, times left out
        self._taken = set()  # indexes in seen of the lines an expect returned
        self._ended = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            raw = raw.rstrip('\n')
            self._log.write('%9.3f < %s\n' % (time.monotonic() - self._start, raw))
            self._log.flush()
            m = _LINE.match(raw)
            self._lines.put((m.group(1), m.group(2)) if m else ('', raw))
        self._lines.put(None)

    def type(self, text):
        self._log.write('%9.3f > %s\n' % (time.monotonic() - self._start, text))
        self._log.flush()
        self.proc.stdin.write(text + '\n')
        self.proc.stdin.flush()

    def _next(self, timeout):
        """The next line within timeout, or None (also once the output ended)."""
        if self._ended or timeout <= 0:
            return None
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            return None
        self._ended = line is None
        return line

    def drain(self):
        """Every line printed so far, read in."""
        while True:
            line = self._next(0.05)
            if line is None:
                return self.seen
            self.seen.append(line)

    def expect(self, kind, pattern, timeout=REPLY_TIMEOUT):
        """The text of the first line of this kind that matches pattern and no
        earlier expect took. Lines from the library's threads and the host's
        answers may come in either order, so a line may be found after others."""
        deadline = time.monotonic() + timeout
        wanted = re.compile(pattern)
        looked = 0
        while True:
            for i in range(looked, len(self.seen)):
                line = self.seen[i]
                if i not in self._taken and line[0] == kind and wanted.search(line[1]):
                    self._taken.add(i)
                    return line[1]
            looked = len(self.seen)
            line = self._next(deadline - time.monotonic())
            if line is None:
                raise AssertionError('no "%s %s" line within %.0f s (log: %s)'
                                     % (kind, pattern, timeout, self._log.name))
            self.seen.append(line)

    def wait(self, timeout=REPLY_TIMEOUT):
        """The exit code, once the rest of the output has been read."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=timeout)
            raise AssertionError('tarnwick-term did not end (log: %s)' % self._log.name)
        self._reader.join(timeout=timeout)
        self.drain()
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=REPLY_TIMEOUT)
        self._reader.join(timeout=REPLY_TIMEOUT)
        self.proc.stdout.close()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self._log.close()
        self._stderr.close()

    def transcript(self):
        return 'log: %s' % self._log.name


class TermCase(unittest.TestCase):

    def term(self, *args, name=None):
        t = Term(name or self.id().rsplit('.', 1)[-1], list(args))
        self.addCleanup(t.close)
        return t


class TermSession(TermCase):
    """A short session on COM4, a pty whose peer echoes, under CTS handshake."""

    def test_claim_write_echo_cts_drop_and_release(self):
        dev = peer('com4', echo=True)
        self.addCleanup(dev.close)
        # The port time-out is long enough that the held write below does not
        # run out of it on a slow machine. (A held Write looks at the lines
        # every fifth of it, so it returns up to 600 ms after CTS is back.)
        t = self.term('--port', 'COM4', '--baud', '19200', '--handshake', 'cts',
                      '--timeout', '3000', '--claim-timeout', '2000',
                      '-e', 'get line-status', '-i')
        t.expect('host', r'^ConnectDll -> PORT_SUCCESS', START_TIMEOUT)
        t.expect('host', r'^OpenWithSettings COM4 19200 bit/s, .*HANDSHAKE_CTS: handle 1 '
                         r'-> PORT_SUCCESS')
        t.expect('host', r'^Claim, claim time-out 2000 ms -> PORT_SUCCESS')
        t.expect('host', r'^GetProperty PROP_LINE_STATUS handle 1 = 0 \(STATUS_READY\) '
                         r'-> PORT_SUCCESS')
        t.expect('note', r':quit')
        self.assertTrue(dev.wait_for(dev.is_open, 5), 'the peer sees the port open')
        self.assertEqual(dev.line_settings(), (19200, 1))

        # A typed line goes out with CR LF, and its echo comes back as data.
        t.type('hello')
        t.expect('host', r'^Write 7 bytes "hello\\r\\n" user 1 .*handle 1 -> PORT_SUCCESS')
        t.expect('port', r'^OUTPUT_COMPLETE handle 1 user 1, 7 bytes sent')
        t.expect('receiver', r'^data 7 bytes  "hello\\r\\n"  68 65 6c 6c 6f 0d 0a$')
        self.assertTrue(dev.wait_for(lambda: dev.received() == b'hello\r\n', 5))

        # CTS off and on again through the modem-line file.
        dev.set_lines(cts=False)
        t.expect('monitor', r'^STATUS_NOT_READY handle 1: ')
        t.type(':get line-status')
        t.expect('host', r'^GetProperty PROP_LINE_STATUS handle 1 = 3 \(STATUS_NOT_READY\)')
        # A write now waits for CTS (Write itself, for up to the port
        # time-out) and goes out once CTS is back.
        t.type(':send -u 7 held\\r\\n')
        time.sleep(0.3)
        self.assertEqual(dev.received(), b'hello\r\n', 'nothing goes out without CTS')
        self.assertFalse([text for _, text in t.drain() if 'user 7' in text], t.transcript())
        dev.set_lines(cts=True)
        t.expect('monitor', r'^STATUS_READY handle 1: ')
        t.expect('host', r'^Write 6 bytes "held\\r\\n" user 7 .*handle 1 -> PORT_SUCCESS$')
        t.expect('port', r'^OUTPUT_COMPLETE handle 1 user 7, 6 bytes sent')
        t.expect('receiver', r'"held\\r\\n"')

        t.type(':release')
        t.expect('host', r'^Release -> PORT_SUCCESS')
        self.assertTrue(dev.wait_for(lambda: not dev.is_open(), 5), 'port closed after Release')
        t.type(':quit')
        self.assertEqual(t.wait(), 0, t.transcript())
        kinds = [kind for kind, _ in t.seen]
        texts = [text for _, text in t.seen]
        self.assertIn('Close handle 1 -> PORT_SUCCESS', texts)
        self.assertEqual(texts[-2], 'driver deleted', 'the driver is deleted last')
        self.assertEqual(texts[-1], 'writes: 2 made, 2 completed, 0 cancelled, 0 timed out '
                                    'without completing; 13 of 13 bytes sent')
        self.assertNotIn('bad command', ' '.join(texts))
        self.assertEqual(kinds.count('monitor'), 2, 'one report each way: %s' % t.seen)
        self.assertEqual(dev.received(), b'hello\r\nheld\r\n')


class TermFailures(TermCase):
    """What the console says and returns when the port cannot be had."""

    def test_missing_port_exits_with_the_claim_code(self):
        t = self.term('--port', 'COM77', '-e', 'get')
        t.expect('host', r'^Claim, claim time-out 1000 ms -> PORT_E_NOPORT \(200051\): '
                         r'the COM port does not exist', START_TIMEOUT)
        # Wine hands the Windows exit code to Linux modulo 256.
        self.assertEqual(t.wait(), PORT_E_NOPORT % 256, t.transcript())
        self.assertEqual(t.seen[-2], ('host', 'driver deleted'))
        self.assertEqual(t.seen[-1][1][:8], 'writes: ')

    def test_port_held_by_another_program(self):
        dev = peer('com72')
        self.addCleanup(dev.close)
        holder = self.term('--port', 'COM72', '-i',
                           name='test_port_held_by_another_program-holder')
        holder.expect('host', r'^Claim, .* -> PORT_SUCCESS', START_TIMEOUT)
        t = self.term('--port', 'COM72', '--claim-timeout', '300', '--send', 'x')
        t.expect('host', r'^Claim, claim time-out 300 ms -> PORT_E_CLAIMTIMEOUT \(200050\): '
                         r'another program holds the port', START_TIMEOUT)
        self.assertEqual(t.wait(), PORT_E_CLAIMTIMEOUT % 256, t.transcript())
        self.assertEqual(dev.received(), b'', 'nothing was sent')
        holder.type(':quit')
        self.assertEqual(holder.wait(), 0, holder.transcript())


class TermFiles(TermCase):
    """--list, --log, --send-file and --trace through the real DLL."""

    def test_list_tells_free_claimed_and_refused(self):
        code, _ = wine('regedit', '/S', os.path.join(FIXTURES, 'devices.reg'))
        self.assertEqual(code, 0, 'regedit imports the fixture')
        free = peer('com75')
        self.addCleanup(free.close)
        held = peer('com76')
        self.addCleanup(held.close)
        holder = self.term('--port', 'COM76', '-i', name='test_list-holder')
        holder.expect('host', r'^Claim, .* -> PORT_SUCCESS', START_TIMEOUT)
        received_before = held.received()

        t = self.term('--list')
        self.assertEqual(t.wait(START_TIMEOUT), 0, t.transcript())
        text = '\n'.join(line for _, line in t.seen)
        # Wine's SERIALCOMM knows only the ports it made; these two are found by opening.
        self.assertRegex(text, r'(?m)^  COM75  free: can be opened$')
        self.assertRegex(text, r'(?m)^  COM76  in use: claimed through Tarnwick.dll$')
        self.assertIn('  WineTest\\Refused\\BaudRate: refused (OpenDevice gives PORT_E_CONFIG): '
                      '"BaudRate" is 14, above 13', text)
        self.assertIn('  WineTest\\Refused\\PortType: refused (OpenDevice gives PORT_E_CONFIG): '
                      '"Port" is REG_EXPAND_SZ, not REG_SZ', text)
        self.assertIn('  WineTest\\Scale: COM7 19200 bit/s, 7 data bits, parity even, stop bits 2',
                      text)
        self.assertEqual(held.received(), received_before, 'the held port was left alone')
        holder.type(':quit')
        self.assertEqual(holder.wait(), 0, holder.transcript())

    def test_send_file_with_log_trace_and_chart(self):
        dev = peer('com77', echo=True)
        self.addCleanup(dev.close)
        blob = bytes(range(32, 127)) * 2
        send = os.path.join(WORK, 'term-blob.bin')
        with open(send, 'wb') as f:
            f.write(blob)
        log = os.path.join(WORK, 'term-session.log')
        vcd = os.path.join(WORK, 'term-session.vcd')
        svg = os.path.join(WORK, 'term-session.svg')
        # Linux paths, as Wine's drive Z: shows them.
        t = self.term('--port', 'COM77', '--baud', '19200', '--chunk', '64', '--send-file',
                      'Z:' + send, '--wait', '1500', '--log', 'Z:' + log, '--trace', 'Z:' + vcd,
                      '--chart', 'Z:' + svg)
        self.assertEqual(t.wait(START_TIMEOUT), 0, t.transcript())
        self.assertTrue(dev.wait_for(lambda: dev.received() == blob, 5), dev.received())
        texts = [text for _, text in t.seen]
        self.assertEqual(len([x for x in texts if re.match(r'^Write 6\d bytes .* -> PORT_SUCCESS',
                                                           x)]), 3, texts)
        self.assertTrue(any(re.match(r'^send-file .*: 190 of 190 bytes sent in ', x)
                            for x in texts), texts)
        self.assertFalse(any('left' in x for x in texts), 'no progress line off a terminal')

        with open(log) as f:
            head = [next(f) for _ in range(5)]
        self.assertEqual(head[0], '# tarnwick-term session log\n')
        # The DLL's own version, from its version resource.
        self.assertRegex(head[2], r'^# library:  Tarnwick 1\.0\.0 .*Tarnwick\.dll from '
                                  r'.*, version 1\.0\.0, linked ')
        self.assertIn('--send-file', head[3])
        self.assertEqual(head[4], '# port:     COM77 19200 bit/s, 8 data bits, parity none, '
                                  'stop bits 1, time-out 1000 ms, buffer 4096, HANDSHAKE_NONE\n')

        # The echo, decoded from the trace's rx lane by a real reader.
        decoded = subprocess.run(['sigrok-cli', '-I', 'vcd', '-i', vcd, '-P',
                                  'uart:rx=rx:baudrate=19200', '-A', 'uart=rx-data'],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        got = bytes(int(w.split(': ')[1], 16) for w in decoded.stdout.splitlines())
        self.assertEqual(got, blob)
        # The bytes sent, decoded from the tx lane: what the peer took off the pty.
        decoded = subprocess.run(['sigrok-cli', '-I', 'vcd', '-i', vcd, '-P',
                                  'uart:rx=tx:baudrate=19200', '-A', 'uart=rx-data'],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        sent = bytes(int(w.split(': ')[1], 16) for w in decoded.stdout.splitlines())
        self.assertEqual(sent, dev.received())
        channels = subprocess.run(['sigrok-cli', '-I', 'vcd', '-i', vcd, '--show'],
                                  capture_output=True, text=True, timeout=60).stdout
        for name in ('h1_ready', 'h1_writing', 'h1_complete', 'dtr_set', 'error_framing', 'tx'):
            self.assertIn('- %s: logic' % name, channels)

        # The chart, rendered by a real SVG renderer.
        width, height = rendered_size(svg, os.path.join(WORK, 'term-session.png'))
        self.assertGreaterEqual(width, 1000)
        self.assertGreaterEqual(height, 200)
        with open(svg) as f:
            chart = f.read()
        for lane in ('handle 1 line status', 'handle 1 writes', 'sent', 'received'):
            self.assertIn('>%s<' % lane, chart)

    def test_send_file_chunk_larger_than_the_file(self):
        # On 32 bits the size plus a chunk near 4 GiB wrapped: no write was
        # counted, and the run waited for reports it would never take.
        dev = peer('com79', echo=False)
        self.addCleanup(dev.close)
        send = os.path.join(WORK, 'term-small.bin')
        with open(send, 'wb') as f:
            f.write(b'z' * 40)
        t = self.term('--port', 'COM79', '--chunk', '4294967295', '--send-file', 'Z:' + send)
        self.assertEqual(t.wait(START_TIMEOUT), 0, t.transcript())
        texts = [text for _, text in t.seen]
        self.assertIn('send-file Z:%s: 40 bytes in 1 write of at most 40' % send, texts)
        self.assertTrue(any(x.startswith('send-file Z:%s: 40 of 40 bytes sent in ' % send)
                            for x in texts), texts)
        self.assertTrue(dev.wait_for(lambda: dev.received() == b'z' * 40, 5), dev.received())

    def test_send_file_name_with_a_leading_blank(self):
        # The name went through a command's text, which dropped the blank.
        dev = peer('com80', echo=False)
        self.addCleanup(dev.close)
        with open(os.path.join(os.path.dirname(TERM), ' lead.bin'), 'wb') as f:
            f.write(b'from the file')
        t = self.term('--port', 'COM80', '--send', '  two blanks|', '--send-file', ' lead.bin')
        self.assertEqual(t.wait(START_TIMEOUT), 0, t.transcript())
        self.assertTrue(dev.wait_for(lambda: dev.received() == b'  two blanks|from the file', 5),
                        dev.received())

    # Wine's console host draws the program's console on the pty, with escape
    # sequences of its own; the words are what counts.
    def test_send_file_progress_on_a_terminal(self):
        dev = peer('com78', echo=False)
        self.addCleanup(dev.close)
        blob = b'x' * 300
        send = os.path.join(WORK, 'term-progress.bin')
        with open(send, 'wb') as f:
            f.write(blob)
        log = os.path.join(WORK, 'term-progress.log')
        master, slave = pty.openpty()
        env = dict(os.environ, LD_PRELOAD=SHIM, TARNWICK_MODEM_DIR=LINES_DIR)
        proc = subprocess.Popen(['wine', TERM, '--port', 'COM78', '--baud', '2400', '--chunk',
                                 '50', '--send-file', 'Z:' + send, '--log', 'Z:' + log],
                                cwd=os.path.dirname(TERM), env=env, stdin=subprocess.DEVNULL,
                                stdout=slave, stderr=subprocess.DEVNULL)
        os.close(slave)
        shown = b''
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    data = os.read(master, 4096)
                except OSError:  # the pty closes with the last writer
                    break
                if not data:
                    break
                shown += data
            elif proc.poll() is not None:
                break
        os.close(master)
        self.assertEqual(proc.wait(timeout=REPLY_TIMEOUT), 0, shown[-2000:])
        text = re.sub(r'\x1b\[[0-9;?]*[A-Za-z]|\s', '', shown.decode('latin-1'))
        self.assertRegex(text, r'of300bytes,\d+B/s,[\d.]+sleft', text[-3000:])
        self.assertIn('300of300bytessentin', text)
        self.assertTrue(dev.wait_for(lambda: dev.received() == blob, 5))
        with open(log) as f:
            self.assertNotIn('left', f.read(), 'the log has no progress line')

    def test_bad_input_is_one_line_and_exit_2_and_no_file_touched(self):
        def work(name):
            return os.path.join(WORK, name)
        empty, keep, logo, fresh, big = (work(n) for n in (
            'term-empty.bin', 'term-keep.log', 'term-logo.bin', 'term-fresh.out', 'term-big.bin'))
        open(empty, 'wb').close()
        # Sparse: one byte more than a file to send may have.
        with open(big, 'wb') as f:
            f.truncate(64 * 2**20 + 1)
        device = peer('com5')
        self.addCleanup(device.close)
        not_on_disk = ': is not a file on a disk but a device or a pipe'
        for args, message in (
                (['--send-file', 'Z:' + empty],
                 '--send-file Z:%s: the file is empty; there is nothing to send' % empty),
                (['--send-file', 'Z:\\nonexistent\\logo.bin'],
                 '--send-file Z:\\nonexistent\\logo.bin: cannot be read (No such file or '
                 'directory)'),
                # (COM6 has no device: a run that took the file ends at the claim.)
                (['--port', 'COM6', '--send-file', 'Z:' + big],
                 '--send-file Z:%s: 67108865 bytes, more than the 67108864 a file to send may '
                 'have' % big),
                (['--log', 'Z:\\nonexistent\\dir\\x.log'],
                 '--log Z:\\nonexistent\\dir\\x.log: cannot be written (No such file or '
                 'directory)'),
                # Devices in any folder, whatever the name says.
                (['--port', 'COM6', '--log', 'COM5', '--send', 'x'], '--log COM5' + not_on_disk),
                (['--trace', 'C:\\windows\\NUL', '--send', 'x'],
                 '--trace C:\\windows\\NUL' + not_on_disk),
                # The files to send are looked at before any output is opened.
                (['--log', 'Z:' + keep, '--chart', 'Z:' + fresh, '--send-file',
                  'Z:\\nonexistent\\logo.bin'],
                 '--send-file Z:\\nonexistent\\logo.bin: cannot be read (No such file or '
                 'directory)'),
                # An output is no input and no other output, by any of its names.
                (['--send-file', 'Z:' + logo, '--log', 'Z:' + logo],
                 '--log Z:%s: is the same file as --send-file Z:%s' % (logo, logo)),
                (['--trace', 'Z:' + work('.\\term-logo.bin'), '--send-file', 'Z:' + logo],
                 '--trace Z:%s: is the same file as --send-file Z:%s'
                 % (work('.\\term-logo.bin'), logo)),
                (['--log', 'Z:' + fresh, '--trace', 'Z:' + fresh, '--send', 'x'],
                 '--trace Z:%s: is the same file as --log Z:%s' % (fresh, fresh))):
            with open(keep, 'w') as f:
                f.write('kept\n')
            with open(logo, 'wb') as f:
                f.write(b'logo')
            if os.path.exists(fresh):
                os.remove(fresh)
            # Files, not pipes: Wine services that the first program starts
            # inherit a pipe and would hold it open.
            err_path = os.path.join(LOG_DIR, 'term-bad-input.stderr')
            out_path = os.path.join(LOG_DIR, 'term-bad-input.stdout')
            with open(err_path, 'w') as err, open(out_path, 'w') as out:
                code = subprocess.run(['wine', TERM] + args, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=err, timeout=START_TIMEOUT).returncode
            with open(err_path) as err, open(out_path) as out:
                stderr, stdout = err.read(), out.read()
            with self.subTest(args=args):
                self.assertEqual(code, 2, stderr)
                lines = [x for x in stderr.splitlines() if x.startswith('tarnwick-term:')]
                self.assertEqual(lines, ['tarnwick-term: ' + message], stderr)
                self.assertEqual(stdout, '', 'nothing was started')
                with open(keep) as f:
                    self.assertEqual(f.read(), 'kept\n')
                with open(logo, 'rb') as f:
                    self.assertEqual(f.read(), b'logo')
                self.assertFalse(os.path.exists(fresh), 'a file made by a refused run is left')
        self.assertEqual(device.received(), b'', 'nothing went to the device')

if __name__ == '__main__':
    unittest.main()


class TermInTheField(TermCase):
    """Ctrl-C, a DLL that will not load and the win32 build's help, under Wine."""

    def _yesterday(self, *names):
        paths = [os.path.join(WORK, n) for n in names]
        for path in paths:
            with open(path, 'w') as f:
                f.write('yesterday\n')
            if os.path.exists(path + '.partial'):
                os.remove(path + '.partial')
        return paths

    def _read(self, path):
        with open(path) as f:
            return f.read()

    def test_ctrl_c_ends_the_session_as_quit_does(self):
        # Wine turns SIGINT into the console's CTRL_C_EVENT.
        dev = peer('com73', echo=True)
        self.addCleanup(dev.close)
        log, vcd = self._yesterday('term-ctrl-c.log', 'term-ctrl-c.vcd')
        t = self.term('--port', 'COM73', '-i', '--log', 'Z:' + log, '--trace', 'Z:' + vcd)
        t.expect('note', r'^type text to send it', START_TIMEOUT)
        t.proc.send_signal(signal.SIGINT)
        t.expect('host', r"^interrupted: ending the session as ':quit' does")
        t.expect('host', r'^Release -> PORT_SUCCESS')
        self.assertEqual(t.wait(), 0, t.transcript())
        self.assertEqual(t.seen[-1], ('host', 'writes: 0 made, 0 completed, 0 cancelled, '
                                              '0 timed out without completing; 0 of 0 bytes sent'))
        self.assertTrue(self._read(log).startswith('# tarnwick-term session log'))
        self.assertIn('interrupted', self._read(log))
        self.assertTrue(self._read(vcd).startswith('$'))
        self.assertFalse(os.path.exists(log + '.partial'))

    def test_second_ctrl_c_ends_at_once_and_keeps_yesterdays_files(self):
        # The session waits in Claim for the holder, so the second comes
        # while it still runs.
        dev = peer('com74')
        self.addCleanup(dev.close)
        holder = self.term('--port', 'COM74', '-i', name='test_second_ctrl_c-holder')
        holder.expect('host', r'^Claim, .* -> PORT_SUCCESS', START_TIMEOUT)
        log, vcd = self._yesterday('term-ctrl-c2.log', 'term-ctrl-c2.vcd')
        t = self.term('--port', 'COM74', '--claim-timeout', '60000', '--send', 'x',
                      '--log', 'Z:' + log, '--trace', 'Z:' + vcd)
        t.expect('host', r'^OpenWithSettings ', START_TIMEOUT)
        t.proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        t.proc.send_signal(signal.SIGINT)
        self.assertEqual(t.wait(), 130, t.transcript())
        self.assertEqual(self._read(log), 'yesterday\n')
        self.assertEqual(self._read(vcd), 'yesterday\n')
        self.assertTrue(self._read(log + '.partial').startswith('# tarnwick-term session log'))
        holder.type(':quit')
        self.assertEqual(holder.wait(), 0, holder.transcript())

    def test_dll_that_will_not_load_leaves_the_log_as_it_was(self):
        there = os.path.join(WORK, 'term-dll')
        os.makedirs(there, exist_ok=True)
        exe = os.path.join(there, 'tarnwick-term.exe')
        with open(TERM, 'rb') as src, open(exe, 'wb') as dst:
            dst.write(src.read())
        dll = os.path.join(there, 'Tarnwick.dll')
        log, = self._yesterday('term-dll.log')
        for damaged, message in (
                (False, r'^tarnwick-term: Tarnwick.dll cannot be loaded \(Win32 error 126\); '
                        r'put it beside tarnwick-term.exe$'),
                (True, r'^tarnwick-term: .*\\Tarnwick.dll cannot be loaded \(Win32 error 193\): '
                       r'it is damaged or not a DLL for this (32|64)-bit \(x(86|64)\) '
                       r'tarnwick-term; use the Tarnwick.dll of the same build$')):
            if damaged:
                with open(dll, 'wb') as f:
                    f.write(b'MZ not really a DLL')
            elif os.path.exists(dll):
                os.remove(dll)
            done = subprocess.run(['wine', exe, '--log', 'Z:' + log, '--send', 'x'], cwd=there,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=START_TIMEOUT)
            self.assertEqual(done.returncode, PORT_E_FAILURE % 256, done.stderr)
            self.assertRegex(done.stderr.strip(), message)
            self.assertEqual(self._read(log), 'yesterday\n')
            self.assertFalse(os.path.exists(log + '.partial'))

    def test_help_offers_no_demo_where_it_does_not_run(self):
        done = subprocess.run(['wine', TERM, '--help'], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=START_TIMEOUT)
        self.assertEqual(done.returncode, 0)
        self.assertIn('--list', done.stdout)
        self.assertNotIn('--demo', done.stdout)
