#!/usr/bin/env python3
"""layers.py SOURCE_ROOT : checks every include of the engine (QuarlDB2/),
the framework and the payroll program against the table of layers in
docs/LAYERS.md (its "Layers" section), the one place that says which folder
may include which.  Fails with file:line for each include the table does not allow, for
a test helper or a sample included by any of them, for Qt outside the
folders whose row names it, and for a source folder the table has no row
for.

The table's rows start with a folder in backticks (`QuarlDB2/storage/`); the
second column lists in backticks the folders that folder may include besides
itself, by their path from QuarlDB2/ for the engine's (`foundation/`) and
from the top for the others (`framework/`), and `Qt` where Qt is allowed, or
`QtGui` where only Qt's GUI module (with its core) is: such a folder names
its Qt headers by module, <QtGui/QPainter>, so the check can see which.  A
file belongs to the row of the longest folder that holds it."""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT = re.compile(r'^Q(t|[A-Z])')
TEST_FRAMEWORKS = re.compile(r'^(gtest|gmock|benchmark)/')
CHECKED = ('QuarlDB2', 'framework', 'payroll')
NEVER = ('tests/', 'samples/')


TABLE_FILE = os.path.join('docs', 'LAYERS.md')


def read_table(readme):
    """{folder: (set of folders it may include, Qt allowed: 'all', 'gui' or None)}
    from the "Layers" section of the document."""
    with open(readme, encoding='utf-8') as fh:
        text = fh.read()
    m = re.search(r'^## Layers\n(.*?)(?=^## |\Z)', text, re.M | re.S)
    if not m:
        raise SystemExit('%s: no "## Layers" section' % readme)
    rows = {}
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip('|').split('|')] if line.startswith('|') else []
        if len(cells) < 2:
            continue
        folder = re.match(r'`([^`]+/)`', cells[0])
        if not folder:
            continue
        names = re.findall(r'`([^`]+)`', cells[1])
        rows[folder.group(1)] = (names, 'all' if 'Qt' in names else 'gui' if 'QtGui' in names else None)
    if not rows:
        raise SystemExit('%s: the "Layers" section has no table of layers' % readme)
    table = {}
    for folder, (names, qt) in rows.items():
        allowed = {folder}
        for name in names:
            if name in ('Qt', 'QtGui'):
                continue
            full = 'QuarlDB2/' + name if 'QuarlDB2/' + name in rows else name
            if full not in rows:
                raise SystemExit('%s: the row of %s names %s, which has no row' % (readme, folder, name))
            allowed.add(full)
        table[folder] = (allowed, qt)
    return table


def row_of(path, table):
    best = None
    for folder in table:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def included_path(root, source, name):
    """The tree path an include names: engine headers by their path from
    QuarlDB2/, everything else from the top or beside the including file."""
    candidates = ['QuarlDB2/' + name, name, os.path.normpath(os.path.join(os.path.dirname(source), name))]
    for c in candidates:
        if os.path.isfile(os.path.join(root, c)):
            return c
    # A header that is not there (yet): judged by the folder its path names.
    top = name.split('/')[0] + '/'
    return 'QuarlDB2/' + name if os.path.isdir(os.path.join(root, 'QuarlDB2', top)) else name


def check(root, table):
    faults = []
    files = []
    for top in CHECKED:
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            files += [os.path.relpath(os.path.join(folder, n), root) for n in sorted(names)
                      if n.endswith(('.h', '.cpp', '.hpp', '.cc'))]
    for source in files:
        row = row_of(source, table)
        if row is None:
            faults.append('%s:1: its folder has no row in the table of layers (%s)' % (source, TABLE_FILE))
            continue
        allowed, qt = table[row]
        with open(os.path.join(root, source), encoding='utf-8', errors='surrogateescape') as fh:
            for number, line in enumerate(fh, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, name = m.groups()
                if kind == '<':
                    if QT.match(name) and not qt:
                        faults.append('%s:%d: <%s>: only the folders whose row names Qt include Qt'
                                      % (source, number, name))
                    elif QT.match(name) and qt == 'gui' and not name.startswith(('QtGui/', 'QtCore/')):
                        faults.append('%s:%d: <%s>: this folder includes only QtGui and QtCore, named by module'
                                      % (source, number, name))
                    elif TEST_FRAMEWORKS.match(name):
                        faults.append('%s:%d: <%s>: a test framework in a non-test file' % (source, number, name))
                    continue
                target = included_path(root, source, name)
                if target.startswith(NEVER):
                    faults.append('%s:%d: "%s" is a test helper or a sample, never included by %s'
                                  % (source, number, name, row))
                    continue
                target_row = row_of(target, table)
                if target_row is None or target_row not in allowed:
                    faults.append('%s:%d: "%s": %s may not include %s (%s, Layers)'
                                  % (source, number, name, row, target_row or os.path.dirname(target) + '/', TABLE_FILE))
    return files, faults


def main(argv):
    if len(argv) != 1:
        print('usage: layers.py SOURCE_ROOT', file=sys.stderr)
        return 2
    root = argv[0]
    table = read_table(os.path.join(root, TABLE_FILE))
    files, faults = check(root, table)
    if faults:
        print('includes against the table of layers in %s (Layers):' % TABLE_FILE)
        print('\n'.join(faults))
        return 1
    print('%d files include only what the table of layers allows' % len(files))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
