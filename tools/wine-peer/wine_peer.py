#!/usr/bin/env python3
"""The far end of a COM port of a Wine prefix, played on a Linux pty.

A pty pair is made and $WINEPREFIX/dosdevices/comN is pointed at its slave,
so a Windows program that opens \\\\.\\COMn talks to this peer, which sits on
the master side. It records every byte it receives with the time it came,
can echo, sends bytes, and drives CTS and DSR through the modem-line file
that tools/modem-shim reads (the pty itself has no modem lines); it reads
DTR and RTS from the same file.

As a module it is used by the Wine test suite; as a program it plays a
device by hand or from a script:

    wine_peer.py --prefix P --port com5 --lines-dir D [--echo] [--script F] [--log F]

Script lines: "send HEX", "text WORDS", "cts 0|1", "dsr 0|1", "sleep MS",
"wait-open", "wait-close"; '#' starts a comment.
"""

import argparse
import os
import select
import struct
import sys
import termios
import threading
import time
import tty

# Linux TIOCM_* bits, as the shim keeps them.
TIOCM_DTR = 0x002
TIOCM_RTS = 0x004
TIOCM_CTS = 0x020
TIOCM_CAR = 0x040
TIOCM_DSR = 0x100

_BAUDS = {getattr(termios, 'B%d' % b): b for b in (
    50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
    57600, 115200, 230400) if hasattr(termios, 'B%d' % b)}


class Peer:
    """One pty-backed COM port. Call close() when done."""

    def __init__(self, prefix, port, lines_dir, echo=False):
        self.port = port.lower()
        self.echo = echo
        self.link = os.path.join(prefix, 'dosdevices', self.port)
        self._lines_dir = lines_dir
        self._lock = threading.Lock()
        self._chunks = []          # (monotonic time, bytes) per read
        self._opened = 0           # how often the slave side was seen opening
        self._closed = 0           # ... and closing
        self._plug()

    def _plug(self):
        self.master, slave = os.openpty()
        self.slave_path = os.ttyname(slave)
        # Raw from the start: a cooked slave would echo our own output back to
        # us and turn newlines into CR LF before Wine sets the line up.
        tty.setraw(slave)
        os.close(slave)
        os.makedirs(self._lines_dir, exist_ok=True)
        self.lines_path = os.path.join(self._lines_dir, 'pts' + self.slave_path.rsplit('/', 1)[1])
        with open(self.lines_path, 'wb') as f:
            f.write(struct.pack('=II', 0, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR))
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.slave_path, self.link)
        self._open = False
        self._stop = False
        self.plugged = True
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _unplug(self):
        self._stop = True
        self._thread.join(timeout=2)
        os.close(self.master)
        if os.path.islink(self.link) and os.readlink(self.link) == self.slave_path:
            os.unlink(self.link)
        try:
            os.unlink(self.lines_path)
        except FileNotFoundError:
            pass
        self.plugged = False

    # ---- the cable -------------------------------------------------------

    def hang_up(self):
        """Pulls the adapter out: the master closes under the open port, and
        the port's name goes (the link, else the freed pty number could lead
        the next open to another pty)."""
        self._unplug()
        with self._lock:
            if self._open:
                self._open = False
                self._closed += 1

    def plug_back(self):
        """Plugs it in again: a new pty behind the same name."""
        self._plug()

    # ---- the reader ------------------------------------------------------

    def _run(self):
        poll = select.poll()
        poll.register(self.master, select.POLLIN)
        while not self._stop:
            events = poll.poll(10)
            mask = events[0][1] if events else 0
            if mask & select.POLLIN:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    data = b''
                if data:
                    with self._lock:
                        self._chunks.append((time.monotonic(), data))
                    if self.echo:
                        self.send(data)
            hung = bool(mask & select.POLLHUP)
            with self._lock:
                if hung and self._open:
                    self._open = False
                    self._closed += 1
                elif not hung and not self._open and (not events or mask & select.POLLIN):
                    self._open = True
                    self._opened += 1
            if hung and not mask & select.POLLIN:
                time.sleep(0.005)  # a closed slave keeps POLLHUP up

    # ---- what was seen ---------------------------------------------------

    def received(self):
        with self._lock:
            return b''.join(c for _, c in self._chunks)

    def chunks(self):
        with self._lock:
            return list(self._chunks)

    def forget(self):
        with self._lock:
            self._chunks = []

    def is_open(self):
        with self._lock:
            return self._open

    def open_count(self):
        with self._lock:
            return self._opened, self._closed

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.01)
        return predicate()

    # ---- lines -----------------------------------------------------------

    def _words(self):
        with open(self.lines_path, 'rb') as f:
            return struct.unpack('=II', f.read(8))

    def host_lines(self):
        """(DTR, RTS) as the computer set them."""
        host, _ = self._words()
        return bool(host & TIOCM_DTR), bool(host & TIOCM_RTS)

    def set_lines(self, cts=None, dsr=None):
        _, device = self._words()
        if cts is not None:
            device = device | TIOCM_CTS if cts else device & ~TIOCM_CTS
        if dsr is not None:
            device = device | TIOCM_DSR if dsr else device & ~TIOCM_DSR
        # The device word is ours alone; the shim writes only the host word.
        with open(self.lines_path, 'r+b') as f:
            f.seek(4)
            f.write(struct.pack('=I', device))

    # ---- the line as Wine set it up --------------------------------------

    def line_settings(self):
        """(baud, stop bits) of the slave side, as Wine set them up.

        Only these two: a Linux pty forces 8 data bits and no parity on every
        tcsetattr, so the data bits and parity asked for cannot be seen here.
        """
        fd = os.open(self.slave_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attrs = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        cflag, ospeed = attrs[2], attrs[5]
        return _BAUDS.get(ospeed, ospeed), 2 if cflag & termios.CSTOPB else 1

    # ---- sending ---------------------------------------------------------

    def send(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def close(self):
        if self.plugged:
            self._unplug()


def run_script(peer, lines, log):
    for raw in lines:
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        word, _, rest = line.partition(' ')
        if word == 'send':
            peer.send(bytes.fromhex(rest))
        elif word == 'text':
            peer.send(rest.encode())
        elif word in ('cts', 'dsr'):
            peer.set_lines(**{word: rest.strip() == '1'})
        elif word == 'sleep':
            time.sleep(int(rest) / 1000)
        elif word == 'wait-open':
            peer.wait_for(peer.is_open, 3600)
        elif word == 'wait-close':
            peer.wait_for(lambda: not peer.is_open(), 3600)
        else:
            raise SystemExit('unknown script line: ' + raw.rstrip())
        log('script: ' + line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--prefix', default=os.environ.get('WINEPREFIX'), required=False)
    ap.add_argument('--port', required=True, help='com2 .. com99 (com1 is reset by Wine)')
    ap.add_argument('--lines-dir', default=os.environ.get('TARNWICK_MODEM_DIR'))
    ap.add_argument('--echo', action='store_true')
    ap.add_argument('--script')
    ap.add_argument('--log')
    args = ap.parse_args()
    if not args.prefix or not args.lines_dir:
        ap.error('--prefix (or WINEPREFIX) and --lines-dir (or TARNWICK_MODEM_DIR) are needed')
    out = open(args.log, 'a') if args.log else sys.stdout
    start = time.monotonic()

    def log(text):
        out.write('%10.3f %s\n' % (time.monotonic() - start, text))
        out.flush()

    peer = Peer(args.prefix, args.port, args.lines_dir, echo=args.echo)
    log('%s -> %s, lines in %s' % (peer.link, peer.slave_path, peer.lines_path))
    seen, state = 0, (False, False, peer.is_open())
    try:
        script = threading.Thread(
            target=run_script, args=(peer, open(args.script).readlines(), log), daemon=True
        ) if args.script else None
        if script:
            script.start()
        while script is None or script.is_alive():
            chunks = peer.chunks()
            for t, data in chunks[seen:]:
                log('rx %d bytes at %.3f: %s' % (len(data), t - start, data.hex()))
            seen = len(chunks)
            now = peer.host_lines() + (peer.is_open(),)
            if now != state:
                log('DTR=%d RTS=%d open=%d' % now)
                state = now
            time.sleep(0.02)
    except KeyboardInterrupt:
        pass
    finally:
        peer.close()


if __name__ == '__main__':
    main()
