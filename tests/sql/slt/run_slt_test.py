#!/usr/bin/env python3
"""Checks run_slt.py over small scripts run by the real qrtool: what each
kind of record accepts and refuses, and the lines it reports.

usage: run_slt_test.py QRTOOL
"""
import gzip
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# md5 of "1\n2\n3\n" and of "2\n3\n4\n", worked out apart from run_slt.py.
MD5_123 = "c0710d6b4f15dfa88f600b0e6b624077"
MD5_234 = "41375e85d5be09410504bb3e1bf7c5e6"

SETUP = """statement ok
CREATE TABLE t (a INT, b INT)

statement ok
INSERT INTO t VALUES (3, 1), (2, 4)
"""

# name, script (after SETUP), options, expected report lines (F: the file,
# L<n>: the line of the record's n-th head after SETUP), exit status.
CASES = [
    ("hashed result, right",
     "hash-threshold 2\n\nquery I rowsort\nSELECT a FROM t UNION ALL SELECT 1 FROM t WHERE a = 3\n----\n"
     f"3 values hashing to {MD5_123}\n", [],
     ["F: 3/3"], 0),
    ("hashed result, wrong: both sides as hashes, also for listed values",
     "hash-threshold 2\n\nquery I rowsort\nSELECT a FROM t UNION ALL SELECT 4 FROM t WHERE a = 3\n----\n"
     f"3 values hashing to {MD5_123}\n\n"
     "query I rowsort\nSELECT a FROM t UNION ALL SELECT 4 FROM t WHERE a = 3\n----\n1\n2\n3\n", [],
     [f"F:L2: expected 3 values hashing to {MD5_123}, got 3 values hashing to {MD5_234}",
      f"F:L3: expected 3 values hashing to {MD5_123}, got 3 values hashing to {MD5_234}",
      "F: 2/4"], 1),
    ("under the threshold values are listed",
     "query I rowsort\nSELECT a FROM t\n----\n2\n4\n", [],
     ["F:L1: expected 2 | 4, got 2 | 3", "F: 2/3"], 1),
    ("label mismatch: the second query of the label differs from the first",
     "query I nosort label-x\nSELECT a FROM t WHERE a = 3\n----\n3\n\n"
     "query I nosort label-x\nSELECT a FROM t WHERE a = 2\n----\n2\n\n"
     "query I nosort label-x\nSELECT 3 FROM t WHERE a = 2\n----\n3\n", [],
     ["F:L2: expected 1 values hashing to 6d7fce9fee471194aa8b5b6e47267f03 as label-x at line L1, "
      "got 1 values hashing to 26ab0db90d72e28ad0ba1e22ee510510",
      "F: 4/5"], 1),
    ("statement error that succeeds, with and without a code",
     "statement error\nINSERT INTO t VALUES (5, 5)\n\nstatement error 15521\nINSERT INTO t VALUES (6, 6)\n\n"
     "statement error\nINSERT INTO nosuch VALUES (1)\n\n"
     "statement error 1\nINSERT INTO nosuch VALUES (1)\n", [],
     ["F:L1: expected error, got success", "F:L2: expected error 15521, got success",
      "F:L4: expected error 1, got error 15521: Error in statement: Unable to open table \"nosuch\"  at line 1, pos 13",
      "F: 3/6"], 1),
    ("halt: nothing after it runs or counts",
     "query I nosort\nSELECT a FROM t WHERE a = 3\n----\n3\n\nhalt\n\n"
     "statement ok\nDROP TABLE nosuch\n", [],
     ["F: 3/3"], 0),
    ("valuesort sorts each value, rowsort the rows, nosort nothing",
     "query II valuesort\nSELECT a, b FROM t\n----\n1\n2\n3\n4\n\n"
     "query II rowsort\nSELECT a, b FROM t\n----\n2\n4\n3\n1\n\n"
     "query II nosort\nSELECT a, b FROM t ORDER BY a DESC\n----\n2\n4\n3\n1\n", [],
     ["F:L3: expected 2 | 4 | 3 | 1, got 3 | 1 | 2 | 4", "F: 4/5"], 1),
    ("skipif and onlyif: this engine is quarldb",
     "skipif quarldb\nstatement ok\nDROP TABLE nosuch\n\nonlyif mssql\nstatement ok\nDROP TABLE nosuch\n\n"
     "onlyif quarldb\nstatement error\nDROP TABLE nosuch\n\nskipif mssql\nquery I nosort\nSELECT COUNT(*) FROM t\n----\n2\n", [],
     ["F: 4/4"], 0),
    ("values: R with three decimals, T (empty) for '', NULL",
     "query RTTI nosort\nSELECT CAST(a AS DOUBLE PRECISION) / 8, '', CAST(NULL AS VARCHAR(3)), b FROM t WHERE a = 3\n"
     "----\n0.375\n(empty)\nNULL\n1\n", [],
     ["F: 3/3"], 0),
    ("a query that fails, and one with too few columns",
     "query I nosort\nSELECT nosuch FROM t\n----\n1\n\nquery II nosort\nSELECT a FROM t WHERE a = 3\n----\n3\n", [],
     ["F:L1: expected 1, got error 15521: Error in statement: Unable to resolve the identifier \"nosuch\" at line 1, pos 8",
      "F:L2: expected 2 columns, got 1: 3", "F: 2/4"], 1),
    ("a statement that does not parse fails alone; the ones around it run",
     "statement ok\nINSERT INTO t VALUES (7, 7)\n\nstatement error 15511\nSELEC 1\n\n"
     "query I nosort\nSELECT COUNT(*) FROM t\n----\n3\n", [],
     ["F: 5/5"], 0),
    ("--map corpus: TEXT and FLOAT mapped, not inside quotes",
     "statement ok\nCREATE TABLE m (s TEXT, f FLOAT, r REAL)\n\n"
     "statement ok\nINSERT INTO m VALUES ('TEXT FLOAT', 1.25, 2.5)\n\n"
     "query TRR nosort\nSELECT s, f, r FROM m\n----\nTEXT FLOAT\n1.250\n2.500\n", ["--map", "corpus"],
     ["F: 5/5"], 0),
    ("an unknown record fails and counts",
     "query X nosort\nSELECT a FROM t\n----\n1\n", [],
     ["F:L1: expected a record, got 'query X nosort'", "F: 2/3"], 1),
    ("a text in an I column is its leading integer, in an R column its leading number",
     "query IIR nosort\nSELECT 'abc', '12x', '2.5y' FROM t WHERE a = 3\n----\n0\n12\n2.500\n", [],
     ["F: 3/3"], 0),
    ("texts that do not parse fail one by one in one process",
     "statement error\nSELEC 1\n\nstatement ok\nSELEC 2\n\nquery I nosort\nSELECT COUNT(*) FROM t\n----\n2\n", [],
     ["F:L2: expected success, got error 15511: Syntax error at line 1 pos 7: '(', '.', <identifier>, "
      "<quoted_name>, <quoted_temp_name>, AS, CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT expected", "F: 4/5"], 1),
    ("named differences count as such only when SQLite's meaning, said in this dialect, gives the answer",
     "statement ok\nINSERT INTO t VALUES (NULL, NULL)\n\n"
     "query I nosort\nSELECT CASE a WHEN b THEN 1 ELSE 2 END FROM t WHERE a IS NULL\n----\n2\n\n"
     "query I nosort\nSELECT CASE a WHEN 3 THEN 1 END FROM t WHERE a = 3\n----\n5\n\n"
     "query I nosort\nSELECT - - a FROM t WHERE a = 3\n----\n3\n\n"
     "query I rowsort\nSELECT a FROM t WHERE a > 0 GROUP BY a, a\n----\n2\n3\n\n"
     "query I nosort\nSELECT COUNT(*) FROM t WHERE a NOT BETWEEN 5 AND NULL\n----\n2\n\n"
     "query I nosort\nSELECT COUNT(*) FROM t WHERE NOT a <> NULL\n----\n0\n", [],
     ["F:L3: expected 5, got 1",
      'F: difference "BETWEEN with a Null bound is Unknown": 1',
      'F: difference "a comparison with the NULL literal is refused": 1',
      'F: difference "a grouping column named twice is refused": 1',
      'F: difference "a unary plus or a doubled sign does not parse": 1',
      'F: difference "simple CASE: a Null operand matches a Null WHEN value": 1',
      "F: 3/5/9"], 1),
    ("the differences met by the random files: each counts where the peer's meaning gives the answer or the "
     "dialect's rule refuses; a wrong answer said the peer's way still fails",
     "query I nosort\nSELECT 1 + 2\n----\n3\n\n"
     "query I nosort\nSELECT 4\n----\n5\n\n"
     "query I nosort\nSELECT COUNT(*) FROM t WHERE CASE WHEN a = 3 THEN NULL ELSE a END = 2\n----\n1\n\n"
     "query I nosort\nSELECT COUNT(*) FROM t WHERE a NOT IN (5, NULL)\n----\n0\n\n"
     "query I nosort\nSELECT COUNT(*) FROM t WHERE - a = NULLIF(a, 2)\n----\n0\n\n"
     "query I nosort\nSELECT COUNT(*) FROM t WHERE NOT NOT a = 3\n----\n1\n\n"
     "query I rowsort\nSELECT COALESCE(7, b) FROM t GROUP BY a\n----\n7\n7\n\n"
     "query I nosort\nSELECT 6 / (a - 3) FROM t WHERE a = 3\n----\nNULL\n", [],
     ["F:L2: expected 5, got error 15511: Syntax error at line 1 pos 9: %%, '%', '*', '+', ',', '-', '/', '<', '=', "
      "'>', <=, <>, <identifier>, <quoted_name>, <quoted_temp_name>, >=, AND, AS, BETWEEN, FROM, IN, INTO, IS, LIKE, "
      "MATCH, NOT, OR or || expected",
      'F: difference "NULLIF\'s result meets only a value of its own type": 1',
      'F: difference "a NULL result of a CASE is a Boolean, not the other results\' type": 1',
      'F: difference "a Null in an IN list is passed over: 2 NOT IN (1, NULL) is True": 1',
      'F: difference "a SELECT without FROM does not parse": 1',
      'F: difference "a column outside GROUP BY is refused, even where its value is never needed": 1',
      'F: difference "a division by zero fails (not Null)": 1',
      'F: difference "a doubled NOT does not parse": 1',
      "F: 2/7/10"], 1),
]


def counts_line(line):
    """"F: P/T" (or "F: P/D/T" with differences) as the runner prints it."""
    head, _, figures = line.rpartition(": ")
    parts = [int(x) for x in figures.split("/")]
    passed, named, total = (parts[0], 0, parts[1]) if len(parts) == 2 else parts
    return f"{head}: passed {passed} / differences {named} / failed {total - passed - named}"


CASES = [(n, s, o, lines[:-1] + [counts_line(lines[-1])], st) for n, s, o, lines, st in CASES]


FAKE = """#!/usr/bin/env python3
import os, signal, sys, time
texts = [sys.argv[k + 1] for k, a in enumerate(sys.argv) if a == "-c"]
for n, t in enumerate(texts, 1):
    print(f"-- statement {n}", flush=True)
    if t == "CRASH":
        print("dying", file=sys.stderr, flush=True)
        os.kill(os.getpid(), signal.SIGABRT)
    while t == "HANG":
        time.sleep(1)
"""


def head_lines(text):
    """Line numbers of the record heads in text (a head follows a blank line
    or a condition line)."""
    lines = text.split("\n")
    heads = []
    for k, line in enumerate(lines):
        first = line.split()[0] if line.split() else ""
        before = lines[k - 1] if k > 0 else ""
        if first in ("statement", "query", "halt", "hash-threshold") and (
                not before.strip() or before.split()[0] in ("skipif", "onlyif")):
            heads.append(k + 1)
    return heads


def run(qrtool, path, options):
    p = subprocess.run([sys.executable, os.path.join(HERE, "run_slt.py"), qrtool] + options + [path],
                       capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout.rstrip("\n").split("\n"), p.stderr


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().split("\n")[-1], file=sys.stderr)
        return 2
    qrtool = argv[1]
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for k, (name, script, options, lines, status) in enumerate(CASES):
            text = SETUP + "\n" + script
            path = os.path.join(folder, f"case{k}.test")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            offset = len(head_lines(SETUP))
            heads = head_lines(text)
            want = []
            for line in lines + [f"slt: {lines[-1].split(': ')[1]}"]:
                for n in range(len(heads) - offset, 0, -1):
                    line = line.replace(f"L{n}", str(heads[offset + n - 1]))
                want.append(line.replace("F:", f"{path}:"))
            rc, got, err = run(qrtool, path, options)
            if (rc, got) != (status, want):
                failed += 1
                print(f"FAIL {name}: expected exit {status} with\n  " + "\n  ".join(want)
                      + f"\ngot exit {rc} with\n  " + "\n  ".join(got) + (f"\n{err}" if err else ""))
        # The same script gzipped reads the same; two files add up.
        text = SETUP + "\nquery I nosort\nSELECT a FROM t ORDER BY a\n----\n2\n3\n"
        plain = os.path.join(folder, "p.test")
        packed = os.path.join(folder, "z.test.gz")
        with open(plain, "w", encoding="utf-8") as f:
            f.write(text)
        with gzip.open(packed, "wt", encoding="utf-8") as f:
            f.write(text)
        p = subprocess.run([sys.executable, os.path.join(HERE, "run_slt.py"), qrtool, plain, packed],
                           capture_output=True, text=True, timeout=300)
        want = [counts_line(f"{plain}: 3/3"), counts_line(f"{packed}: 3/3"), counts_line("slt: 6/6")]
        if (p.returncode, p.stdout.rstrip("\n").split("\n")) != (0, want):
            failed += 1
            print(f"FAIL gzipped file: got exit {p.returncode} with\n{p.stdout}{p.stderr}")
        # In a .slt file what a record leaves open ends with it: the second
        # record finds no transaction and no temporary table, while the
        # rows the first one committed stay.
        own = os.path.join(folder, "own.slt")
        with open(own, "w", encoding="utf-8") as f:
            f.write(SETUP + "\nstatement ok\nINSERT INTO t VALUES (5, 5); START TRANSACTION; DELETE FROM t\n\n"
                    "statement error 15521 No explicit transaction is currently in progress\nCOMMIT\n\n"
                    "statement ok\nCREATE TABLE \"#x\" (a INT)\n\n"
                    "statement error 15521 Unable to open table\nSELECT a FROM \"#x\"\n\n"
                    "query I rowsort\nSELECT a FROM t\n----\n2\n3\n5\n")
        rc, got, err = run(qrtool, own, [])
        want = [counts_line(f"{own}: 7/7"), counts_line("slt: 7/7")]
        if (rc, got) != (0, want):
            failed += 1
            print(f"FAIL a .slt record's session: got exit {rc} with\n  " + "\n  ".join(got) + (f"\n{err}" if err else ""))
        # A stand-in qrtool that dies on one statement and hangs for ever on
        # another: that record fails alone, the rest of the file runs in a new
        # process.  The limit, ten seconds, is a hundred times what a quiet
        # machine needs to start the stand-in: a busy one never trips it on a
        # statement that merely waited for a core.
        fake = os.path.join(folder, "fake_qrtool")
        with open(fake, "w", encoding="utf-8") as f:
            f.write(FAKE)
        os.chmod(fake, 0o755)
        script = os.path.join(folder, "stops.test")
        with open(script, "w", encoding="utf-8") as f:
            f.write("statement ok\nA\n\nstatement ok\nCRASH\n\nstatement ok\nB\n\n"
                    "statement ok\nHANG\n\nstatement ok\nC\n")
        p = subprocess.run([sys.executable, os.path.join(HERE, "run_slt.py"), fake, script], capture_output=True,
                           text=True, timeout=300, env=dict(os.environ, QR_SLT_TIMEOUT="10"))
        want = [f"{script}:4: expected statement ok, got qrtool stopped here (exit -6, last said: dying)",
                f"{script}:10: expected statement ok, got qrtool stopped here (exit killed: a statement ran over 10.0 s)",
                counts_line(f"{script}: 3/5"), counts_line("slt: 3/5")]
        if (p.returncode, p.stdout.rstrip("\n").split("\n")) != (1, want):
            failed += 1
            print(f"FAIL a process that dies or hangs: got exit {p.returncode} with\n{p.stdout}{p.stderr}")
    cases = len(CASES) + 3
    print(f"{cases - failed}/{cases} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
