#!/usr/bin/env python3
"""padlock_levels.py SOURCE_ROOT : every padlock the engine and its programs
make names its level from the lock table (foundation/lock_levels.h), so the
checked builds order it; a padlock made without one is unranked and escapes
the order checks.  Tests may make level-less padlocks; nothing else may.

Seen as making a padlock: create<TqrPadlock>(...), new TqrPadlock(...),
TqrPadlock::LazyLock(...) and a declared TqrPadlock object.  Each passes when
its arguments name a level (TqrLockLevel::X, or a parameter called level); a
declared member without arguments passes when its class's constructor
gives it one (name(level) in a member initialiser of the file or of its
.h/.cpp sibling).  TqrLockLevel::Unranked is a
level too: the table says which padlocks are unranked and why."""

import os
import re
import sys

FOLDERS = ('QuarlDB2', 'framework', 'payroll', 'tools', 'samples', 'bench')
LEVEL = re.compile(r'\b(TqrLockLevel::\w+|level)\b')
MADE = re.compile(r'(?:create<TqrPadlock>|new\s+TqrPadlock|TqrPadlock::LazyLock)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)')
DECLARED = re.compile(r'(?<![\w:<*&])TqrPadlock\s+(\w+)\s*(;|\{([^{}]*)\}|\(([^()]*)\))')


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
    return re.sub(r'//[^\n]*', '', text)


def sibling_code(path):
    stem, ext = os.path.splitext(path)
    other = stem + ('.cpp' if ext == '.h' else '.h')
    if not os.path.exists(other):
        return ''
    with open(other, encoding='utf-8', errors='replace') as fh:
        return strip_comments(fh.read())


def faults_of(path, text):
    code = strip_comments(text)
    both = code + '\n' + sibling_code(path)
    found = []

    def line_of(pos):
        return code.count('\n', 0, pos) + 1

    for m in MADE.finditer(code):
        # The declarations of LazyLock take the slot, not a padlock to make.
        if 'std::atomic<TqrPadlock*>&' in m.group(1):
            continue
        if not LEVEL.search(m.group(1)):
            found.append((line_of(m.start()), 'a padlock made without a level: %s' % ' '.join(m.group(0).split())))
    for m in DECLARED.finditer(code):
        name, end, braced, parens = m.group(1), m.group(2), m.group(3), m.group(4)
        args = braced if braced is not None else parens
        if args is not None:
            if LEVEL.search(args):
                continue
        elif end == ';' and re.search(r'\b%s\s*[({][^)}]*\b(TqrLockLevel::\w+|level)\b' % re.escape(name), both):
            continue
        found.append((line_of(m.start()), 'padlock "%s" declared without a level' % name))
    return found


def main():
    if len(sys.argv) != 2:
        print('usage: padlock_levels.py SOURCE_ROOT')
        return 2
    root = sys.argv[1]
    faults = []
    count = 0
    for folder in FOLDERS:
        for base, _dirs, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(base, name)
                with open(path, encoding='utf-8', errors='replace') as fh:
                    text = fh.read()
                if 'TqrPadlock' not in text:
                    continue
                count += 1
                rel = os.path.relpath(path, root)
                faults += ['%s:%d: %s' % (rel, line, what) for line, what in faults_of(path, text)]
    if faults:
        print('padlocks outside the tests must name their level (foundation/lock_levels.h):')
        print('\n'.join(sorted(faults)))
        return 1
    print('every padlock of %d files names its level' % count)
    return 0


if __name__ == '__main__':
    sys.exit(main())
