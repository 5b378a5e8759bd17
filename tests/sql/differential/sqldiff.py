#!/usr/bin/env python3
"""Random SELECTs, and INSERT, UPDATE and DELETE statements, run
through `qrtool sql` and through python's sqlite3 over the same rows, and
their answers compared.

usage: sqldiff.py QRTOOL [--queries N | --seeds N] [--first SEED] [--per-seed Q]
                         [--dml S] [--joins J]

Each seed makes 1-3 tables of 0-200 rows (an INT key with unique values, and
INT, BIGINT, DOUBLE PRECISION and VARCHAR(n) columns holding [a-z0-9]{1,n},
some NOT NULL, some with a DEFAULT), makes them with CREATE TABLE and INSERT
through `qrtool sql` in a fresh folder and in an in-memory peer database, then runs Q queries (default 10) on
both.  The SQL kept to what both sides mean alike: + - * on values of at
most 1000, / by non-zero literals, AND OR NOT, comparisons, BETWEEN, IN
lists (no NULL in a list under a NOT), LIKE, IS [NOT] NULL, CASE, COALESCE,
NULLIF; DISTINCT; ORDER BY of result columns or positions; TOP n[, s] as the
peer's LIMIT n OFFSET s-1, only over a total order.  Conditions also hold
sub-queries over the seed's tables (read as "s"), each plain or correlated
with the outer row: IN (its column kept free of Nulls under a NOT), NOT IN
over a NOT NULL column, EXISTS and NOT EXISTS, and comparisons with a
scalar query of at most one row (keyed by the inner id).
Half as many again per seed, from an RNG of their own: GROUP BY (the key
or 1-2 columns) with HAVING over aggregates, aggregates over the whole
table, and DISTINCT without WHERE; the aggregates COUNT(*), COUNT(c),
COUNT(DISTINCT c), MIN, MAX, SUM and AVG over doubles.

Results are compared as multisets, or row by row when the ORDER BY is total
(the key appended, or every column of a DISTINCT result); doubles agree to a
relative 1e-9.  A mismatch (or a query only one side runs) is shrunk, fewer
rows and a smaller query that still differ, and printed as a shell script.

After them each seed runs --joins queries (default 4) over two tables: joins
of every kind (INNER, LEFT, RIGHT, FULL, CROSS, NATURAL, USING) with
qualified select items, ON conditions and WHEREs, and UNION [ALL], INTERSECT
and EXCEPT over SELECT DISTINCT operands (where EXCEPT and INTERSECT mean the
same on both sides); they are drawn from an rng of their own, so the earlier
queries of a seed stay what they were.  Each join also runs with the
optimizer off (#I-), so that the standard join and the hash and merge joins
the optimizer picks are each held to the peer's rows.

Each seed also makes one or two views over its tables (its key, some
columns, renamed by a column list or not, and an optional WHERE) on both
sides and runs Q/2 more queries on them as if they were tables.

Then each seed's DML round, S statements (default 8) on the same rows: INSERT
(VALUES, a column list, DEFAULT VALUES, a query of the same table), UPDATE
and DELETE with random WHEREs, some inside START TRANSACTION ... COMMIT or
ROLLBACK.  Both sides must succeed or fail alike on each statement, agree on
the rows a success changed (`--counts`), and hold the same tables at the end;
a mismatch is shrunk (fewer statements, smaller WHEREs, fewer rows) and
printed as a script too.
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
    """others: the tables a sub-query may read (none: no sub-queries); used:
    those the generated text reads besides the table."""

    def __init__(self, rng, table, others=(), changing=False):
        self.rng, self.table, self.changing = rng, table, changing
        self.nums = [c for c in table.columns if c.category != "s"]
        self.texts = [c for c in table.columns if c.category == "s"]
        self.others, self.used = list(others), []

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
        if not plain and depth < 3 and r.random() < 0.08:
            return self.num_function(depth)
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

    def num_function(self, depth):
        """ABS and ROUND of doubles, MOD of integers.  Ours computes ABS and
        ROUND as doubles whatever the argument, where the peer keeps an
        integer one whole, so an integer division after them differs; the
        peer's MOD answers a double, so it is cast back to an integer, and
        ours takes whole numbers only.  Divisors are never 0."""
        r = self.rng
        a = self.num(depth + 1)
        if a[1] == "i":
            d = r.choice([2, 3, 7, -3])
            return f"CAST(MOD({a[0]}, {d if d > 0 else f'({d})'}) AS INTEGER)", "i", abs(d)
        if r.random() < 0.5:
            return f"ABS({a[0]})", "f", a[2]
        return f"ROUND({a[0]})", "f", a[2] + 1

    @staticmethod
    def join(a, b):
        return "f" if "f" in (a[1], b[1]) else "i"

    def text(self, depth=0):
        r = self.rng
        if depth < 3 and r.random() < 0.08:
            # The data is lower case: upper case letters compare by case
            # here and by byte on the peer, so UPPER is kept to select items.
            return f"LOWER({self.text(depth + 1)[0]})", "s", 0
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
        if self.others and r.random() < 0.2:
            return r.choice([self.sub_in, self.sub_not_in, self.sub_exists, self.sub_scalar])(negated)
        kind = r.random()
        use_text = self.texts and r.random() < 0.35
        a = self.text(depth + 1) if use_text else self.num(depth + 1)
        other = (lambda: self.text(depth + 1)) if use_text else (lambda: self.num(depth + 1, plain=True))
        # BETWEEN's bounds and IN's items are never Null: with a Null among
        # them both are Unknown here whatever the other values.
        lit = self.literal_text if use_text else (lambda: self.num(depth + 2, plain=True, columns=False)[0])
        if kind < 0.4:
            right = other()[0] if r.random() < 0.5 else lit()
            if use_text and r.random() < 0.15:
                # Upper case on both sides: the two sides order upper case
                # letters alike as long as none meets a lower case one.
                return f"UPPER({a[0]}) {r.choice(['=', '<>', '<', '<=', '>', '>='])} UPPER({right})"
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


    # --- sub-queries ----------------------------------------------------------------------------
    # The inner table is read as "s", its columns qualified by it; a
    # correlation compares one of them with a column of the same kind of the
    # outer row, named by the outer table's name (which "s" never hides).

    def sub_table(self):
        t = self.rng.choice(self.others)
        if t is not self.table and t not in self.used:
            self.used.append(t)
        return t

    @staticmethod
    def kind(c):
        return "s" if c.category == "s" else "n"

    @staticmethod
    def never_null(t, c):
        """Only a key holds no Null for sure: the DML rounds insert Null
        ids where no index keeps them out."""
        return c.notnull or (c.name == "id" and t.indexed)

    def paired_columns(self, t, notnull=False):
        """(outer column, inner column) of the same kind; None when none."""
        pairs = [(o, c) for o in self.table.columns for c in t.columns
                 if self.kind(o) == self.kind(c) and (not notnull or self.never_null(t, c))]
        return self.rng.choice(pairs) if pairs else None

    def correlation(self, t):
        pair = self.paired_columns(t)
        return f"s.{pair[1].name} = {self.table.name}.{pair[0].name}" if pair else None

    def inner_where(self, t, correlated, also=()):
        """The inner WHERE: a filter on the inner table's own values, the
        correlation, and what the caller adds; None when empty."""
        r = self.rng
        parts = list(also)
        if r.random() < 0.5:
            inner = Gen(r, t)
            c = r.choice(t.columns)
            lit = inner.literal_text() if c.category == "s" else inner.literal_num()[0]
            parts.append(f"s.{c.name} {r.choice(['=', '<>', '<', '<=', '>', '>='])} {lit}")
        if correlated:
            link = self.correlation(t)
            if link:
                parts.append(link)
        return " AND ".join(parts) if parts else None

    def subquery(self, t, select, correlated, also=()):
        where = self.inner_where(t, correlated, also)
        return f"(SELECT {select} FROM {t.name} s" + (f" WHERE {where})" if where else ")")

    def sub_in(self, negated):
        """value IN (query), correlated or not.  A Null in the query's
        column makes a failed IN Unknown by the standard and False here:
        under a NOT the column is kept free of Nulls."""
        t = self.sub_table()
        pair = self.paired_columns(t)
        if not pair:
            return "1 = 1"
        outer, inner = pair
        also = [f"s.{inner.name} IS NOT NULL"] if negated and not self.never_null(t, inner) else []
        query = self.subquery(t, f"s.{inner.name}", self.rng.random() < 0.5, also)
        return f"{outer.name} IN {query}"

    def sub_not_in(self, negated):
        """value NOT IN (query) over a NOT NULL column, correlated or not."""
        t = self.sub_table()
        pair = self.paired_columns(t, notnull=True)
        if not pair:
            return "1 = 1"
        outer, inner = pair
        return f"{outer.name} NOT IN {self.subquery(t, f's.{inner.name}', self.rng.random() < 0.5)}"

    def sub_exists(self, negated):
        """[NOT] EXISTS (query), correlated or not."""
        t = self.sub_table()
        word = "NOT EXISTS" if self.rng.random() < 0.4 else "EXISTS"
        return f"{word} {self.subquery(t, '*', self.rng.random() < 0.6)}"

    def sub_scalar(self, negated):
        """A comparison with a scalar query of at most one row: the inner
        key equals a literal or, correlated, an integer of the outer row."""
        r = self.rng
        t = self.sub_table()
        if self.changing and not t.indexed:
            # Ids are unique as made; a DML round may repeat them.
            return self.sub_exists(negated)
        pair = self.paired_columns(t)
        if not pair:
            return "1 = 1"
        outer, inner = pair
        ints = [c for c in self.table.columns if c.category == "i"]
        if r.random() < 0.5:
            key = f"s.id = {self.table.name}.{r.choice(ints).name}"
        else:
            ids = [row[0] for row in t.rows]
            v = r.choice(ids) if ids and r.random() < 0.8 else r.randint(-5, 5)
            key = f"s.id = {v}" if v >= 0 else f"s.id = ({v})"
        query = f"(SELECT s.{inner.name} FROM {t.name} s WHERE {key})"
        op = r.choice(['=', '<>', '<', '<=', '>', '>='])
        return f"{outer.name} {op} {query}" if r.random() < 0.7 else f"{query} {op} {outer.name}"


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

    def __init__(self, table, items, distinct, where, order, top, extra=()):
        self.table, self.items, self.distinct, self.where, self.order, self.top = table, items, distinct, where, order, top
        self.extra = list(extra)  # the other tables its sub-queries read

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
    gen = Gen(rng, table, tables)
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
            if cat == "s" and rng.random() < 0.2:
                text = f"UPPER({text})"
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
    return Query(table, items, distinct, where, order, top, gen.used)


# --- views ---------------------------------------------------------------------------------------
# Each seed also makes views over its tables, on both sides, and queries
# them beside the base tables: a view is queried as the table it stands
# for.  The views come from a generator of their own, so the base tables'
# queries of a seed stay those of earlier runs.

class View:
    """A view over `base`: its key, some columns (renamed through a column
    list, or not) and an optional condition.  It answers as a table: name,
    columns and (unfiltered) rows for the values conditions pick."""

    def __init__(self, name, base, picked, renamed, where):
        self.name, self.base, self.picked, self.renamed, self.where = name, base, picked, renamed, where
        self.columns = [Column("id", "int")] + [
            Column(f"v{i + 1}" if renamed else c.name, c.kind, c.size) for i, c in enumerate(picked)]
        index = [base.columns.index(c) for c in [base.columns[0]] + picked]
        self.rows = [[row[i] for i in index] for row in base.rows]
        self.indexed = False

    def create(self):
        head = f"CREATE VIEW {self.name}"
        if self.renamed:
            head += " (" + ", ".join(c.name for c in self.columns) + ")"
        sql = head + " AS SELECT " + ", ".join(["id"] + [c.name for c in self.picked]) + f" FROM {self.base.name}"
        if self.where is not None:
            sql += " WHERE " + render_cond(self.where)
        return sql


def make_views(rng, tables):
    views = []
    for n in range(rng.randint(1, 2)):
        base = rng.choice(tables)
        others = base.columns[1:]
        picked = rng.sample(others, rng.randint(1, len(others)))
        where = Gen(rng, base).cond_tree() if rng.random() < 0.6 else None
        views.append(View(f"v{n + 1}", base, picked, rng.random() < 0.4, where))
    return views


def view_mismatch(view, query, ours, peer):
    show = lambda a: a[1] if isinstance(a, tuple) else ";".join(",".join(csv_value(v) for v in r) for r in a)
    return "\n".join([load_script([view.base]),
                      "qrtool sql db -c " + shlex.quote(view.create()),
                      "qrtool sql db --null NULL -c " + shlex.quote(query.render(False)),
                      "# peer: " + show(peer), "# ours: " + show(ours)])


# --- grouping -------------------------------------------------------------------------------------
# GROUP BY with HAVING and aggregates, aggregates over the whole table, and
# DISTINCT without WHERE (which one index may answer).  Drawn from an RNG of
# their own, so that the other queries of a seed stay what they were.

class GroupQuery:
    """groups: column names of GROUP BY; items: [(text, category)]; having:
    a condition over aggregates (text) or None."""

    def __init__(self, table, groups, items, where, having, distinct=False):
        self.table, self.groups, self.items, self.where, self.having = table, groups, items, where, having
        self.distinct = distinct

    def categories(self):
        return [cat for _, cat in self.items]

    def total(self):
        return False

    def render(self, peer):
        sql = "SELECT " + ("DISTINCT " if self.distinct else "") + ", ".join(t for t, _ in self.items)
        sql += f" FROM {self.table.name}"
        if self.where is not None:
            sql += " WHERE " + render_cond(self.where)
        if self.groups:
            sql += " GROUP BY " + ", ".join(self.groups)
        if self.having is not None:
            sql += " HAVING " + self.having
        return sql

    def with_table(self, table):
        return GroupQuery(table, self.groups, self.items, self.where, self.having, self.distinct)

    def smaller(self):
        make = lambda **k: GroupQuery(k.get("table", self.table), k.get("groups", self.groups),
                                      k.get("items", self.items), k.get("where", self.where),
                                      k.get("having", self.having), self.distinct)
        if self.having is not None:
            yield make(having=None)
        if self.where is not None:
            yield make(where=None)
            for w in smaller_conditions(self.where):
                yield make(where=w)
        for i in range(len(self.items)):
            if len(self.items) > 1:
                yield make(items=self.items[:i] + self.items[i + 1:])


def make_aggregate(rng, table):
    """(text, category) of one aggregate over a column of the table."""
    column = rng.choice(table.columns)
    nums = [c for c in table.columns if c.category != "s"]
    doubles = [c for c in table.columns if c.kind == "double"]
    r = rng.random()
    if r < 0.2:
        return "COUNT(*)", "i"
    if r < 0.35:
        return f"COUNT({column.name})", "i"
    if r < 0.45:
        return f"COUNT(DISTINCT {column.name})", "i"
    if r < 0.65:
        kind = rng.choice(["MIN", "MAX"])
        return f"{kind}({column.name})", column.category
    if r < 0.85 and nums:
        c = rng.choice(nums)
        return f"SUM({c.name})", c.category
    if doubles:
        # Over integers ours truncates the mean, the peer does not.
        return f"AVG({rng.choice(doubles).name})", "f"
    return "COUNT(*)", "i"


def make_having(rng, table, gen):
    text, cat = make_aggregate(rng, table)
    if cat == "s":
        lit = gen.literal_text()
    else:
        lit = gen.literal_num(small=rng.random() < 0.5)[0]
    leaf = f"{text} {rng.choice(['=', '<>', '<', '<=', '>', '>='])} {lit}"
    if rng.random() < 0.25:
        other, _ = make_aggregate(rng, table)
        leaf = f"({leaf} {rng.choice(['AND', 'OR'])} {other} IS {'NOT ' if rng.random() < 0.5 else ''}NULL)"
    return f"NOT ({leaf})" if rng.random() < 0.15 else leaf


def make_group_query(rng, tables):
    table = rng.choice(tables)
    gen = Gen(rng, table)
    r = rng.random()
    if r < 0.15:
        # DISTINCT over columns alone, without WHERE.
        columns = rng.sample(table.columns, rng.randint(1, min(2, len(table.columns))))
        if rng.random() < 0.4:
            columns = [table.columns[0]]
        return GroupQuery(table, [], [(c.name, c.category) for c in columns], None, None, True)
    where = gen.cond_tree() if rng.random() < 0.5 else None
    if r < 0.35:
        items = [make_aggregate(rng, table) for _ in range(rng.randint(1, 3))]
        having = make_having(rng, table, gen) if rng.random() < 0.2 else None
        return GroupQuery(table, [], items, where, having)
    groups = rng.sample(table.columns, rng.randint(1, min(2, len(table.columns))))
    if rng.random() < 0.3:
        groups = [table.columns[0]]  # the key: its index may give the groups
    shown = [c for c in groups if rng.random() < 0.8] or [groups[0]]
    rng.shuffle(shown)
    items = [(c.name, c.category) for c in shown]
    items += [make_aggregate(rng, table) for _ in range(rng.randint(0, 3))]
    rng.shuffle(items)
    having = make_having(rng, table, gen) if rng.random() < 0.4 else None
    return GroupQuery(table, [c.name for c in groups], items, where, having)


# --- joins and set operations ---------------------------------------------------------------------
# Drawn from an rng of their own after each seed's single-table queries, so
# that those stay what they were.  Answers are compared as multisets.

def qualified_table(table, alias, skip=()):
    """The table's columns named alias.column (merged ones left out), for Gen."""
    cols = [Column(f"{alias}.{c.name}", c.kind, c.size) for c in table.columns if c.name not in skip]
    keep = [i for i, c in enumerate(table.columns) if c.name not in skip]
    return cols, [[row[i] for i in keep] for row in table.rows]


class JoinQuery:
    """left [NATURAL] kind JOIN right [ON ... | USING (...)] with qualified
    select items (merged columns unqualified) and an optional WHERE."""

    def __init__(self, left, right, kind, natural, using, on, items, where):
        self.left, self.right, self.kind, self.natural = left, right, kind, natural
        self.using, self.on, self.items, self.where = using, on, items, where

    @property
    def tables(self):
        return [self.left] if self.right is self.left else [self.left, self.right]

    def categories(self):
        out = []
        for text, cat in self.items:
            # A star over an ON or CROSS join: the left table's columns, then the right one's.
            out.extend([c.category for c in self.left.columns + self.right.columns] if text == "*" else [cat])
        return out

    def total(self):
        return False

    def render(self, peer):
        head = "SELECT " + ", ".join(t for t, _ in self.items)
        join = f" {'NATURAL ' if self.natural else ''}{self.kind} JOIN "
        sql = f"{head} FROM {self.left.name} l{join}{self.right.name} r"
        if self.on is not None:
            sql += " ON " + render_cond(self.on)
        elif self.using:
            sql += " USING (" + ", ".join(self.using) + ")"
        if self.where is not None:
            sql += " WHERE " + render_cond(self.where)
        return sql

    def with_tables(self, tables):
        left = tables[0]
        right = left if self.right is self.left else tables[1]
        return JoinQuery(left, right, self.kind, self.natural, self.using, self.on, self.items, self.where)

    def smaller(self):
        if self.where is not None:
            yield JoinQuery(self.left, self.right, self.kind, self.natural, self.using, self.on, self.items, None)
            for w in smaller_conditions(self.where):
                yield JoinQuery(self.left, self.right, self.kind, self.natural, self.using, self.on, self.items, w)
        if self.on is not None:
            for c in smaller_conditions(self.on):
                yield JoinQuery(self.left, self.right, self.kind, self.natural, self.using, c, self.items, self.where)
        for i in range(len(self.items)):
            if len(self.items) > 1:
                yield JoinQuery(self.left, self.right, self.kind, self.natural, self.using, self.on,
                                self.items[:i] + self.items[i + 1:], self.where)


def common_columns(left, right):
    """Names both tables have with one category: what NATURAL may pair."""
    rc = {c.name: c for c in right.columns}
    return [c.name for c in left.columns if c.name in rc and rc[c.name].category == c.category]


def make_join_query(rng, tables):
    left, right = rng.choice(tables), rng.choice(tables)
    kind = rng.choice(["INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL", "USING"])
    if kind == "CROSS" and len(left.rows) * len(right.rows) > 4000:
        kind = "INNER"
    natural, using, merged = False, None, []
    common = common_columns(left, right)
    names = {c.name for c in left.columns} & {c.name for c in right.columns}
    if kind == "NATURAL":
        # NATURAL pairs every common name; types must agree for both sides.
        if len(common) == len(names):
            natural, merged = True, common
        else:
            using = merged = ["id"]
        kind = rng.choice(["INNER", "LEFT", "RIGHT", "FULL"])
    elif kind == "USING":
        using = merged = ["id"] + [n for n in common if n != "id" and rng.random() < 0.3]
        kind = rng.choice(["INNER", "LEFT", "RIGHT", "FULL"])
    lcols, lrows = qualified_table(left, "l", merged)
    rcols, rrows = qualified_table(right, "r", merged)
    mcols = [Column(n, next(c for c in left.columns if c.name == n).kind, 12) for n in merged]
    width = max(len(lrows), len(rrows))
    pad = lambda rows, n: [rows[i] if i < len(rows) else [None] * n for i in range(width)]
    both = Table("j", mcols + lcols + rcols,
                 [[None] * len(mcols) + a + b for a, b in zip(pad(lrows, len(lcols)), pad(rrows, len(rcols)))],
                 False)
    on = None
    if kind != "CROSS" and not natural and not using:
        pairs = [(a, b) for a in lcols for b in rcols if a.category == b.category and
                 (a.category != "f" or b.category == "f")]
        eq = rng.choice([p for p in pairs if p[0].name == "l.id" and p[1].name == "r.id"] or pairs)
        on = ("leaf", f"{eq[0].name} = {eq[1].name}")
        if rng.random() < 0.35:
            extra = Gen(rng, both).cond_tree(1)
            on = (rng.choice(["and", "and", "or"]), on, extra)
    items = []
    if not merged and rng.random() < 0.15:
        items.append(("*", None))
    for _ in range(rng.randint(1, 4) if not items else 0):
        c = rng.choice(both.columns)
        if (c.name, c.category) not in items:
            items.append((c.name, c.category))
    where = Gen(rng, both).cond_tree() if rng.random() < 0.4 else None
    return JoinQuery(left, right, kind, natural, using, on, items, where)


class SetQuery:
    """SELECT DISTINCT ... FROM a [WHERE] op SELECT DISTINCT ... FROM b
    [WHERE] ...: DISTINCT operands, where the peer's set semantics and ours
    agree."""

    def __init__(self, operands, ops):
        self.operands, self.ops = operands, ops  # operands: [(table, columns, where)]

    @property
    def tables(self):
        out = []
        for t, _, _ in self.operands:
            if all(t is not o for o in out):
                out.append(t)
        return out

    def categories(self):
        return [c.category for c in self.operands[0][1]]

    def total(self):
        return False

    def render(self, peer):
        parts = []
        for table, cols, where in self.operands:
            sql = "SELECT DISTINCT " + ", ".join(c.name for c in cols) + f" FROM {table.name}"
            if where is not None:
                sql += " WHERE " + render_cond(where)
            parts.append(sql)
        out = parts[0]
        for op, part in zip(self.ops, parts[1:]):
            out += f" {op} {part}"
        return out

    def with_tables(self, tables):
        mapping = {id(old): new for old, new in zip(self.tables, tables)}
        return SetQuery([(mapping[id(t)], c, w) for t, c, w in self.operands], self.ops)

    def smaller(self):
        for i, (t, c, w) in enumerate(self.operands):
            if w is not None:
                yield SetQuery(self.operands[:i] + [(t, c, None)] + self.operands[i + 1:], self.ops)
        if len(self.operands) > 2:
            yield SetQuery(self.operands[:-1], self.ops[:-1])


def make_set_query(rng, tables):
    first = rng.choice(tables)
    cols = rng.sample(first.columns, rng.randint(1, min(3, len(first.columns))))
    operands = [(first, cols, Gen(rng, first).cond_tree() if rng.random() < 0.5 else None)]
    # INTERSECT binds tighter here and the peer reads left to right, and
    # EXCEPT keeps the repeats UNION ALL left while the peer's removes them:
    # three operands are intersected only with each other, and UNION ALL
    # comes last.
    count = rng.choice([1, 1, 1, 2])
    if count == 1:
        ops = [rng.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])]
    elif rng.random() < 0.2:
        ops = ["INTERSECT", "INTERSECT"]
    else:
        ops = [rng.choice(["UNION", "EXCEPT"]), rng.choice(["UNION", "UNION ALL", "EXCEPT"])]
    for _ in range(count):
        # An operand of the same width whose columns match by category.
        candidates = []
        for t in tables:
            picked = []
            for c in cols:
                fits = [d for d in t.columns if d.category == c.category and d not in picked]
                if not fits:
                    break
                picked.append(rng.choice(fits))
            if len(picked) == len(cols):
                candidates.append((t, picked))
        t, picked = rng.choice(candidates)
        operands.append((t, picked, Gen(rng, t).cond_tree() if rng.random() < 0.5 else None))
    return SetQuery(operands, ops)


def make_multi_query(rng, tables):
    return make_join_query(rng, tables) if rng.random() < 0.6 else make_set_query(rng, tables)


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


def crashed(p):
    """A signal, or a sanitizer's report (which ends the run with 1, as a
    failing statement does)."""
    return p.returncode not in (0, 1) or "Sanitizer" in p.stderr or "runtime error:" in p.stderr


def run_ours(qrtool, folder, queries):
    """One answer per query: a list of rows (lists of texts) or ('error', message)."""
    args = [qrtool, "sql", folder, "--null", NULL_MARK, "--continue"]
    for q in queries:
        args += ["-c", q]
    p = subprocess.run(args, capture_output=True, text=True, timeout=600)
    if crashed(p):
        # A crash: every query answers it, and each is tried again alone.
        return [("error", f"qrtool sql crashed ({p.returncode}): {p.stderr.strip()[-500:]}")] * len(queries)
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


def query_tables(query):
    """The tables a query reads: a join's, or a query's own and those its
    sub-queries read."""
    return query.tables if hasattr(query, "tables") else [query.table] + getattr(query, "extra", [])


def differs(qrtool, scratch, query):
    folder = scratch.folder()
    tables = query_tables(query)
    try:
        load_ours(qrtool, folder, tables)
        ours = run_ours(qrtool, folder, [query.render(False)])[0]
    finally:
        scratch.drop(folder)
    peer = run_peer(load_peer(tables), query.render(True))
    return not same(ours, peer, query), ours, peer


def with_rows(query, rows):
    t = query.table
    if isinstance(query, GroupQuery):
        return query.with_table(Table(t.name, t.columns, rows, t.indexed))
    return Query(Table(t.name, t.columns, rows, t.indexed), query.items, query.distinct, query.where, query.order,
                 query.top, query.extra)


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
    if isinstance(q, GroupQuery):
        yield from q.smaller()
        return
    if q.top:
        yield Query(q.table, q.items, q.distinct, q.where, q.order, None, q.extra)
    if q.where is not None:
        yield Query(q.table, q.items, q.distinct, None, q.order, q.top, q.extra)
        for w in smaller_conditions(q.where):
            yield Query(q.table, q.items, q.distinct, w, q.order, q.top, q.extra)
    if q.order and not q.top:
        yield Query(q.table, q.items, q.distinct, q.where, [], None, q.extra)
    for i in range(len(q.items)):
        if len(q.items) == 1:
            break
        items = q.items[:i] + q.items[i + 1:]
        order = [(r if r == "key" or r < i else r - 1, d, l, n) for r, d, l, n in q.order if r != i]
        if q.top and not (order and (q.distinct or any(o[0] == "key" for o in order))):
            continue
        yield Query(q.table, items, q.distinct, q.where, order, q.top, q.extra)
    if q.distinct and not q.top:
        yield Query(q.table, q.items, False, q.where, q.order, q.top, q.extra)


def shrink_multi(qrtool, scratch, query):
    """A join or set query: fewer rows in each table, then a smaller query."""
    tables = query_tables(query)
    for i, t in enumerate(tables):
        def test(rows, i=i, t=t):
            trial = list(query_tables(query))
            trial[i] = Table(t.name, t.columns, rows, t.indexed)
            return differs(qrtool, scratch, query.with_tables(trial))[0]
        rows = shrink_list(list(t.rows), test)
        trial = list(query_tables(query))
        trial[i] = Table(t.name, t.columns, rows, t.indexed)
        query = query.with_tables(trial)
    progress = True
    while progress:
        progress = False
        for smaller in query.smaller():
            if differs(qrtool, scratch, smaller)[0]:
                query, progress = smaller, True
                break
    return query


def shrink(qrtool, scratch, query):
    if hasattr(query, "tables"):
        return shrink_multi(qrtool, scratch, query)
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
    lines = [load_script(query_tables(query))]
    lines.append("qrtool sql db --null NULL -c " + shlex.quote(query.render(False)))
    lines.append("# the peer: " + query.render(True))
    show = lambda a: a[1] if isinstance(a, tuple) else ";".join(",".join(csv_value(v) for v in r) for r in a)
    lines.append("# peer: " + show(peer))
    lines.append("# ours: " + show(ours))
    return "\n".join(lines)


# --- DML rounds -----------------------------------------------------------------------------------
# After a seed's queries its tables are changed by random INSERT, UPDATE and
# DELETE statements, some inside START TRANSACTION ... COMMIT or ROLLBACK,
# run one by one on both sides.  Each statement must succeed or fail on both,
# a success change as many rows on both, and at the end the tables hold the
# same rows.

class Dml:
    """kind: insert update delete alter start commit rollback; table: the name the
    statement changes (None for the transaction statements); where: its
    condition tree, kept apart so that shrinking can make it smaller."""

    def __init__(self, kind, table, text, where=None, column=None):
        self.kind, self.table, self.text, self.where, self.column = kind, table, text, where, column

    def render(self, peer):
        if peer and self.kind == "start":
            return "BEGIN"
        return self.text + ("" if self.where is None else " WHERE " + render_cond(self.where))


def insert_value(rng, table, column):
    if rng.random() < 0.08:
        return "NULL"
    if column.name == "id":
        if table.rows and rng.random() < 0.3:
            return sql_literal(rng.choice(table.rows)[0])
        return str(rng.randint(-2000, 2000))
    if column.kind in ("int", "bigint"):
        return str(rng.randint(-1000, 1000))
    if column.kind == "double":
        return repr(rng.choice([float(rng.randint(-20, 20)), rng.randint(-4000, 4000) / 4,
                                round(rng.uniform(-1000, 1000), rng.randint(0, 6))]))
    # Now and then one character too many: both sides refuse it.
    size = column.size + 1 if rng.random() < 0.05 else rng.randint(1, column.size)
    return "'" + "".join(rng.choice("abc01" if rng.random() < 0.5 else ALNUM) for _ in range(size)) + "'"


def assigned_value(rng, gen, column):
    """A value for SET: of the column's kind, an integer of at most 1000 for
    integer columns, so that later arithmetic stays inside INT.  Plain, as a
    comparison's right side: CASE and NULLIF are checked against the column's
    type and must match it exactly."""
    r = rng.random()
    if r < 0.1:
        return "NULL"
    if r < 0.25:
        return insert_value(rng, gen.table, column)
    if column.category == "s":
        return gen.text()[0] if gen.texts else insert_value(rng, gen.table, column)
    for _ in range(20):
        text, cat, bound = gen.num(plain=True)
        if column.category == "f" and bound <= 1e6:
            return text
        if cat == "i" and bound <= 1000:
            return text
    return insert_value(rng, gen.table, column)


def make_statement(rng, tables):
    table = rng.choice(tables)
    # Sub-queries read only the other tables: the changed one's rows move
    # under a statement that reads them again.
    gen = Gen(rng, table, [t for t in tables if t is not table], changing=True)
    # The key takes no part in the values computed: it may grow past 1000.
    gen.nums = [c for c in gen.nums if c.name != "id"]
    where = lambda p: gen.cond_tree() if rng.random() < p else None
    r = rng.random()
    if r < 0.4:
        columns = list(table.columns)
        head = f"INSERT INTO {table.name}"
        if rng.random() < 0.4:
            columns = [c for c in columns if rng.random() < 0.6 or (c.name == "id" and rng.random() < 0.9)]
            if not columns or rng.random() < 0.05:
                return Dml("insert", table.name, f"INSERT INTO {table.name} DEFAULT VALUES")
            rng.shuffle(columns)
            head += " (" + ", ".join(c.name for c in columns) + ")"
        source = rng.choice(tables)
        if source is not table and rng.random() < 0.15:
            # Rows of another table, each column from one of the same kind.
            pairs = []
            for c in columns:
                like = [o for o in source.columns if o.category == c.category]
                if like:
                    pairs.append((c, rng.choice(like)))
            if pairs:
                text = (f"INSERT INTO {table.name} (" + ", ".join(c.name for c, _ in pairs) + ") SELECT " +
                        ", ".join(o.name for _, o in pairs) + f" FROM {source.name}")
                return Dml("insert", table.name, text, Gen(rng, source).cond_tree() if rng.random() < 0.7 else None)
        if rng.random() < 0.2:
            k = rng.choice([1, 7, 1000])
            items = [f"id + {k}" if c.name == "id" else c.name for c in columns]
            text = f"{head} SELECT {', '.join(items)} FROM {table.name}"
            return Dml("insert", table.name, text, where(0.8))
        rows = ["(" + ", ".join(insert_value(rng, table, c) for c in columns) + ")"
                for _ in range(rng.choice([1, 1, 2, 3]))]
        return Dml("insert", table.name, f"{head} VALUES {', '.join(rows)}")
    if r < 0.75:
        # The key is changed only where no index checks it: row by row a
        # unique key meets transient duplicates in an order each side picks.
        targets = [c for c in table.columns if c.name != "id" or not table.indexed]
        if not targets:
            return Dml("delete", table.name, f"DELETE FROM {table.name}", where(0.9))
        if table.indexed and table.rows and rng.random() < 0.1:
            # One row's key moved, now and then onto another row's.
            old, new = rng.choice(table.rows)[0], insert_value(rng, table, table.columns[0])
            return Dml("update", table.name, f"UPDATE {table.name} SET id = {new}", ("leaf", f"id = {old}"))
        pairs = [(x, y) for x in targets for y in targets if x is not y and x.kind == y.kind and x.size == y.size]
        if pairs and rng.random() < 0.1:
            x, y = rng.choice(pairs)  # each side reads the row as it was before the statement
            return Dml("update", table.name, f"UPDATE {table.name} SET {x.name} = {y.name}, {y.name} = {x.name}",
                       where(0.5))
        chosen = rng.sample(targets, min(len(targets), rng.choice([1, 1, 2])))
        sets = ", ".join(f"{c.name} = {assigned_value(rng, gen, c)}" for c in chosen)
        return Dml("update", table.name, f"UPDATE {table.name} SET {sets}", where(0.85))
    return Dml("delete", table.name, f"DELETE FROM {table.name}", where(0.9))


def add_column(rng, tables, n):
    """ALTER TABLE ... ADD COLUMN with a DEFAULT the existing rows take.  The
    table's model keeps its columns: the tables are made from it, and later
    statements that list every column fail alike on both sides."""
    table = rng.choice(tables)
    kind, category = rng.choice([("INT", "i"), ("DOUBLE PRECISION", "f"), ("VARCHAR(4)", "s")])
    if rng.random() < 0.15:
        default = "NULL"
    elif category == "i":
        default = str(rng.randint(-1000, 1000))
    elif category == "f":
        default = repr(rng.randint(0, 4000) / 4)  # a default here takes no sign before a fraction
    else:
        default = "'" + random_text(rng, ALNUM, 4) + "'"
    column = Column(f"x{n}", {"i": "int", "f": "double", "s": "varchar"}[category], 4)
    return Dml("alter", table.name, f"ALTER TABLE {table.name} ADD COLUMN {column.name} {kind} DEFAULT {default}",
               column=column)


def make_round(rng, tables, count):
    out, open_at = [], None
    while len(out) < count:
        if open_at is None and rng.random() < 0.04:
            # Table definitions change only outside a transaction here.
            out.append(add_column(rng, tables, len(out)))
        elif open_at is None and rng.random() < 0.15:
            out.append(Dml("start", None, "START TRANSACTION"))
            open_at = len(out)
        elif open_at is not None and len(out) - open_at >= rng.randint(1, 4):
            kind = rng.choice(["commit", "rollback"])
            out.append(Dml(kind, None, kind.upper()))
            open_at = None
        else:
            out.append(make_statement(rng, tables))
    if open_at is not None:
        kind = rng.choice(["commit", "rollback"])
        out.append(Dml(kind, None, kind.upper()))
    return out


def run_dml_ours(qrtool, folder, statements, tables):
    """(outcomes, contents): per statement ('error', line) or its rows
    affected; per table its rows, or the error that kept them unread."""
    args = [qrtool, "sql", folder, "--counts", "--continue"]
    for d in statements:
        args += ["-c", d.render(False)]
    # Without a -c it would read its standard input.
    p = subprocess.run(args if statements else ["true"], capture_output=True, text=True, timeout=600)
    if crashed(p):
        crash = ("error", f"qrtool sql crashed ({p.returncode}): {p.stderr.strip()[-500:]}")
        return [crash] * len(statements), {t.name: crash for t in tables}
    failed = {}
    for line in p.stderr.splitlines():
        if line.startswith("qrtool sql: statement "):
            failed[int(line.split()[3].rstrip(","))] = line
    counts = [int(line.split(":")[1]) for line in p.stdout.splitlines() if line.startswith("-- rows affected:")]
    outcomes = []
    for i in range(1, len(statements) + 1):
        if i in failed:
            outcomes.append(("error", failed[i]))
        else:
            outcomes.append(counts.pop(0) if counts else ("error", "no rows-affected line"))
    answers = run_ours(qrtool, folder, [f"SELECT * FROM {t.name}" for t in tables])
    return outcomes, {t.name: a for t, a in zip(tables, answers)}


def run_dml_peer(db, statements, tables):
    outcomes = []
    for d in statements:
        try:
            outcomes.append(db.execute(d.render(True)).rowcount)
        except sqlite3.Error as e:
            outcomes.append(("error", f"peer: {e}"))
    if db.in_transaction:
        db.execute("ROLLBACK")  # as ours ends a session that left one open
    return outcomes, {t.name: run_peer(db, f"SELECT * FROM {t.name}") for t in tables}


def dml_mismatch(statements, tables, ours, peer):
    """The first difference as a text, None when the two sides agree."""
    for n, (d, a, b) in enumerate(zip(statements, ours[0], peer[0])):
        if isinstance(a, tuple) != isinstance(b, tuple):
            return f"statement {n + 1} {'fails' if isinstance(a, tuple) else 'runs'} here, not on the peer"
        if not isinstance(a, tuple) and d.kind in ("insert", "update", "delete") and a != b:
            return f"statement {n + 1} changed {a} rows here, {b} on the peer"
    for t in tables:
        added = [d.column for d in statements if d.kind == "alter" and d.table == t.name]
        whole = Query(Table(t.name, t.columns + added, t.rows, t.indexed), [("*", None)], False, None, [], None)
        if not same(ours[1][t.name], peer[1][t.name], whole):
            return f"table {t.name} differs at the end"
    return None


def dml_differs(qrtool, scratch, tables, statements):
    folder = scratch.folder()
    try:
        load_ours(qrtool, folder, tables)
        ours = run_dml_ours(qrtool, folder, statements, tables)
    finally:
        scratch.drop(folder)
    peer = run_dml_peer(load_peer(tables), statements, tables)
    return dml_mismatch(statements, tables, ours, peer), ours, peer


def shrink_list(items, still_differs):
    """Drops chunks of items, halves down to single ones, while it differs."""
    chunk = max(1, len(items) // 2)
    while items:
        i, changed = 0, False
        while i < len(items):
            trial = items[:i] + items[i + chunk:]
            if still_differs(trial):
                items, changed = trial, True
            else:
                i += chunk
        if chunk == 1 and not changed:
            break
        chunk = max(1, chunk // 2)
    return items


def shrink_dml(qrtool, scratch, tables, statements):
    test = lambda ts, ss: dml_differs(qrtool, scratch, ts, ss)[0] is not None
    statements = shrink_list(statements, lambda ss: test(tables, ss))
    used = {d.table for d in statements}
    kept = [t for t in tables if t.name in used]
    if kept and test(kept, statements):
        tables = kept
    # Smaller conditions, as long as one still differs.
    progress = True
    while progress:
        progress = False
        for n, d in enumerate(statements):
            if d.where is None:
                continue
            for w in [None] + list(smaller_conditions(d.where)):
                trial = statements[:n] + [Dml(d.kind, d.table, d.text, w)] + statements[n + 1:]
                if test(tables, trial):
                    statements, progress = trial, True
                    break
            if progress:
                break
    for n in range(len(tables)):
        t = tables[n]
        with_rows = lambda rows: tables[:n] + [Table(t.name, t.columns, rows, t.indexed)] + tables[n + 1:]
        rows = shrink_list(list(t.rows), lambda rows: test(with_rows(rows), statements))
        tables = with_rows(rows)
    return tables, statements


def dml_script(qrtool, scratch, tables, statements):
    why, ours, peer = dml_differs(qrtool, scratch, tables, statements)
    lines = [load_script(tables)]
    if statements:
        lines.append("qrtool sql db --counts --continue " +
                     " ".join("-c " + shlex.quote(d.render(False)) for d in statements))
    for t in tables:
        lines.append(f"qrtool sql db --null NULL -c 'SELECT * FROM {t.name}'")
    if any(d.kind == "start" for d in statements):
        lines.append("# the peer runs START TRANSACTION as BEGIN")
    lines.append(f"# {why}")
    show = lambda a: a[1] if isinstance(a, tuple) else str(a)
    lines.append("# peer: " + "; ".join(show(a) for a in peer[0]))
    lines.append("# ours: " + "; ".join(show(a) for a in ours[0]))
    for t in tables:
        rows = lambda a: a[1] if isinstance(a, tuple) else ";".join(",".join(csv_value(v) for v in r) for r in a)
        lines.append(f"# {t.name} peer: {rows(peer[1][t.name])}")
        lines.append(f"# {t.name} ours: {rows(ours[1][t.name])}")
    return "\n".join(lines)


# --- the run ------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description="SELECTs through qrtool sql against python's sqlite3")
    ap.add_argument("qrtool")
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--seeds", type=int)
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--per-seed", type=int, default=10)
    ap.add_argument("--dml", type=int, default=8, help="statements of each seed's DML round (0: none)")
    ap.add_argument("--joins", type=int, default=4, help="join and set-operation queries per seed")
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
    mismatches = queries_run = rounds_run = 0
    try:
        for seed in range(a.first, a.first + seeds):
            rng = random.Random(seed)
            tables = [make_table(rng, f"t{i + 1}") for i in range(rng.randint(1, 3))]
            queries = [make_query(rng, tables) for _ in range(a.per_seed)]
            grouping = random.Random(f"group {seed}")
            queries += [make_group_query(grouping, tables) for _ in range(max(1, a.per_seed // 2))]
            statements = make_round(rng, tables, a.dml)
            other = random.Random(seed * 7919 + 17)
            queries += [make_multi_query(other, tables) for _ in range(a.joins)]
            view_rng = random.Random(f"views {seed}")
            views = make_views(view_rng, tables)
            view_queries = [make_query(view_rng, views) for _ in range(a.per_seed // 2)]
            folder = scratch.folder()
            load_ours(a.qrtool, folder, tables)
            p = subprocess.run([a.qrtool, "sql", folder] + [x for v in views for x in ("-c", v.create())],
                               capture_output=True, text=True, timeout=600)
            if p.returncode != 0:
                raise RuntimeError(f"making the views failed: {p.stderr.strip()[-1000:]}")
            # Each join runs again with the optimizer off (#I-): the standard
            # join must agree with the peer as the hash and merge joins do.
            joins = [n for n, q in enumerate(queries) if isinstance(q, JoinQuery)]
            ours = run_ours(a.qrtool, folder, [q.render(False) for q in queries + view_queries] +
                            ["#I- " + queries[n].render(False) for n in joins])
            ours, ours_views, ours_off = (ours[:len(queries)], ours[len(queries):len(queries) + len(view_queries)],
                                          dict(zip(joins, ours[len(queries) + len(view_queries):])))
            # The queries change nothing: the round runs on the same rows.
            ours_dml = run_dml_ours(a.qrtool, folder, statements, tables) if statements else None
            scratch.drop(folder)
            peer = load_peer(tables)
            for n, (q, answer) in enumerate(zip(queries, ours)):
                queries_run += 1
                theirs = run_peer(peer, q.render(True))
                if n in ours_off and not same(ours_off[n], theirs, q):
                    mismatches += 1
                    print(f"MISMATCH seed {seed} query {n + 1} with the optimizer off: #I- {q.render(False)}")
                    print(f"# ours: {ours_off[n]}")
                    print(f"# peer: {theirs}")
                    print()
                if same(answer, theirs, q):
                    continue
                mismatches += 1
                print(f"MISMATCH seed {seed} query {n + 1}: {q.render(False)}")
                if not differs(a.qrtool, scratch, q)[0]:
                    print(f"# only when run after the seed's earlier queries; ours: {answer}")
                    continue
                print(script(a.qrtool, scratch, shrink(a.qrtool, scratch, q)))
                print()
            for v in views:
                peer.execute(v.create())
            for n, (q, answer) in enumerate(zip(view_queries, ours_views)):
                queries_run += 1
                theirs = run_peer(peer, q.render(True))
                if same(answer, theirs, q):
                    continue
                mismatches += 1
                print(f"MISMATCH seed {seed} view query {n + 1}: {q.render(False)}")
                print(view_mismatch(q.table, q, answer, theirs))
                print()
            for v in views:
                peer.execute(f"DROP VIEW {v.name}")
            if not statements:
                continue
            rounds_run += 1
            why = dml_mismatch(statements, tables, ours_dml, run_dml_peer(peer, statements, tables))
            if why is None:
                continue
            mismatches += 1
            print(f"MISMATCH seed {seed} DML round: {why}")
            if dml_differs(a.qrtool, scratch, tables, statements)[0] is None:
                print("# only when run after the seed's queries")
                continue
            small_tables, small_statements = shrink_dml(a.qrtool, scratch, tables, statements)
            print(dml_script(a.qrtool, scratch, small_tables, small_statements))
            print()
    finally:
        scratch.close()
    print(f"{queries_run} queries and {rounds_run} DML rounds over {seeds} seeds (from {a.first}), "
          f"{mismatches} mismatches")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
