#!/usr/bin/env python3
"""Checks the symbols zip against the bundle's binaries, as a debugger uses them.

    check_symbols.py TREE SYMBOLS_ZIP WORK ROOT

For each binary of the bundle (bin/Tarnwick.dll, bin/x64/Tarnwick.dll,
bin/tarnwick-term.exe): the zip holds its PDB at the same place; the
binary's CodeView debug-directory entry names that PDB by its bare file
name, with the PDB's own GUID and age; and llvm-symbolizer, given only the
binary with its PDB beside it, resolves an exported function (ConnectDll)
and a function inside the library (SerialPortDriver::Claim) to their names
and to the file and line in ROOT where each is defined.
"""

import os
import re
import shutil
import subprocess
import sys
import zipfile

BINARIES = ('bin/Tarnwick.dll', 'bin/x64/Tarnwick.dll', 'bin/tarnwick-term.exe')
# Functions that the DLLs must resolve: (what, how to find its address,
# source file, the text that starts its definition there).
DLL_FUNCTIONS = (
    ('the export ConnectDll', ('export', 'ConnectDll'), 'boundary/connect.cpp',
     'extern "C" int32_t TARNWICK_CDECL ConnectDll('),
    ('the internal SerialPortDriver::Claim', ('public', 'SerialPortDriver5ClaimEj'),
     'driver/serial_port_driver.cpp', 'int32_t SerialPortDriver::Claim('),
)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def codeview(binary):
    """(GUID as the PDB prints it, age, recorded file name) of a binary."""
    dump = run('llvm-readobj', '--coff-debug-directory', binary)
    raw = re.search(r'PDBGUID: \(([0-9A-F ]+)\)', dump).group(1).split()
    b = [int(x, 16) for x in raw]
    # The first three fields are little-endian in the image.
    guid = '%02X%02X%02X%02X-%02X%02X-%02X%02X-%s-%s' % (
        b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6],
        ''.join('%02X' % x for x in b[8:10]), ''.join('%02X' % x for x in b[10:16]))
    age = int(re.search(r'PDBAge: (\d+)', dump).group(1))
    name = re.search(r'PDBFileName: (.*)', dump).group(1).strip()
    return guid, age, name


def pdb_identity(pdb):
    dump = run('llvm-pdbutil', 'dump', '--summary', pdb)
    guid = re.search(r'GUID: \{([0-9A-F-]+)\}', dump).group(1)
    age = int(re.search(r'Age: (\d+)', dump).group(1))
    return guid, age


def address(binary, pdb, how):
    kind, name = how
    headers = run('llvm-readobj', '--file-headers', '--sections', binary)
    base = int(re.search(r'ImageBase: (0x[0-9A-Fa-f]+)', headers).group(1), 16)
    if kind == 'export':
        exports = run('llvm-readobj', '--coff-exports', binary)
        rva = re.search(r'Name: %s\n\s*RVA: (0x[0-9A-Fa-f]+)' % name, exports).group(1)
        return base + int(rva, 16)
    publics = run('llvm-pdbutil', 'dump', '--publics', pdb)
    section, offset = re.search(r'`[^`]*%s`\n\s*flags = function, addr = (\d+):(\d+)' % name,
                                publics).groups()
    starts = [int(v, 16) for v in re.findall(r'VirtualAddress: (0x[0-9A-Fa-f]+)', headers)]
    return base + starts[int(section) - 1] + int(offset)


def defined_at(root, source, start):
    with open(os.path.join(root, source)) as f:
        for number, line in enumerate(f, 1):
            if line.startswith(start):
                return number
    raise SystemExit('check_symbols: %s defines no %s' % (source, start))


def main():
    if len(sys.argv) != 5:
        sys.exit('usage: check_symbols.py TREE SYMBOLS_ZIP WORK ROOT')
    tree, symbols_zip, work, root = sys.argv[1:]
    top = os.path.basename(os.path.normpath(tree))
    unpacked = os.path.join(work, 'symbols')
    shutil.rmtree(unpacked, ignore_errors=True)
    with zipfile.ZipFile(symbols_zip) as z:
        names = sorted(n for n in z.namelist() if not n.endswith('/'))
        wanted = sorted('%s/%s.pdb' % (top, os.path.splitext(b)[0]) for b in BINARIES)
        if names != wanted:
            sys.exit('check_symbols: the symbols zip holds %s instead of %s' % (names, wanted))
        z.extractall(unpacked)
    failures = []
    for binary in BINARIES:
        # The binary beside its PDB, as a debugger with the zip unpacked over
        # the bundle finds them.
        here = os.path.join(unpacked, top, os.path.dirname(binary))
        shutil.copy(os.path.join(tree, binary), here)
        image = os.path.join(here, os.path.basename(binary))
        pdb = os.path.splitext(image)[0] + '.pdb'
        guid, age, name = codeview(image)
        if name != os.path.basename(pdb):
            failures.append('%s records its PDB as %s, not by its bare name' % (binary, name))
        if (guid, age) != pdb_identity(pdb):
            failures.append('%s names PDB %s age %d; its PDB is %s age %d'
                            % ((binary, guid, age) + pdb_identity(pdb)))
        if not binary.endswith('.dll'):
            continue
        for what, how, source, start in DLL_FUNCTIONS:
            at = address(image, pdb, how)
            lines = run('llvm-symbolizer', '--obj=' + image, hex(at)).split('\n')
            function = run('llvm-cxxfilt', lines[0]).strip()
            where = '%s:%d:' % (source, defined_at(root, source, start))
            symbol = how[1] if how[0] == 'export' else 'SerialPortDriver::Claim('
            if symbol not in function or where not in lines[1].replace(os.sep, '/'):
                failures.append('%s: %s at %s resolves to %s' % (binary, what, hex(at), lines[:2]))
    for failure in failures:
        print('FAIL ' + failure)
    if failures:
        return 1
    print('ok   %d binaries: PDBs match, by bare name; functions resolve to name and line'
          % len(BINARIES))
    return 0


if __name__ == '__main__':
    sys.exit(main())
