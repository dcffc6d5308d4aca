#!/usr/bin/env python3
"""The README's chart of a field trace, made as a support engineer makes it:
a session traced in the simulation (tarnwick-field-trace-demo), the file
read back by tarnwick-term --from-trace, the chart compared byte for byte
with docs/field-trace-chart.svg and rendered by rsvg-convert where it is
installed.

    chart_check.py DEMO TERM WORK_DIR [--write]

--write puts the chart made into docs/field-trace-chart.svg instead of
comparing (after a change that moves the session's records).
"""

import os
import shutil
import subprocess
import sys

COMMITTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'docs',
                         'field-trace-chart.svg')


def run(*args):
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit('%s failed (%d): %s' % (' '.join(args), done.returncode, done.stderr[-2000:]))
    return done


def main():
    args = [a for a in sys.argv[1:] if a != '--write']
    if len(args) != 3:
        sys.exit(__doc__)
    demo, term, work = args
    os.makedirs(work, exist_ok=True)
    trace = os.path.join(work, 'field-trace.trace')
    svg = os.path.join(work, 'field-trace.svg')
    log = os.path.join(work, 'field-trace.log')
    run(demo, trace)
    read = run(term, '--from-trace', trace, '--chart', svg, '--log', log)
    assert read.stderr == '', read.stderr

    with open(log) as f:
        lines = f.read()
    # The story the picture tells: the long line stalls without CTS, is
    # kicked, and completes once CTS is back; the printer's words reach a
    # host that keeps the receiver in its callback.
    for wanted in ('STATUS_NOT_READY handle 1', 'stall kick of a HANDSHAKE_CTS write',
                   'OUTPUT_COMPLETE handle 1 user 2, 183 bytes sent',
                   'OUTPUT_COMPLETE handle 1 user 3', 'kept the thread in OnDataReceived 150 ms'):
        assert wanted in lines, (wanted, lines[-3000:])

    if '--write' in sys.argv:
        shutil.copyfile(svg, COMMITTED)
        print('wrote', os.path.normpath(COMMITTED))
    else:
        with open(svg, 'rb') as made, open(COMMITTED, 'rb') as shown:
            assert made.read() == shown.read(), (
                'the chart differs from docs/field-trace-chart.svg: run %s %s %s %s --write and '
                'look at the picture' % (sys.argv[0], demo, term, work))
    if shutil.which('rsvg-convert'):
        run('rsvg-convert', svg, '-o', os.path.join(work, 'field-trace.png'))
    print('chart of the field trace as committed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
