"""A soak of Tarnwick.dll under Wine: many Claim/Release cycles with writes
echoed by the pty peer, and the process no bigger at the end than after a
warm-up.

    TARNWICK_SOAK_CYCLES=2000 tests/wine/run-wine-tests BUILD test_soak

The figures of the run are printed and kept in the logs as soak.txt.
"""

import os
import re
import time
import unittest

from harness import *  # noqa: F401,F403 (the codes and constants)
from harness import LOG_DIR, Host, peer

CYCLES = int(os.environ.get('TARNWICK_SOAK_CYCLES', '120'))
WARM_UP = 20
WRITES_PER_CYCLE = 2

# Growth allowed between the warm-up and the end. Handles are exact in
# principle; one or two may be in flight in Wine itself (a thread that has
# not quite ended). Wine's heap grows by about 48 kB once, in the first
# hundred cycles, and then no more (the same after 1000 cycles). A handle, a
# thread stack or 4 kB lost per cycle goes past these bounds; the longer the
# run, the smaller the loss that shows.
HANDLE_SLACK = 2
FD_SLACK = 2
MEMORY_SLACK_KB = 256


def proc_status(pid):
    with open('/proc/%d/status' % pid) as f:
        text = f.read()
    return {k: int(v) for k, v in re.findall(r'^(\w+):\s+(\d+) kB', text, re.M)}


def fd_count(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


class Soak(unittest.TestCase):
    """One driver with two handles on COM3 (no handshake, and CTS), claimed and
    released over and over while the peer echoes every write."""

    PORT = 'com3'

    def setUp(self):
        self.dev = peer(self.PORT, echo=True)
        self.addCleanup(self.dev.close)
        self.h = Host('soak')
        self.addCleanup(self.h.close)
        h = self.h
        self.assertEqual(h.rc('connect'), PORT_SUCCESS)
        for mode in (HANDSHAKE_NONE, HANDSHAKE_CTS):
            self.assertEqual(h.rc('open COM3 9600 8 0 0 %d 1000 4096' % mode), PORT_SUCCESS)

    def cycle(self, n):
        h = self.h
        h.forget_events()
        r = h.call('claim 5000')
        self.assertEqual(r['rc'], PORT_SUCCESS, 'cycle %d: %s' % (n, h.transcript()))
        expected = b''
        for i in range(WRITES_PER_CYCLE):
            data = ('%d.%d;' % (n, i)).encode() * (1 + i * 3)
            handle = 1 + i % 2
            self.assertEqual(h.rc('write %d %d 0 %s' % (handle, n * 10 + i, data.hex())),
                             PORT_SUCCESS)
            expected += data
        outputs = []
        deadline = time.monotonic() + REPLY_TIMEOUT
        while len(outputs) < WRITES_PER_CYCLE and time.monotonic() < deadline:
            outputs = h.events('output')
            time.sleep(0.002)
        self.assertEqual(sorted(e.ints()[:3] for e in outputs),
                         [(OUTPUT_COMPLETE, 0, n * 10 + i) for i in range(WRITES_PER_CYCLE)],
                         'cycle %d: %s' % (n, h.transcript()))
        self.assertEqual(h.received(count=len(expected), timeout=REPLY_TIMEOUT), expected,
                         'cycle %d: the echo' % n)
        self.assertEqual(h.rc('release'), PORT_SUCCESS, 'cycle %d' % n)

    def settled(self):
        """The process's figures once Wine has let go of the tty. The handles
        are the wineserver's count (Wine keeps events, mutexes and threads
        there, not as file descriptors); the descriptors are Linux's."""
        self.assertTrue(self.dev.wait_for(lambda: not self.dev.is_open(), 5),
                        'the port closes after Release')
        time.sleep(0.3)  # the library's threads and Wine's read have ended
        handles = self.h.call('handles')
        self.assertEqual(handles['rc'], 0, 'GetProcessHandleCount works under Wine')
        mem = self.h.call('mem')
        self.assertEqual(mem['rc'], 0, 'GetProcessMemoryInfo works under Wine')
        status = proc_status(self.h.proc.pid)
        return {
            'handles': handles['count'],
            'fds': fd_count(self.h.proc.pid),
            'working_kb': mem['working'],
            'private_kb': mem['private'],
            'rss_kb': status['VmRSS'],
            'vm_kb': status['VmSize'],
        }

    def test_claim_release_cycles_leave_the_process_steady(self):
        h = self.h
        idle = h.call('handles')['count']
        self.assertEqual(h.rc('claim 5000'), PORT_SUCCESS)
        claimed = h.call('handles')['count']
        # The count is live: the port, the library's threads and events show.
        self.assertGreater(claimed, idle, 'a claim adds handles')
        self.assertEqual(h.rc('release'), PORT_SUCCESS)

        start = time.monotonic()
        for n in range(WARM_UP):
            self.cycle(n)
        before = self.settled()
        for n in range(WARM_UP, WARM_UP + CYCLES):
            self.cycle(n)
        after = self.settled()
        took = time.monotonic() - start

        figures = ('soak: %d cycles after %d of warm-up, %d writes echoed, %.1f s; '
                   'idle %d handles, claimed %d; '
                   % (CYCLES, WARM_UP, (WARM_UP + CYCLES) * WRITES_PER_CYCLE, took,
                      idle, claimed) +
                   ', '.join('%s %d -> %d' % (k, before[k], after[k]) for k in before))
        print('\n' + figures)
        with open(os.path.join(LOG_DIR, 'soak.txt'), 'w') as f:
            f.write(figures + '\n')

        self.assertLessEqual(after['handles'], before['handles'] + HANDLE_SLACK, figures)
        self.assertLessEqual(after['fds'], before['fds'] + FD_SLACK, figures)
        for key in ('working_kb', 'private_kb', 'rss_kb', 'vm_kb'):
            with self.subTest(memory=key):
                self.assertLessEqual(after[key], before[key] + MEMORY_SLACK_KB, figures)
        self.assertEqual([e for e in h.events() if e.late or e.kind == 'destroyed'], [])
        self.assertEqual(h.close(), 0, 'the host ends normally: ' + h.transcript())


if __name__ == '__main__':
    unittest.main()
