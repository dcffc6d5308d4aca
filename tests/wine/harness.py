"""What the end-to-end cases share: the environment of the run, the test host
driven over its stdin and stdout, the pty device peer, and the result codes.

Every wait here has a bound: a fault in the DLL fails a case instead of
hanging the run.
"""

import os
import queue
import re
import struct
import subprocess
import sys
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'tools', 'wine-peer'))
import wine_peer  # noqa: E402

# Set up by run-wine-tests.
WORK = os.environ.get('TARNWICK_WINE_WORK', '')
DLL = os.environ.get('TARNWICK_DLL', '')
# The kind of DLL under test, x86 or x64: the hosts are of that kind unless a
# case asks for the other (an x64 run has both, in a 64-bit prefix).
ARCH = os.environ.get('TARNWICK_ARCH', 'x86')
OBJDUMP = os.environ.get('TARNWICK_OBJDUMP', 'i686-w64-mingw32-objdump')
SHIM = os.environ.get('TARNWICK_SHIM', '')
PREFIX = os.environ.get('WINEPREFIX', '')
LINES_DIR = os.path.join(WORK, 'lines')
LOG_DIR = os.path.join(WORK, 'logs')
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fixtures')

# Long enough for a slow machine, short enough that a hang shows quickly.
REPLY_TIMEOUT = 20.0
START_TIMEOUT = 60.0

PORT_SUCCESS = 0
PORT_E_FAILURE = 200002
PORT_E_ILLEGAL = 200003
PORT_E_NOTCLAIMED = 200004
PORT_E_TIMEOUT = 200006
PORT_E_NOTFOUND = 200009
PORT_E_CONFIG = 200010
PORT_E_CLOSED = 200013
PORT_E_CLAIMTIMEOUT = 200050
PORT_E_NOPORT = 200051
PORT_E_PORTFAIL = 200053
PORT_E_BADPROPERTY = 200100
PORT_E_READONLY = 200101

OUTPUT_COMPLETE = 0
OUTPUT_CANCELLED = 1
STATUS_READY = 0
COMM_ERROR_LINE = 0x40000
STATUS_NOT_READY = 3

HANDSHAKE_NONE, HANDSHAKE_CTS, HANDSHAKE_DSR = 0, 1, 2
WRITE_PRIORITY = 2
CLEAR_QUEUED = 1
PROP_QUEUED_BYTES, PROP_LINE_STATUS, PROP_LINE_CONTROL = 1, 2, 5

_FIELD = re.compile(r'(\w+)=(\S*)')


class HostError(AssertionError):
    pass


class Event:
    """One "ev"/"late" line: a sink call made by the library."""

    def __init__(self, at, words):
        self.at = at
        self.late = words[0] == 'late'
        self.driver = int(words[1])
        self.kind = words[2]
        self.args = words[3:]

    def ints(self):
        return tuple(int(a) for a in self.args)

    def __repr__(self):
        return '%s %d %s %s' % ('late' if self.late else 'ev', self.driver, self.kind,
                                ' '.join(self.args))


class Host:
    """The MSVC-ABI test host under Wine, one Windows process of the kind arch
    (x86 or x64) with the DLL of that kind beside it."""

    def __init__(self, name, modem_lines=True, arch=None):
        self.name = name
        self.arch = arch or ARCH
        os.makedirs(LOG_DIR, exist_ok=True)
        self._log = open(os.path.join(LOG_DIR, name + '.log'), 'w')
        self._stderr = open(os.path.join(LOG_DIR, name + '.stderr'), 'w')
        env = dict(os.environ)
        if modem_lines:
            # SHIM names the library through $LIB, so that each process,
            # Wine's own 64-bit launcher and 32-bit or 64-bit hosts alike,
            # loads the shim of its own kind.
            env['LD_PRELOAD'] = SHIM
            env['TARNWICK_MODEM_DIR'] = LINES_DIR
        self._start = time.monotonic()
        home = os.path.join(WORK, self.arch)
        self.proc = subprocess.Popen(
            ['wine', os.path.join(home, 'host.exe')], cwd=home, env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
            text=True, bufsize=1)
        self._replies = queue.Queue()
        self._lock = threading.Lock()
        self._events = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            ready = self._reply('ready', START_TIMEOUT)
            if ready[0] != 'ready':
                raise HostError('%s did not start: %s' % (name, ' '.join(ready)))
        except HostError:
            self.close()
            raise

    def _note(self, text):
        self._log.write('%9.3f %s\n' % (time.monotonic() - self._start, text))
        self._log.flush()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip('\n')
            now = time.monotonic()
            self._note('< ' + line)
            words = line.split()
            if words and words[0] in ('ev', 'late'):
                with self._lock:
                    self._events.append(Event(now, words))
            else:
                self._replies.put(words)
        self._replies.put(['<eof>'])

    def _reply(self, what, timeout):
        try:
            return self._replies.get(timeout=timeout)
        except queue.Empty:
            raise HostError('%s: no answer to "%s" within %.0f s (log: %s)'
                            % (self.name, what, timeout, self._log.name)) from None

    def call(self, line, timeout=REPLY_TIMEOUT):
        """Sends one command and returns its answer's fields as ints (or text)."""
        self._note('> ' + line)
        try:
            self.proc.stdin.write(line + '\n')
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            raise HostError('%s: host is gone before "%s"' % (self.name, line)) from None
        words = self._reply(line, timeout)
        if words[:1] == ['<eof>']:
            raise HostError('%s: host ended (exit %s) on "%s" (log: %s)'
                            % (self.name, self.proc.poll(), line, self._log.name))
        fields = {'answer': words[0], 'words': words[1:]}
        for key, value in _FIELD.findall(' '.join(words[1:])):
            try:
                fields[key] = int(value)
            except ValueError:
                fields[key] = value
        return fields

    def rc(self, line, timeout=REPLY_TIMEOUT):
        fields = self.call(line, timeout)
        if 'rc' not in fields:
            raise HostError('%s: "%s" got "%s" (log: %s)' % (
                self.name, line, ' '.join([fields['answer']] + fields['words']), self._log.name))
        return fields['rc']

    # ---- events ------------------------------------------------------------

    def events(self, kind=None):
        with self._lock:
            return [e for e in self._events if kind is None or e.kind == kind]

    def forget_events(self):
        with self._lock:
            self._events = []

    def wait_event(self, predicate, timeout=5.0):
        """The first event that satisfies predicate, or None once timeout passed."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events():
                if predicate(e):
                    return e
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.01)

    def received(self, driver=0, timeout=5.0, count=None):
        """The bytes of every OnDataReceived so far, waiting for count of them."""
        deadline = time.monotonic() + timeout
        while True:
            data = b''.join(bytes.fromhex(e.args[0]) for e in self.events('data')
                            if e.driver == driver)
            if (count is not None and len(data) >= count) or time.monotonic() >= deadline:
                return data
            time.sleep(0.01)

    def transcript(self):
        return 'log: %s' % self._log.name

    # ---- ending ------------------------------------------------------------

    def kill(self):
        """Ends the Windows process at once, as a crash would."""
        self.proc.kill()
        self.proc.wait(timeout=REPLY_TIMEOUT)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('exit\n')
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=REPLY_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=REPLY_TIMEOUT)
        self._reader.join(timeout=REPLY_TIMEOUT)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self._log.close()
        self._stderr.close()
        return self.proc.returncode


def peer(port, echo=False):
    """A device on the master side of a pty that the prefix's port leads to."""
    return wine_peer.Peer(PREFIX, port, LINES_DIR, echo=echo)


def rendered_size(svg, png):
    """Renders the chart with a real SVG renderer; (width, height) of the PNG,
    or a failed assertion with the renderer's complaint."""
    done = subprocess.run(['rsvg-convert', svg, '-o', png], capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise AssertionError('rsvg-convert refused %s: %s' % (svg, done.stderr))
    with open(png, 'rb') as f:
        head = f.read(24)
    if head[:8] != b'\x89PNG\r\n\x1a\n':
        raise AssertionError('rsvg-convert wrote no PNG for %s' % svg)
    return struct.unpack('>II', head[16:24])


def wine(*args, timeout=REPLY_TIMEOUT * 3):
    """Runs a Wine program to its end and returns (exit code, stdout)."""
    done = subprocess.run(['wine'] + list(args), cwd=WORK, capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout


class HostCase(unittest.TestCase):
    """Starts hosts on demand and always ends them."""

    def host(self, name=None, **kw):
        h = Host(name or self.id().rsplit('.', 1)[-1], **kw)
        self.addCleanup(h.close)
        return h

    def peer(self, port, **kw):
        p = peer(port, **kw)
        self.addCleanup(p.close)
        return p


def import_reg(path, view=None):
    """Imports a .reg file into the registry view 32 or 64, or by default the
    one of the DLL under test. Debian's `wine regedit` is the 32-bit regedit
    even in a 64-bit prefix, so the view is always asked for by name there."""
    args = ['reg', 'import', 'Z:' + path.replace('/', '\\')]
    view = view or ('64' if ARCH == 'x64' else None)
    if view:
        args.append('/reg:' + view)
    return wine(*args)[0]
