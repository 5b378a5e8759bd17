#!/usr/bin/env python3
"""Result codes cited in comments are written as the code writes them:
"raises `qrErrCorruptFile` (8962)", so a reader finds the name the code
raises and the number a client sees.  Lists every comment that still cites a
code of the table as a bare number, and fails when there is one.

usage: comment_codes.py SOURCE_ROOT [FILE...]
(without FILEs: every .h and .cpp under QuarlDB2/ and tools/ but the errors
module, whose table is the one place the numbers stand alone)

A comment is the text after the first "//" outside a string or character
literal.  A number of the code table in it is a bare code unless
  - it is already named: `qrErrX` (N), or it follows a qrErr name directly;
  - a character before it is one of  / * ^ $ . + - x '  or a letter, digit
    or underscore (1/10000, x 10000, [$2305/8965], 0x2305), or the word
    "x " stands before it;
  - a character after it is one of  - / % * ^ '  or a letter, digit or
    underscore, or "." followed by more than a sentence end (9999-12-31);
  - it is 10000, the currency scale as often as a code, and no word that
    names a result (raises, answers, gives, returns, fails with, code,
    error, with) stands right before it.
Codes joined by "/" (15440/15441) are codes when both sides are.
"""
import os
import re
import sys

RESULT_WORDS = (r"(?:raises?|raising|answers?|answering|gives?|giving|returns?|returning|fails? with|"
                r"refuses? with|refused with|codes?|errors?|with)")
AMBIGUOUS = {"10000"}
NUMBER = re.compile(r"\d+")


def load_codes(root):
    """The code table: number text -> qrErr name."""
    text = open(os.path.join(root, "QuarlDB2/foundation/qrllErrors.h"), encoding="utf-8").read()
    codes = {}
    for m in re.finditer(r"X\((qrErr[A-Za-z0-9]+), (\d+)", text):
        codes[m.group(2)] = m.group(1)
    for m in re.finditer(r"(qrErr[A-Za-z0-9]+) = (\d+);", text):
        codes.setdefault(m.group(2), m.group(1))
    if not codes:
        raise SystemExit("no result codes found in QuarlDB2/foundation/qrllErrors.h")
    return codes


def comment_start(line):
    """Index of the "//" that starts the line's comment, or -1."""
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == quote:
                quote = None
        elif c in "\"'":
            # a digit separator (1'000) opens no character literal
            if not (c == "'" and i > 0 and line[i - 1].isalnum()):
                quote = c
        elif line.startswith("//", i):
            return i
        i += 1
    return -1


def is_bare_code(comment, m, codes):
    """True when the number m in the comment text is a result code written
    without its name."""
    n = m.group()
    if n not in codes:
        return False
    before, after = comment[:m.start()], comment[m.end():]
    if re.search(r"qrErr[A-Za-z0-9]+`? \(?$", before):
        return False
    if before.endswith("/"):
        left = re.search(r"(\d+)\)?/$", before)
        if not (left and left.group(1) in codes and not before[:left.start()].endswith("$")):
            return False
    elif before and (before[-1] in "*^$.+-x'_" or before[-1].isalnum()):
        return False
    if re.search(r"\bx $", before):
        return False
    if after.startswith("/"):
        if not re.match(r"/(\d+)\b", after) or re.match(r"/(\d+)\b", after).group(1) not in codes:
            return False
    elif after:
        a = after[0]
        if a == "." and len(after) > 1 and after[1] not in " )\n\"'`":
            return False
        if a in "-%*^'_" or a.isalnum():
            return False
    if n in AMBIGUOUS and not re.search(RESULT_WORDS + r" \(?$", before, re.IGNORECASE):
        return False
    return True


def bare_codes(line, codes):
    """(comment start, matches) of the bare codes in the line's comment."""
    start = comment_start(line)
    if start < 0:
        return start, []
    comment = line[start:]
    return start, [m for m in NUMBER.finditer(comment) if is_bare_code(comment, m, codes)]


def engine_files(root):
    for top in ("QuarlDB2", "tools"):
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".h", ".cpp")) and not name.startswith("qrllErrors."):
                    yield os.path.join(dirpath, name)


def main(argv):
    if not argv:
        raise SystemExit(__doc__)
    root = argv[0]
    codes = load_codes(root)
    files = argv[1:] or list(engine_files(root))
    hits = 0
    for path in files:
        with open(path, encoding="utf-8", errors="surrogateescape") as fh:
            for number, line in enumerate(fh, 1):
                if bare_codes(line, codes)[1]:
                    hits += 1
                    print("%s:%d:%s" % (os.path.relpath(path, root), number, line.rstrip("\n")))
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
