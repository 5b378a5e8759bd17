#!/usr/bin/env python3
"""EXCEPT [ALL] and INTERSECT [ALL] through `qrtool sql` against a model of
their defining algorithms, on random small operands with repeated rows and
Nulls: the same rows in the same order.

usage: setops_model.py QRTOOL [--seeds N] [--first SEED]

The model works the slow way the operations are defined.  EXCEPT: scan the
accumulated rows from the first; at the first row that equals some row of
the term, delete it (with ALL, delete that term row too) and scan again from
the first; stop when a whole scan deletes nothing.  INTERSECT: without ALL,
both sides are first de-duplicated in sorted order (Nulls first); then each
row of the left side is kept when it can be paired with a so far unpaired
equal row of the right side.  Two Nulls are equal.  Each seed makes two
tables of 0-12 rows of one or two INT columns valued 0-3 or Null, inserted
in random order.  --seeds defaults to 60 times QR_FUZZ_SCALE.
"""
import argparse
import csv
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile

NULL = "\\N"


def equal(a, b):
    return all(x == y for x, y in zip(a, b))  # None == None: Nulls are equal


def except_model(left, right, all_):
    result, term = list(left), list(right)
    while True:
        deleted = False
        for i, row in enumerate(result):
            for j, other in enumerate(term):
                if equal(row, other):
                    if all_:
                        del term[j]
                    del result[i]
                    deleted = True
                    break
            if deleted:
                break
        if not deleted:
            return result


def sorted_distinct(rows):
    key = lambda r: [(0, 0) if v is None else (1, v) for v in r]
    out = []
    for r in sorted(rows, key=key):
        if not out or not equal(out[-1], r):
            out.append(r)
    return out


def intersect_model(left, right, all_):
    if not all_:
        left, right = sorted_distinct(left), sorted_distinct(right)
    used = [False] * len(right)
    out = []
    for row in left:
        for j, other in enumerate(right):
            if not used[j] and equal(row, other):
                used[j] = True
                out.append(row)
                break
    return out


def literal(v):
    return "NULL" if v is None else str(v)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qrtool")
    ap.add_argument("--seeds", type=int)
    ap.add_argument("--first", type=int, default=1)
    a = ap.parse_args()
    scale = float(os.environ.get("QR_FUZZ_SCALE", "") or "1")
    seeds = a.seeds if a.seeds is not None else int(60 * max(1.0, scale))
    statements, expected = [], []
    for seed in range(a.first, a.first + seeds):
        rng = random.Random(seed)
        width = rng.randint(1, 2)
        cols = ", ".join(f"c{i} INT" for i in range(width))
        names = ", ".join(f"c{i}" for i in range(width))
        tables = []
        for side in ("l", "r"):
            rows = [[None if rng.random() < 0.25 else rng.randint(0, 3) for _ in range(width)]
                    for _ in range(rng.randint(0, 12))]
            name = f"{side}{seed}"
            statements.append(f"CREATE TABLE {name} ({cols})")
            if rows:
                statements.append(f"INSERT INTO {name} VALUES " +
                                  ", ".join("(" + ", ".join(literal(v) for v in r) + ")" for r in rows))
            tables.append((name, rows))
        (ln, left), (rn, right) = tables
        for op, model in (("EXCEPT", except_model), ("INTERSECT", intersect_model)):
            for all_ in (False, True):
                sql = f"SELECT {names} FROM {ln} {op}{' ALL' if all_ else ''} SELECT {names} FROM {rn}"
                statements.append(sql)
                expected.append((seed, sql, model(left, right, all_)))
    folder = tempfile.mkdtemp(prefix="setops-", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    try:
        script = os.path.join(folder, "script.sql")
        with open(script, "w") as f:
            f.write(";\n".join(statements) + ";\n")
        p = subprocess.run([a.qrtool, "sql", os.path.join(folder, "db"), "--create", "--null", NULL, "-f", script],
                           capture_output=True, text=True, timeout=600)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if p.returncode != 0:
        print(f"qrtool sql failed ({p.returncode}): {p.stderr.strip()[-2000:]}")
        return 1
    sets = p.stdout.split("\n\n")
    if len(sets) != len(expected):
        print(f"{len(expected)} results expected, {len(sets)} printed")
        return 1
    mismatches = 0
    for (seed, sql, rows), text in zip(expected, sets):
        got = [[None if v == NULL else int(v) for v in r] for r in list(csv.reader(io.StringIO(text)))[1:]]
        if got != rows:
            mismatches += 1
            print(f"MISMATCH seed {seed}: {sql}\n  model: {rows}\n  ours:  {got}")
    print(f"{len(expected)} queries over {seeds} seeds (from {a.first}), {mismatches} mismatches")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
