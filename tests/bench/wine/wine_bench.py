#!/usr/bin/env python3
"""Runs wine_bench.exe, library and floor side by side, and prints the ratios.

Set up by run-wine-bench (the prefix, the shim, one Wine server whose pid it
passes). Each figure comes from a fresh process on a fresh pty: the peer
echoes (echo), swallows and checks every byte (write, tx, idle), or sends
1 MiB once the host's first byte reaches it (rx). The two sides take turns,
in the opposite order in every other run, and the figures are the medians of
the runs; the ratio column is the median of the per-run ratios, with their
spread, because only ratios measured side by side mean anything on a shared
machine.
"""

import argparse
import functools
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, 'tools', 'wine-peer'))
from wine_peer import Peer  # noqa: E402

PORT = 'com5'
TRANSFER = 4 << 20
ECHO_BYTES, ROUNDS = 16, 200


@functools.lru_cache(maxsize=None)
def pattern(n, start=0):
    return bytes(((i * 7 + (i >> 8)) & 0xFF) for i in range(start, start + n))


# What the peer must have received, per test; None when the host checks.
def expected_at_peer(test):
    if test == 'write':
        return b''.join(pattern(ECHO_BYTES, r * ECHO_BYTES) for r in range(ROUNDS))
    if test == 'tx':
        return pattern(TRANSFER)
    if test == 'rx':
        return b'G'
    if test == 'idle':
        return b''
    return None


def descendants(root):
    """root and every process below it."""
    children = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name) as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def cpu_seconds(pids):
    """Processor time of every thread of these processes, to the nanosecond."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir('/proc/%d/task' % pid)
        except OSError:
            continue
        for task in tasks:
            try:
                with open('/proc/%d/task/%s/schedstat' % (pid, task)) as f:
                    total += int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                pass
    return total / 1e9


def run_one(args, side, test):
    peer = Peer(os.environ['WINEPREFIX'], PORT, args.lines_dir, echo=(test == 'echo'))
    sender = None
    if test == 'rx':
        def source():
            if peer.wait_for(lambda: len(peer.received()) > 0, 60):
                peer.send(pattern(TRANSFER))
        sender = threading.Thread(target=source, daemon=True)
        sender.start()
    env = dict(os.environ, LD_PRELOAD=args.shim, TARNWICK_MODEM_DIR=args.lines_dir)
    try:
        log = open(os.path.join(args.work, 'wine.log'), 'a')
        log.write('---- %s %s\n' % (side, test))
        log.flush()
        proc = subprocess.Popen(['wine', args.exe, 'lib' if side == 'library' else 'floor', test,
                                 PORT.upper()], cwd=args.work, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=log, text=True)
        marks, lines = [], []
        timer = threading.Timer(300, proc.kill)
        timer.start()
        for line in proc.stdout:
            line = line.strip()
            if line == 'mark':
                marks.append((time.monotonic(), cpu_seconds(descendants(proc.pid)),
                              cpu_seconds([args.server_pid]) if args.server_pid else 0))
                proc.stdin.write('\n')
                proc.stdin.flush()
            elif '=' in line or line.startswith('error'):
                lines.append(line)
        proc.wait()
        timer.cancel()
        log.close()
        peer.wait_for(lambda: False, 0.2)
        received = peer.received()
    finally:
        peer.close()
    if proc.returncode != 0 or lines and lines[-1].startswith('error') or \
            (not lines and len(marks) != 2):
        sys.exit('wine_bench: %s %s failed: %s' % (side, test, ' '.join(lines)))
    want = expected_at_peer(test)
    if want is not None and received != want:
        sys.exit('wine_bench: %s %s: the peer received %d bytes, not the %d sent, or other ones'
                 % (side, test, len(received), len(want)))
    figures = {}
    for line in lines:
        for item in line.split():
            key, value = item.split('=')
            figures[key] = float(value)
    if len(marks) == 2:
        (w0, h0, s0), (w1, h1, s1) = marks
        per = figures.get('mib') or (w1 - w0)  # per MiB moved, else per second
        figures['%s_host_cpu' % test] = (h1 - h0) / per
        figures['%s_server_cpu' % test] = (s1 - s0) / per
        figures['%s_wall' % test] = (w1 - w0) / per
    return figures


# (label, test, key or keys to add, unit)
ROWS = [
    ('16-byte echo round trip, median', 'echo', 'echo_median_us', 'us'),
    ('16-byte echo round trip, p99', 'echo', 'echo_p99_us', 'us'),
    ('Write to its report, 16 bytes, median', 'write', 'write_median_us', 'us'),
    ('Write to its report, p99', 'write', 'write_p99_us', 'us'),
    ('transmit CPU per MiB, host process', 'tx', 'tx_host_cpu', 's'),
    ('transmit CPU per MiB, wineserver', 'tx', 'tx_server_cpu', 's'),
    ('transmit CPU per MiB, both', 'tx', ('tx_host_cpu', 'tx_server_cpu'), 's'),
    ('transmit wall time per MiB', 'tx', 'tx_wall', 's'),
    ('receive wall time per MiB', 'rx', 'rx_wall', 's'),
    ('receive CPU per MiB, host process', 'rx', 'rx_host_cpu', 's'),
    ('receive CPU per MiB, wineserver', 'rx', 'rx_server_cpu', 's'),
    ('receive CPU per MiB, both', 'rx', ('rx_host_cpu', 'rx_server_cpu'), 's'),
    ('idle claimed, CPU s per s, host process', 'idle', 'idle_host_cpu', ''),
    ('idle claimed, CPU s per s, wineserver', 'idle', 'idle_server_cpu', ''),
    ('idle claimed, CPU s per s, both', 'idle', ('idle_host_cpu', 'idle_server_cpu'), ''),
]


def value(figures, key):
    if isinstance(key, tuple):
        return sum(figures[k] for k in key)
    return figures[key]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--exe', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--shim', required=True)
    ap.add_argument('--lines-dir', required=True)
    ap.add_argument('--server-pid', type=int, default=0)
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--tests', default='echo,write,tx,rx,idle')
    args = ap.parse_args()
    tests = args.tests.split(',')

    results = {}  # (test, side) -> [figures per run]
    for run in range(args.runs):
        for test in tests:
            sides = ('floor', 'library') if run % 2 == 0 else ('library', 'floor')
            for side in sides:
                print('run %d/%d: %s %s' % (run + 1, args.runs, test, side), flush=True)
                results.setdefault((test, side), []).append(run_one(args, side, test))

    print('\nUnder Wine on a pty, 115200 8N1, no flow control; medians of %d runs; every byte '
          'checked.\nRatio: median of the per-run ratios library/floor, [lowest-highest].\n'
          % args.runs)
    print('%-44s %12s %12s %7s  %s' % ('figure', 'library', 'raw Win32', 'ratio', 'spread'))
    for label, test, key, unit in ROWS:
        if test not in tests:
            continue
        lib = [value(f, key) for f in results[(test, 'library')]]
        flo = [value(f, key) for f in results[(test, 'floor')]]
        ratios = [a / b for a, b in zip(lib, flo) if b > 0]
        fmt = '%.1f' if unit == 'us' else '%.4f'
        ratio = ('%.2f' % statistics.median(ratios)) if ratios else 'n/a'
        spread = ('[%.2f-%.2f]' % (min(ratios), max(ratios))) if ratios else ''
        print('%-44s %12s %12s %7s  %s' % (label, (fmt % statistics.median(lib)) + unit,
                                           (fmt % statistics.median(flo)) + unit, ratio, spread))
    if not args.server_pid:
        print('\n(the Wine server was not found: its share reads 0)')


if __name__ == '__main__':
    main()
