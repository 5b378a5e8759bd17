#!/usr/bin/env python3
"""self_contained.py ROOT COMPILER [JOBS] : compiles every engine source file
(QuarlDB2/**/*.cpp) alone, syntax only, with clang's checks that g++ lacks:
a batched build hides a file that does not include what it uses, and g++ 12
lets a discarded [[nodiscard]] result of a virtual call pass silently.
Prints each failing file with the compiler's first lines; exit 1 if any."""

import concurrent.futures
import os
import subprocess
import sys

FLAGS = ['-fsyntax-only', '-std=c++20', '-DQR_LOCK_CHECKS=1', '-DQR_SYNC_POINTS=1',
         '-Werror=unused-result']


def sources(root):
    engine = os.path.join(root, 'QuarlDB2')
    for folder, dirs, files in os.walk(engine):
        dirs.sort()
        for name in sorted(files):
            if name.endswith('.cpp'):
                yield os.path.join(folder, name)


def check(compiler, root, path):
    # The engine's own folder, and the root for the start-up's reach into framework/.
    r = subprocess.run([compiler, *FLAGS, '-I', os.path.join(root, 'QuarlDB2'), '-I', root, path],
                       capture_output=True, text=True)
    return path, r.returncode, r.stderr


def main():
    if len(sys.argv) < 3:
        print('usage: self_contained.py ROOT COMPILER [JOBS]', file=sys.stderr)
        return 2
    root, compiler = sys.argv[1], sys.argv[2]
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else (os.cpu_count() or 2)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, code, err in pool.map(lambda p: check(compiler, root, p), sources(root)):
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
