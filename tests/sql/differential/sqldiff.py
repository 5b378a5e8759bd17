#!/usr/bin/env python3
"""Random single-table SELECTs run through `qrtool sql` and through python's
sqlite3 over the same rows, and their answers compared.

usage: sqldiff.py QRTOOL [--queries N | --seeds N] [--first SEED] [--per-seed Q]

Each seed makes 1-3 tables of 0-200 rows (an INT key with unique values, and
INT, BIGINT, DOUBLE PRECISION and VARCHAR(n) columns holding [a-z0-9]{1,n},
some NOT NULL, some with a DEFAULT), makes them with CREATE TABLE and INSERT
through `qrtool sql` in a fresh folder and in an in-memory peer database, then runs Q queries (default 10) on
both.  The SQL kept to what both sides mean alike: + - * on values of at
most 1000, / by non-zero literals, AND OR NOT, comparisons, BETWEEN, IN
lists (no NULL in a list under a NOT), LIKE, IS [NOT] NULL, CASE, COALESCE,
NULLIF; DISTINCT; ORDER BY of result columns or positions; TOP n[, s] as the
peer's LIMIT n OFFSET s-1, only over a total order.

Results are compared as multisets, or row by row when the ORDER BY is total
(the key appended, or every column of a DISTINCT result); doubles agree to a
relative 1e-9.  A mismatch (or a query only one side runs) is shrunk, fewer
rows and a smaller query that still differ, and printed as a shell script.
--queries N (default 500, times QR_FUZZ_SCALE) sets the total; --seeds N runs
N seeds whatever their query count.  Exit 1 when a mismatch was found.
"""
import argparse
import csv
import io
import math
import os
import random
import shlex
import shutil
import sqlite3
import subprocess
import sys
import tempfile

NULL_MARK = "\\N"  # never a value: values are [a-z0-9]
ALNUM = "abcdefghijklmnopqrstuvwxyz0123456789"


# --- data ---------------------------------------------------------------------------------------

class Column:
    def __init__(self, name, kind, size=0, notnull=False, default=None):
        self.name, self.kind, self.size = name, kind, size  # kind: int bigint double varchar
        self.notnull, self.default = notnull, default

    @property
    def category(self):
        return "s" if self.kind == "varchar" else ("f" if self.kind == "double" else "i")

    def definition(self, peer, key):
        text = self.name + " " + {"int": "INT", "bigint": "BIGINT", "double": "DOUBLE PRECISION",
                                  "varchar": f"VARCHAR({self.size})"}[self.kind]
        if self.default is not None:
            text += " DEFAULT " + sql_literal(self.default)
        if self.notnull or key:
            text += " NOT NULL"
        if key:
            text += " PRIMARY KEY"
        if peer and self.kind == "varchar":
            # The peer keeps text of any length; ours refuses what is too wide.
            text += f" CHECK (length({self.name}) <= {self.size})"
        return text


class Table:
    def __init__(self, name, columns, rows, indexed):
        self.name, self.columns, self.rows, self.indexed = name, columns, rows, indexed

    def create(self, peer):
        return f"CREATE TABLE {self.name} (" + ", ".join(
            c.definition(peer, self.indexed and c.name == "id") for c in self.columns) + ")"

    def inserts(self):
        """The rows as INSERT statements of at most 100 rows each."""
        out = []
        for i in range(0, len(self.rows), 100):
            out.append(f"INSERT INTO {self.name} VALUES " + ", ".join(
                "(" + ", ".join(sql_literal(v) for v in row) + ")" for row in self.rows[i:i + 100]))
        return out


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return f"'{v}'"
    return repr(v) if isinstance(v, float) else str(v)


def random_text(rng, alphabet, size):
    while True:
        s = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, size)))
        if s.lower() != "null":  # the loader's spelling of a null
            return s


def make_table(rng, name):
    columns = [Column("id", "int")]
    for i in range(rng.randint(1, 5)):
        kind = rng.choice(["int", "int", "bigint", "double", "varchar", "varchar"])
        columns.append(Column(f"c{i + 1}", kind, rng.randint(1, 12) if kind == "varchar" else 0))
    count = rng.choices([0, 1, rng.randint(2, 12), rng.randint(2, 200), rng.randint(100, 200)], [1, 1, 3, 5, 4])[0]
    ids = rng.sample(range(-count * 2 - 5, count * 3 + 5), count)
    gens = [None]
    for c in columns[1:]:
        nulls = rng.choice([0.0, 0.1, 0.3])
        c.notnull = nulls == 0.0 and rng.random() < 0.5
        if c.kind in ("int", "bigint"):
            span = rng.choice([3, 20, 1000])
            gen = (lambda span: lambda: rng.randint(-span, span))(span)
        elif c.kind == "double":
            gen = rng.choice([lambda: float(rng.randint(-20, 20)), lambda: rng.randint(-4000, 4000) / 4,
                              lambda: round(rng.uniform(-1000, 1000), rng.randint(0, 6))])
        else:
            alphabet = rng.choice(["ab", "abc01", ALNUM])
            gen = (lambda a, n: lambda: random_text(rng, a, n))(alphabet, c.size)
        if rng.random() < 0.3:
            c.default = gen()
            if not isinstance(c.default, str):
                c.default = abs(c.default)  # a column default is a literal, and literals have no sign
        gens.append((nulls, gen))
    rows = []
    for k in ids:
        row = [k]
        for nulls, gen in gens[1:]:
            row.append(None if rng.random() < nulls else gen())
        rows.append(row)
    return Table(name, columns, rows, rng.random() < 0.5)


# --- expressions ----------------------------------------------------------------------------------
# Each generator gives (text, category, bound): category i (integer), f
# (double) or s (text), bound the largest magnitude a number can take.

class Gen:
    def __init__(self, rng, table):
        self.rng, self.table = rng, table
        self.nums = [c for c in table.columns if c.category != "s"]
        self.texts = [c for c in table.columns if c.category == "s"]

    def data_value(self, columns):
        """A value some row holds, so that conditions select some rows."""
        values = [row[i] for row in self.table.rows for i, c in enumerate(self.table.columns)
                  if c in columns and row[i] is not None] if self.table.rows else []
        return self.rng.choice(values) if values else None

    def literal_num(self, small=False):
        r = self.rng
        v = self.data_value(self.nums) if not small and r.random() < 0.4 else None
        if v is not None:
            text = repr(v) if isinstance(v, float) else str(v)
            return (f"({text})" if v < 0 else text), ("f" if isinstance(v, float) else "i"), abs(v)
        if r.random() < 0.7:
            v = r.randint(-9, 9) if small or r.random() < 0.5 else r.randint(-1000, 1000)
            return (f"({v})" if v < 0 else str(v)), "i", abs(v)
        v = r.choice([0.5, 1.5, 2.25, 10.75, 333.125, 0.1])
        if r.random() < 0.3:
            return f"(-{v})", "f", v
        return str(v), "f", v

    def literal_text(self):
        v = self.data_value(self.texts) if self.rng.random() < 0.5 else None
        if v is not None:
            return f"'{v}'"
        alphabet = "abc01" if self.rng.random() < 0.6 else ALNUM
        return "'" + random_text(self.rng, alphabet, 6) + "'"

    def num(self, depth=0, plain=False, columns=True):
        """plain: no CASE, COALESCE or NULLIF at the top, as a comparison's
        right side and BETWEEN's bounds need: they are checked against the
        left side's type, and a function result must match it exactly."""
        r = self.rng
        choice = r.random() * (0.82 if plain else 1.0) if depth < 3 else 0.0
        if choice < 0.45 or (choice < 0.6 and not self.nums):
            if columns and self.nums and r.random() < 0.75:
                c = r.choice(self.nums)
                return c.name, c.category, 1000
            return self.literal_num()
        if choice < 0.75:
            a, b = self.num(depth + 1, plain, columns), self.num(depth + 1, plain, columns)
            if a[2] > 1000 or b[2] > 1000:
                return a
            op = r.choice("+-*")
            bound = a[2] * b[2] if op == "*" else a[2] + b[2]
            return f"({a[0]} {op} {b[0]})", ("f" if "f" in (a[1], b[1]) else "i"), bound
        if choice < 0.82:
            a = self.num(depth + 1, plain, columns)
            if r.random() < 0.6:
                d = r.choice([1, 2, 3, 7, -2, -5])
                text = f"({d})" if d < 0 else str(d)
                return f"({a[0]} / {text})", a[1], a[2]
            d = r.choice([0.5, 2.5, 4.0])
            return f"({a[0]} / {d})", "f", a[2] / d
        if choice < 0.9:
            a, b = self.num(depth + 1), self.num(depth + 1)
            if r.random() < 0.5:
                return f"CASE WHEN {self.cond(depth + 1)} THEN {a[0]} ELSE {b[0]} END", self.join(a, b), max(a[2], b[2])
            lit = self.literal_num(small=True)
            return f"CASE {a[0]} WHEN {lit[0]} THEN {b[0]} END", b[1], b[2]
        a, b = self.num(depth + 1), self.num(depth + 1)
        if r.random() < 0.5:
            return f"COALESCE({a[0]}, {b[0]})", self.join(a, b), max(a[2], b[2])
        return f"NULLIF({a[0]}, {b[0]})", a[1], a[2]

    @staticmethod
    def join(a, b):
        return "f" if "f" in (a[1], b[1]) else "i"

    def text(self, depth=0):
        r = self.rng
        choice = r.random() if depth < 3 else 0.0
        if choice < 0.7 or not self.texts:
            if self.texts and r.random() < 0.8:
                return r.choice(self.texts).name, "s", 0
            return self.literal_text(), "s", 0
        a, b = self.text(depth + 1), self.text(depth + 1)
        if choice < 0.8:
            return f"CASE WHEN {self.cond(depth + 1)} THEN {a[0]} ELSE {b[0]} END", "s", 0
        if choice < 0.9:
            return f"COALESCE({a[0]}, {b[0]})", "s", 0
        return f"NULLIF({a[0]}, {b[0]})", "s", 0

    def value(self, depth=0):
        if self.texts and self.rng.random() < 0.35:
            return self.text(depth)
        return self.num(depth)

    def cond_tree(self, depth=0, negated=False):
        """A condition as a tree: ('and'|'or', a, b), ('not', a) or ('leaf', text)."""
        r = self.rng
        choice = r.random() if depth < 2 else 1.0
        if choice < 0.2:
            return ("and", self.cond_tree(depth + 1, negated), self.cond_tree(depth + 1, negated))
        if choice < 0.32:
            return ("or", self.cond_tree(depth + 1, negated), self.cond_tree(depth + 1, negated))
        if choice < 0.4:
            return ("not", self.cond_tree(depth + 1, True))
        return ("leaf", self.predicate(depth, negated))

    def cond(self, depth=0):
        return render_cond(self.cond_tree(depth + 1, True))

    def predicate(self, depth, negated):
        r = self.rng
        kind = r.random()
        use_text = self.texts and r.random() < 0.35
        a = self.text(depth + 1) if use_text else self.num(depth + 1)
        other = (lambda: self.text(depth + 1)) if use_text else (lambda: self.num(depth + 1, plain=True))
        # BETWEEN's bounds and IN's items are never Null: with a Null among
        # them both are Unknown here whatever the other values.
        lit = self.literal_text if use_text else (lambda: self.num(depth + 2, plain=True, columns=False)[0])
        if kind < 0.4:
            right = other()[0] if r.random() < 0.5 else lit()
            return f"{a[0]} {r.choice(['=', '<>', '<', '<=', '>', '>='])} {right}"
        if kind < 0.52:
            low, high = lit(), lit()
            return f"{a[0]} {'NOT ' if r.random() < 0.25 else ''}BETWEEN {low} AND {high}"
        if kind < 0.67:
            neg = r.random() < 0.3
            items = [lit() for _ in range(r.randint(1, 4))]
            if not neg and not negated and r.random() < 0.2:
                items.append("NULL")
            return f"{a[0]} {'NOT ' if neg else ''}IN ({', '.join(items)})"
        if kind < 0.8 and self.texts:
            c = r.choice(self.texts).name
            pattern = "".join(r.choice(["%", "_", r.choice("abc01"), r.choice(ALNUM)]) for _ in range(r.randint(1, 4)))
            return f"{c} {'NOT ' if r.random() < 0.25 else ''}LIKE '{pattern}'"
        return f"{a[0]} IS {'NOT ' if r.random() < 0.4 else ''}NULL"


def render_cond(node):
    if node[0] == "leaf":
        return node[1]
    if node[0] == "not":
        return f"NOT ({render_cond(node[1])})"
    return f"({render_cond(node[1])} {node[0].upper()} {render_cond(node[2])})"


# --- queries --------------------------------------------------------------------------------------

class Query:
    """items: [(text, category)] ('*' expands to the table's columns);
    order: [(item index or 'key', descending, nulls last, by name)]."""

    def __init__(self, table, items, distinct, where, order, top):
        self.table, self.items, self.distinct, self.where, self.order, self.top = table, items, distinct, where, order, top

    def categories(self):
        out = []
        for text, cat in self.items:
            out.extend([c.category for c in self.table.columns] if text == "*" else [cat])
        return out

    def total(self):
        return bool(self.order) and (self.distinct or any(o[0] == "key" for o in self.order))

    def order_terms(self, peer):
        terms = []
        for ref, desc, last, by_name in self.order:
            if ref == "key":
                term = "id"
            elif by_name and self.items[ref][0] != "*":
                term = self.items[ref][0]
            else:
                term = str(self.position(ref))
            if desc:
                term += " DESC"
            if last:
                term += " NULLS LAST"
            elif desc and peer:
                term += " NULLS FIRST"  # ours: Nulls first both ways
            terms.append(term)
        return terms

    def position(self, ref):
        p = 1
        for text, _ in self.items[:ref]:
            p += len(self.table.columns) if text == "*" else 1
        return p

    def render(self, peer):
        head = "SELECT " + ("DISTINCT " if self.distinct else "")
        if self.top and not peer:
            n, s = self.top
            head += f"TOP {n}, {s} " if s != 1 else f"TOP {n} "
        sql = head + ", ".join(t for t, _ in self.items) + f" FROM {self.table.name}"
        if self.where is not None:
            sql += " WHERE " + render_cond(self.where)
        if self.order:
            sql += " ORDER BY " + ", ".join(self.order_terms(peer))
        if self.top and peer:
            sql += f" LIMIT {self.top[0]} OFFSET {self.top[1] - 1}"
        return sql


def make_query(rng, tables):
    table = rng.choice(tables)
    gen = Gen(rng, table)
    distinct = rng.random() < 0.25
    items = []
    if not distinct and rng.random() < 0.1:
        items.append(("*", None))
    for _ in range(rng.randint(1, 4) if not items else rng.randint(0, 1)):
        if rng.random() < 0.55:
            c = rng.choice(table.columns)
            if (c.name, c.category) not in items:
                items.append((c.name, c.category))
        else:
            text, cat, _ = gen.value()
            items.append((text, cat))
    if not items:
        items.append(("id", "i"))
    where = gen.cond_tree() if rng.random() < 0.7 else None
    order = []
    if rng.random() < 0.55:
        refs = list(range(len(items)))
        rng.shuffle(refs)
        if not distinct:
            refs = refs[:rng.randint(0, len(refs))] + ["key"]
        for ref in refs:
            by_name = ref != "key" and items[ref][0] in [c.name for c in table.columns] and rng.random() < 0.5
            order.append((ref, rng.random() < 0.4, rng.random() < 0.25, by_name))
    top = None
    if order and rng.random() < 0.4:
        top = (rng.randint(1, 12), rng.choice([1, 1, 2, 3, 10]))
    return Query(table, items, distinct, where, order, top)


# --- the two sides --------------------------------------------------------------------------------

def csv_value(v):
    if v is None:
        return "NULL"
    return repr(v) if isinstance(v, float) else str(v)


def load_statements(tables):
    out = []
    for t in tables:
        out.append(t.create(False))
        out.extend(t.inserts())
    return out


def load_ours(qrtool, folder, tables):
    args = [qrtool, "sql", folder]
    for text in load_statements(tables):
        args += ["-c", text]
    p = subprocess.run(args, capture_output=True, text=True, timeout=600)
    if p.returncode != 0:
        raise RuntimeError(f"loading the tables failed: {p.stderr.strip()[-1000:]}")


def load_peer(tables):
    db = sqlite3.connect(":memory:", isolation_level=None)
    for t in tables:
        db.execute(t.create(True))
        db.executemany(f"INSERT INTO {t.name} VALUES (" + ", ".join("?" for _ in t.columns) + ")", t.rows)
    return db


def run_ours(qrtool, folder, queries):
    """One answer per query: a list of rows (lists of texts) or ('error', message)."""
    args = [qrtool, "sql", folder, "--null", NULL_MARK, "--continue"]
    for q in queries:
        args += ["-c", q]
    p = subprocess.run(args, capture_output=True, text=True, timeout=600)
    if p.returncode not in (0, 1):
        # A crash: every query answers it, and each is tried again alone.
        return [("error", f"qrtool sql ended with {p.returncode}: {p.stderr.strip()[-500:]}")] * len(queries)
    failed = {}
    for line in p.stderr.splitlines():
        if line.startswith("qrtool sql: statement "):
            number = int(line.split()[3].rstrip(","))
            failed[number] = line
    if p.returncode != 0 and not failed:
        raise RuntimeError(f"qrtool sql failed: {p.stderr.strip()}")
    sets = p.stdout.split("\n\n") if p.stdout else []
    answers, k = [], 0
    for i in range(1, len(queries) + 1):
        if i in failed:
            answers.append(("error", failed[i]))
            continue
        rows = list(csv.reader(io.StringIO(sets[k] if k < len(sets) else "")))
        k += 1
        answers.append([[None if v == NULL_MARK else v for v in r] for r in rows[1:]])
    return answers


def run_peer(db, sql):
    try:
        return [list(r) for r in db.execute(sql).fetchall()]
    except sqlite3.Error as e:
        return ("error", f"peer: {e}")


# --- comparison ---------------------------------------------------------------------------------

def canonical(row, cats):
    out = []
    for v, cat in zip(row, cats):
        if v is None:
            out.append((0, 0))
        elif cat == "s":
            out.append((2, str(v)))
        else:
            try:
                out.append((1, float(v)))
            except ValueError:
                out.append((3, str(v)))
    return out


def sort_key(row):
    return [(k, float(f"{v:.9g}")) if k == 1 else (k, v) for k, v in row]


def same(ours, peer, query):
    if isinstance(ours, tuple) or isinstance(peer, tuple):
        return False
    cats = query.categories()
    if any(len(r) != len(cats) for r in ours) or len(ours) != len(peer):
        return False
    a = [canonical(r, cats) for r in ours]
    b = [canonical(r, cats) for r in peer]
    if not query.total():
        a.sort(key=sort_key)
        b.sort(key=sort_key)
    for ra, rb in zip(a, b):
        for (ka, va), (kb, vb) in zip(ra, rb):
            if ka != kb:
                return False
            if ka == 1:
                if not math.isclose(va, vb, rel_tol=1e-9, abs_tol=1e-9):
                    return False
            elif va != vb:
                return False
    return True


# --- shrinking ----------------------------------------------------------------------------------

class Scratch:
    """Fresh folders under one temporary root (in memory when /dev/shm is
    there: the loads sync every table they make)."""

    def __init__(self):
        base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.root = tempfile.mkdtemp(prefix="sqldiff-", dir=base)
        self.n = 0

    def folder(self):
        self.n += 1
        path = os.path.join(self.root, str(self.n))
        os.mkdir(path)
        return path

    def drop(self, path):
        shutil.rmtree(path, ignore_errors=True)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def differs(qrtool, scratch, query):
    folder = scratch.folder()
    try:
        load_ours(qrtool, folder, [query.table])
        ours = run_ours(qrtool, folder, [query.render(False)])[0]
    finally:
        scratch.drop(folder)
    peer = run_peer(load_peer([query.table]), query.render(True))
    return not same(ours, peer, query), ours, peer


def with_rows(query, rows):
    t = query.table
    return Query(Table(t.name, t.columns, rows, t.indexed), query.items, query.distinct, query.where, query.order,
                 query.top)


def smaller_conditions(node):
    if node[0] in ("and", "or"):
        yield node[1]
        yield node[2]
        for s in smaller_conditions(node[1]):
            yield (node[0], s, node[2])
        for s in smaller_conditions(node[2]):
            yield (node[0], node[1], s)
    elif node[0] == "not":
        yield node[1]
        for s in smaller_conditions(node[1]):
            yield ("not", s)


def smaller_queries(q):
    if q.top:
        yield Query(q.table, q.items, q.distinct, q.where, q.order, None)
    if q.where is not None:
        yield Query(q.table, q.items, q.distinct, None, q.order, q.top)
        for w in smaller_conditions(q.where):
            yield Query(q.table, q.items, q.distinct, w, q.order, q.top)
    if q.order and not q.top:
        yield Query(q.table, q.items, q.distinct, q.where, [], None)
    for i in range(len(q.items)):
        if len(q.items) == 1:
            break
        items = q.items[:i] + q.items[i + 1:]
        order = [(r if r == "key" or r < i else r - 1, d, l, n) for r, d, l, n in q.order if r != i]
        if q.top and not (order and (q.distinct or any(o[0] == "key" for o in order))):
            continue
        yield Query(q.table, items, q.distinct, q.where, order, q.top)
    if q.distinct and not q.top:
        yield Query(q.table, q.items, False, q.where, q.order, q.top)


def shrink(qrtool, scratch, query):
    # Fewer rows: halves, then quarters ... then single rows.
    rows = list(query.table.rows)
    chunk = max(1, len(rows) // 2)
    while rows and chunk >= 1:
        i, changed = 0, False
        while i < len(rows):
            trial = rows[:i] + rows[i + chunk:]
            if differs(qrtool, scratch, with_rows(query, trial))[0]:
                rows, changed = trial, True
            else:
                i += chunk
        if chunk == 1 and not changed:
            break
        chunk = max(1, chunk // 2) if not changed or chunk > 1 else 1
    query = with_rows(query, rows)
    # A smaller query, as long as one still differs.
    progress = True
    while progress:
        progress = False
        for smaller in smaller_queries(query):
            if differs(qrtool, scratch, smaller)[0]:
                query, progress = smaller, True
                break
    return query


def load_script(tables):
    return "qrtool sql db --create " + " ".join("-c " + shlex.quote(text) for text in load_statements(tables))


def script(qrtool, scratch, query):
    _, ours, peer = differs(qrtool, scratch, query)
    lines = [load_script([query.table])]
    lines.append("qrtool sql db --null NULL -c " + shlex.quote(query.render(False)))
    lines.append("# the peer: " + query.render(True))
    show = lambda a: a[1] if isinstance(a, tuple) else ";".join(",".join(csv_value(v) for v in r) for r in a)
    lines.append("# peer: " + show(peer))
    lines.append("# ours: " + show(ours))
    return "\n".join(lines)


# --- the run ------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description="SELECTs through qrtool sql against python's sqlite3")
    ap.add_argument("qrtool")
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--seeds", type=int)
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--per-seed", type=int, default=10)
    a = ap.parse_args()
    scale = os.environ.get("QR_FUZZ_SCALE", "") or "1"
    try:
        factor = float(scale)
    except ValueError:
        factor = 0
    if not factor >= 1:
        print(f"QR_FUZZ_SCALE must be a number of at least 1, not \"{scale}\"")
        return 2
    seeds = a.seeds if a.seeds is not None else max(1, math.ceil(round(a.queries * factor) / a.per_seed))
    scratch = Scratch()
    mismatches = queries_run = 0
    try:
        for seed in range(a.first, a.first + seeds):
            rng = random.Random(seed)
            tables = [make_table(rng, f"t{i + 1}") for i in range(rng.randint(1, 3))]
            queries = [make_query(rng, tables) for _ in range(a.per_seed)]
            folder = scratch.folder()
            load_ours(a.qrtool, folder, tables)
            ours = run_ours(a.qrtool, folder, [q.render(False) for q in queries])
            scratch.drop(folder)
            peer = load_peer(tables)
            for n, (q, answer) in enumerate(zip(queries, ours)):
                queries_run += 1
                if same(answer, run_peer(peer, q.render(True)), q):
                    continue
                mismatches += 1
                print(f"MISMATCH seed {seed} query {n + 1}: {q.render(False)}")
                if not differs(a.qrtool, scratch, q)[0]:
                    print(f"# only when run after the seed's earlier queries; ours: {answer}")
                    continue
                print(script(a.qrtool, scratch, shrink(a.qrtool, scratch, q)))
                print()
    finally:
        scratch.close()
    print(f"{queries_run} queries over {seeds} seeds (from {a.first}), {mismatches} mismatches")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
