#!/usr/bin/env python3
"""An output that is whole but cannot be put in place keeps what the session
wrote: a real tarnwick-term process, while it reads the terminal, finds a
folder made where its log is to go, as a file held open elsewhere blocks the
rename on Windows.

    term_kept_output_check.py TARNWICK_TERM WORK_DIR

The run says so on one line and exits 4, and the log is kept whole in its
.partial file beside the target.
"""

import os
import shutil
import subprocess
import sys


def main():
    term, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    log = os.path.join(work, 'session.log')
    proc = subprocess.Popen([term, '--send', 'hello', '-i', '--log', log],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    seen = ''
    while 'type text to send it' not in seen:
        line = proc.stdout.readline()
        assert line, 'ended before reading the terminal: ' + seen
        seen += line
    os.mkdir(log)
    out, err = proc.communicate(':quit\n', timeout=30)
    assert proc.returncode == 4, (proc.returncode, seen + out, err)
    assert err.count('\n') == 1 and 'cannot be put in place' in err, err
    assert log + '.partial' in err, err
    with open(log + '.partial') as f:
        kept = f.read()
    assert kept.startswith('# tarnwick-term session log'), kept[:200]
    assert kept.rstrip().endswith('5 of 5 bytes sent'), kept[-200:]
    print('a log that could not be put in place was kept beside it')
    return 0


if __name__ == '__main__':
    sys.exit(main())
