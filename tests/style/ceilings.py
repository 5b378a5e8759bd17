#!/usr/bin/env python3
"""ceilings.py MEASURE SOURCE_ROOT : counts that may only go down, per
folder, against the ceilings below.

  catch-all       `catch (...)` blocks: an exception is converted to a code
                  once, by the operation frame at an object's boundary; a
                  block of its own is for code reached outside a frame or
                  that must go on after a failure (its header says which).
  long-functions  function bodies over LONG_LINES lines (from the line of
                  the name to the closing brace): long functions are split
                  at the phases their comments mark.

A folder counts its own files (.h, .cpp), not its subfolders'; tests are not
counted.  A folder over its ceiling fails and names what it counts; a folder
under it is reported so that the ceiling can be lowered with the change
that made it so.  A folder missing from a table has the ceiling 0."""

import os
import re
import sys

FOLDERS = ('QuarlDB2', 'framework', 'payroll', 'tools', 'samples', 'bench')
LONG_LINES = 150

CATCH_ALL = {
    'QuarlDB2/client': 44,
    'QuarlDB2/contract': 22,
    'QuarlDB2/dictionary': 10,
    'QuarlDB2/foundation': 51,
    'QuarlDB2/foundation/replacement': 1,
    'QuarlDB2/mapping': 3,
    'QuarlDB2/memory_engine': 8,
    'QuarlDB2/server': 26,
    'QuarlDB2/server/cursor': 35,
    'QuarlDB2/server/maintenance': 18,
    'QuarlDB2/server/settings': 3,
    'QuarlDB2/sql/engine': 6,
    'QuarlDB2/sql/eval': 8,
    'QuarlDB2/sql/exec': 23,
    'QuarlDB2/sql/parse': 1,
    'QuarlDB2/sql/proxy': 18,
    'QuarlDB2/sql/tree': 2,
    'QuarlDB2/startup': 1,
    'QuarlDB2/storage': 12,
    'QuarlDB2/storage/tables': 14,
    'QuarlDB2/transport': 22,
    'QuarlDB2/transport/handler': 10,
    'QuarlDB2/transport/media': 36,
    'QuarlDB2/transport/remote': 24,
    'QuarlDB2/transport/wire': 1,
    'framework': 9,
    'framework/gui': 6,
    'payroll/data': 9,
    'payroll/gui': 2,
    'tools/qrtool': 41,
}

LONG_FUNCTIONS = {
    'QuarlDB2/sql/exec': 4,
    'bench': 2,
}

TABLES = {'catch-all': CATCH_ALL, 'long-functions': LONG_FUNCTIONS}


def code_only(text):
    """The text with comments, string and character literals blanked (line
    breaks kept), so that braces and words inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(')' + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c in '"\'':
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() and \
                    re.match(r'[0-9a-fA-F]', text[i - 1]) and re.search(r'\b(0[xXbB])?[0-9a-fA-F\']*$', text[:i]):
                out.append(' ')
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * (j - i - 2) + c if j - i >= 2 else ' ' * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def catch_alls(code):
    return [(code.count('\n', 0, m.start()) + 1, 'catch (...)') for m in re.finditer(r'\bcatch\s*\(\s*\.\.\.\s*\)', code)]


CONTROL = re.compile(r'\b(if|for|while|switch|catch|do|else|try)\s*$')
HEAD_END = re.compile(r'\)\s*(const|noexcept|override|final|mutable|volatile|&|&&|\s|->\s*[\w:<>,*& ]+|'
                      r':\s*[^{};]*|\[\[[^\]]*\]\])*$', re.S)


def long_functions(code):
    """Bodies of functions (not of lambdas or blocks inside them) over
    LONG_LINES lines, with the function's name."""
    found = []
    stack = []  # per open brace: True when it is a function body or inside one
    last = 0  # where the current declaration's text starts
    for m in re.finditer(r'[{};]', code):
        ch = m.group(0)
        if ch == '{':
            inside = bool(stack) and stack[-1][0]
            head = code[last:m.start()]
            is_function = False
            if not inside:
                h = head.rstrip()
                paren = h.rfind(')')
                if paren >= 0 and HEAD_END.search(h) and not re.search(r'\b(class|struct|union|enum|namespace)\b[^()]*$', h[:h.find('(')] if '(' in h else h):
                    opened = h.find('(')
                    before = h[:opened].rstrip() if opened >= 0 else ''
                    if before and not CONTROL.search(before) and not before.endswith(('=', ']', ',', '(')):
                        is_function = True
            name = ''
            if is_function:
                words = re.findall(r'[~\w:]+(?:<[^<>()]*>)?\s*(?=\()', head)
                name = words[0].strip() if words else '?'
                start = code.count('\n', 0, last + len(head) - len(head.lstrip())) + 1
                stack.append((True, name, start))
            else:
                stack.append((inside, '', 0))
            last = m.end()
        elif ch == '}':
            if stack:
                inside, name, start = stack.pop()
                outer = bool(stack) and stack[-1][0]
                if inside and name and not outer:
                    lines = code.count('\n', 0, m.start()) + 1 - start + 1
                    if lines > LONG_LINES:
                        found.append((start, '%s (%d lines)' % (name, lines)))
            last = m.end()
        else:
            last = m.end()
    return found


MEASURES = {'catch-all': catch_alls, 'long-functions': long_functions}


def measure(root, what):
    per_folder = {}
    for folder in FOLDERS:
        for base, _dirs, files in os.walk(os.path.join(root, folder)):
            rel_base = os.path.relpath(base, root).replace(os.sep, '/')
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp')):
                    continue
                with open(os.path.join(base, name), encoding='utf-8', errors='replace') as fh:
                    code = code_only(fh.read())
                for line, text in MEASURES[what](code):
                    per_folder.setdefault(rel_base, []).append('%s/%s:%d: %s' % (rel_base, name, line, text))
    return per_folder


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in TABLES:
        print('usage: ceilings.py catch-all|long-functions SOURCE_ROOT')
        return 2
    what, root = sys.argv[1], sys.argv[2]
    ceilings = TABLES[what]
    found = measure(root, what)
    faults = 0
    for folder in sorted(set(found) | set(ceilings)):
        items = found.get(folder, [])
        ceiling = ceilings.get(folder, 0)
        if len(items) > ceiling:
            faults += 1
            print('%s: %d %s, ceiling %d' % (folder, len(items), what, ceiling))
            for item in items:
                print('  ' + item)
        elif len(items) < ceiling:
            print('%s: %d %s, under its ceiling %d: lower the ceiling in tests/style/ceilings.py' %
                  (folder, len(items), what, ceiling))
    if faults:
        print('%d folder(s) over their %s ceiling' % (faults, what))
        return 1
    print('every folder at or under its %s ceiling' % what)
    return 0


if __name__ == '__main__':
    sys.exit(main())
