#!/usr/bin/env python3
"""docs.py SOURCE_ROOT : checks that the documents name only what exists and
that the README stays a map.

Documents: README.md, docs/*.md, bench/README.md, tests/README.md.  Each
relative link ([text](path)) must lead to a file or folder, and each path in
backticks that names a source file (a path with a folder and one of the
tree's file endings) must be there: from the top of the tree, from
QuarlDB2/, from QuarlDB2/sql/ (the SQL pages name its rooms' files that
way), or beside the document.  README.md holds at most 250 lines and nothing
that changes with a commit: no commit hash, no date."""

import os
import re
import sys

LINK = re.compile(r'\]\(([^)\s]+)\)')
TICKED = re.compile(r'`([^`\s]+)`')
SOURCE_PATH = re.compile(r'^[\w.-]+(/[\w.-]+)*/[\w.-]+\.(h|cpp|py|sh|md|txt|sql|cmake|fix)$')
HASH = re.compile(r'\b[0-9a-f]{8,40}\b')
DATE = re.compile(r'\b(19|20)\d\d-[01]\d-[0-3]\d\b')
README_LINES = 250
BASES = ('', 'QuarlDB2', os.path.join('QuarlDB2', 'sql'))


def documents(root):
    docs = ['README.md', os.path.join('bench', 'README.md'), os.path.join('tests', 'README.md')]
    folder = os.path.join(root, 'docs')
    if os.path.isdir(folder):
        docs += [os.path.join('docs', n) for n in sorted(os.listdir(folder)) if n.endswith('.md')]
    return [d for d in docs if os.path.isfile(os.path.join(root, d))]


def exists(root, doc, path):
    here = os.path.dirname(doc)
    for base in BASES + (here,):
        if os.path.exists(os.path.join(root, base, path)):
            return True
    return False


def check(root):
    faults = []
    docs = documents(root)
    for doc in docs:
        with open(os.path.join(root, doc), encoding='utf-8') as fh:
            lines = fh.read().split('\n')
        for number, line in enumerate(lines, 1):
            for target in LINK.findall(line):
                if re.match(r'^[a-z]+:', target) or target.startswith('#'):
                    continue
                path = target.split('#')[0]
                if not os.path.exists(os.path.normpath(os.path.join(root, os.path.dirname(doc), path))):
                    faults.append('%s:%d: the link to %s leads nowhere' % (doc, number, target))
            for name in TICKED.findall(line):
                if SOURCE_PATH.match(name) and not exists(root, doc, name):
                    faults.append('%s:%d: %s names no file of the tree' % (doc, number, name))
            if doc == 'README.md':
                for pattern, what in ((HASH, 'a commit hash'), (DATE, 'a date')):
                    m = pattern.search(line)
                    if m:
                        faults.append('README.md:%d: "%s" looks like %s; the README holds nothing that changes '
                                      'with a commit (docs/TESTING.md)' % (number, m.group(0), what))
        if doc == 'README.md' and len(lines) - (lines[-1] == '') > README_LINES:
            faults.append('README.md: %d lines, more than %d: move the detail into docs/'
                          % (len(lines) - (lines[-1] == ''), README_LINES))
    return docs, faults


def main(argv):
    if len(argv) != 1:
        print('usage: docs.py SOURCE_ROOT', file=sys.stderr)
        return 2
    docs, faults = check(argv[0])
    if faults:
        print('\n'.join(faults))
        return 1
    print('%d documents name only what exists' % len(docs))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
