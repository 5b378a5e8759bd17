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
at most 2,000 records; in a .slt file (the project's own) each record runs
on an engine and in a session of its own (`--text-sessions`): what one
leaves open (a transaction, a temporary table, a session option) ends with
it.  Prints a line
"FILE:LINE: expected ..., got ..." per failing record, "FILE: P/T" per file
(T: records run, P: those that passed) and "slt: P/T"; exit 0 only when
every record passed.  A statement running longer than QR_SLT_TIMEOUT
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
PARSE_ERROR = re.compile(r"^qrtool sql: error (-?\d+): (.*)$")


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
    early, and None when a text did not parse (then nothing ran).  With
    `alone` each text runs on an engine of its own."""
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
    if not outcomes and rc == 1 and any(PARSE_ERROR.match(l) for l in err.splitlines()):
        return None
    if rc not in (0, 1) or (len(outcomes) < len(texts) and outcomes and outcomes[-1].error is None):
        if outcomes:
            outcomes[-1].died = f"qrtool stopped here ({last_stderr})"
    return outcomes


def run_all(qrtool, folder, texts, alone):
    """Outcomes of every text: chunks of at most MAX_RECORDS; a chunk that
    does not parse is halved until the text that does not parse runs alone;
    after a crash the rest runs in a new process."""
    outcomes = []
    pending = [(0, len(texts))]
    while pending:
        first, end = pending.pop(0)
        size, n = 0, 0
        while first + n < end and n < MAX_RECORDS and (n == 0 or size + len(texts[first + n]) < MAX_BYTES):
            size += len(texts[first + n])
            n += 1
        if first + n < end:
            pending.insert(0, (first + n, end))
        got = run_chunk(qrtool, folder, texts[first:first + n], alone)
        if got is None:
            if n == 1:
                o = Outcome()
                o.error = parse_failure(qrtool, folder, texts[first])
                outcomes.append(o)
            else:
                pending[0:0] = [(first, first + n // 2), (first + n // 2, first + n)]
            continue
        if not got:
            # Nothing ran (the folder did not open, say): so would the rest.
            return outcomes
        outcomes += got
        if len(got) < n:
            pending.insert(0, (first + len(got), first + n))
    return outcomes


def parse_failure(qrtool, folder, text):
    p = subprocess.run([qrtool, "sql", folder, "--batch", "-c", text], capture_output=True, timeout=TIMEOUT)
    for line in p.stderr.decode("utf-8", "replace").splitlines():
        m = PARSE_ERROR.match(line)
        if m:
            return (m.group(1), m.group(2))
    return ("?", p.stderr.decode("utf-8", "replace").strip())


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
                return value
    if kind == "R":
        try:
            return "%.3f" % float(value)
        except ValueError:
            return value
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


def check_file(qrtool, path, mapping):
    """The fault lines of the file and its counts (passed, run)."""
    records, unknown = parse(path)
    faults = []
    texts = [map_corpus(r.sql) if mapping == "corpus" else r.sql for r in records]
    with tempfile.TemporaryDirectory(prefix="qr-slt-", dir=scratch_root()) as folder:
        outcomes = run_all(qrtool, folder, texts, path.endswith(".slt")) if texts else []
    labels = {}
    passed = 0
    for record, outcome in zip(records, outcomes):
        where = f"{path}:{record.line}"
        if outcome.died:
            faults.append((record.line, f"{where}: expected {record.raw_head}, got {outcome.died}"))
            continue
        if record.head[0] == "statement":
            if record.head[1] == "ok":
                if outcome.error:
                    faults.append((record.line, f"{where}: expected success, got error {outcome.error[0]}: "
                                                f"{outcome.error[1]}"))
                    continue
            else:
                code = record.head[2] if len(record.head) > 2 else None
                text = record.raw_head.split(None, 3)[3] if len(record.head) > 3 else ""
                want = "error" + (f" {code}" if code else "") + (f" {text}" if text else "")
                if not outcome.error:
                    faults.append((record.line, f"{where}: expected {want}, got success"))
                    continue
                if (code and outcome.error[0] != code) or text not in outcome.error[1]:
                    faults.append((record.line, f"{where}: expected {want}, got error {outcome.error[0]}: "
                                                f"{outcome.error[1]}"))
                    continue
            passed += 1
            continue
        fault = check_query(record, outcome, labels)
        if fault is None:
            passed += 1
        else:
            faults.append((record.line, f"{where}: expected {fault[0]}, got {fault[1]}"))
    for record in records[len(outcomes):]:
        faults.append((record.line, f"{path}:{record.line}: expected {record.raw_head}, got nothing run "
                                    f"({last_stderr})"))
    for record in unknown:
        faults.append((record.line, f"{path}:{record.line}: expected a record, got {record.raw_head!r}"))
    faults.sort(key=lambda f: f[0])
    return [f[1] for f in faults], passed, len(records) + len(unknown)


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
    passed = total = 0
    for path in files:
        faults, p, t = check_file(qrtool, path, mapping)
        for f in faults:
            print(f)
        print(f"{path}: {p}/{t}")
        sys.stdout.flush()
        passed += p
        total += t
    print(f"slt: {passed}/{total}")
    return 0 if passed == total else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
