#!/usr/bin/env python3
"""checks_test.py : the source checks of this folder, run on small planted
trees: each must fail on the faults it exists for, name them by file and
line, and pass the good lines beside them."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))


def plant(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as fh:
            fh.write(textwrap.dedent(text))


def run(script, root):
    r = subprocess.run([sys.executable, os.path.join(HERE, script), root], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def expect(failures, what, code, out, want_code, want_lines, unwanted=()):
    if code != want_code:
        failures.append('%s: exit status %d, expected %d\n%s' % (what, code, want_code, out))
    for line in want_lines:
        if line not in out:
            failures.append('%s: no line "%s" in\n%s' % (what, line, out))
    for line in unwanted:
        if line in out:
            failures.append('%s: "%s" should pass, but\n%s' % (what, line, out))


LAYERS = '''\
# Tree

## Layers

| Folder | May include, besides itself |
|---|---|
| `QuarlDB2/foundation/` | nothing else |
| `QuarlDB2/dictionary/` | `foundation/` |
| `QuarlDB2/storage/` | `foundation/` |
| `QuarlDB2/storage/tables/` | `foundation/` `dictionary/` `storage/` |
| `payroll/` | `foundation/` |
| `payroll/gui/` | `foundation/` `payroll/` `Qt` |
| `payroll/report/` | `payroll/` `QtGui` |

## Next
'''


def test_layers(failures):
    with tempfile.TemporaryDirectory() as root:
        plant(root, {
            'docs/LAYERS.md': LAYERS,
            'QuarlDB2/foundation/base.h': '#pragma once\n',
            'QuarlDB2/foundation/up.cpp': '#include "foundation/base.h"\n#include "dictionary/dict.h"\n',
            'QuarlDB2/dictionary/dict.h': '#include "foundation/base.h"\n#include <vector>\n',
            'QuarlDB2/dictionary/helper.cpp': '#include "dict.h"\n#include "tests/support/errors.h"\n',
            'QuarlDB2/dictionary/sample.cpp': '#include "samples/sample.h"\n#include <gtest/gtest.h>\n',
            'QuarlDB2/storage/block.h': '#include "foundation/base.h"\n// #include "dictionary/dict.h"\n',
            'QuarlDB2/storage/side.cpp': '\n\n#include "storage/tables/table.h"\n',
            'QuarlDB2/storage/tables/table.h': '#include "storage/block.h"\n#include "dictionary/dict.h"\n',
            'QuarlDB2/server/new.cpp': '#include "foundation/base.h"\n',
            'payroll/main.cpp': '#include "foundation/base.h"\n#include <QWidget>\n',
            'payroll/gui/window.cpp': '#include "payroll/main.h"\n#include <QtWidgets/QWidget>\n',
            'payroll/report/pages.cpp': '#include "payroll/main.h"\n#include <QtGui/QPainter>\n#include <QtCore/QString>\n'
                                        '#include <QtWidgets/QWidget>\n#include <QPdfWriter>\n',
            'tests/support/errors.h': '#pragma once\n',
            'samples/sample.h': '#pragma once\n',
        })
        code, out = run('layers.py', root)
        expect(failures, 'layers', code, out, 1, [
            'QuarlDB2/foundation/up.cpp:2: "dictionary/dict.h": QuarlDB2/foundation/ may not include '
            'QuarlDB2/dictionary/',
            'QuarlDB2/dictionary/helper.cpp:2: "tests/support/errors.h" is a test helper',
            'QuarlDB2/dictionary/sample.cpp:1: "samples/sample.h" is a test helper or a sample',
            'QuarlDB2/dictionary/sample.cpp:2: <gtest/gtest.h>: a test framework',
            'QuarlDB2/storage/side.cpp:3: "storage/tables/table.h": QuarlDB2/storage/ may not include '
            'QuarlDB2/storage/tables/',
            'QuarlDB2/server/new.cpp:1: its folder has no row',
            'payroll/main.cpp:2: <QWidget>: only the folders whose row names Qt include Qt',
            'payroll/report/pages.cpp:4: <QtWidgets/QWidget>: this folder includes only QtGui and QtCore',
            'payroll/report/pages.cpp:5: <QPdfWriter>: this folder includes only QtGui and QtCore',
        ], ['up.cpp:1:', 'dict.h:', 'helper.cpp:1:', 'block.h:', 'tables/table.h:', 'gui/window.cpp:',
            'pages.cpp:1:', 'pages.cpp:2:', 'pages.cpp:3:'])
        # Without the faults the same tree passes.
        for path in ('QuarlDB2/foundation/up.cpp', 'QuarlDB2/dictionary/helper.cpp', 'QuarlDB2/dictionary/sample.cpp',
                     'QuarlDB2/storage/side.cpp', 'QuarlDB2/server/new.cpp', 'payroll/main.cpp',
                     'payroll/report/pages.cpp'):
            os.remove(os.path.join(root, path))
        code, out = run('layers.py', root)
        expect(failures, 'layers without faults', code, out, 0, ['5 files include only what'])


def test_layers_of_the_wire(failures):
    """The project's own table: a side of the wire includes only wire/ of the
    other, and the server and the in-memory engine reach no SQL code: the host
    interface they implement is in contract/."""
    with open(os.path.join(HERE, '..', '..', 'docs', 'LAYERS.md'), encoding='utf-8') as fh:
        layers = fh.read()
    with tempfile.TemporaryDirectory() as root:
        plant(root, {
            'docs/LAYERS.md': layers,
            'QuarlDB2/transport/wire/frame.h': '#pragma once\n',
            'QuarlDB2/transport/remote/remote.h': '#include "transport/wire/frame.h"\n',
            'QuarlDB2/transport/handler/handler.h': '#include "transport/wire/frame.h"\n',
            'QuarlDB2/transport/handler/handler.cpp': '#include "transport/handler/handler.h"\n'
                                                      '#include "transport/remote/remote.h"\n',
            'QuarlDB2/transport/remote/remote.cpp': '#include "transport/remote/remote.h"\n'
                                                    '#include "transport/handler/handler.h"\n',
            'QuarlDB2/contract/sql_server_host.h': '#pragma once\n',
            'QuarlDB2/sql/sql_errors.h': '#pragma once\n',
            'QuarlDB2/sql/tree/node.h': '#pragma once\n',
            'QuarlDB2/server/engine.cpp': '#include "contract/sql_server_host.h"\n#include "sql/tree/node.h"\n'
                                          '#include "sql/sql_errors.h"\n',
            'QuarlDB2/memory_engine/engine.h': '#include "contract/sql_server_host.h"\n#include "sql/sql_errors.h"\n',
        })
        code, out = run('layers.py', root)
        expect(failures, 'layers of the wire', code, out, 1, [
            'QuarlDB2/transport/handler/handler.cpp:2: "transport/remote/remote.h": QuarlDB2/transport/handler/ '
            'may not include QuarlDB2/transport/remote/',
            'QuarlDB2/transport/remote/remote.cpp:2: "transport/handler/handler.h": QuarlDB2/transport/remote/ '
            'may not include QuarlDB2/transport/handler/',
            'QuarlDB2/server/engine.cpp:2: "sql/tree/node.h": QuarlDB2/server/ may not include QuarlDB2/sql/tree/',
            'QuarlDB2/server/engine.cpp:3: "sql/sql_errors.h": QuarlDB2/server/ may not include QuarlDB2/sql/',
            'QuarlDB2/memory_engine/engine.h:2: "sql/sql_errors.h": QuarlDB2/memory_engine/ may not include QuarlDB2/sql/',
        ], ['handler.cpp:1:', 'remote.cpp:1:', 'remote.h:', 'handler.h:', 'engine.cpp:1:', 'engine.h:1:'])


def test_layers_of_sql(failures):
    """The project's own table: inside sql/ a floor includes the floors below
    it and none above (lex <- tree <- parse, tree <- proxy <- eval <- exec)."""
    with open(os.path.join(HERE, '..', '..', 'docs', 'LAYERS.md'), encoding='utf-8') as fh:
        layers = fh.read()
    headers = ['lex/tok.h', 'tree/node.h', 'parse/parser.h', 'proxy/proxy.h', 'eval/eval.h', 'exec/exec.h']
    files = {'docs/LAYERS.md': layers}
    files.update({'QuarlDB2/sql/' + h: '#pragma once\n' for h in headers})
    # Each floor's file includes every header of the rooms, its own first.
    for room in ('tree', 'parse', 'proxy', 'eval', 'exec'):
        files['QuarlDB2/sql/%s/user.cpp' % room] = ''.join('#include "sql/%s"\n' % h for h in headers)
    with tempfile.TemporaryDirectory() as root:
        plant(root, files)
        code, out = run('layers.py', root)
        refused = [
            ('tree', 3, 'parse'), ('tree', 4, 'proxy'), ('tree', 5, 'eval'), ('tree', 6, 'exec'),
            ('parse', 4, 'proxy'), ('parse', 5, 'eval'), ('parse', 6, 'exec'),
            ('proxy', 3, 'parse'), ('proxy', 5, 'eval'), ('proxy', 6, 'exec'),
            ('eval', 6, 'exec'),
        ]
        allowed = [
            ('tree', 1), ('tree', 2), ('parse', 1), ('parse', 2), ('parse', 3), ('proxy', 1), ('proxy', 2),
            ('proxy', 4), ('eval', 1), ('eval', 2), ('eval', 3), ('eval', 4), ('eval', 5),
            ('exec', 1), ('exec', 2), ('exec', 3), ('exec', 4), ('exec', 5), ('exec', 6),
        ]
        expect(failures, 'layers of sql', code, out, 1, [
            'QuarlDB2/sql/%s/user.cpp:%d: "sql/%s": QuarlDB2/sql/%s/ may not include QuarlDB2/sql/%s/'
            % (room, line, headers[line - 1], room, target) for room, line, target in refused
        ], ['QuarlDB2/sql/%s/user.cpp:%d:' % (room, line) for room, line in allowed])


def test_file_local_names(failures):
    with tempfile.TemporaryDirectory() as root:
        plant(root, {
            'lib/CMakeLists.txt': 'qr_subsystem_library(lib qr_foundation)\n',
            'lib/a.cpp': '''\
                #include "a.h"
                // namespace { int kInComment = 1; }
                #define NAMED(x) static int x = 0;
                namespace qr {
                namespace {
                constexpr int kShared = 1;
                using Same = std::vector<int>;
                using Differs = int;
                int Helper(int a) { return a; }
                int Twin(const std::string& s, int n = 3) { return n; }
                struct Shape {
                  static int kMember;
                };
                enum Color { kRed, kGreen = 2 };
                TEST(Suite, Name) { int kLocal = 0; }
                }  // namespace
                static void Tool() {}
                const char* const kText = "namespace { int kInString; }";
                void Exported() {}
                template <typename T>
                static T Pick(T a, T b) { return a < b ? a : b; }
                }  // namespace qr
                namespace other {
                namespace {
                constexpr int kShared = 2;
                }
                }
                ''',
            'lib/b.cpp': '''\
                namespace qr {
                namespace {
                constexpr int kShared = 2;
                using Same = std::vector<int>;
                using Differs = long;
                int Helper(const char* p) { return 0; }
                int Twin(const std::string& text, int count) { return count; }
                class Shape : public Base {
                 public:
                  int kMember;
                };
                enum class Fruit { kRed };
                int kGreen = 3;
                TEST(Suite, Other) { int kLocal = 1; }
                int kInComment = 0, kInString = 0;
                }  // namespace
                static void Tool() {}
                const char* const kText = "x";
                void Exported() {}
                template <typename U>
                static U Pick(U x, U y) { return x; }
                }  // namespace qr
                ''',
            # Files of another target, or of a target built file by file, may
            # repeat the names.
            'other/CMakeLists.txt': 'qr_subsystem_tests(other qr_lib)\n',
            'other/c.cpp': 'namespace qr { namespace { constexpr int kShared = 3; } }\n',
            # A test program's rooms are batched with its own files.
            'roomy/CMakeLists.txt': 'qr_subsystem_tests(roomy qr_lib)\nqr_test_rooms(roomy lex exec)\n',
            'roomy/top.cpp': 'namespace { int kRoomTop = 1; }\n',
            'roomy/lex/one.cpp': 'namespace { int kRoomShared = 1; }\n',
            'roomy/exec/two.cpp': 'namespace { int kRoomShared = 2; int kRoomTop = 2; }\n',
            'plain/CMakeLists.txt': 'add_executable(plain a.cpp b.cpp)\n',
            'plain/a.cpp': 'namespace { int kTwice = 1; }\n',
            'plain/b.cpp': 'namespace { int kTwice = 2; }\n',
            # A target batched by a call of its own folder: its glob, less
            # the files taken out of it.
            'tool/CMakeLists.txt': 'file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmd/*.cpp)\n'
                                   'list(REMOVE_ITEM _src ${CMAKE_CURRENT_SOURCE_DIR}/cmd/main.cpp)\n'
                                   'add_executable(tool ${_src})\n'
                                   'qr_unity_build(tool)\n',
            'tool/cmd/one.cpp': 'namespace { int kCommand = 1; int kMain = 1; }\n',
            'tool/cmd/two.cpp': 'namespace { int kCommand = 2; }\n',
            'tool/cmd/main.cpp': 'namespace { int kMain = 2; }\n',
        })
        code, out = run('file_local_names.py', root)
        # Helper is an overload: it compiles, but a call may pick a.cpp's.
        clashes = ['qr::kShared', 'qr::Differs', 'qr::Helper', 'qr::Twin', 'qr::Shape', 'qr::kGreen', 'qr::Tool',
                   'qr::kText', 'qr::Pick']
        expect(failures, 'file_local_names', code, out, 1,
               ['lib/b.cpp:%d: file-local name %s is also declared at lib/a.cpp:' % (line, name)
                for line, name in zip((3, 5, 6, 7, 8, 13, 17, 18, 21), clashes)] +
               ['tool/cmd/two.cpp:1: file-local name kCommand is also declared at tool/cmd/one.cpp:1',
                'roomy/exec/two.cpp:1: file-local name kRoomShared is also declared at roomy/lex/one.cpp:1',
                'roomy/exec/two.cpp:1: file-local name kRoomTop is also declared at roomy/top.cpp:1'],
               ['kMain', 'qr::Same', 'kRed', 'kMember', 'kLocal', 'Exported', 'other::', 'kInComment',
                'kInString', 'kTwice', 'other/c.cpp'])


def test_docs(failures):
    with tempfile.TemporaryDirectory() as root:
        plant(root, {
            'README.md': 'Map\n\nSee [docs](docs/GUIDE.md), [gone](docs/GONE.md) and [site](https://example.org).\n'
                         'Built at 0c7010b5 on 2026-12-16.\n',
            'docs/GUIDE.md': 'The engine `server/engine.h`, the room `exec/run.cpp`, '
                             '[back](../README.md), `tests/sql/old_helpers.h`, `qrtool sql`.\n',
            'bench/README.md': 'Runs in `results/bench.txt`.\n',
            'bench/results/bench.txt': 'x\n',
            'QuarlDB2/server/engine.h': '#pragma once\n',
            'QuarlDB2/sql/exec/run.cpp': '\n',
        })
        code, out = run('docs.py', root)
        expect(failures, 'docs', code, out, 1, [
            'README.md:3: the link to docs/GONE.md leads nowhere',
            'README.md:4: "0c7010b5" looks like a commit hash',
            'README.md:4: "2026-12-16" looks like a date',
            'docs/GUIDE.md:1: tests/sql/old_helpers.h names no file of the tree',
        ], ['GUIDE.md leads', 'example.org', 'server/engine.h', 'exec/run.cpp', 'README.md leads', 'bench.txt'])
        with open(os.path.join(root, 'README.md'), 'w', encoding='utf-8') as fh:
            fh.write('line\n' * 251)
        for path in ('docs/GUIDE.md',):
            os.remove(os.path.join(root, path))
        code, out = run('docs.py', root)
        expect(failures, 'docs, a long README', code, out, 1, ['README.md: 251 lines, more than 250'])
        with open(os.path.join(root, 'README.md'), 'w', encoding='utf-8') as fh:
            fh.write('line\n' * 250)
        code, out = run('docs.py', root)
        expect(failures, 'docs without faults', code, out, 0, ['2 documents name only what exists'])


def test_self_contained(failures):
    compiler = os.environ.get('QR_CLANG') or shutil.which('clang++')
    if not compiler:
        print('self_contained: no clang++ here, its planted faults are not tried')
        return
    with tempfile.TemporaryDirectory() as root:
        # api.h is shared by enough files to be precompiled; the faults must
        # still show in the files that get it and in those that may not.
        plant(root, {
            'QuarlDB2/a/api.h': '''\
                #pragma once
                #include <string>
                #include <vector>
                struct Base {
                  [[nodiscard]] virtual int Count() const;
                  std::vector<std::string> names;
                };
                ''',
            'QuarlDB2/a/good.cpp': '''\
                #include "a/api.h"
                int Use(const Base& b) { return b.Count(); }
                std::string Name() { return "x"; }
                ''',
            'QuarlDB2/a/also.cpp': '#include "a/api.h"\nint Size(const Base& b) { return int(b.names.size()); }\n',
            'QuarlDB2/a/more.cpp': '#include "a/api.h"\nbool Empty(const Base& b) { return b.names.empty(); }\n',
            # Compiles inside a batch after good.cpp, not alone.
            'QuarlDB2/a/leans.cpp': 'std::string Other() { return "y"; }\n',
            # Reaches <string> but not <vector>, which api.h's header would bring.
            'QuarlDB2/a/half.cpp': '#include <string>\nstd::vector<std::string> Half() { return {}; }\n',
            'QuarlDB2/a/drops.cpp': '''\
                #include "a/api.h"
                void Drop(const Base& b) { b.Count(); }
                ''',
        })
        tool = os.path.join(HERE, 'self_contained.py')
        r = subprocess.run([sys.executable, tool, '--plan', root], capture_output=True, text=True)
        expect(failures, 'self_contained --plan', r.returncode, r.stdout + r.stderr, 0, [
            'QuarlDB2/a/drops.cpp: QuarlDB2/a/api.h',
            'QuarlDB2/a/good.cpp: QuarlDB2/a/api.h',
            'QuarlDB2/a/half.cpp: -',
            'QuarlDB2/a/leans.cpp: -',
        ])
        # The compiler as found (its files checked in batches where clang-check
        # sits beside it), and alone in a folder (each file a compiler run).
        alone = os.path.join(root, 'bin', 'clang++')
        os.mkdir(os.path.dirname(alone))
        os.symlink(compiler, alone)
        for what, cc in (('as found', compiler), ('file by file', alone)):
            r = subprocess.run([sys.executable, tool, root, cc, '2'], capture_output=True, text=True)
            expect(failures, 'self_contained, ' + what, r.returncode, r.stdout + r.stderr, 1, [
                'QuarlDB2/a/leans.cpp: does not compile alone',
                'QuarlDB2/a/half.cpp: does not compile alone',
                'QuarlDB2/a/drops.cpp: does not compile alone',
                'unused-result',
                '3 file(s) failed',
            ], ['good.cpp', 'also.cpp', 'more.cpp'])


def test_padlock_levels(failures):
    with tempfile.TemporaryDirectory() as root:
        plant(root, {
            'QuarlDB2/server/table.cpp': '''\
                Table::Table() : gate_(TqrLockLevel::TableCommitGate) {
                  engine_.reset(qr::create<TqrPadlock>(TqrLockLevel::TableEngines, true));
                  cursors_.reset(qr::create<TqrPadlock>(true));
                  // links_.reset(qr::create<TqrPadlock>());
                  auto* plain = new TqrPadlock();
                }
                void Table::Lazy() { TqrPadlock::LazyLock(slot_); }
                void Table::Ranked() { TqrPadlock::LazyLock(slot_, TqrLockLevel::TableLinks); }
                ''',
            'QuarlDB2/server/table.h': '''\
                class Table {
                  TqrPadlock gate_;
                  TqrPadlock list_;
                  TqrPadlock spin_{true};
                  TqrPadlock ranked_{TqrLockLevel::FolderTables};
                  qrOwned<TqrPadlock> engine_;
                  TqrPadlock& Engine() { return *engine_; }
                };
                ''',
            'QuarlDB2/contract/list.h': '''\
                template <class T> class List {
                  explicit List(TqrLockLevel level) : padlock_(level) {}
                  static void LazyLock(std::atomic<TqrPadlock*>& padlock, bool useSpinCount = false);
                  mutable TqrPadlock padlock_;
                };
                ''',
            'tests/server/plain_test.cpp': 'TqrPadlock plain;\nauto* p = qr::create<TqrPadlock>();\n',
        })
        code, out = run('padlock_levels.py', root)
        expect(failures, 'padlock_levels', code, out, 1, [
            'QuarlDB2/server/table.cpp:3: a padlock made without a level: create<TqrPadlock>(true)',
            'QuarlDB2/server/table.cpp:5: a padlock made without a level: new TqrPadlock()',
            'QuarlDB2/server/table.cpp:7: a padlock made without a level: TqrPadlock::LazyLock(slot_)',
            'QuarlDB2/server/table.h:3: padlock "list_" declared without a level',
            'QuarlDB2/server/table.h:4: padlock "spin_" declared without a level',
        ], ['table.cpp:1:', 'table.cpp:2:', 'table.cpp:4:', 'table.cpp:8:', 'table.h:2:', 'table.h:5:', 'table.h:6:',
            'table.h:7:', 'list.h', 'plain_test.cpp'])


def test_ceilings(failures):
    body = '\n'.join('  x += %d;' % i for i in range(150))
    with tempfile.TemporaryDirectory() as root:
        plant(root, {
            'QuarlDB2/newroom/a.cpp': '''\
                int F() {
                  try { return G(); } catch (...) { return 1; }
                }
                // catch (...) in a comment
                const char* t = "catch (...)";
                ''',
            'QuarlDB2/newroom/b.cpp': 'int Long(int x) {\n' + body + '\n  return x;\n}\n' +
                                      'int Short(int x) {\n  if (x) {\n' + body + '\n  }\n  return x;\n}\n',
            'QuarlDB2/newroom/c.cpp': 'void Outer() {\n  auto f = [](int x) {\n' + body + '\n  };\n}\n'
                                      'struct S {\n  int Member(int x) const {\n' + body + '\n  }\n};\n',
            'tests/newroom/t_test.cpp': 'void T() { try {} catch (...) {} }\n',
        })
        r = subprocess.run([sys.executable, os.path.join(HERE, 'ceilings.py'), 'catch-all', root],
                           capture_output=True, text=True)
        expect(failures, 'ceilings catch-all', r.returncode, r.stdout + r.stderr, 1, [
            'QuarlDB2/newroom: 1 catch-all, ceiling 0',
            'QuarlDB2/newroom/a.cpp:2: catch (...)',
        ], ['a.cpp:4', 'a.cpp:5', 't_test.cpp'])
        r = subprocess.run([sys.executable, os.path.join(HERE, 'ceilings.py'), 'long-functions', root],
                           capture_output=True, text=True)
        expect(failures, 'ceilings long-functions', r.returncode, r.stdout + r.stderr, 1, [
            'QuarlDB2/newroom: 4 long-functions, ceiling 0',
            'QuarlDB2/newroom/b.cpp:1: Long (153 lines)',
            'QuarlDB2/newroom/b.cpp:154: Short (155 lines)',
            'QuarlDB2/newroom/c.cpp:1: Outer (154 lines)',
            'QuarlDB2/newroom/c.cpp:156: Member (152 lines)',
        ])


def main():
    failures = []
    test_layers(failures)
    test_layers_of_the_wire(failures)
    test_layers_of_sql(failures)
    test_file_local_names(failures)
    test_docs(failures)
    test_self_contained(failures)
    test_padlock_levels(failures)
    test_ceilings(failures)
    if failures:
        print('\n\n'.join(failures))
        return 1
    print('the source checks find every planted fault and pass the good lines')
    return 0


if __name__ == '__main__':
    sys.exit(main())
