#!/usr/bin/env python3
"""session_token.py COMPILER SOURCE_ROOT : the inner operations of the server
objects take the session token, which only the operation frame and its
checked helpers hand out.  Small planted files are compiled against the real
headers: the one that calls an inner operation from inside the frame must
compile; each planted fault (an inner call without the token, a token made or
copied by hand) must fail to compile, naming what it misses."""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import textwrap

HEADER = '''\
#include "contract/object_call.h"
#include "server/cursor/server_cursor.h"
#include "server/server_database.h"
using namespace qr;
'''

GOOD = '''\
int32_t First(TqrServerTableCursor& cursor) {
  return qrObjectCall(cursor, qrCursorCall, {}, [&](const SessionLockHeld& inSession) {
    cursor.InternalSetToBegin(inSession);
    return cursor.InternalRecordGet(inSession, qrltNoLock, nullptr);
  });
}
int32_t Start(TqrServerTransContext& context) {
  return qrObjectCall(context, qrSessionCall, {}, [&](const SessionLockHeld& inSession) {
    return context.InternalStartTransaction(inSession, false, false);
  });
}
'''

# name -> (source, a text the compiler's error must contain)
FAULTS = {
    'inner call without the token': (
        'void Planted(TqrServerTableCursor& cursor) { cursor.InternalSetToBegin(); }\n',
        'InternalSetToBegin'),
    'transaction started without the token': (
        'int32_t Planted(TqrServerTransContext& c) { return c.InternalStartTransaction(false, false); }\n',
        'InternalStartTransaction'),
    'token made by hand': (
        'void Planted(TqrServerTableCursor& cursor) { SessionLockHeld token; cursor.InternalSetToBegin(token); }\n',
        'SessionLockHeld'),
    'token copied out of the frame': (
        'SessionLockHeld* kept;\n'
        'void Planted(TqrServerTableCursor& cursor) {\n'
        '  (void)qrObjectCall(cursor, qrCursorCall, {}, [&](const SessionLockHeld& inSession) {\n'
        '    static SessionLockHeld copy(inSession);\n'
        '    return 0;\n'
        '  });\n'
        '}\n',
        'deleted'),
    'token asked of a frame without the session lock': (
        'int32_t Planted(TqrAbstractSession& session) {\n'
        '  return qrObjectCall(session, qrSessionEngineCall, {}, [&](const SessionLockHeld&) { return 0; });\n'
        '}\n',
        'hands out no token'),
}


def compile_one(compiler, root, folder, name, text):
    path = os.path.join(folder, name + '.cpp')
    with open(path, 'w', encoding='utf-8') as fh:
        fh.write(HEADER + textwrap.dedent(text))
    r = subprocess.run([compiler, '-std=c++20', '-fsyntax-only', '-I', os.path.join(root, 'QuarlDB2'), path],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    compiler, root = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        # Two compilers at a time: each parses the server's headers.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            good = pool.submit(compile_one, compiler, root, folder, 'good', GOOD)
            planted = [(what, wanted, pool.submit(compile_one, compiler, root, folder, 'planted%d' % i, text))
                       for i, (what, (text, wanted)) in enumerate(FAULTS.items())]
            code, out = good.result()
            if code != 0:
                failures.append('calls from inside the frame do not compile:\n' + out)
            results = [(what, wanted) + job.result() for what, wanted, job in planted]
        for what, wanted, code, out in results:
            if code == 0:
                failures.append('%s: compiles, but must not' % what)
            elif wanted not in out:
                failures.append('%s: fails, but not naming "%s":\n%s' % (what, wanted, out[-3000:]))
    if failures:
        print('\n\n'.join(failures))
        return 1
    print('the frame\'s calls compile and every planted call without the session token fails (%d)' % len(FAULTS))
    return 0


if __name__ == '__main__':
    sys.exit(main())
