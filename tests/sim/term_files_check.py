#!/usr/bin/env python3
"""The demo's trace and chart, read by real readers from Debian: sigrok-cli
takes the Value Change Dump as a logic analyser's capture and decodes the
received and the sent bytes from their UART lanes, the sent ones checked
against the simulated device's own view of the wire, GTKWave's vcd2fst
converts it, and
rsvg-convert renders the chart. The chart is the README's picture, made
anew by the command the README gives.

    term_files_check.py TARNWICK_TERM WORK_DIR

Exits 77 (skipped) when a reader is missing; ./run test installs them.
"""

import csv
import os
import re
import shutil
import struct
import subprocess
import sys

READERS = {'sigrok-cli': 'sigrok-cli', 'vcd2fst': 'gtkwave', 'fst2vcd': 'gtkwave',
           'rsvg-convert': 'librsvg2-bin'}


def run(*args):
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit('%s failed (%d): %s' % (' '.join(args), done.returncode, done.stderr[-2000:]))
    return done.stdout


def received(console):
    """Every byte the console printed as received, from its hex."""
    data = bytearray()
    in_dump = False
    for line in console.splitlines():
        m = re.search(r'receiver  data \d+ bytes?(?:  ".*"  ((?:[0-9a-f]{2} ?)+))?$', line)
        if m:
            in_dump = m.group(1) is None
            if m.group(1):
                data += bytes.fromhex(m.group(1))
            continue
        m = re.match(r'^    [0-9a-f]{4}  ((?:[0-9a-f]{2} )+)', line)
        if in_dump and m:
            data += bytes.fromhex(m.group(1))
        else:
            in_dump = False
    return bytes(data)


def edges(rows, column):
    """The levels a column of the capture passes through, repeats left out."""
    levels = []
    for row in rows:
        if not levels or levels[-1] != row[column]:
            levels.append(row[column])
    return ''.join(levels)


def main():
    term, work = sys.argv[1], sys.argv[2]
    missing = sorted({pkg for tool, pkg in READERS.items() if not shutil.which(tool)})
    if missing:
        print('skipped: install %s (./run test does)' % ' '.join(missing))
        return 77
    os.makedirs(work, exist_ok=True)
    vcd, svg = os.path.join(work, 'demo.vcd'), os.path.join(work, 'demo.svg')
    console = run(term, '--demo', '--trace', vcd, '--chart', svg)

    channels = run('sigrok-cli', '-I', 'vcd', '-i', vcd, '--show')
    for name in ('dtr_set', 'rts_set', 'h1_ready', 'h1_writing', 'h1_stalled', 'h1_complete',
                 'h1_timeout', 'rx', 'rx_burst', 'tx', 'tx_burst', 'error_framing', 'device_cts',
                 'device_dsr', 'device_dtr', 'device_rts', 'device_rx'):
        assert re.search(r'^- %s: logic$' % name, channels, re.M), (name, channels)

    def decode(lane):
        """The bytes on a lane, as a UART analyser reads them."""
        decoded = run('sigrok-cli', '-I', 'vcd', '-i', vcd, '-P',
                      'uart:rx=%s:baudrate=9600' % lane, '-A', 'uart=rx-data')
        return bytes(int(w.split(': ')[1], 16) for w in decoded.splitlines())

    # The bytes of the bursts, as the console printed them.
    got = decode('rx')
    want = received(console)
    assert want and got == want, (got, want)
    # The bytes sent, drawn from the writes and their reports, are what the
    # device took off the wire: the stalled write's bytes before and after
    # its time-out, the priority write in its place, the cleared write's
    # first bytes and nothing of the one cleared from the queue.
    sent, device = decode('tx'), decode('device_rx')
    assert b'hello\r\n\x02123\x03' in sent and sent == device, (sent, device)

    # The levels over time, sampled at 1 kHz.
    capture = run('sigrok-cli', '-I', 'vcd:downsample=1000', '-i', vcd, '-O',
                  'csv:header=false:label=channel')
    rows = [r for r in csv.reader(capture.splitlines()) if r and not r[0].startswith(('META', ';'))]
    header, rows = rows[0], rows[1:]
    col = {name: i for i, name in enumerate(header)}
    # The demo's CTS drops: off, on, off mid-write, on; the handle follows it.
    assert edges(rows, col['device_cts']) == '10101', edges(rows, col['device_cts'])
    assert edges(rows, col['h1_ready']).endswith('10101'), edges(rows, col['h1_ready'])
    # The long write stalls (OUTPUT_TIMEOUT) and completes once CTS is back.
    assert edges(rows, col['h1_timeout']) == '010', edges(rows, col['h1_timeout'])
    assert '1' in edges(rows, col['h1_stalled'])
    assert edges(rows, col['error_framing']) == '010'
    # Raised by the claim (unknown, read as 0, before it).
    assert edges(rows, col['dtr_set']).startswith('01'), edges(rows, col['dtr_set'])

    # A second, unrelated reader takes every wire as well.
    fst = os.path.join(work, 'demo.fst')
    run('vcd2fst', vcd, fst)
    back = run('fst2vcd', fst)
    assert back.count('$var wire 1 ') == open(vcd).read().count('$var wire 1 '), back[:2000]

    # Every run of the demo is the same session, so the picture stays the README's.
    committed = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'docs',
                             'demo-chart.svg')
    with open(svg, 'rb') as made, open(committed, 'rb') as shown:
        assert made.read() == shown.read(), (
            'the demo chart differs from docs/demo-chart.svg: run '
            './run demo --chart docs/demo-chart.svg and look at the picture')

    png = os.path.join(work, 'demo.png')
    run('rsvg-convert', svg, '-o', png)
    with open(png, 'rb') as f:
        head = f.read(24)
    assert head[:8] == b'\x89PNG\r\n\x1a\n', head
    width, height = struct.unpack('>II', head[16:24])
    assert width >= 1000 and height >= 200, (width, height)
    print('trace read by sigrok-cli (%d bytes received, %d sent decoded) and vcd2fst; '
          'chart rendered %dx%d' % (len(got), len(sent), width, height))
    return 0


if __name__ == '__main__':
    sys.exit(main())
