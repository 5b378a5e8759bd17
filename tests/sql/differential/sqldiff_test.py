#!/usr/bin/env python3
"""Checks sqldiff.py itself with the real qrtool: a wrong answer planted on
the peer's side (a LOWER that answers upper case) is found, reduced to a
script that still fails the same way and of which no statement can be
dropped, and reported with its seed; and the comparison of result rows.

usage: sqldiff_test.py QRTOOL
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sqldiff  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def planted(qrtool):
    runner = sqldiff.Runner(qrtool, plant="lower")
    clean = sqldiff.Runner(qrtool)
    try:
        for seed in range(1, 300):
            script = sqldiff.seed_script(seed)[0]
            if runner.mismatch(script) is None:
                continue
            small, target = sqldiff.minimize(runner, script)
            text = "\n".join(s.render(False) for s in small)
            check(runner.mismatch(small) == target, f"seed {seed}: the reduced script no longer fails:\n{text}")
            check(len(small) < len(script), f"seed {seed}: nothing was dropped")
            for i in range(len(small)):
                check(runner.mismatch(small[:i] + small[i + 1:]) != target,
                      f"seed {seed}: statement {i + 1} can still be dropped:\n{text}")
            # The planted fault is the cause: the failing statement reads LOWER,
            # and with a sound peer the same script agrees.
            check("LOWER(" in small[-1].render(False), f"seed {seed}: the failing statement has no LOWER:\n{text}")
            check(clean.mismatch(small) is None, f"seed {seed}: the reduced script fails without the plant:\n{text}")
            # The command line reports the same seed with a script to run.
            p = subprocess.run([sys.executable, os.path.join(HERE, "sqldiff.py"), qrtool, "--plant", "lower",
                                "--seeds", "1", "--first", str(seed)], capture_output=True, text=True, timeout=900)
            check(p.returncode == 1, f"seed {seed}: sqldiff.py --plant exits {p.returncode}")
            check(f"# seed {seed}: statement " in p.stdout and "qrtool sql db --create" in p.stdout
                  and "LOWER(" in p.stdout, f"seed {seed}: the report lacks the seed or the script:\n{p.stdout}")
            return seed
        check(False, "no seed up to 299 meets the planted LOWER")
    finally:
        runner.close()
        clean.close()


# (ours, peer, categories, total, same?)
ROWS = [
    ([["1.0000000001"]], [[1.0]], "f", False, True),      # doubles to a relative 1e-9
    ([["1.00001"]], [[1.0]], "f", False, False),
    ([["1"], ["2"]], [[2], [1]], "i", False, True),      # a multiset without a total order
    ([["1"], ["2"]], [[2], [1]], "i", True, False),      # row by row under one
    ([["1"], ["1"]], [[1]], "i", False, False),          # repeats count
    ([[None]], [[""]], "s", False, False),               # a Null is no empty text
    ([["abc"]], [["abc"]], "s", True, True),
    ([["2020-01-02"]], [["2020-01-02"]], "d", False, True),
]


def rows():
    for ours, peer, cats, total, expected in ROWS:
        got = sqldiff.same_rows(ours, peer, list(cats), total)
        check(got == expected, f"same_rows({ours}, {peer}, total={total}) is {got}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    rows()
    seed = planted(sys.argv[1])
    print(f"planted LOWER found and reduced at seed {seed}" if seed else "no planted mismatch found")
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
