#!/usr/bin/env python3
"""self_contained.py ROOT COMPILER [JOBS] : compiles every engine source file
(QuarlDB2/**/*.cpp) alone, syntax only, with clang's checks that g++ lacks:
a batched build hides a file that does not include what it uses, and g++ 12
lets a discarded [[nodiscard]] result of a virtual call pass silently.
Prints each failing file with the compiler's first lines; exit 1 if any.
self_contained.py --plan ROOT prints which precompiled header each file gets.

Parsing the same heavy headers for every file was most of the plain test
run's CPU, so a few of them are parsed once into precompiled headers.  A
file is given one only when the header's whole include closure (project
headers and system headers alike) is already inside the file's own closure,
counting only the file's unconditional includes: the file then sees exactly
the declarations it would see alone, in another order.  That is sound here
because every engine header is guarded by #pragma once and no header tests a
macro another header defines; a file that defines or undefines macros of its
own is compiled without one.

Starting the compiler (mapping and relocating its libraries) cost a fifth of
each file's CPU, most of the system time, so where clang-check sits beside
the compiler (clang++ -> clang-check, clang++-14 -> clang-check-14) the files
sharing a precompiled header go to it in batches: one process parses each
file of its batch as a translation unit of its own, with the same flags, so a
batch passes exactly when each of its files compiles alone.  A batch that
fails is compiled again file by file with the compiler, which names the
failing files and gives their messages."""

import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

FLAGS = ['-fsyntax-only', '-std=c++20', '-DQR_LOCK_CHECKS=1', '-DQR_SYNC_POINTS=1',
         '-Werror=unused-result']
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
OPENS = re.compile(r'^\s*#\s*if')
CLOSES = re.compile(r'^\s*#\s*endif\b')
DEFINES = re.compile(r'^\s*#\s*(define|undef)\b')
MOST_PRECOMPILED = 16
SYSTEM_HEADER_WEIGHT = 30000  # bytes a system header stands for, to weigh header sets
BATCH = 12  # files per clang-check run: enough runs to keep the jobs busy


def sources(root):
    engine = os.path.join(root, 'QuarlDB2')
    for folder, dirs, files in os.walk(engine):
        dirs.sort()
        for name in sorted(files):
            if name.endswith('.cpp'):
                yield os.path.join(folder, name)


def include_dirs(root):
    # The engine's own folder, and the root for the start-up's reach into framework/.
    return [os.path.join(root, 'QuarlDB2'), root]


class Scanner:
    """The include closures of the engine's files, read lexically."""

    def __init__(self, root):
        self.dirs = include_dirs(root)
        self.files = {}

    def read(self, path):
        if path not in self.files:
            own, system, own_always, system_always, defines = set(), set(), set(), set(), False
            depth = 0
            with open(path, errors='replace') as f:
                for line in f:
                    if OPENS.match(line):
                        depth += 1
                    elif CLOSES.match(line):
                        depth = max(0, depth - 1)
                    elif DEFINES.match(line):
                        defines = True
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    found = self.resolve(m.group(2), os.path.dirname(path), m.group(1) == '"')
                    mine, always = (own, own_always) if found else (system, system_always)
                    mine.add(found or m.group(2))
                    if depth == 0:
                        always.add(found or m.group(2))
            self.files[path] = (own, system, own_always, system_always, defines)
        return self.files[path]

    def resolve(self, name, here, quoted):
        for folder in ([here] if quoted else []) + self.dirs:
            candidate = os.path.normpath(os.path.join(folder, name))
            if os.path.isfile(candidate):
                return candidate
        return None

    def closure(self, path, unconditional):
        """(project files, system headers) that including PATH reaches, PATH included.
        With UNCONDITIONAL, includes under #if are left out (what a file surely
        reaches); without, they count (everything a header may bring)."""
        own, system, todo = set(), set(), [path]
        while todo:
            p = todo.pop()
            if p in own:
                continue
            own.add(p)
            o, s, o_always, s_always, _ = self.read(p)
            todo.extend(o_always if unconditional else o)
            system |= s_always if unconditional else s
        return own, system


def weight(own, system):
    return sum(os.path.getsize(p) for p in own) + SYSTEM_HEADER_WEIGHT * len(system)


def plan(root, files):
    """Chooses headers worth precompiling and the one each file uses: {file: header or None}."""
    scan = Scanner(root)
    reach = {f: scan.closure(f, True) for f in files}
    candidates = {}
    for f in files:
        for h in reach[f][0]:
            if h != f and h not in candidates:
                own, system = scan.closure(h, False)
                candidates[h] = (own, system, weight(own, system))
    users = {h: [f for f in files if not scan.read(f)[4] and own <= reach[f][0] and system <= reach[f][1]]
             for h, (own, system, _) in candidates.items()}
    chosen, best = {f: None for f in files}, {f: 0 for f in files}
    for _ in range(MOST_PRECOMPILED):
        def gain(h):
            w = candidates[h][2]
            return sum(w - best[f] for f in users[h] if w > best[f]) - 2 * w
        pick = max(candidates, key=gain, default=None)
        if pick is None or gain(pick) <= 0:
            break
        for f in users[pick]:
            if candidates[pick][2] > best[f]:
                chosen[f], best[f] = pick, candidates[pick][2]
        del candidates[pick]
    return chosen


def flags(root, pch=None):
    args = list(FLAGS)
    for folder in include_dirs(root):
        args += ['-I', folder]
    if pch:
        args += ['-include-pch', pch]
    return args


def command(compiler, root, path, pch=None):
    return [compiler, *flags(root, pch), path]


def batch_checker(compiler):
    """clang-check of the compiler's own installation, or None."""
    folder, name = os.path.split(compiler)
    if not name.startswith('clang++'):
        return None
    tool = os.path.join(folder, 'clang-check' + name[len('clang++'):])
    return tool if os.access(tool, os.X_OK) else None


def batches(pchs):
    """Lists of files sharing a precompiled header (or none), at most BATCH long."""
    groups = {}
    for f, pch in pchs.items():
        groups.setdefault(pch, []).append(f)
    return [(pch, fs[i:i + BATCH]) for pch, fs in groups.items() for i in range(0, len(fs), BATCH)]


def precompile(compiler, root, header, out):
    args = [a for a in command(compiler, root, header) if a != '-fsyntax-only'][:-1]
    r = subprocess.run(args + ['-fpch-instantiate-templates', '-x', 'c++-header', header, '-o', out],
                       capture_output=True, text=True)
    return r.returncode == 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--plan':
        root = sys.argv[2]
        for f, h in plan(root, list(sources(root))).items():
            print('%s: %s' % (os.path.relpath(f, root), os.path.relpath(h, root) if h else '-'))
        return 0
    if len(sys.argv) < 3:
        print('usage: self_contained.py ROOT COMPILER [JOBS] | --plan ROOT', file=sys.stderr)
        return 2
    root, compiler = sys.argv[1], sys.argv[2]
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else (os.cpu_count() or 2)
    files = list(sources(root))
    chosen = plan(root, files)
    failed = 0
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        headers = sorted({h for h in chosen.values() if h})
        outs = {h: os.path.join(scratch, '%d.pch' % i) for i, h in enumerate(headers)}
        built = dict(zip(headers, pool.map(lambda h: precompile(compiler, root, h, outs[h]), headers)))
        # A header that does not precompile leaves its files to be compiled bare,
        # so each one's own messages name what is wrong.
        pchs = {f: outs[h] if h and built[h] else None for f, h in chosen.items()}

        def check(path):
            r = subprocess.run(command(compiler, root, path, pchs[path]), capture_output=True, text=True)
            return path, r.returncode, r.stderr

        checker = batch_checker(compiler)

        def check_batch(batch):
            pch, paths = batch
            r = subprocess.run([checker, *paths, '--', *flags(root, pch)], capture_output=True, text=True)
            return [(path, 0, '') for path in paths] if r.returncode == 0 else [check(path) for path in paths]

        if checker:
            results = [r for rs in pool.map(check_batch, batches(pchs)) for r in rs]
        else:
            results = pool.map(check, files)
        for path, code, err in sorted(results, key=lambda r: files.index(r[0])):
            if code != 0:
                failed += 1
                first = '\n'.join(err.splitlines()[:12])
                print('%s: does not compile alone\n%s\n' % (os.path.relpath(path, root), first))
    if failed:
        print('%d file(s) failed' % failed)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
