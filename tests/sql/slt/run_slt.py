#!/usr/bin/env python3
"""Runs sqllogictest files through `qrtool sql`.

usage: run_slt.py QRTOOL [--map corpus] FILE...

FILE is a .slt, .test or .test.gz file.  Records, separated by blank lines
('#' lines between records are comments):
  statement ok            the SQL that follows succeeds
  statement error [CODE [TEXT]]
                          it fails (with that error code, and a message
                          holding TEXT)
  query TYPES nosort|rowsort|valuesort [LABEL]
  SQL
  ----
  one value per line, or "N values hashing to MD5"
  hash-threshold N        results of more than N values compare as their
                          count and the MD5 of the values, each followed by
                          a newline (0: never)
  halt                    the rest of the file is not run
A record may be preceded by "skipif NAME" / "onlyif NAME" lines; this
engine's name is quarldb.  TYPES has one letter per column: I integer, R
real (shown %.3f), T text ('' shows as (empty)); NULL shows as NULL.
rowsort sorts the rows, valuesort every value.  Queries of one LABEL must
give the same values.  --map corpus reads TEXT as VARCHAR(32) and FLOAT or
REAL as DOUBLE PRECISION in every statement.

Each file runs in a new database folder (under /dev/shm when the machine
has it) through `qrtool sql --continue --marks --null NULL`, a process per
at most 2,000 records; a text that does not parse fails as its record, in
the same process.  In a .slt file (the project's own) each record runs
on an engine and in a session of its own (`--text-sessions`): what one
leaves open (a transaction, a temporary table, a session option) ends with
it.  A text in an I column shows its leading integer (0 for 'abc'), in an
R column its leading number, as sqllogictest prints them.  A record that
fails on a construct this dialect defines its own way (the list below)
counts as a named difference, never as passed.  Prints a line
"FILE:LINE: expected ..., got ..." per failing record, 'FILE: difference
"NAME": N' per named difference met, "FILE: passed P / differences D /
failed F" per file and the same for all as "slt: ..."; exit 0 only when
no record failed.  A statement running longer than QR_SLT_TIMEOUT
seconds (default 300) fails; the process is killed and the rest of the
file goes on in a new one.
"""
import csv
import gzip
import hashlib
import io
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ENGINE = "quarldb"
MAX_RECORDS = 2000
# Kept well under the kernel's limit for one command line.
MAX_BYTES = 512 * 1024
# Seconds one statement may run (QR_SLT_TIMEOUT): a hang costs no more.
TIMEOUT = float(os.environ.get("QR_SLT_TIMEOUT", "300"))

HASHED = re.compile(r"^(\d+) values hashing to ([0-9a-f]{32})$")
last_stderr = ""
MARK = re.compile(r"^-- statement (\d+)$")
ERROR = re.compile(r"^qrtool sql: statement (\d+), line \d+: error (-?\d+): (.*)$")


class Record:
    def __init__(self, line, head, raw_head, sql, expected, threshold):
        self.line = line
        self.head = head
        self.raw_head = raw_head
        self.sql = sql
        self.expected = expected
        self.threshold = threshold


def read_lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8", newline="") as f:
        text = f.read()
    return text.replace("\r\n", "\n").split("\n")


def parse(path):
    """The records to run, in order, and the faults of the file's form."""
    lines = read_lines(path)
    records, faults = [], []
    threshold = 0
    i = 0
    while i < len(lines):
        line = lines[i].rstrip()
        if not line or line.startswith("#"):
            i += 1
            continue
        skip = False
        while line.split()[0] in ("skipif", "onlyif"):
            words = line.split()
            name = words[1] if len(words) > 1 else ""
            if (words[0] == "skipif") == (name == ENGINE):
                skip = True
            i += 1
            line = lines[i].rstrip() if i < len(lines) else ""
            if not line:
                break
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
        if skip or not head:
            continue
        if head[0] == "halt":
            break
        if head[0] == "hash-threshold" and len(head) == 2 and head[1].isdigit():
            threshold = int(head[1])
            continue
        known = (head[:2] == ["statement", "ok"] and len(head) == 2) or head[:2] == ["statement", "error"] or (
            head[0] == "query" and len(head) in (3, 4) and head[2] in ("nosort", "rowsort", "valuesort")
            and re.fullmatch(r"[ITR]+", head[1]) is not None)
        if not known:
            faults.append(Record(start, head, line, "", None, threshold))
            continue
        records.append(Record(start, head, line, "\n".join(sql), expected, threshold))
    return records, faults


def map_corpus(sql):
    """TEXT as VARCHAR(32), FLOAT and REAL as DOUBLE PRECISION, outside quotes."""
    parts = re.split(r"('(?:[^']|'')*'|\"[^\"]*\")", sql)
    for k in range(0, len(parts), 2):
        parts[k] = re.sub(r"\bTEXT\b", "VARCHAR(32)", parts[k], flags=re.IGNORECASE)
        parts[k] = re.sub(r"\b(?:FLOAT|REAL)\b", "DOUBLE PRECISION", parts[k], flags=re.IGNORECASE)
    return "".join(parts)


# ---------------------------------------------------------------------------
# Named dialect differences
#
# Where this dialect defines a construct its own way, a record written for
# SQLite's meaning gets another answer.  Such a record counts as a named
# difference, never as passed, and only when the runner can show that the
# construct is the cause: the record's text is rewritten to say SQLite's
# meaning in this dialect and run right after it, on the same database; the
# rewritten text must give the expected answer.  A construct that this
# dialect refuses outright (a syntax it does not take, a statement its rules
# forbid) counts when the engine's error is the one the rule gives.

SIMPLE_CASE = "simple CASE: a Null operand matches a Null WHEN value"
BETWEEN_NULL = "BETWEEN with a Null bound is Unknown"
GROUP_TWICE = "a grouping column named twice is refused"
SIGNS = "a unary plus or a doubled sign does not parse"
EMPTY_IN = "an empty IN list does not parse"
NULL_COMPARED = "a comparison with the NULL literal is refused"
DROP_VIEW = "a view another view refers to cannot be dropped"
NO_FROM = "a SELECT without FROM does not parse"
CASE_NULL = "a NULL result of a CASE is a Boolean, not the other results' type"
DOUBLE_NOT = "a doubled NOT does not parse"
NULLIF_TYPE = "NULLIF's result meets only a value of its own type"
IN_NULL = "a Null in an IN list is passed over: 2 NOT IN (1, NULL) is True"
STRICT_TYPES = "a CASE or COALESCE result meets only a number of its own kind (no double beside an integer)"
DIVIDE_ZERO = "a division by zero fails (not Null)"
UNGROUPED = "a column outside GROUP BY is refused, even where its value is never needed"

# Refusals: (name, a pattern the record's text holds, a pattern of the
# engine's message).
REFUSALS = [
    (EMPTY_IN, re.compile(r"\bIN\s*\(\s*\)", re.IGNORECASE), re.compile(r"expected|Syntax error", re.IGNORECASE)),
    (DROP_VIEW, re.compile(r"^\s*DROP\s+VIEW\b", re.IGNORECASE),
     re.compile(r"cannot be dropped\. It is referred to from the view")),
    (STRICT_TYPES, re.compile(r"\b(?:CASE|COALESCE)\b[^;]*\b(?:DOUBLE|REAL|FLOAT)\b|"
                              r"\b(?:DOUBLE|REAL|FLOAT)\b[^;]*\b(?:CASE|COALESCE)\b",
                              re.IGNORECASE | re.DOTALL),
     re.compile(r"^Error in statement: Type mismatch\s*$")),
    (DIVIDE_ZERO, re.compile(r"/"), re.compile(r"^Division by 0\.")),
    (UNGROUPED, re.compile(r"\bGROUP\s+BY\b", re.IGNORECASE),
     re.compile(r"Column references must either be in aggregate functions or grouped on")),
]

TOKEN = re.compile(r"\s+|'(?:[^']|'')*'|\"[^\"]*\"|\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+|[A-Za-z_][A-Za-z_0-9$]*"
                   r"|<>|<=|>=|!=|\|\||.", re.DOTALL)
# Words after which a sign is unary.
NOT_OPERANDS = {"SELECT", "WHERE", "AND", "OR", "NOT", "WHEN", "THEN", "ELSE", "ON", "HAVING", "BY", "BETWEEN",
                "IN", "IS", "LIKE", "CASE", "DISTINCT", "ALL", "AS", "SET", "VALUES", "RETURN"}
STOP_LEFT = NOT_OPERANDS | {",", "(", "=", "<", ">", "<=", ">=", "<>", "!=", "FROM", "END_OF_TEXT"}
STOP_RIGHT = {"AND", "OR", "THEN", "ELSE", "END", "WHEN", "ORDER", "GROUP", "HAVING", "LIMIT", "UNION", "EXCEPT",
              "INTERSECT", ")", ",", "=", "<", ">", "<=", ">=", "<>", "!=", "IS", "IN", "LIKE", "NOT", "FROM",
              "WHERE", "AS"}


def tokens(sql):
    return [t for t in TOKEN.findall(sql) if not t.isspace()]


def up(t):
    return t.upper()


def opens(t):
    return t == "(" or up(t) == "CASE"


def closes(t):
    return t == ")" or up(t) == "END"


def find_close(toks, i):
    """Index of the token that closes the one opened at i."""
    depth = 0
    for k in range(i, len(toks)):
        if opens(toks[k]):
            depth += 1
        elif closes(toks[k]):
            depth -= 1
            if depth == 0:
                return k
    return None


def top_split(toks, words):
    """Indices of the tokens of `words` at nesting depth 0."""
    depth, at = 0, []
    for k, t in enumerate(toks):
        if opens(t):
            depth += 1
        elif closes(t):
            depth -= 1
        elif depth == 0 and up(t) in words:
            at.append(k)
    return at


def rewrite_simple_case(toks):
    """CASE x WHEN v THEN r ... as CASE WHEN (x) = (v) THEN r ...: a Null
    operand then matches nothing."""
    out, i, changed = [], 0, False
    while i < len(toks):
        if up(toks[i]) != "CASE":
            out.append(toks[i])
            i += 1
            continue
        j = find_close(toks, i)
        if j is None:
            return None, False
        inner, nested = rewrite_simple_case(toks[i + 1:j])
        if inner is None:
            return None, False
        changed = changed or nested
        whens = top_split(inner, {"WHEN", "THEN", "ELSE"})
        if inner and up(inner[0]) != "WHEN" and whens and up(inner[whens[0]]) == "WHEN":
            operand = inner[:whens[0]]
            body = []
            cuts = whens + [len(inner)]
            for a, b in zip(cuts, cuts[1:]):
                part = inner[a + 1:b]
                if up(inner[a]) == "WHEN":
                    body += ["WHEN", "("] + operand + [")", "=", "("] + part + [")"]
                else:
                    body += [inner[a]] + part
            inner = body
            changed = True
        out += ["CASE"] + inner + ["END"]
        i = j + 1
    return out, changed


def left_operand_start(toks, b):
    depth = 0
    k = b - 1
    while k >= 0:
        t = toks[k]
        if closes(t):
            depth += 1
        elif opens(t):
            if depth == 0:
                return k + 1
            depth -= 1
        elif depth == 0 and up(t) in STOP_LEFT:
            return k + 1
        k -= 1
    return 0


def right_bound_end(toks, a):
    depth = 0
    for k in range(a, len(toks)):
        t = toks[k]
        if opens(t):
            depth += 1
        elif closes(t) and depth > 0:
            depth -= 1
        elif depth == 0 and (up(t) in STOP_RIGHT or t == ";"):
            return k
    return len(toks)


COMPARISONS = {"=", "<", ">", "<=", ">=", "<>", "!="}
TYPED_NULL = ["CAST", "(", "NULL", "AS", "INTEGER", ")"]


def is_null_literal(toks):
    """The NULL literal, bracketed or not."""
    words = [up(t) for t in toks]
    while len(words) >= 3 and words[0] == "(" and words[-1] == ")":
        words = words[1:-1]
    return words == ["NULL"]


def typed_null(toks):
    """A bound that is the NULL literal as a typed Null, which this dialect
    compares."""
    return TYPED_NULL if is_null_literal(toks) else toks


def typed_nulls_where(toks, at):
    """Each NULL literal at a token number `at` accepts as a typed Null."""
    out, changed = [], False
    for k, t in enumerate(toks):
        if up(t) == "NULL" and at(k):
            out += TYPED_NULL
            changed = True
        else:
            out.append(t)
    return out, changed


def rewrite_null_compared(toks):
    """x = NULL (and the other comparisons) with a typed Null."""
    return typed_nulls_where(toks, lambda k: (k > 0 and toks[k - 1] in COMPARISONS) or
                             (k + 1 < len(toks) and toks[k + 1] in COMPARISONS))


def rewrite_between_null(toks):
    """x [NOT] BETWEEN l AND h with a Null bound (one that names NULL) as
    [NOT] ((x) >= (l) AND (x) <= (h))."""
    changed = False
    k = 0
    while k < len(toks):
        if up(toks[k]) != "BETWEEN":
            k += 1
            continue
        negated = k > 0 and up(toks[k - 1]) == "NOT"
        x_end = k - 1 if negated else k
        x_start = left_operand_start(toks, x_end)
        ands = [a for a in top_split(toks[k + 1:], {"AND"})]
        if not ands or x_start >= x_end:
            return None, False
        low = toks[k + 1:k + 1 + ands[0]]
        h_start = k + 2 + ands[0]
        h_end = right_bound_end(toks, h_start)
        high = toks[h_start:h_end]
        if "NULL" not in [up(t) for t in low + high]:
            k += 1
            continue
        x = toks[x_start:x_end]
        low, high = typed_null(low), typed_null(high)
        new = (["NOT"] if negated else []) + ["(", "("] + x + [")", ">=", "("] + low + [")", "AND", "("] + x + \
              [")", "<=", "("] + high + [")", ")"]
        toks = toks[:x_start] + new + toks[h_end:]
        k = x_start + len(new)
        changed = True
    return toks, changed


def rewrite_in_null(toks):
    """x [NOT] IN (a, b) with a Null among the values as [NOT] ((x) = (a) OR
    (x) = (b)): a Null value then makes a failed match Unknown."""
    k = 0
    changed = False
    while k < len(toks):
        if up(toks[k]) != "IN" or k + 1 >= len(toks) or toks[k + 1] != "(" or \
                (k + 2 < len(toks) and up(toks[k + 2]) == "SELECT"):
            k += 1
            continue
        close = find_close(toks, k + 1)
        if close is None:
            return None, False
        inner = toks[k + 2:close]
        if "NULL" not in [up(t) for t in inner] or not inner:
            k += 1
            continue
        negated = k > 0 and up(toks[k - 1]) == "NOT"
        x_end = k - 1 if negated else k
        x_start = left_operand_start(toks, x_end)
        if x_start >= x_end:
            return None, False
        x = toks[x_start:x_end]
        cuts = [-1] + top_split(inner, {","}) + [len(inner)]
        terms = []
        for a, b in zip(cuts, cuts[1:]):
            terms += (["OR"] if terms else []) + ["("] + x + [")", "=", "("] + typed_null(inner[a + 1:b]) + [")"]
        new = (["NOT"] if negated else []) + ["("] + terms + [")"]
        toks = toks[:x_start] + new + toks[close + 1:]
        k = x_start + len(new)
        changed = True
    return toks, changed


def rewrite_group_twice(toks):
    """GROUP BY a, t.a as GROUP BY a."""
    changed = False
    for k in range(len(toks) - 1):
        if up(toks[k]) != "GROUP" or up(toks[k + 1]) != "BY":
            continue
        end = right_bound_end(toks, k + 2)
        while end < len(toks) and toks[end] == ",":
            end = right_bound_end(toks, end + 1)
        items, start = [], k + 2
        for c in top_split(toks[k + 2:end], {","}) + [end - k - 2]:
            items.append(toks[start:k + 2 + c])
            start = k + 3 + c
        # A column named with and without its table is named twice; where
        # that merges two tables' columns, the answer tells.
        def key(item):
            return [up(t) for n, t in enumerate(item) if t != "." and (n + 1 >= len(item) or item[n + 1] != ".")]
        kept = []
        for item in items:
            if key(item) not in [key(i) for i in kept]:
                kept.append(item)
        if len(kept) < len(items):
            joined = []
            for item in kept:
                joined += ([","] if joined else []) + item
            return toks[:k + 2] + joined + toks[end:], True
    return toks, changed


def rewrite_signs(toks):
    """A run of signs as the one sign it makes, a unary plus left out
    (- - x is + x, then x)."""
    out, changed, k = [], False, 0
    while k < len(toks):
        if toks[k] not in ("+", "-"):
            out.append(toks[k])
            k += 1
            continue
        run, negative = k, False
        while run < len(toks) and toks[run] in ("+", "-"):
            negative ^= toks[run] == "-"
            run += 1
        before = out[-1] if out else None
        binary = before is not None and (before[0] in "')\"." or before[0].isdigit() or (
            (before[0].isalpha() or before[0] == "_") and up(before) not in NOT_OPERANDS))
        sign = "-" if negative else "+"
        if binary or negative:
            out.append(sign)
        changed = changed or run - k > 1 or not (binary or negative)
        k = run
    return out, changed


def rewrite_case_null(toks):
    """THEN NULL and ELSE NULL with a typed Null, which agrees with the
    numbers of the other results."""
    return typed_nulls_where(toks, lambda k: k > 0 and up(toks[k - 1]) in ("THEN", "ELSE") and
                             k + 1 < len(toks) and up(toks[k + 1]) in ("WHEN", "ELSE", "END"))


def rewrite_double_not(toks):
    """NOT NOT x as x."""
    out, changed, k = [], False, 0
    while k < len(toks):
        if up(toks[k]) == "NOT" and k + 1 < len(toks) and up(toks[k + 1]) == "NOT":
            k += 2
            changed = True
            continue
        out.append(toks[k])
        k += 1
    return out, changed


def rewrite_nullif(toks):
    """NULLIF(a, b) as CAST(NULLIF(a, b) AS BIGINT): its result then agrees
    with a negated column or a COUNT (a BIGINT) as a sum or comparison
    asks."""
    out, changed, k = [], False, 0
    while k < len(toks):
        if up(toks[k]) == "NULLIF" and k + 1 < len(toks) and toks[k + 1] == "(":
            j = find_close(toks, k + 1)
            if j is None:
                return None, False
            inner, _ = rewrite_nullif(toks[k + 2:j])
            if inner is None:
                return None, False
            out += ["CAST", "(", "NULLIF", "("] + inner + [")", "AS", "BIGINT", ")"]
            changed = True
            k = j + 1
            continue
        out.append(toks[k])
        k += 1
    return out, changed


# Words that end a select list at its own depth.
AFTER_LIST = {"FROM", "WHERE", "GROUP", "HAVING", "ORDER", "UNION", "EXCEPT", "INTERSECT", "LIMIT", ";"}


def rewrite_no_from(toks):
    """Each SELECT without FROM reads the one-row meta-table #DUMMY: FROM
    #DUMMY goes after its select list."""
    inserts = []
    for k, t in enumerate(toks):
        if up(t) != "SELECT":
            continue
        depth, end, found = 0, len(toks), False
        for j in range(k + 1, len(toks)):
            u = up(toks[j])
            if opens(toks[j]):
                depth += 1
            elif closes(toks[j]):
                if depth == 0:
                    end = j
                    break
                depth -= 1
            elif depth == 0 and u in AFTER_LIST:
                found = u == "FROM"
                end = j
                break
        if not found:
            inserts.append(end)
    for at in sorted(inserts, reverse=True):
        toks = toks[:at] + ["FROM", "#DUMMY"] + toks[at:]
    return toks, bool(inserts)


REWRITES = [(SIMPLE_CASE, re.compile(r"\bCASE\s+(?!WHEN\b)", re.IGNORECASE), rewrite_simple_case),
            (BETWEEN_NULL, re.compile(r"\bBETWEEN\b[^;]*\bNULL\b", re.IGNORECASE | re.DOTALL), rewrite_between_null),
            (GROUP_TWICE, re.compile(r"\bGROUP\s+BY\b", re.IGNORECASE), rewrite_group_twice),
            (SIGNS, re.compile(r"[-+]\s*[-+]|\+"), rewrite_signs),
            (NULL_COMPARED, re.compile(r"[=<>]\s*NULL\b|\bNULL\s*[=<>!]", re.IGNORECASE), rewrite_null_compared),
            (CASE_NULL, re.compile(r"\b(?:THEN|ELSE)\s+NULL\b", re.IGNORECASE), rewrite_case_null),
            (IN_NULL, re.compile(r"\bIN\s*\([^;]*\bNULL\b", re.IGNORECASE | re.DOTALL), rewrite_in_null),
            (NULLIF_TYPE, re.compile(r"\bNULLIF\b", re.IGNORECASE), rewrite_nullif),
            (DOUBLE_NOT, re.compile(r"\bNOT\b", re.IGNORECASE), rewrite_double_not),
            (NO_FROM, re.compile(r"\bSELECT\b", re.IGNORECASE), rewrite_no_from)]


def rewritten(sql):
    """The record's text saying SQLite's meaning of the constructs this
    dialect defines its own way, and the names of those constructs; None
    when the text holds none of them."""
    if "--" in sql or "/*" in sql:
        return None
    toks, names = None, []
    for name, hint, rewrite in REWRITES:
        if not hint.search(sql):
            continue
        if toks is None:
            toks = tokens(sql)
        new, changed = rewrite(toks)
        if new is None:
            return None
        if changed:
            toks = new
            names.append(name)
    if not names:
        return None
    text = ""
    for k, t in enumerate(toks):
        text += t if k == 0 or t == "." or toks[k - 1] == "." else " " + t
    return text, names


class Outcome:
    """What qrtool said about one record: an error, or the rows printed."""

    def __init__(self):
        self.error = None
        self.rows = []
        self.died = None


def run_watched(args):
    """Exit status, stdout and stderr of the process; it is killed when no
    statement has started for TIMEOUT seconds."""
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = [], []
    seen = [time.monotonic()]

    def pump(stream, into, marks):
        for chunk in iter(lambda: stream.read1(65536), b""):
            into.append(chunk)
            if marks and b"-- statement " in chunk:
                seen[0] = time.monotonic()

    readers = [threading.Thread(target=pump, args=(p.stdout, out, True)),
               threading.Thread(target=pump, args=(p.stderr, err, False))]
    for r in readers:
        r.start()
    rc = None
    while rc is None:
        try:
            rc = p.wait(timeout=1)
        except subprocess.TimeoutExpired:
            if time.monotonic() - seen[0] > TIMEOUT:
                p.kill()
                p.wait()
                rc = f"killed: a statement ran over {TIMEOUT} s"
    for r in readers:
        r.join()
    return rc, b"".join(out), b"".join(err)


def run_chunk(qrtool, folder, texts, alone):
    """Outcomes of the texts run in order; fewer when the process stopped
    early.  With `alone` each text runs on an engine of its own."""
    global last_stderr
    args = [qrtool, "sql", folder, "--continue", "--marks", "--null", "NULL", "--no-header", "--batch"]
    if alone:
        args.append("--text-sessions")
    for t in texts:
        args += ["-c", t]
    rc, out, err = run_watched(args)
    out = out.decode("utf-8", "replace")
    err = err.decode("utf-8", "replace")
    said = err.strip().split("\n")[-1][:300] if err.strip() else ""
    last_stderr = f"exit {rc}" + (f", last said: {said}" if said and isinstance(rc, int) and rc != 0 else "")
    outcomes = []
    section = []
    quoted = False

    def close():
        if outcomes:
            outcomes[-1].rows = list(csv.reader(io.StringIO("".join(section))))

    for line in out.splitlines(keepends=True):
        m = None if quoted else MARK.match(line.rstrip("\n"))
        if m and int(m.group(1)) == len(outcomes) + 1:
            close()
            outcomes.append(Outcome())
            section = []
            continue
        section.append(line)
        if line.count('"') % 2 == 1:
            quoted = not quoted
    close()
    for line in err.splitlines():
        m = ERROR.match(line)
        if m and 1 <= int(m.group(1)) <= len(outcomes):
            outcomes[int(m.group(1)) - 1].error = (m.group(2), m.group(3))
    if rc not in (0, 1) or (len(outcomes) < len(texts) and outcomes and outcomes[-1].error is None):
        if outcomes:
            outcomes[-1].died = f"qrtool stopped here ({last_stderr})"
    return outcomes


def run_all(qrtool, folder, texts, alone):
    """Outcomes of every text: chunks of at most MAX_RECORDS; a text that
    does not parse fails alone in its turn; after a crash the rest runs in
    a new process."""
    outcomes = []
    first = 0
    while first < len(texts):
        size, n = 0, 0
        while first + n < len(texts) and n < MAX_RECORDS and (n == 0 or size + len(texts[first + n]) < MAX_BYTES):
            size += len(texts[first + n])
            n += 1
        got = run_chunk(qrtool, folder, texts[first:first + n], alone)
        if not got:
            # Nothing ran (the folder did not open, say): so would the rest.
            return outcomes
        outcomes += got
        first += len(got)
    return outcomes


NUMBER_PREFIX = re.compile(r"^\s*[+-]?(?:\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)")


def number_prefix(value):
    """The number a text stands for where sqllogictest reads it as a
    number: its leading number, 0 when it has none ('abc' is 0)."""
    m = NUMBER_PREFIX.match(value)
    try:
        return float(m.group(0)) if m else 0.0
    except ValueError:
        return 0.0


def shown(value, kind):
    if value == "NULL":
        return value
    if kind == "I":
        try:
            return str(int(value))
        except ValueError:
            try:
                return str(int(float(value)))
            except (ValueError, OverflowError):
                return str(int(number_prefix(value)))
    if kind == "R":
        try:
            return "%.3f" % float(value)
        except ValueError:
            return "%.3f" % number_prefix(value)
    return value if value != "" else "(empty)"


def digest(values):
    h = hashlib.md5()
    for v in values:
        h.update(v.encode("utf-8") + b"\n")
    return f"{len(values)} values hashing to {h.hexdigest()}"


def listed(values):
    return "(nothing)" if not values else " | ".join(values)


def wanted(record):
    if record.expected is None:
        return "a result"
    e = record.expected
    if len(e) == 1 and HASHED.match(e[0]):
        return e[0]
    return digest(e) if 0 < record.threshold < len(e) else listed(e)


def check_query(record, outcome, labels):
    """None when the query gave its expected values, else (expected, got)."""
    types = record.head[1]
    if outcome.error:
        return wanted(record), f"error {outcome.error[0]}: {outcome.error[1]}"
    rows = outcome.rows
    bad = [r for r in rows if len(r) != len(types)]
    if bad:
        return f"{len(types)} columns", f"{len(bad[0])}: {listed(bad[0])}"
    rows = [[shown(v, types[k]) for k, v in enumerate(r)] for r in rows]
    if record.head[2] == "rowsort":
        rows.sort()
    values = [v for r in rows for v in r]
    if record.head[2] == "valuesort":
        values.sort()
    e = record.expected
    if e is not None:
        if len(e) == 1 and HASHED.match(e[0]):
            if digest(values) != e[0]:
                return e[0], digest(values)
        elif values != e:
            if 0 < record.threshold < max(len(values), len(e)):
                return digest(e), digest(values)
            return listed(e), listed(values)
    if len(record.head) == 4:
        label = record.head[3]
        mine = digest(values)
        if label in labels and labels[label][1] != mine:
            line, theirs = labels[label]
            return f"{theirs} as {label} at line {line}", mine
        labels.setdefault(label, (record.line, mine))
    return None


def scratch_root():
    """A tmpfs folder when the machine has one, else the usual temporary
    folder: every statement commits, and on a disk the syncs of those
    commits cost more than the statements themselves."""
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK | os.X_OK):
        return shm
    return None


def refused(record, outcome):
    """The name of the refusal this record met, or None."""
    for name, construct, message in REFUSALS:
        if construct.search(record.sql) and message.search(outcome.error[1]):
            return name
    return None


def check_file(qrtool, path, mapping):
    """The report lines of the file and its counts (passed, differences,
    run)."""
    records, unknown = parse(path)
    faults = []
    texts, alternative = [], []
    for r in records:
        text = map_corpus(r.sql) if mapping == "corpus" else r.sql
        texts.append(text)
        other = rewritten(text) if r.head[0] == "query" or r.head[:2] == ["statement", "ok"] else None
        alternative.append(other)
        if other:
            texts.append(other[0])
    with tempfile.TemporaryDirectory(prefix="qr-slt-", dir=scratch_root()) as folder:
        ran = run_all(qrtool, folder, texts, path.endswith(".slt")) if texts else []
    outcomes, others = [], []
    k = 0
    while k < len(ran):
        outcomes.append(ran[k])
        other = alternative[len(outcomes) - 1]
        others.append(ran[k + 1] if other and k + 1 < len(ran) else None)
        k += 2 if other else 1
    labels = {}
    passed = 0
    differences = {}

    def check(record, outcome):
        """None when the outcome is what the record expects, else the fault."""
        if outcome.died:
            return f"expected {record.raw_head}, got {outcome.died}"
        if record.head[0] == "statement":
            if record.head[1] == "ok":
                if outcome.error:
                    return f"expected success, got error {outcome.error[0]}: {outcome.error[1]}"
                return None
            code = record.head[2] if len(record.head) > 2 else None
            text = record.raw_head.split(None, 3)[3] if len(record.head) > 3 else ""
            want = "error" + (f" {code}" if code else "") + (f" {text}" if text else "")
            if not outcome.error:
                return f"expected {want}, got success"
            if (code and outcome.error[0] != code) or text not in outcome.error[1]:
                return f"expected {want}, got error {outcome.error[0]}: {outcome.error[1]}"
            return None
        fault = check_query(record, outcome, labels)
        return None if fault is None else f"expected {fault[0]}, got {fault[1]}"

    for n, (record, outcome) in enumerate(zip(records, outcomes)):
        fault = check(record, outcome)
        if fault is None:
            passed += 1
            continue
        names = None
        if not outcome.died and alternative[n] and others[n] and check(record, others[n]) is None:
            names = alternative[n][1]
        elif not outcome.died and alternative[n] and others[n] and others[n].error and \
                record.head[1:2] != ["error"] and refused(record, others[n]):
            # Said the peer's way, the text meets a rule this dialect refuses.
            names = alternative[n][1] + [refused(record, others[n])]
        elif not outcome.died and outcome.error and record.head[1:2] != ["error"]:
            names = [refused(record, outcome)] if refused(record, outcome) else None
        if names:
            key = " and ".join(names)
            differences[key] = differences.get(key, 0) + 1
            continue
        faults.append((record.line, f"{path}:{record.line}: {fault}"))
    for record in records[len(outcomes):]:
        faults.append((record.line, f"{path}:{record.line}: expected {record.raw_head}, got nothing run "
                                    f"({last_stderr})"))
    for record in unknown:
        faults.append((record.line, f"{path}:{record.line}: expected a record, got {record.raw_head!r}"))
    faults.sort(key=lambda f: f[0])
    lines = [f[1] for f in faults]
    lines += [f"{path}: difference \"{name}\": {count}" for name, count in sorted(differences.items())]
    return lines, passed, sum(differences.values()), len(records) + len(unknown)


def counts(passed, differences, total):
    return f"passed {passed} / differences {differences} / failed {total - passed - differences}"


def main(argv):
    args = argv[1:]
    if "--help" in args or "-h" in args:
        print(__doc__.strip())
        return 0
    mapping = None
    if "--map" in args:
        k = args.index("--map")
        if k + 1 >= len(args) or args[k + 1] != "corpus":
            print("run_slt.py: --map takes corpus", file=sys.stderr)
            return 2
        mapping = args[k + 1]
        del args[k:k + 2]
    if len(args) < 2:
        print(__doc__.strip().split("\n")[2], file=sys.stderr)
        return 2
    qrtool, files = args[0], args[1:]
    unknown = [a for a in args if a.startswith("--")]
    if unknown:
        print(f"run_slt.py: unknown option \"{unknown[0]}\"", file=sys.stderr)
        return 2
    missing = [f for f in files if not os.path.isfile(f)]
    if missing:
        print(f"run_slt.py: {missing[0]}: no such file", file=sys.stderr)
        return 2
    passed = named = total = 0
    for path in files:
        lines, p, d, t = check_file(qrtool, path, mapping)
        for line in lines:
            print(line)
        print(f"{path}: {counts(p, d, t)}")
        sys.stdout.flush()
        passed += p
        named += d
        total += t
    print(f"slt: {counts(passed, named, total)}")
    return 0 if passed + named == total else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
