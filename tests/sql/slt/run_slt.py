#!/usr/bin/env python3
"""Runs sqllogictest-format files through `qrtool sql`.

usage: run_slt.py QRTOOL FILE...

Records, separated by blank lines ('#' lines are comments):
  statement ok            the SQL that follows succeeds
  statement error CODE [TEXT]
                          it fails with that error code (and a message
                          holding TEXT)
  query TYPES nosort|rowsort
  SQL
  ----
  one value per line, rows in order (rowsort: rows sorted first)
Each file runs in a fresh database folder; Nulls compare as NULL.  Prints
every mismatch with its file and line; exit 1 when there was one.
"""
import csv
import io
import re
import subprocess
import sys
import tempfile


def records(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i].rstrip()
        if not line or line.startswith("#"):
            i += 1
            continue
        start = i + 1
        head = line.split()
        i += 1
        sql, expected = [], None
        while i < len(lines) and lines[i].strip() and lines[i].strip() != "----":
            sql.append(lines[i].rstrip())
            i += 1
        if i < len(lines) and lines[i].strip() == "----":
            i += 1
            expected = []
            while i < len(lines) and lines[i].strip():
                expected.append(lines[i].rstrip())
                i += 1
        yield start, head, "\n".join(sql), expected


def line_text(path, line):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")[line - 1].strip()


def run(qrtool, folder, sql):
    p = subprocess.run([qrtool, "sql", folder, "--no-header", "--null", "NULL", "--batch", "-c", sql],
                       capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def check_file(qrtool, path):
    faults = []
    with tempfile.TemporaryDirectory() as folder:
        for line, head, sql, expected in records(path):
            where = f"{path}:{line}"
            rc, out, err = run(qrtool, folder, sql)
            if head[:2] == ["statement", "ok"]:
                if rc != 0:
                    faults.append(f"{where}: expected success, got: {err.strip()}")
            elif head[:2] == ["statement", "error"] and len(head) >= 3:
                text = line_text(path, line)[len("statement error " + head[2]):].strip()
                if rc == 0 or not re.search(rf"\berror {re.escape(head[2])}:", err) or text not in err:
                    faults.append(f"{where}: expected error {head[2]} {text}, got exit {rc}: {err.strip()}")
            elif head[0] == "query" and len(head) == 3 and head[2] in ("nosort", "rowsort"):
                if rc != 0:
                    faults.append(f"{where}: query failed: {err.strip()}")
                    continue
                rows = [r for r in csv.reader(io.StringIO(out))]
                if any(len(r) != len(head[1]) for r in rows):
                    faults.append(f"{where}: expected {len(head[1])} columns, got {rows[:1]}")
                    continue
                if head[2] == "rowsort":
                    rows.sort()
                got = [v for r in rows for v in r]
                if got != (expected or []):
                    faults.append(f"{where}: expected {expected or []}, got {got}")
            else:
                faults.append(f"{where}: unknown record {' '.join(head)!r}")
    return faults


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().split("\n")[2], file=sys.stderr)
        return 2
    faults = []
    for path in argv[2:]:
        faults += check_file(argv[1], path)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
