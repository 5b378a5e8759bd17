#!/usr/bin/env python3
"""file_local_names.py SOURCE_ROOT : fails when two source files of one
batched target declare the same file-local name.

The engine libraries and the test programs compile their files in batches
(a unity build), so names that are local to a file (in an anonymous
namespace, `static`, a `const` or `constexpr` variable at namespace scope, a
type alias or a class defined in a source file) meet the names of the other
files of the batch.  Which files share a batch shifts whenever a file is
added; this check compares every file of a target with every other, so a
clash shows at once instead of on the day the batches move.  Names repeated
within one file (overloads) are fine, and so is the same type alias in
two files.  Across files even an overload clashes: it compiles, but a call
in one file may resolve to the other file's function.

A target is a folder whose CMakeLists.txt builds its *.cpp files through
qr_subsystem_library or qr_subsystem_tests, with the rooms (sub-folders) that
qr_library_rooms or qr_test_rooms adds to it; or a target a CMakeLists.txt batches with
qr_unity_build(NAME), whose files are the `file(GLOB VAR .../*.cpp)` that its
add_library or add_executable names, less the files list(REMOVE_ITEM VAR ...)
takes out.  The scan is lexical: comments,
strings and preprocessor lines are dropped, function and class bodies are
skipped, and an ALL_CAPS name followed by parentheses is a macro call."""

import os
import re
import sys
from collections import defaultdict

BATCHED_TARGET = re.compile(r'^\s*qr_subsystem_(library|tests)\s*\(', re.M)
ROOMS = re.compile(r'^\s*qr_(?:library|test)_rooms\s*\(([^)]*)\)', re.M)
UNITY_CALL = re.compile(r'^\s*qr_unity_build\s*\(\s*([\w-]+)\s*\)', re.M)
GLOB = re.compile(r'file\s*\(\s*GLOB\s+(\w+)\s+(?:CONFIGURE_DEPENDS\s+)?\$\{CMAKE_CURRENT_SOURCE_DIR\}/'
                  r'((?:[\w.-]+/)*)\*\.cpp\s*\)')
REMOVED = re.compile(r'list\s*\(\s*REMOVE_ITEM\s+(\w+)\s+([^)]*)\)')
TOKEN = re.compile(r'[A-Za-z_][A-Za-z0-9_]*|::|\d[\w.\']*|\S')
MACRO = re.compile(r'^[A-Z][A-Z0-9_]*$')
CLASS_KEYS = {'class', 'struct', 'union', 'enum'}
SKIP_WORDS = {'const', 'constexpr', 'static', 'inline', 'extern', 'thread_local', 'volatile', 'mutable',
              'unsigned', 'signed', 'typename', 'final', 'override', 'noexcept', 'consteval', 'constinit'}


def strip_source(text):
    """Text without comments, string and character literals and preprocessor
    lines; newlines are kept so token positions keep their line numbers."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == '#':
            # A preprocessor line, with its continuations.
            while i < n and text[i] != '\n':
                if text[i] == '\\' and i + 1 < n and text[i + 1] == '\n':
                    out.append('\n')
                    i += 2
                    continue
                i += 1
            continue
        if c == '\n':
            line_start = True
            out.append(c)
            i += 1
            continue
        if c in ' \t\r':
            out.append(c)
            i += 1
            continue
        line_start = False
        if text.startswith('//', i):
            while i < n and text[i] != '\n':
                i += 1
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            out.append('\n' * text.count('\n', i, end) + ' ')
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i:i + 40])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            end = text.find(')' + raw.group(1) + '"', i + raw.end())
            end = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('\n' * text.count('\n', i, end) + '""')
            i = end
            continue
        if c in '"\'':
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(' ')  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def tokens(text):
    stripped = strip_source(text)
    line = 1
    pos = 0
    for m in TOKEN.finditer(stripped):
        line += stripped.count('\n', pos, m.start())
        pos = m.start()
        yield m.group(0), line


def skip_balanced(toks, i):
    """toks[i] opens a (, [ or {; returns the index after its partner."""
    depth = 0
    while i < len(toks):
        t = toks[i][0]
        if t in '([{':
            depth += 1
        elif t in ')]}':
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def skip_angles(toks, i):
    """toks[i] is <; returns the index after its partner >."""
    depth = 0
    while i < len(toks):
        t = toks[i][0]
        if t == '<':
            depth += 1
        elif t == '>':
            depth -= 1
            if depth == 0:
                return i + 1
        elif t in '([{':
            i = skip_balanced(toks, i)
            continue
        elif t == ';':
            return i
        i += 1
    return i


def last_name(toks, begin, end):
    """The declared name among toks[begin:end]: the last identifier that is
    neither a keyword nor inside brackets or template arguments, and not part
    of a qualified name (a member defined out of its class)."""
    name = None
    i = begin
    while i < end:
        t, line = toks[i]
        if t in '([{':
            i = skip_balanced(toks, i)
            continue
        if t == '<' and name is not None:
            i = skip_angles(toks, i)
            continue
        if t == 'operator':
            return None
        if re.match(r'[A-Za-z_]', t) and t not in SKIP_WORDS:
            qualified = (i + 1 < end and toks[i + 1][0] == '::') or (i > begin and toks[i - 1][0] == '::')
            name = None if qualified else (t, line)
        i += 1
    return name


QUALIFIERS = {'const', 'volatile', 'unsigned', 'signed', 'struct', 'class', 'enum', 'typename', '::'}


def parameter_types(toks, paren, template):
    """The parameter list at toks[paren] without parameter names and default
    arguments: two functions clash when these are equal."""
    end = skip_balanced(toks, paren) - 1
    params, current, depth = [], [], 0
    for w, _ in toks[paren + 1:end]:
        w = template.get(w, w)
        if w in '([{<':
            depth += 1
        elif w in ')]}>':
            depth -= 1
        if w == ',' and depth == 0:
            params.append(current)
            current = []
        else:
            current.append(w)
    params.append(current)
    types = []
    for p in params:
        if '=' in p:
            p = p[:p.index('=')]
        if len(p) >= 2 and re.match(r'[A-Za-z_]', p[-1]) and p[-2] not in QUALIFIERS:
            p = p[:-1]
        types.append(' '.join(p))
    return ', '.join(t for t in types if t and t != 'void')


def clash(a, b):
    """Whether two declarations of one name in one batch clash: the same
    alias twice is harmless, anything else is not.  Overloads from two
    files compile, but a call may then pick the other file's function (a
    QWidget* overload beats the caller's own QObject* one): a silent change
    of behaviour, so they count as a clash."""
    if a[0] == 'alias' and b[0] == 'alias':
        return a[1] != b[1]
    return True


def file_local_names(path):
    """(qualified name, line, kind, signature) of every file-local name the
    file declares; the signature is an alias's type or a function's
    parameter types."""
    with open(path, encoding='utf-8', errors='surrogateescape') as fh:
        toks = list(tokens(fh.read()))
    found = []
    # Scopes: (named path, inside an anonymous namespace).
    scopes = [((), False)]
    pending = {}
    i = 0
    while i < len(toks):
        t, line = toks[i]
        named, anon = scopes[-1]
        if t == '}':
            if len(scopes) > 1:
                scopes.pop()
            i += 1
            continue
        if t == ';':
            i += 1
            continue
        if t == 'namespace':
            j = i + 1
            parts = []
            while j < len(toks) and toks[j][0] not in ('{', ';', '='):
                if toks[j][0] != '::' and toks[j][0] != 'inline':
                    parts.append(toks[j][0])
                j += 1
            if j < len(toks) and toks[j][0] == '{':
                scopes.append((named + tuple(parts), anon or not parts))
                i = j + 1
            else:
                while j < len(toks) and toks[j][0] != ';':
                    j += 1
                i = j + 1
            continue
        if t == 'extern' and i + 1 < len(toks) and toks[i + 1][0] == '{':
            scopes.append((named, anon))
            i += 2
            continue
        if t in ('static_assert', 'using') and i + 1 < len(toks) and toks[i + 1][0] in ('(', 'namespace'):
            while i < len(toks) and toks[i][0] != ';':
                i = skip_balanced(toks, i) if toks[i][0] == '(' else i + 1
            i += 1
            continue
        if MACRO.match(t) and i + 1 < len(toks) and toks[i + 1][0] == '(':
            # A macro call (a test, a registration): its body, if any, is code.
            i = skip_balanced(toks, i + 1)
            if i < len(toks) and toks[i][0] == '{':
                i = skip_balanced(toks, i)
            continue
        if t == 'template' and i + 1 < len(toks) and toks[i + 1][0] == '<':
            end = skip_angles(toks, i + 1)
            # Template parameters by position: a function template clashes
            # whatever its parameters are called.
            pending = {toks[k + 1][0]: '$%d' % n for n, k in enumerate(
                k for k in range(i + 2, end - 1) if toks[k][0] in ('typename', 'class') and
                re.match(r'[A-Za-z_]', toks[k + 1][0]))}
            i = end
            continue

        # One declaration: up to its ';', or up to a body.
        template, pending = pending, {}
        begin = i
        is_static = False
        is_const = False
        is_extern = False
        paren = None
        j = begin
        while j < len(toks) and (toks[j][0] in SKIP_WORDS or toks[j][0] == 'typedef' or toks[j][0] == '['):
            j = skip_balanced(toks, j) if toks[j][0] == '[' else j + 1
        key = toks[j][0] if j < len(toks) and toks[j][0] in CLASS_KEYS else None
        while i < len(toks) and toks[i][0] not in (';', '{', '=', '}'):
            w = toks[i][0]
            if w == 'static':
                is_static = True
            elif w in ('const', 'constexpr') and paren is None:
                is_const = True
            elif w in ('extern', 'inline'):
                is_extern = True
            if w == '(' and paren is None:
                paren = i
            if w in '([':
                i = skip_balanced(toks, i)
                continue
            if w == '<' and i > begin:
                i = skip_angles(toks, i)
                continue
            i += 1
        end_tok = toks[i][0] if i < len(toks) else ';'
        local = anon or is_static
        if key and end_tok == '{' and paren is None:
            # A class, struct, union or enum with its body.
            name = last_name(toks, begin, i) if key != 'enum' else None
            if key == 'enum':
                j = begin
                while j < i and toks[j][0] in SKIP_WORDS | {'enum', 'class', 'struct', 'typedef'}:
                    j += 1
                name = toks[j] if j < i and re.match(r'[A-Za-z_]', toks[j][0]) else None
                scoped = any(toks[k][0] in ('class', 'struct') for k in range(begin, j))
            else:
                colon = [k for k in range(begin, i) if toks[k][0] == ':']
                name = last_name(toks, begin, colon[0] if colon else i)
            body_end = skip_balanced(toks, i)
            if name:
                found.append(('::'.join(named + (name[0],)), name[1], 'type', None))
            if key == 'enum' and not scoped:
                # Enumerators of an unscoped enum belong to the enclosing scope.
                expect = True
                depth = 0
                for k in range(i + 1, body_end - 1):
                    w = toks[k][0]
                    if w in '([{':
                        depth += 1
                    elif w in ')]}':
                        depth -= 1
                    elif depth == 0 and w == ',':
                        expect = True
                    elif depth == 0 and expect and re.match(r'[A-Za-z_]', w):
                        found.append(('::'.join(named + (w,)), toks[k][1], 'value', None))
                        expect = False
            i = body_end
            continue
        if toks[begin][0] == 'using' and end_tok == '=':
            j = i + 1
            while j < len(toks) and toks[j][0] != ';':
                j += 1
            aliased = ' '.join(w for w, _ in toks[i + 1:j])
            found.append(('::'.join(named + (toks[begin + 1][0],)), toks[begin + 1][1], 'alias', aliased))
        elif toks[begin][0] == 'typedef':
            name = last_name(toks, begin, i)
            if name and not key:
                aliased = ' '.join(w for w, _ in toks[begin + 1:i] if w != name[0])
                found.append(('::'.join(named + (name[0],)), name[1], 'alias', aliased))
        elif paren is not None and end_tok != '=':
            # A function (or an object made with parentheses).
            name = last_name(toks, begin, paren)
            if name and local:
                found.append(('::'.join(named + (name[0],)), name[1], 'function',
                              parameter_types(toks, paren, template)))
        else:
            name = last_name(toks, begin, i)
            if name and (local or (is_const and not is_extern)) and not key:
                found.append(('::'.join(named + (name[0],)), name[1], 'value', None))
        # The rest of the declaration: a body, or an initializer up to ';'.
        if end_tok == '{' and paren is not None:
            i = skip_balanced(toks, i)
            continue
        while i < len(toks) and toks[i][0] not in (';', '}'):
            i = skip_balanced(toks, i) if toks[i][0] in '([{' else i + 1
        if i < len(toks) and toks[i][0] == ';':
            i += 1
    return found


def batched_targets(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith('.') and not d.startswith('build'))
        if 'CMakeLists.txt' not in files:
            continue
        with open(os.path.join(folder, 'CMakeLists.txt'), encoding='utf-8') as fh:
            cmake = fh.read()
        if not BATCHED_TARGET.search(cmake):
            continue
        sources = sorted(os.path.join(folder, f) for f in files if f.endswith('.cpp'))
        # The rooms a library takes in are batched with its own files.
        for m in ROOMS.finditer(cmake):
            for room in m.group(1).split()[1:]:
                sub = os.path.join(folder, room)
                sources += sorted(os.path.join(sub, f) for f in os.listdir(sub) if f.endswith('.cpp'))
        if sources:
            yield os.path.relpath(folder, root), sources


def unity_targets(root):
    """Targets batched by a qr_unity_build(NAME) call of their own folder."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith('.') and not d.startswith('build'))
        if 'CMakeLists.txt' not in files:
            continue
        with open(os.path.join(folder, 'CMakeLists.txt'), encoding='utf-8') as fh:
            cmake = fh.read()
        globs = {m.group(1): m.group(2) for m in GLOB.finditer(cmake)}
        removed = defaultdict(set)
        for m in REMOVED.finditer(cmake):
            for item in m.group(2).split():
                removed[m.group(1)].add(os.path.normpath(item.replace('${CMAKE_CURRENT_SOURCE_DIR}', folder)))
        for call in UNITY_CALL.finditer(cmake):
            target = call.group(1)
            made = re.search(r'add_(?:library|executable)\s*\(\s*%s\s[^)]*\$\{(\w+)\}' % re.escape(target), cmake)
            if not made or made.group(1) not in globs:
                continue
            var = made.group(1)
            sub = os.path.join(folder, globs[var])
            sources = sorted(os.path.normpath(os.path.join(sub, f)) for f in os.listdir(sub) if f.endswith('.cpp'))
            sources = [s for s in sources if s not in removed[var]]
            if sources:
                yield '%s (%s)' % (os.path.relpath(folder, root), target), sources


def main(argv):
    if len(argv) != 1:
        print('usage: file_local_names.py SOURCE_ROOT', file=sys.stderr)
        return 2
    root = argv[0]
    clashes = []
    targets = 0
    for target, sources in list(batched_targets(root)) + list(unity_targets(root)):
        targets += 1
        where = defaultdict(list)
        for src in sources:
            for name, line, kind, sig in file_local_names(src):
                where[name].append((os.path.relpath(src, root), line, kind, sig))
        for name, places in sorted(where.items()):
            reported = set()
            for k, (path, line, kind, sig) in enumerate(places):
                for other in places[:k]:
                    if other[0] != path and path not in reported and clash((kind, sig), (other[2], other[3])):
                        reported.add(path)
                        clashes.append('%s:%d: file-local name %s is also declared at %s:%d (target %s)'
                                       % (path, line, name, other[0], other[1], target))
    if clashes:
        print('file-local names that repeat within a batched target (rename one of each pair):')
        print('\n'.join(clashes))
        return 1
    print('no file-local name repeats within the %d batched targets' % targets)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
