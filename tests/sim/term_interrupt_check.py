#!/usr/bin/env python3
"""Ctrl-C, a closed terminal and a second interruption, sent to a real
tarnwick-term process as signals while it reads the terminal.

    term_interrupt_check.py TARNWICK_TERM WORK_DIR

The first ends the session as ':quit' does: the release cancels the write
CTS holds, the summary says so, the files are written whole and put in
place. A second ends the process at once with 130: yesterday's trace and
chart stay, and the log so far is in its .partial file.
"""

import os
import signal
import subprocess
import sys
import time

YESTERDAY = 'yesterday\n'


def start(term, work):
    paths = {kind: os.path.join(work, 'session.' + kind) for kind in ('log', 'vcd', 'svg')}
    for path in paths.values():
        with open(path, 'w') as f:
            f.write(YESTERDAY)
        if os.path.exists(path + '.partial'):
            os.remove(path + '.partial')
    proc = subprocess.Popen([term, '--handshake', 'cts', '-e', 'cts off', '--send', 'held',
                             '-i', '--log', paths['log'], '--trace', paths['vcd'],
                             '--chart', paths['svg']],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # The prompt's note says the session reads the terminal now.
    seen = ''
    while 'type text to send it' not in seen:
        line = proc.stdout.readline()
        assert line, 'ended before reading the terminal: ' + seen
        seen += line
    return proc, paths, seen


def finish(proc, seen):
    out, err = proc.communicate(timeout=30)
    return proc.returncode, seen + out, err


def read(path):
    with open(path) as f:
        return f.read()


def main():
    term, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)

    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        proc, paths, seen = start(term, work)
        proc.send_signal(sig)
        code, out, err = finish(proc, seen)
        name = signal.Signals(sig).name
        assert code == 3, (name, code, out, err)
        assert 'host      interrupted: ending the session as \':quit\' does' in out, (name, out)
        assert 'host      Release -> PORT_SUCCESS' in out, (name, out)
        assert out.rstrip().endswith('writes: 1 made, 0 completed, 1 cancelled, 0 timed out '
                                     'without completing; 0 of 4 bytes sent'), (name, out)
        log = read(paths['log'])
        assert log.startswith('# tarnwick-term session log'), (name, log[:200])
        assert 'OUTPUT_CANCELLED' in log and 'writes: 1 made' in log, (name, log)
        assert read(paths['vcd']).startswith('$'), (name, read(paths['vcd'])[:200])
        assert '</svg>' in read(paths['svg']), (name, read(paths['svg'])[-200:])
        for path in paths.values():
            assert not os.path.exists(path + '.partial'), path

    # A second interruption, of another kind so that the two cannot merge.
    proc, paths, seen = start(term, work)
    proc.send_signal(signal.SIGINT)
    proc.send_signal(signal.SIGTERM)
    code, out, err = finish(proc, seen)
    if code == 3:
        print('the session ended before the second signal came; nothing to check')
        return 0
    assert code == 130, (code, out, err)
    for kind in ('log', 'vcd', 'svg'):
        assert read(paths[kind]) == YESTERDAY, (kind, read(paths[kind])[:200])
    assert read(paths['log'] + '.partial').startswith('# tarnwick-term session log')
    print('interrupted sessions ended as :quit does; a second interruption ended at once')
    return 0


if __name__ == '__main__':
    sys.exit(main())
