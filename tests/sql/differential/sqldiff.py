#!/usr/bin/env python3
"""Random SQL scripts run through `qrtool sql` and through python's sqlite3
(the peer) over the same rows, every statement's outcome compared.

usage: sqldiff.py QRTOOL [--seeds N] [--first SEED] [--part K] [--batch B] [--plant lower]

One grammar, one RNG per seed.  A seed's script makes 2-4 tables (an INT
key, primary or not, and INT, BIGINT, DOUBLE PRECISION, NUMERIC(p,s) (s 0-3),
VARCHAR(n) holding [a-z0-9]{1,n} (NVARCHAR(n) on this side for c2, c4, ...)
and DATE columns, some NOT NULL, some with a signed DEFAULT) of
0-200 rows, indices on random columns (unique or not, ascending or
descending, one or two columns) and views, then queries and rounds of
INSERT, UPDATE and DELETE (inside and outside START TRANSACTION ...
COMMIT or ROLLBACK, now and then an ALTER TABLE ... ADD COLUMN), each
changed table read back after its round.  Every query runs twice on this
side, the second time with the optimizer off (#I-), and both answers are
held to the peer's.  Grammar.index_statements makes the indices and
run_ours runs statements on this side.

A query is a SELECT [DISTINCT] over a table, a view, a join of two (INNER,
LEFT, RIGHT, FULL, CROSS, NATURAL, USING) or an aliased derived table, with
a WHERE, GROUP BY with HAVING or aggregates over the whole source, ORDER BY
result positions and TOP n[, s] (the peer's LIMIT n OFFSET s-1, only under
an order over every position, which is total), or UNION [ALL], INTERSECT
and EXCEPT over SELECT DISTINCT operands.  Expressions: + - * on values of
at most 1000, / by non-zero literals, comparisons, BETWEEN, IN lists (no
NULL in a list under a NOT), LIKE, IS [NOT] NULL, AND OR NOT, CASE,
COALESCE, NULLIF, ||, UPPER, LOWER, TRIM, SUBSTRING, CHAR_LENGTH, POSITION,
MOD, ABS, ROUND; sub-queries (scalar, IN, NOT IN, EXISTS, NOT EXISTS,
plain or correlated with the outer row); COUNT(*), COUNT, COUNT(DISTINCT),
MIN, MAX, SUM, AVG over doubles.  DATE columns take part only in
comparisons, ORDER BY and as plain columns.  What the two dialects answer
differently by design is left out (docs/SQL.md, "Differences from SQLite,
and the corpus").

Outcomes compare statement by statement: both fail or both succeed, a
change reports as many rows on both, result rows are equal as multisets
(row by row under a total order), doubles to a relative 1e-9, exact numerics
as decimals: ours must print every place of the scale the dialect gives
(a sum the larger of its operands', a product their sum, at most four)
and equal the peer's double rounded to those places.  A number with a
fraction written in the text is a double in this dialect; quotients of
exact numerics (a scale of their own) and products past four places
(rounded there by design) are not drawn.  A mismatch
prints the seed and the smallest script found that still fails the same
way at the same statement: statements, rows and factors (conditions,
operands, select items, orders, TOPs) dropped while it does.

Seeds run --batch at a time through one qrtool process, each seed's
objects dropped after it; a seed that fails there is run again alone.
--seeds (default 250) is multiplied by QR_FUZZ_SCALE; --part K runs the
K-th such range from --first.  --plant lower gives the peer a wrong LOWER
(upper case), for checking the minimizer.  Exit 1 when a mismatch was found.
"""
import argparse
import copy
import csv
import decimal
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
COMPARISONS = ["=", "<>", "<", "<=", ">", ">="]


# --- expressions ----------------------------------------------------------------------------------
# An expression is a tree of E nodes: a format with {0}, {1} ... for its
# children, and a second one where the peer spells it otherwise.  cat is i
# (integer), f (double), s (text), d (date) or b (a condition); bound the
# largest magnitude a number can take.  A node that opens a sub-query keeps
# its children in the inner scope: the minimizer never lifts them out.

class E:
    def __init__(self, fmt, kids=(), cat="b", bound=0, peer=None, opens=False):
        self.fmt, self.kids, self.cat, self.bound, self.peer, self.opens = fmt, list(kids), cat, bound, peer, opens

    def render(self, peer=False):
        f = self.peer if peer and self.peer is not None else self.fmt
        return f.format(*[k.render(peer) for k in self.kids]) if self.kids else f


def literal(v, cat, bracket=True):
    """A value as a literal of both sides; negative numbers in brackets
    (bracket) or signed (a column default takes no brackets)."""
    if v is None:
        return E("NULL", cat=cat)
    if cat == "s":
        return E(f"'{v}'", cat="s")
    if cat == "d":
        return E(f"DATE '{v}'", cat="d", peer=f"'{v}'")
    text = repr(v) if isinstance(v, float) else str(v)
    return E(f"({text})" if v < 0 and bracket else text, cat=cat, bound=float(abs(v)))


# An exact numeric's category is "n" followed by its scale ("n2" for
# NUMERIC(p,2)): arithmetic over exact numerics keeps a scale by the
# dialect's rules (a sum the larger of its operands', a product their sum),
# and a result prints every place of it.

def is_num(cat):
    return cat in ("i", "f") or cat.startswith("n")


def scale_of(cat):
    return int(cat[1:]) if cat.startswith("n") else 0


# The most decimals an exact numeric result keeps (they hold a currency).
EXACT_SCALE_MAX = 4

# Digits before the point of every exact numeric column: values stay within
# the bound of 1000 the arithmetic keeps, with room for a sum.
NUMERIC_WHOLE = 7


def random_decimal(rng, scale, span):
    units = rng.randint(-span * 10 ** scale, span * 10 ** scale)
    return decimal.Decimal(units).scaleb(-scale)


def random_text(rng, alphabet, size):
    while True:
        s = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, size)))
        if s.lower() != "null":
            return s


def random_date(rng):
    return f"{rng.choice([1999, 2020, 2024])}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"


# --- tables ---------------------------------------------------------------------------------------

class Column:
    def __init__(self, name, kind, size=0, notnull=False, default=None):
        self.name, self.kind, self.size, self.notnull, self.default = name, kind, size, notnull, default

    @property
    def cat(self):
        if self.kind == "numeric":
            return f"n{self.size}"
        return {"int": "i", "bigint": "i", "double": "f", "varchar": "s", "date": "d"}[self.kind]

    def definition(self, peer, key):
        # Every second text column is wide on this side: its keys are
        # read otherwise than a byte string's.
        varchar = "NVARCHAR" if not peer and self.name[-1] in "02468" else "VARCHAR"
        text = self.name + " " + {"int": "INT", "bigint": "BIGINT", "double": "DOUBLE PRECISION",
                                  "varchar": f"{varchar}({self.size})", "date": "DATE",
                                  "numeric": f"NUMERIC({self.size + NUMERIC_WHOLE}, {self.size})"}[self.kind]
        if self.default is not None:
            text += " DEFAULT " + literal(self.default, self.cat, bracket=False).render(peer)
        if self.notnull or key:
            text += " NOT NULL"
        if key:
            text += " PRIMARY KEY"
        if peer and self.kind == "varchar":
            # The peer keeps text of any length; ours refuses what is too wide.
            text += f" CHECK (length({self.name}) <= {self.size})"
        return text


class Table:
    """A table or view as the generator sees it: columns, the rows it was
    made with (for literals that pick rows), a primary key on id or not,
    and the columns a unique index covers (UPDATE leaves them to one row)."""

    def __init__(self, name, columns, rows, keyed, view=False):
        self.name, self.columns, self.rows, self.keyed, self.view = name, columns, rows, keyed, view
        self.unique = {"id"} if keyed else set()

    def create_text(self, peer):
        return f"CREATE TABLE {self.name} (" + ", ".join(
            c.definition(peer, self.keyed and c.name == "id") for c in self.columns) + ")"


def make_table(rng, name):
    columns = [Column("id", "int")]
    for i in range(rng.randint(1, 5)):
        kind = rng.choice(["int", "int", "bigint", "double", "numeric", "numeric", "varchar", "varchar", "date"])
        size = rng.randint(1, 12) if kind == "varchar" else rng.randint(0, 3) if kind == "numeric" else 0
        columns.append(Column(f"c{i + 1}", kind, size))
    count = rng.choices([0, 1, rng.randint(2, 12), rng.randint(13, 60), rng.randint(100, 200)], [1, 1, 6, 3, 1])[0]
    ids = rng.sample(range(-count * 2 - 5, count * 3 + 5), count)
    gens = []
    for c in columns[1:]:
        nulls = rng.choice([0.0, 0.1, 0.3])
        c.notnull = nulls == 0.0 and rng.random() < 0.5
        gen = value_maker(rng, c)
        if rng.random() < 0.3:
            c.default = gen()
        gens.append((nulls, gen))
    rows = [[k] + [None if rng.random() < nulls else gen() for nulls, gen in gens] for k in ids]
    return Table(name, columns, rows, rng.random() < 0.5)


def value_maker(rng, c):
    if c.kind in ("int", "bigint"):
        span = rng.choice([3, 20, 1000])
        return lambda: rng.randint(-span, span)
    if c.kind == "double":
        return rng.choice([lambda: float(rng.randint(-20, 20)), lambda: rng.randint(-4000, 4000) / 4,
                           lambda: round(rng.uniform(-1000, 1000), rng.randint(0, 6))])
    if c.kind == "date":
        return lambda: random_date(rng)
    if c.kind == "numeric":
        span = rng.choice([3, 20, 1000])
        return lambda: random_decimal(rng, c.size, span)
    alphabet = rng.choice(["ab", "abc01", ALNUM])
    return lambda: random_text(rng, alphabet, c.size)


class Load:
    """INSERT INTO t VALUES of literal rows: rows are lists of E literals."""

    def __init__(self, table, rows):
        self.table, self.rows = table, rows

    def render(self, peer):
        return f"INSERT INTO {self.table} VALUES " + ", ".join(
            "(" + ", ".join(v.render(peer) for v in row) + ")" for row in self.rows)


# --- scopes ---------------------------------------------------------------------------------------
# What an expression may name: (reference, column) pairs, the rows whose
# values literals pick, and the name that qualifies the source's columns for
# a correlated sub-query.

class Scope:
    def __init__(self, cols, rows, qual):
        self.cols, self.rows, self.qual = cols, rows, qual
        self.seen = {}

    def of(self, *cats):
        """The columns of those categories; "n" stands for every scale."""
        return [(r, c) for r, c in self.cols if c.cat in cats or ("n" in cats and c.cat.startswith("n"))]

    def values(self, cat):
        if cat not in self.seen:
            self.seen[cat] = [row[i] for row in self.rows for i, (_, c) in enumerate(self.cols)
                              if (c.cat == cat or cat == "n" and c.cat.startswith("n"))
                              and i < len(row) and row[i] is not None]
        return self.seen[cat]


def table_scope(t, alias=None):
    prefix = alias + "." if alias else ""
    return Scope([(prefix + c.name, c) for c in t.columns], t.rows, alias or t.name)


class Gen:
    """Expressions over a scope.  others: the tables a sub-query may read;
    changing: inside a DML statement (ids may repeat after one)."""

    def __init__(self, rng, scope, others=(), changing=False, keyless=False):
        self.rng, self.scope, self.others, self.changing = rng, scope, list(others), changing
        # The key takes no part in computed values of a DML statement: it may grow past 1000.
        self.nums = [(r, c) for r, c in scope.of("i", "f", "n") if not (keyless and c.name == "id")]
        self.texts = scope.of("s")
        self.dates = scope.of("d")

    def pick(self, cat):
        values = self.scope.values(cat)
        return self.rng.choice(values) if values else None

    def literal_num(self, small=False):
        r = self.rng
        if not small and r.random() < 0.4:
            v = self.pick(r.choice(["i", "i", "f", "n"]))
            if v is not None:
                # A number with a fraction written in the text is a double
                # in this dialect, whatever column it was taken from.
                return literal(v, "f" if isinstance(v, (float, decimal.Decimal)) else "i")
        if not small and r.random() < 0.15:
            return literal(random_decimal(r, r.randint(1, 3), r.choice([9, 1000])), "f")
        if r.random() < 0.7:
            return literal(r.randint(-9, 9) if small or r.random() < 0.5 else r.randint(-1000, 1000), "i")
        v = r.choice([0.5, 1.5, 2.25, 10.75, 333.125, 0.1])
        return literal(-v if r.random() < 0.3 else v, "f")

    def literal_text(self):
        v = self.pick("s") if self.rng.random() < 0.5 else None
        if v is None:
            v = random_text(self.rng, "abc01" if self.rng.random() < 0.6 else ALNUM, 6)
        return literal(v, "s")

    def literal_date(self):
        v = self.pick("d") if self.rng.random() < 0.6 else None
        return literal(v or random_date(self.rng), "d")

    def column(self, pool):
        ref, c = self.rng.choice(pool)
        return E(ref, cat=c.cat, bound=1000)

    def num(self, depth=0, plain=False, columns=True):
        """plain: no CASE, COALESCE, NULLIF or function at the top, as a
        comparison's right side and BETWEEN's bounds need: they are checked
        against the left side's type, which a function result must match."""
        r = self.rng
        if not plain and depth < 3 and r.random() < 0.1:
            return self.num_function(depth)
        choice = r.random() * (0.82 if plain else 1.0) if depth < 3 else 0.0
        if choice < 0.45 or (choice < 0.6 and not self.nums):
            if columns and self.nums and r.random() < 0.75:
                return self.column(self.nums)
            return self.literal_num()
        if choice < 0.75:
            a, b = self.num(depth + 1, plain, columns), self.num(depth + 1, plain, columns)
            if a.bound > 1000 or b.bound > 1000:
                return a
            op = r.choice("+-*")
            bound = a.bound * b.bound if op == "*" else a.bound + b.bound
            cat = self.join(a, b)
            if cat.startswith("n") and op == "*":
                # An exact type holds at most four decimals: a product that
                # would need more is rounded there, by the dialect's design.
                if scale_of(a.cat) + scale_of(b.cat) > EXACT_SCALE_MAX:
                    return a
                cat = f"n{scale_of(a.cat) + scale_of(b.cat)}"
            if r.random() < 0.1:
                return E(f"(-{{0}} {op} {{1}})", [a, b], cat, bound)
            return E(f"({{0}} {op} {{1}})", [a, b], cat, bound)
        if choice < 0.82:
            a = self.num(depth + 1, plain, columns)
            if a.cat.startswith("n"):
                # A quotient of exact numerics has a scale of its own.
                return a
            if r.random() < 0.6:
                d = r.choice([1, 2, 3, 7, -2, -5])
                return E(f"({{0}} / {f'({d})' if d < 0 else d})", [a], a.cat, a.bound)
            d = r.choice([0.5, 2.5, 4.0])
            return E(f"({{0}} / {d})", [a], "f", a.bound / d)
        if choice < 0.9:
            a, b = self.alike(self.num(depth + 1), self.num(depth + 1))
            if r.random() < 0.5:
                return E("CASE WHEN {0} THEN {1} ELSE {2} END", [self.cond(depth + 1), a, b], self.join(a, b),
                         max(a.bound, b.bound))
            return E("CASE {0} WHEN {1} THEN {2} END", [a, self.literal_num(small=True), b], b.cat, b.bound)
        a, b = self.alike(self.num(depth + 1), self.num(depth + 1))
        if r.random() < 0.5:
            return E("COALESCE({0}, {1})", [a, b], self.join(a, b), max(a.bound, b.bound))
        return E("NULLIF({0}, {1})", [a, b], a.cat, a.bound)

    def num_function(self, depth):
        """ABS and ROUND of doubles (ours computes them as doubles whatever
        the argument, the peer keeps an integer whole); MOD of integers,
        cast back to one (the peer answers a double); CHAR_LENGTH and
        POSITION of texts."""
        r = self.rng
        if self.texts and r.random() < 0.3:
            t = self.text(depth + 1)
            if r.random() < 0.5:
                return E("CHAR_LENGTH({0})", [t], "i", 12, peer="length({0})")
            # POSITION in a Null is 0 here and Null on the peer: the text it searches is never Null.
            t = E("COALESCE({0}, {1})", [t, self.literal_text()], "s")
            return E("POSITION({0} IN {1})", [literal(r.choice("abc01"), "s"), t], "i", 12, peer="instr({1}, {0})")
        a = self.num(depth + 1)
        if a.cat == "i":
            d = r.choice([2, 3, 7, -3])
            return E(f"CAST(MOD({{0}}, {d if d > 0 else f'({d})'}) AS INTEGER)", [a], "i", abs(d),
                     peer=f"CAST(({{0}} % {d if d > 0 else f'({d})'}) AS INTEGER)")
        if r.random() < 0.5:
            return E("ABS({0})", [a], "f", a.bound)
        return E("ROUND({0})", [a], "f", a.bound + 1)

    @staticmethod
    def join(a, b):
        """The category of a sum: a double's, else an exact numeric's of the
        larger scale, else an integer's."""
        if "f" in (a.cat, b.cat):
            return "f"
        if a.cat.startswith("n") or b.cat.startswith("n"):
            return f"n{max(scale_of(a.cat), scale_of(b.cat))}"
        return "i"

    @staticmethod
    def alike(a, b):
        """a and b as branches of one CASE or COALESCE: of two kinds, both are
        cast to a double (the peer would keep the chosen value's type)."""
        double = lambda e: E("CAST({0} AS DOUBLE PRECISION)", [e], "f", e.bound) if e.cat != "f" else e
        return (double(a), double(b)) if a.cat != b.cat else (a, b)

    def text(self, depth=0):
        r = self.rng
        if depth < 3 and r.random() < 0.12:
            a = self.text(depth + 1)
            k = r.random()
            # The data is lower case: upper case letters compare by case here
            # and by byte on the peer, so UPPER stays in select items.
            if k < 0.35:
                return E("LOWER({0})", [a], "s")
            if k < 0.55:
                return E("TRIM({0})", [a], "s")
            if k < 0.8:
                start, length = r.randint(1, 4), r.randint(0, 4)
                return E(f"SUBSTRING({{0}} FROM {start} FOR {length})", [a], "s",
                         peer=f"substr({{0}}, {start}, {length})")
            return E("({0} || {1})", [a, self.text(depth + 1)], "s")
        choice = r.random() if depth < 3 else 0.0
        if choice < 0.7 or not self.texts:
            if self.texts and r.random() < 0.8:
                return self.column(self.texts)
            return self.literal_text()
        a, b = self.text(depth + 1), self.text(depth + 1)
        if choice < 0.8:
            return E("CASE WHEN {0} THEN {1} ELSE {2} END", [self.cond(depth + 1), a, b], "s")
        if choice < 0.9:
            return E("COALESCE({0}, {1})", [a, b], "s")
        return E("NULLIF({0}, {1})", [a, b], "s")

    def value(self, depth=0):
        if self.texts and self.rng.random() < 0.35:
            return self.text(depth)
        return self.num(depth)

    def cond(self, depth=0, negated=False):
        r = self.rng
        choice = r.random() if depth < 2 else 1.0
        if choice < 0.2:
            return E("({0} AND {1})", [self.cond(depth + 1, negated), self.cond(depth + 1, negated)])
        if choice < 0.32:
            return E("({0} OR {1})", [self.cond(depth + 1, negated), self.cond(depth + 1, negated)])
        if choice < 0.4:
            return E("NOT ({0})", [self.cond(depth + 1, True)])
        return self.predicate(depth, negated)

    def predicate(self, depth, negated):
        """negated: under a NOT, where a Null in an IN list or a sub-query's
        column would make the two sides differ (Unknown by the standard,
        False here), so none is drawn."""
        r = self.rng
        if self.others and r.random() < 0.2:
            return r.choice([self.sub_in, self.sub_not_in, self.sub_exists, self.sub_scalar])(True)
        if self.dates and r.random() < 0.12:
            a = self.column(self.dates)
            k = r.random()
            if k < 0.6:
                right = self.column(self.dates) if r.random() < 0.3 else self.literal_date()
                return E(f"({{0}} {r.choice(COMPARISONS)} {{1}})", [a, right])
            if k < 0.8:
                return E(f"({{0}} {'NOT ' if r.random() < 0.25 else ''}BETWEEN {{1}} AND {{2}})",
                         [a, self.literal_date(), self.literal_date()])
            return E(f"({{0}} IS {'NOT ' if r.random() < 0.4 else ''}NULL)", [a])
        kind = r.random()
        use_text = self.texts and r.random() < 0.35
        a = self.text(depth + 1) if use_text else self.num(depth + 1)
        other = (lambda: self.text(depth + 1)) if use_text else (lambda: self.num(depth + 1, plain=True))
        # BETWEEN's bounds and IN's items are never Null.
        lit = self.literal_text if use_text else (lambda: self.num(depth + 2, plain=True, columns=False))
        if kind < 0.4:
            right = other() if r.random() < 0.5 else lit()
            op = r.choice(COMPARISONS)
            if use_text and r.random() < 0.15:
                # Upper case on both sides: they order upper case letters
                # alike as long as none meets a lower case one.
                return E(f"(UPPER({{0}}) {op} UPPER({{1}}))", [a, right])
            return E(f"({{0}} {op} {{1}})", [a, right])
        if kind < 0.52:
            return E(f"({{0}} {'NOT ' if r.random() < 0.25 else ''}BETWEEN {{1}} AND {{2}})", [a, lit(), lit()])
        if kind < 0.67:
            neg = r.random() < 0.3
            items = [lit() for _ in range(r.randint(1, 4))]
            if not neg and not negated and r.random() < 0.2:
                items.append(E("NULL", cat=a.cat))
            return E(f"({{0}} {'NOT ' if neg else ''}IN (" + ", ".join(f"{{{i + 1}}}" for i in range(len(items))) + "))",
                     [a] + items)
        if kind < 0.8 and self.texts:
            pattern = "".join(r.choice(["%", "_", r.choice("abc01"), r.choice(ALNUM)]) for _ in range(r.randint(1, 4)))
            return E(f"({{0}} {'NOT ' if r.random() < 0.25 else ''}LIKE '{pattern}')", [self.column(self.texts)])
        return E(f"({{0}} IS {'NOT ' if r.random() < 0.4 else ''}NULL)", [a])

    # Sub-queries read a table as "s", its columns qualified by it; a
    # correlation compares one of them with an outer column of the same
    # kind, named by the outer source's qualifier (which "s" never hides).

    @staticmethod
    def kind(c):
        return "s" if c.cat == "s" else ("d" if c.cat == "d" else "n")

    @staticmethod
    def never_null(t, c):
        return c.notnull or (c.name == "id" and t.keyed)

    def outer_ref(self, ref):
        return ref if "." in ref else f"{self.scope.qual}.{ref}"

    def paired(self, t, notnull=False):
        # A join's merged columns have no qualifier: inside the sub-query "s" would take them.
        pairs = [(ref, oc, c) for ref, oc in self.scope.cols for c in t.columns
                 if self.kind(oc) == self.kind(c) and (not notnull or self.never_null(t, c))
                 and ("." in ref or self.scope.qual)]
        return self.rng.choice(pairs) if pairs else None

    def subquery(self, t, select, correlated, also=()):
        r = self.rng
        parts = [E(a) for a in also]
        if r.random() < 0.5:
            inner = Gen(r, table_scope(t, "s"))
            parts.append(inner.cond(1, True))
        if correlated:
            pair = self.paired(t)
            if pair:
                parts.append(E(f"(s.{pair[2].name} = {self.outer_ref(pair[0])})"))
        text = f"(SELECT {select} FROM {t.name} s"
        if not parts:
            return E(text + ")", cat="q", opens=True)
        return E(text + " WHERE " + " AND ".join(f"{{{i}}}" for i in range(len(parts))) + ")", parts, cat="q",
                 opens=True)

    def sub_in(self, negated):
        """A Null in the query's column makes a failed IN False here and
        Unknown on the peer: under a NOT the column is kept free of them."""
        t = self.rng.choice(self.others)
        pair = self.paired(t)
        if not pair:
            return E("(1 = 1)")
        ref, _, inner = pair
        also = [f"(s.{inner.name} IS NOT NULL)"] if negated and not self.never_null(t, inner) else []
        return E(f"({ref} IN {{0}})", [self.subquery(t, f"s.{inner.name}", self.rng.random() < 0.5, also)])

    def sub_not_in(self, negated):
        t = self.rng.choice(self.others)
        pair = self.paired(t, notnull=True)
        if not pair:
            return E("(1 = 1)")
        ref, _, inner = pair
        return E(f"({ref} NOT IN {{0}})", [self.subquery(t, f"s.{inner.name}", self.rng.random() < 0.5)])

    def sub_exists(self, negated):
        t = self.rng.choice(self.others)
        word = "NOT EXISTS" if self.rng.random() < 0.4 else "EXISTS"
        return E(f"({word} {{0}})", [self.subquery(t, "*", self.rng.random() < 0.6)])

    def scalar_item(self):
        """An aggregate of another table as a select item, correlated or not."""
        r = self.rng
        t = r.choice(self.others)
        c = r.choice([c for c in t.columns if c.cat != "d"])
        agg = r.choice(["MIN", "MAX", "COUNT"] + (["SUM"] if is_num(c.cat) else []))
        e = self.subquery(t, f"{agg}(s.{c.name})", r.random() < 0.6)
        e.cat = "i" if agg == "COUNT" else c.cat
        return e

    def sub_scalar(self, negated):
        """A comparison with a scalar query: an aggregate, or one row by the
        inner primary key."""
        r = self.rng
        t = r.choice(self.others)
        pair = self.paired(t)
        if not pair or self.kind(pair[2]) == "d":
            return self.sub_exists(negated)
        ref, oc, inner = pair
        op = r.choice(COMPARISONS)
        if not t.keyed or r.random() < 0.4:
            agg = r.choice(["MIN", "MAX"] + (["SUM"] if inner.cat == "i" and oc.cat == "i" else []))
            query = self.subquery(t, f"{agg}(s.{inner.name})", r.random() < 0.6)
        else:
            ints = [x for x, c in self.scope.cols if c.cat == "i" and ("." in x or self.scope.qual)]
            if ints and r.random() < 0.5:
                key = f"(s.id = {self.outer_ref(r.choice(ints))})"
            else:
                ids = [row[0] for row in t.rows]
                v = r.choice(ids) if ids and r.random() < 0.8 else r.randint(-5, 5)
                key = f"(s.id = {literal(v, 'i').render()})"
            query = E(f"(SELECT s.{inner.name} FROM {t.name} s WHERE {key})", cat="q", opens=True)
        return E(f"({ref} {op} {{0}})" if r.random() < 0.7 else f"({{0}} {op} {ref})", [query])


# --- queries --------------------------------------------------------------------------------------

STAR = "*"


class TableRef:
    def __init__(self, table, alias=None):
        self.table, self.alias = table, alias

    def render(self, peer):
        return self.table.name + (f" {self.alias}" if self.alias else "")


class Join:
    def __init__(self, left, right, kind, natural=False, using=None, on=None):
        self.left, self.right, self.kind, self.natural, self.using, self.on = left, right, kind, natural, using, on

    def render(self, peer):
        text = f"{self.left.render(peer)} {'NATURAL ' if self.natural else ''}{self.kind} JOIN {self.right.render(peer)}"
        if self.on is not None:
            text += " ON " + self.on.render(peer)
        elif self.using:
            text += " USING (" + ", ".join(self.using) + ")"
        return text


class Derived:
    def __init__(self, select, alias):
        self.select, self.alias = select, alias

    def render(self, peer):
        return f"({self.select.render(peer)}) AS {self.alias}"


class Select:
    """items: [E or STAR, alias]; order: [(position, descending, nulls
    last, the column's name or None)]; top: (n, s) or None.  star: the
    categories a star stands for; scope_cols: the columns the query may name."""

    def __init__(self, src, items, star=(), distinct=False, where=None, groups=(), having=None):
        self.src, self.items, self.star, self.distinct = src, items, list(star), distinct
        self.where, self.groups, self.having, self.order, self.top = where, list(groups), having, [], None
        self.scope_cols = []

    def cats(self):
        out = []
        for e, _ in self.items:
            out.extend(self.star if e is STAR else [e.cat])
        return out

    def total(self):
        return len(self.order) == len(self.cats()) and len(self.order) > 0

    def render(self, peer):
        head = "SELECT " + ("DISTINCT " if self.distinct else "")
        if self.top and not peer:
            n, s = self.top
            head += f"TOP {n}, {s} " if s != 1 else f"TOP {n} "
        sql = head + ", ".join((STAR if e is STAR else e.render(peer)) + (f" AS {a}" if a else "")
                               for e, a in self.items)
        sql += " FROM " + self.src.render(peer)
        if self.where is not None:
            sql += " WHERE " + self.where.render(peer)
        if self.groups:
            sql += " GROUP BY " + ", ".join(self.groups)
        if self.having is not None:
            sql += " HAVING " + self.having.render(peer)
        if self.order:
            terms = []
            for pos, desc, last, name in self.order:
                term = (name or str(pos)) + (" DESC" if desc else "")
                if last:
                    term += " NULLS LAST"
                elif desc and peer:
                    term += " NULLS FIRST"  # ours puts Nulls first both ways
                terms.append(term)
            sql += " ORDER BY " + ", ".join(terms)
        if self.top and peer:
            sql += f" LIMIT {self.top[0]} OFFSET {self.top[1] - 1}"
        return sql


class SetOp:
    def __init__(self, parts, ops):
        self.parts, self.ops = parts, ops

    def cats(self):
        return self.parts[0].cats()

    def total(self):
        return False

    def render(self, peer):
        out = self.parts[0].render(peer)
        for op, part in zip(self.ops, self.parts[1:]):
            out += f" {op} {part.render(peer)}"
        return out


def aggregate(rng, scope):
    """One aggregate over the scope's columns."""
    cols = [(r, c) for r, c in scope.cols if c.cat != "d"]
    if not cols:
        return E("COUNT(*)", cat="i")
    ref, c = rng.choice(cols)
    nums = [(r, c) for r, c in cols if is_num(c.cat)]
    doubles = [(r, c) for r, c in cols if c.cat == "f"]
    k = rng.random()
    if k < 0.2:
        return E("COUNT(*)", cat="i")
    if k < 0.35:
        return E(f"COUNT({ref})", cat="i")
    if k < 0.45:
        return E(f"COUNT(DISTINCT {ref})", cat="i")
    if k < 0.65:
        return E(f"{rng.choice(['MIN', 'MAX'])}({ref})", cat=c.cat)
    if k < 0.85 and nums:
        ref, c = rng.choice(nums)
        return E(f"SUM({ref})", cat=c.cat)
    if doubles:
        # Over integers ours truncates the mean, the peer does not.
        return E(f"AVG({rng.choice(doubles)[0]})", cat="f")
    return E("COUNT(*)", cat="i")


def having(rng, scope, gen):
    a = aggregate(rng, scope)
    right = gen.literal_text() if a.cat == "s" else gen.literal_num(small=rng.random() < 0.5)
    leaf = E(f"({{0}} {rng.choice(COMPARISONS)} {{1}})", [a, right])
    if rng.random() < 0.25:
        leaf = E(f"({{0}} {rng.choice(['AND', 'OR'])} ({{1}} IS {'NOT ' if rng.random() < 0.5 else ''}NULL))",
                 [leaf, aggregate(rng, scope)])
    return E("NOT ({0})", [leaf]) if rng.random() < 0.15 else leaf


class Grammar:
    """A seed's script: its tables and views, and the statements over them."""

    def __init__(self, seed, tables=None):
        self.rng = random.Random(seed)
        self.tables, self.views, self.statements = [], [], []
        self.names = 0

    def add(self, kind, body, cats=None):
        self.statements.append(Stmt(kind, body, len(self.statements)))

    # ----- sources
    def source(self, tables):
        """(FROM item, scope, star categories or None)."""
        r = self.rng
        readable = tables + self.views
        k = r.random()
        if k < 0.2 and len(tables) >= 1:
            return self.join(tables)
        if k < 0.3:
            return self.derived(tables)
        t = r.choice(readable)
        if r.random() < 0.15:
            return TableRef(t, "x"), table_scope(t, "x"), [c.cat for c in t.columns]
        return TableRef(t), table_scope(t), [c.cat for c in t.columns]

    def join(self, tables):
        r = self.rng
        left, right = r.choice(tables + self.views), r.choice(tables + self.views)
        kind = r.choice(["INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL", "USING"])
        if kind == "CROSS" and len(left.rows) * len(right.rows) > 3000:
            kind = "INNER"
        natural, using, merged = False, None, []
        lc = {c.name: c for c in left.columns}
        common = [c.name for c in right.columns if c.name in lc and lc[c.name].cat == c.cat]
        names = {c.name for c in left.columns} & {c.name for c in right.columns}
        if kind == "NATURAL":
            # NATURAL pairs every common name; their types must agree for both sides.
            if len(common) == len(names):
                natural, merged = True, common
            else:
                using = merged = ["id"]
            kind = r.choice(["INNER", "LEFT", "RIGHT", "FULL"])
        elif kind == "USING":
            using = merged = ["id"] + [n for n in common if n != "id" and r.random() < 0.3]
            kind = r.choice(["INNER", "LEFT", "RIGHT", "FULL"])
        cols = [(n, lc[n]) for n in merged]
        cols += [(f"l.{c.name}", c) for c in left.columns if c.name not in merged]
        cols += [(f"r.{c.name}", c) for c in right.columns if c.name not in merged]
        width = max(len(left.rows), len(right.rows))
        rows = []
        for i in range(min(width, 60)):
            # Rows made before an ALTER TABLE lack its columns.
            a = (left.rows[i] if i < len(left.rows) else []) + [None] * len(left.columns)
            b = (right.rows[i] if i < len(right.rows) else []) + [None] * len(right.columns)
            rows.append([None] * len(merged) + [v for c, v in zip(left.columns, a) if c.name not in merged] +
                        [v for c, v in zip(right.columns, b) if c.name not in merged])
        scope = Scope(cols, rows, None)
        on = None
        if kind != "CROSS" and not natural and not using:
            pairs = [(x, y) for x, cx in cols for y, cy in cols if x.startswith("l.") and y.startswith("r.")
                     and cx.cat == cy.cat]
            eq = r.choice([p for p in pairs if p == ("l.id", "r.id")] or pairs)
            on = E(f"({eq[0]} = {eq[1]})")
            if r.random() < 0.35:
                # OR makes the join nearly a cross product: only over small tables.
                either = ["AND", "AND", "OR"] if len(left.rows) * len(right.rows) <= 3000 else ["AND"]
                on = E(f"({{0}} {r.choice(either)} {{1}})", [on, Gen(r, scope).cond(1)])
        star = None if merged else [c.cat for _, c in cols]
        return Join(TableRef(left, "l"), TableRef(right, "r"), kind, natural, using, on), scope, star

    def derived(self, tables):
        r = self.rng
        t = r.choice(tables + self.views)
        scope = table_scope(t)
        gen = Gen(r, scope)
        items, cols = [], []
        grouped = r.random() < 0.25
        groups = r.sample(scope.cols, r.randint(1, min(2, len(scope.cols)))) if grouped else []
        for i in range(r.randint(1, 4)):
            if grouped:
                e = E(groups[i][0], cat=groups[i][1].cat) if i < len(groups) else aggregate(r, scope)
            else:
                e = gen.column(scope.cols) if r.random() < 0.6 else gen.value()
            name = f"k{i + 1}"
            items.append([e, name])
            if e.cat.startswith("n"):
                cols.append((f"d.{name}", Column(name, "numeric", scale_of(e.cat))))
                continue
            kind = {"i": "bigint", "f": "double", "s": "varchar", "d": "date"}[e.cat]
            cols.append((f"d.{name}", Column(name, kind, 12)))
        inner = Select(TableRef(t), items, distinct=r.random() < 0.2,
                       where=gen.cond() if r.random() < 0.5 else None, groups=[ref for ref, _ in groups])
        return Derived(inner, "d"), Scope(cols, [], "d"), [c.cat for _, c in cols]

    # ----- queries
    def query(self, tables):
        r = self.rng
        if r.random() < 0.12:
            return self.set_query(tables)
        src, scope, star = self.source(tables)
        # Sub-queries run again for every row of a join: only over small ones.
        small = not isinstance(src, Join) or len(src.left.table.rows) * len(src.right.table.rows) <= 400
        gen = Gen(r, scope, tables if small else ())
        if r.random() < 0.25:
            return self.group_query(src, scope, gen)
        distinct = r.random() < 0.25
        items = []
        if star and not distinct and r.random() < 0.1:
            items.append([STAR, None])
        for _ in range(r.randint(1, 4) if not items else r.randint(0, 1)):
            if r.random() < 0.5:
                ref, c = r.choice(scope.cols)
                items.append([E(ref, cat=c.cat), None])
            elif r.random() < 0.1 and gen.others:
                items.append([gen.scalar_item(), None])
            else:
                e = gen.value()
                if e.cat == "s" and r.random() < 0.2:
                    e = E("UPPER({0})", [e], "s")
                items.append([e, None])
        q = Select(src, items, star or (), distinct, gen.cond() if r.random() < 0.6 else None)
        q.scope_cols = scope.cols
        self.order(q)
        return q

    def order(self, q):
        r = self.rng
        if r.random() < 0.5:
            n = len(q.cats())
            positions = list(range(1, n + 1))
            r.shuffle(positions)
            if r.random() < 0.3:
                positions = positions[:r.randint(1, n)]
            # A plain column of the select list is now and then ordered by its name.
            names = {} if STAR in [e for e, _ in q.items] else {
                i + 1: e.fmt for i, (e, _) in enumerate(q.items) if not e.kids and e.fmt in [c for c, _ in q.scope_cols]}
            q.order = [(p, r.random() < 0.4, r.random() < 0.25, names.get(p) if r.random() < 0.4 else None)
                       for p in positions]
            if q.total() and r.random() < 0.4:
                q.top = (r.randint(1, 12), r.choice([1, 1, 2, 3, 10]))

    def group_query(self, src, scope, gen):
        r = self.rng
        where = gen.cond() if r.random() < 0.5 else None
        cols = [(ref, c) for ref, c in scope.cols]
        if r.random() < 0.3:
            items = [[aggregate(r, scope), None] for _ in range(r.randint(1, 3))]
            q = Select(src, items, where=where, having=having(r, scope, gen) if r.random() < 0.2 else None)
        else:
            groups = r.sample(cols, r.randint(1, min(2, len(cols))))
            shown = [g for g in groups if r.random() < 0.8] or [groups[0]]
            items = [[E(ref, cat=c.cat), None] for ref, c in shown]
            items += [[aggregate(r, scope), None] for _ in range(r.randint(0, 3))]
            r.shuffle(items)
            q = Select(src, items, where=where, groups=[ref for ref, _ in groups],
                       having=having(r, scope, gen) if r.random() < 0.4 else None)
            q.distinct = r.random() < 0.1
        q.scope_cols = scope.cols
        self.order(q)
        return q

    def set_query(self, tables):
        r = self.rng
        readable = tables + self.views
        first = r.choice(readable)
        cols = r.sample(first.columns, r.randint(1, min(3, len(first.columns))))
        # INTERSECT binds tighter here and the peer reads left to right, and
        # EXCEPT keeps the repeats UNION ALL left where the peer's removes
        # them: three operands intersect only each other, UNION ALL last.
        count = r.choice([1, 1, 1, 2])
        if count == 1:
            ops = [r.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])]
        elif r.random() < 0.2:
            ops = ["INTERSECT", "INTERSECT"]
        else:
            ops = [r.choice(["UNION", "EXCEPT"]), r.choice(["UNION", "UNION ALL", "EXCEPT"])]

        def operand(t, picked):
            scope = table_scope(t)
            where = Gen(r, scope).cond() if r.random() < 0.5 else None
            return Select(TableRef(t), [[E(c.name, cat=c.cat), None] for c in picked], distinct=True, where=where)

        parts = [operand(first, cols)]
        for _ in range(count):
            candidates = []
            for t in readable:
                picked = []
                for c in cols:
                    fits = [d for d in t.columns if d.cat == c.cat and d not in picked]
                    if not fits:
                        break
                    picked.append(r.choice(fits))
                if len(picked) == len(cols):
                    candidates.append((t, picked))
            t, picked = r.choice(candidates)
            parts.append(operand(t, picked))
        return SetOp(parts, ops)

    # ----- schema
    def index_statements(self, tables, filled):
        """CREATE [UNIQUE] INDEX on random columns, one or two, ascending or
        descending; before the rows come (filled false) a unique one leads
        with the key, which the rows keep unique.  A unique index's columns
        are left to single-row UPDATEs: row by row a unique key meets
        transient duplicates in an order each side picks."""
        r = self.rng
        for t in tables:
            for _ in range(r.choice([0, 0, 1, 1, 2])):
                cols = r.sample(t.columns, r.randint(1, min(2, len(t.columns))))
                unique = r.random() < 0.3
                if unique and not filled and cols[0].name != "id":
                    cols = [t.columns[0]] + [c for c in cols if c.name != "id"][:1]
                self.names += 1
                terms = ", ".join(c.name + (" DESC" if r.random() < 0.3 else "") for c in cols)
                self.add("index", E(f"CREATE {'UNIQUE ' if unique else ''}INDEX i{self.names} ON {t.name} ({terms})"))
                if unique:
                    t.unique |= {c.name for c in cols}

    def view(self, tables):
        r = self.rng
        base = r.choice(tables)
        picked = r.sample(base.columns[1:], r.randint(1, len(base.columns) - 1))
        renamed = r.random() < 0.4
        name = f"v{len(self.views) + 1}"
        columns = [Column("id", "int")] + [Column(f"w{i + 1}" if renamed else c.name, c.kind, c.size, c.notnull)
                                           for i, c in enumerate(picked)]
        index = [0] + [base.columns.index(c) for c in picked]
        view = Table(name, columns, [[row[i] for i in index] for row in base.rows], False, view=True)
        where = Gen(r, table_scope(base)).cond() if r.random() < 0.6 else None
        head = f"CREATE VIEW {name}" + (" (" + ", ".join(c.name for c in columns) + ")" if renamed else "")
        text = head + " AS SELECT " + ", ".join(["id"] + [c.name for c in picked]) + f" FROM {base.name}"
        self.add("view", E(text + (" WHERE {0}" if where else ""), [where] if where else []))
        self.views.append(view)

    # ----- changes
    def dml(self, t):
        r = self.rng
        others = [o for o in self.tables if o is not t]
        # Sub-queries read only the other tables: the changed one's rows move
        # under a statement that reads them again.
        gen = Gen(r, table_scope(t), others, changing=True, keyless=True)
        where = lambda p: gen.cond() if r.random() < p else None
        k = r.random()
        if k < 0.4:
            columns = list(t.columns)
            head = f"INSERT INTO {t.name}"
            if r.random() < 0.4:
                columns = [c for c in columns if r.random() < 0.6 or (c.name == "id" and r.random() < 0.9)]
                if not columns or r.random() < 0.05:
                    return Dml(E(f"INSERT INTO {t.name} DEFAULT VALUES"))
                r.shuffle(columns)
                head += " (" + ", ".join(c.name for c in columns) + ")"
            source = r.choice(self.tables)
            if source is not t and r.random() < 0.15:
                pairs = []
                for c in columns:
                    like = [o for o in source.columns if o.cat == c.cat]  # an exact numeric of the same scale
                    if like:
                        pairs.append((c, r.choice(like)))
                if pairs:
                    text = (f"INSERT INTO {t.name} (" + ", ".join(c.name for c, _ in pairs) + ") SELECT " +
                            ", ".join(o.name for _, o in pairs) + f" FROM {source.name}")
                    return Dml(E(text), Gen(r, table_scope(source)).cond() if r.random() < 0.7 else None)
            if r.random() < 0.2:
                step = r.choice([1, 7, 1000])
                items = [f"id + {step}" if c.name == "id" else c.name for c in columns]
                return Dml(E(f"{head} SELECT {', '.join(items)} FROM {t.name}"), where(0.8))
            rows = [[self.insert_value(t, c) for c in columns] for _ in range(r.choice([1, 1, 2, 3]))]
            kids = [v for row in rows for v in row]
            n = iter(range(len(kids)))
            text = head + " VALUES " + ", ".join("(" + ", ".join(f"{{{next(n)}}}" for _ in row) + ")" for row in rows)
            return Dml(E(text, kids))
        if k < 0.75:
            free = [c for c in t.columns if c.name not in t.unique]
            if t.keyed and t.rows and r.random() < 0.12:
                # One row's unique columns moved, now and then onto another row's.
                old = r.choice(t.rows)[0]
                c = r.choice([c for c in t.columns if c.name in t.unique])
                return Dml(E(f"UPDATE {t.name} SET {c.name} = {{0}}", [self.insert_value(t, c)]),
                           E(f"(id = {literal(old, 'i').render()})"), fixed=True)
            if not free:
                return Dml(E(f"DELETE FROM {t.name}"), where(0.9))
            pairs = [(x, y) for x in free for y in free if x is not y and x.kind == y.kind and x.size == y.size]
            if pairs and r.random() < 0.1:
                x, y = r.choice(pairs)  # each side reads the row as it was before the statement
                return Dml(E(f"UPDATE {t.name} SET {x.name} = {y.name}, {y.name} = {x.name}"), where(0.5))
            chosen = r.sample(free, min(len(free), r.choice([1, 1, 2])))
            values = [self.assigned_value(gen, t, c) for c in chosen]
            sets = ", ".join(f"{c.name} = {{{i}}}" for i, c in enumerate(chosen))
            return Dml(E(f"UPDATE {t.name} SET {sets}", values), where(0.85))
        return Dml(E(f"DELETE FROM {t.name}"), where(0.9))

    def insert_value(self, t, c):
        r = self.rng
        if r.random() < 0.08:
            return E("NULL", cat=c.cat)
        if c.name == "id":
            if t.rows and r.random() < 0.3:
                return literal(r.choice(t.rows)[0], "i")
            return literal(r.randint(-2000, 2000), "i")
        if c.kind == "varchar":
            # Now and then one character too many: both sides refuse it.
            size = c.size + 1 if r.random() < 0.05 else r.randint(1, c.size)
            return literal("".join(r.choice("abc01" if r.random() < 0.5 else ALNUM) for _ in range(size)), "s")
        if c.kind == "double":
            return literal(r.choice([float(r.randint(-20, 20)), r.randint(-4000, 4000) / 4,
                                     round(r.uniform(-1000, 1000), r.randint(0, 6))]), "f")
        if c.kind == "date":
            return literal(random_date(r), "d")
        if c.kind == "numeric":
            return literal(random_decimal(r, c.size, 1000), c.cat)
        return literal(r.randint(-1000, 1000), "i")

    def assigned_value(self, gen, t, c):
        """A value for SET of the column's kind: plain (CASE and NULLIF are
        checked against the column's type), integers of at most 1000 so
        that later arithmetic stays inside INT."""
        r = self.rng
        k = r.random()
        if k < 0.1:
            return E("NULL", cat=c.cat)
        if k < 0.25 or c.cat == "d":
            return self.insert_value(t, c)
        if c.cat == "s":
            return gen.text() if gen.texts else self.insert_value(t, c)
        for _ in range(20):
            e = gen.num(plain=True)
            if c.cat == "f" and e.bound <= 1e6 or e.cat == "i" and e.bound <= 1000:
                return e
            # An exact numeric takes a value of its scale or less whole.
            if c.cat.startswith("n") and e.cat.startswith("n") and scale_of(e.cat) <= c.size and e.bound <= 1000:
                return e
        return self.insert_value(t, c)

    def alter(self):
        """ALTER TABLE ... ADD COLUMN with a DEFAULT the existing rows take."""
        r = self.rng
        t = r.choice(self.tables)
        kind, cat = r.choice([("INT", "i"), ("DOUBLE PRECISION", "f"), ("VARCHAR(4)", "s")])
        if r.random() < 0.15:
            default = "NULL"
        elif cat == "i":
            default = str(r.randint(-1000, 1000))
        elif cat == "f":
            default = repr(r.randint(-4000, 4000) / 4)
        else:
            default = "'" + random_text(r, ALNUM, 4) + "'"
        self.names += 1
        column = Column(f"x{self.names}", {"i": "int", "f": "double", "s": "varchar"}[cat], 4)
        t.columns = t.columns + [column]
        text = f"ALTER TABLE {t.name} ADD COLUMN {column.name} {kind} DEFAULT {default}"
        self.add("alter", E(text, peer=text + (f" CHECK (length({column.name}) <= 4)" if cat == "s" else "")))
        return t.name

    def dml_round(self, count):
        r = self.rng
        open_at = None
        made = 0
        changed = set()
        while made < count:
            if open_at is None and r.random() < 0.04:
                changed.add(self.alter())  # table definitions change only outside a transaction here
            elif open_at is None and r.random() < 0.15:
                self.add("tx", E("START TRANSACTION", peer="BEGIN"))
                open_at = made
            elif open_at is not None and made - open_at >= r.randint(1, 4):
                self.add("tx", E(r.choice(["COMMIT", "ROLLBACK"])))
                open_at = None
            else:
                t = r.choice(self.tables)
                changed.add(t.name)
                self.add("dml", self.dml(t))
                made += 1
        if open_at is not None:
            self.add("tx", E(r.choice(["COMMIT", "ROLLBACK"])))
        for t in self.tables:
            if t.name in changed:
                self.add("check", Select(TableRef(t), [[STAR, None]], [c.cat for c in t.columns]))

    def make(self, queries=(2, 4), rounds=(1, 1, 1, 2), dml=(2, 4)):
        r = self.rng
        self.tables = [make_table(r, f"t{i + 1}") for i in range(r.choice([2, 2, 2, 3, 3, 4]))]
        late = []
        for t in self.tables:
            self.add("ddl", E(t.create_text(False), peer=t.create_text(True)))
        if r.random() < 0.5:
            self.index_statements(self.tables, False)  # filled through the indices
        else:
            late = self.tables
        for t in self.tables:
            for i in range(0, len(t.rows), 100):
                self.add("load", Load(t.name, [[literal(v, c.cat) for v, c in zip(row, t.columns)]
                                               for row in t.rows[i:i + 100]]))
        self.index_statements(late, True)  # built over the rows
        for _ in range(r.choice([0, 1, 1, 2])):
            self.view(self.tables)
        for n in range(r.choice(rounds)):
            for _ in range(r.randint(*queries)):
                q = self.query(self.tables)
                self.add("query", q)
                self.statements.append(Stmt("query", q, len(self.statements), plain=True))
            self.dml_round(r.randint(*dml))
        return self.statements

    def cleanup(self):
        """Statements that drop what the script made, so that the next
        seed of a batch starts from an empty database."""
        return ([Stmt("drop", E(f"DROP VIEW {v.name}"), -1) for v in reversed(self.views)] +
                [Stmt("drop", E(f"DROP TABLE {t.name}"), -1) for t in self.tables])


class Dml:
    """An INSERT, UPDATE or DELETE: its head and, apart so that the
    minimizer can drop it, its WHERE.  fixed: a WHERE that picks one row by
    its key, which keeps a unique column's change to that row."""

    def __init__(self, head, where=None, fixed=False):
        self.head, self.where, self.fixed = head, where, fixed

    def render(self, peer):
        return self.head.render(peer) + ("" if self.where is None else " WHERE " + self.where.render(peer))


class Stmt:
    """kind: ddl load index view query dml tx alter check drop; sid: its
    place in the script as made, which outlives the minimizer's changes."""

    def __init__(self, kind, body, sid, plain=False):
        self.kind, self.body, self.sid, self.plain = kind, body, sid, plain

    def render(self, peer):
        # plain: our side runs it with the optimizer off, the reference every plan must agree with.
        return ("#I- " if self.plain and not peer else "") + self.body.render(peer)

    @property
    def reads(self):
        return self.kind in ("query", "check")


# --- the two sides --------------------------------------------------------------------------------

def crashed(p):
    """A signal, or a sanitizer's report (which ends the run with 1, as a
    failing statement does)."""
    return p.returncode not in (0, 1) or "Sanitizer" in p.stderr or "runtime error:" in p.stderr


def run_ours(qrtool, folder, statements):
    """One outcome per statement: ('rows', [[text or None]]), ('count', n),
    ('error', line) or ('crash', text); all in one `qrtool sql` process."""
    args = [qrtool, "sql", folder, "--create", "--marks", "--counts", "--continue", "--null", NULL_MARK]
    for s in statements:
        args += ["-c", s.render(False)]
    if not statements:
        return []
    p = subprocess.run(args, capture_output=True, text=True, timeout=900)
    failed = {}
    for line in p.stderr.splitlines():
        if line.startswith("qrtool sql: statement "):
            failed[int(line.split()[3].rstrip(","))] = line
    output, current = {}, None
    for line in p.stdout.splitlines():
        if line.startswith("-- statement "):
            current = int(line.split()[2])
            output[current] = []
        elif current is not None:
            output[current].append(line)
    last = max(output) if output else 0
    broken = crashed(p)
    if not broken and p.returncode != 0 and not failed:
        # Refused before anything ran (a text that does not parse).
        return [("error", p.stderr.strip()[-500:])] * len(statements)
    outcomes = []
    for n in range(1, len(statements) + 1):
        if broken and n >= last:
            outcomes.append(("crash", f"qrtool sql crashed ({p.returncode}): {p.stderr.strip()[-500:]}"))
        elif n in failed:
            outcomes.append(("error", failed[n]))
        elif n not in output:
            outcomes.append(("crash", "no output"))
        elif output[n] and output[n][0].startswith("-- rows affected: "):
            outcomes.append(("count", int(output[n][0].split(":")[1])))
        else:
            rows = list(csv.reader(output[n][1:]))
            outcomes.append(("rows", [[None if v == NULL_MARK else v for v in row] for row in rows]))
    return outcomes


def wrong_lower(v):
    return v.upper() if isinstance(v, str) else v


def run_peer(statements, plant=None):
    db = sqlite3.connect(":memory:", isolation_level=None)
    if plant == "lower":
        db.create_function("lower", 1, wrong_lower, deterministic=True)
    outcomes = []
    for s in statements:
        try:
            cursor = db.execute(s.render(True))
            outcomes.append(("rows", [list(r) for r in cursor.fetchall()]) if s.reads else ("count", cursor.rowcount))
        except sqlite3.Error as e:
            outcomes.append(("error", f"peer: {e}"))
    if db.in_transaction:
        db.execute("ROLLBACK")
    db.close()
    return outcomes


# --- comparison -----------------------------------------------------------------------------------

def exact(v, cat, ours):
    """An exact numeric as a decimal at its scale.  Ours must print every
    place of the scale (more when the dialect gives more), and its digits
    are taken as printed; the peer's double is rounded to ours' places,
    which its error never reaches at these sizes.  None when ours printed
    fewer places or no number."""
    try:
        d = decimal.Decimal(str(v) if ours else repr(v) if isinstance(v, float) else str(v))
    except decimal.InvalidOperation:
        return None
    if ours and -d.as_tuple().exponent < scale_of(cat):
        return None
    return d


def canonical(row, cats, ours=True, places=None):
    """Comparable values: kind 1 numbers, 2 texts, 4 exact numerics (peer's
    rounded to the places of ours in `places`, a list per column)."""
    out = []
    for i, (v, cat) in enumerate(zip(row, cats)):
        if v is None:
            out.append((0, 0))
        elif cat in "sd":
            out.append((2, str(v)))
        elif cat.startswith("n"):
            d = exact(v, cat, ours)
            if d is None:
                out.append((3, str(v)))
            elif ours:
                out.append((4, d))
            else:
                digits = places[i] if places and places[i] is not None else scale_of(cat)
                out.append((4, d.quantize(decimal.Decimal(1).scaleb(-digits), rounding=decimal.ROUND_HALF_EVEN)))
        else:
            try:
                out.append((1, float(v)))
            except ValueError:
                out.append((3, str(v)))
    return out


def sort_key(row):
    return [(k, float(f"{v:.9g}")) if k in (1, 4) else (k, v) for k, v in row]


def same_rows(ours, peer, cats, total):
    if any(len(r) != len(cats) for r in ours) or len(ours) != len(peer):
        return False
    a = [canonical(r, cats) for r in ours]
    # The places ours printed in each exact column (the same in every row).
    places = [None] * len(cats)
    for r in a:
        for i, (k, v) in enumerate(r):
            if k == 4:
                places[i] = max(places[i] or 0, -v.as_tuple().exponent)
    b = [canonical(r, cats, False, places) for r in peer]
    if not total:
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


def differ(s, a, b):
    """How outcome a (ours) differs from b (the peer's) for statement s, or None."""
    if a[0] == "crash":
        return "crash"
    if a[0] == "error" or b[0] == "error":
        if a[0] == b[0]:
            return None
        return "fails here" if a[0] == "error" else "fails on the peer"
    if s.reads:
        if a[0] != "rows" or not same_rows(a[1], b[1], s.body.cats(), s.body.total()):
            return "rows"
        return None
    if s.kind in ("load", "dml") and a != b:
        return "count"
    return None


def first_mismatch(statements, ours, peer):
    """(index, how) of the first statement whose outcomes differ, or None."""
    for i, (s, a, b) in enumerate(zip(statements, ours, peer)):
        how = differ(s, a, b)
        if how:
            return i, how
    return None


# --- minimizing ----------------------------------------------------------------------------------

class Runner:
    def __init__(self, qrtool, plant=None):
        self.qrtool, self.plant, self.runs = qrtool, plant, 0
        base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.root = tempfile.mkdtemp(prefix="sqldiff-", dir=base)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def both(self, statements):
        self.runs += 1
        folder = os.path.join(self.root, str(self.runs))
        try:
            ours = run_ours(self.qrtool, folder, statements)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return ours, run_peer(statements, self.plant)

    def mismatch(self, statements):
        """(sid, how) of the script's first mismatch, or None."""
        ours, peer = self.both(statements)
        found = first_mismatch(statements, ours, peer)
        return None if found is None else (statements[found[0]].sid, found[1])


def shrink_list(items, keeps):
    """Drops chunks of items, halves down to single ones, while keeps()."""
    chunk = max(1, len(items) // 2)
    while items:
        i, changed = 0, False
        while i < len(items):
            trial = items[:i] + items[i + chunk:]
            if trial and keeps(trial):
                items, changed = trial, True
            else:
                i += chunk
        if chunk == 1 and not changed:
            break
        chunk = max(1, chunk // 2)
    return items


def get(container, key):
    return container[key] if isinstance(container, list) else getattr(container, key)


def put(container, key, value):
    if isinstance(container, list):
        container[key] = value
    else:
        setattr(container, key, value)


def expression_slots(obj, out):
    """Every place an expression sits in a statement's body, as
    (container, key, optional)."""

    def slot(container, key, optional):
        e = get(container, key)
        if e is None or e is STAR:
            return
        out.append((container, key, optional))
        for i, k in enumerate(e.kids):
            slot(e.kids, i, False)

    if isinstance(obj, Select):
        for item in obj.items:
            slot(item, 0, False)
        expression_slots(obj.src, out)
        slot(obj, "where", True)
        slot(obj, "having", True)
    elif isinstance(obj, SetOp):
        for p in obj.parts:
            expression_slots(p, out)
    elif isinstance(obj, Join):
        slot(obj, "on", False)
    elif isinstance(obj, Derived):
        expression_slots(obj.select, out)
    elif isinstance(obj, Dml):
        for i in range(len(obj.head.kids)):
            slot(obj.head.kids, i, False)
        if not obj.fixed:
            slot(obj, "where", True)
    elif isinstance(obj, E):
        for i in range(len(obj.kids)):
            slot(obj.kids, i, False)
    return out


def descendants(e):
    """The nodes below e of its category, nearest first, not inside a
    sub-query (whose names would lose their scope)."""
    out, queue = [], [] if e.opens else list(e.kids)
    while queue:
        k = queue.pop(0)
        if k.cat == e.cat:
            out.append(k)
        if not k.opens:
            queue.extend(k.kids)
    return out


def structural(body):
    """Smaller forms of a query as a whole: without TOP, ORDER BY, DISTINCT,
    an item, or the later operands of a set operation."""
    if isinstance(body, SetOp):
        yield body.parts[0]
        if len(body.parts) > 2:
            yield SetOp(body.parts[:2], body.ops[:1])
        for i, part in enumerate(body.parts):
            for smaller in structural(part):
                yield SetOp(body.parts[:i] + [smaller] + body.parts[i + 1:], body.ops)
        return
    if not isinstance(body, Select):
        return
    if isinstance(body.src, Derived):
        for smaller in structural(body.src.select):
            c = copy.copy(body)
            c.src = Derived(smaller, body.src.alias)
            yield c
    if body.top:
        c = copy.copy(body)
        c.top = None
        yield c
    if body.order and not body.top:
        c = copy.copy(body)
        c.order = []
        yield c
    if body.distinct:
        c = copy.copy(body)
        c.distinct = False
        yield c
    if len(body.items) > 1 and all(e is not STAR for e, _ in body.items):
        for i in range(len(body.items)):
            c = copy.copy(body)
            c.items = body.items[:i] + body.items[i + 1:]
            p = i + 1
            c.order = [(q - (q > p), d, l, n) for q, d, l, n in body.order if q != p]
            if body.top and not c.total():
                continue
            yield c


def minimize(runner, statements, budget=3000):
    """The smallest script found that still has its first mismatch at the
    same statement and of the same kind."""
    target = runner.mismatch(statements)
    if target is None:
        return statements, None
    end = next(i for i, s in enumerate(statements) if s.sid == target[0])
    statements = copy.deepcopy(statements[:end + 1])
    start_runs = runner.runs
    keeps = lambda ss: runner.runs - start_runs < budget and runner.mismatch(ss) == target
    progress = True
    while progress:
        progress = False
        before = len(statements)
        statements = shrink_list(statements, keeps)
        progress |= len(statements) < before
        for n, s in enumerate(statements):
            if s.kind == "load":
                rows = s.body.rows
                kept = shrink_list(list(rows), lambda rs: keeps(
                    statements[:n] + [Stmt("load", Load(s.body.table, rs), s.sid)] + statements[n + 1:]))
                if len(kept) < len(rows):
                    s.body.rows, progress = kept, True
        for n, s in enumerate(statements):
            for smaller in list(structural(s.body)):
                if keeps(statements[:n] + [Stmt(s.kind, smaller, s.sid, s.plain)] + statements[n + 1:]):
                    statements[n] = s = Stmt(s.kind, smaller, s.sid, s.plain)
                    progress = True
            # Factors: an expression replaced by one of its parts, an optional one dropped.
            changed = True
            while changed:
                changed = False
                for container, key, optional in expression_slots(s.body, []):
                    e = get(container, key)
                    for other in ([None] if optional else []) + descendants(e)[:6]:
                        put(container, key, other)
                        if keeps(statements):
                            changed = progress = True
                            break
                        put(container, key, e)
                    if changed:
                        break
    return statements, target


def shell_script(statements, target, ours, peer, seed):
    lines = [f"# seed {seed}: statement {next(i for i, s in enumerate(statements) if s.sid == target[0]) + 1} "
             f"{target[1]}",
             "rm -rf db; qrtool sql db --create --marks --counts --continue --null NULL \\"]
    lines += [f"  -c {shlex.quote(s.render(False))}" + (" \\" if i + 1 < len(statements) else "")
              for i, s in enumerate(statements)]
    different = [(i, s) for i, s in enumerate(statements) if s.render(True) != s.render(False)]
    for i, s in different:
        lines.append(f"# the peer's statement {i + 1}: {s.render(True)}")
    show = lambda o: ";".join(",".join("NULL" if v is None else str(v) for v in r) for r in o[1]) \
        if o[0] == "rows" else str(o[1])
    lines.append("# peer: " + show(peer[-1]))
    lines.append("# ours: " + show(ours[-1]))
    return "\n".join(lines)


def report(runner, statements, seed):
    small, target = minimize(runner, statements)
    if target is None:
        return None
    ours, peer = runner.both(small)
    return shell_script(small, target, ours, peer, seed)


# --- the run ------------------------------------------------------------------------------------

def seed_script(seed):
    g = Grammar(seed)
    return g.make(), g.cleanup()


def main():
    ap = argparse.ArgumentParser(description="SQL scripts through qrtool sql against python's sqlite3")
    ap.add_argument("qrtool")
    ap.add_argument("--seeds", type=int)
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--part", type=int, default=0, help="runs the K-th run of --seeds seeds from --first")
    ap.add_argument("--batch", type=int, default=25, help="seeds run through one qrtool process")
    ap.add_argument("--plant", choices=["lower"], help="a wrong answer on the peer's side")
    a = ap.parse_args()
    scale = os.environ.get("QR_FUZZ_SCALE", "") or "1"
    try:
        factor = float(scale)
    except ValueError:
        factor = 0
    if not factor >= 1:
        print(f"QR_FUZZ_SCALE must be a number of at least 1, not \"{scale}\"")
        return 2
    seeds = round((a.seeds if a.seeds is not None else 250) * factor)
    a.first += a.part * seeds
    runner = Runner(a.qrtool, a.plant)
    mismatches = statements_run = 0
    try:
        for first in range(a.first, a.first + seeds, a.batch):
            batch = range(first, min(first + a.batch, a.first + seeds))
            scripts = {seed: seed_script(seed) for seed in batch}
            whole = [s for seed in batch for s in scripts[seed][0] + scripts[seed][1]]
            ours_all = run_ours(a.qrtool, os.path.join(runner.root, f"batch{first}"), whole)
            shutil.rmtree(os.path.join(runner.root, f"batch{first}"), ignore_errors=True)
            at = 0
            for seed in batch:
                made, cleanup = scripts[seed]
                ours = ours_all[at:at + len(made)]
                at += len(made) + len(cleanup)
                statements_run += len(made)
                if first_mismatch(made, ours, run_peer(made, a.plant)) is None:
                    continue
                text = report(runner, made, seed)
                if text is None and any(o[0] == "crash" for o in ours_all[:at]):
                    continue  # an earlier seed's crash, reported there
                mismatches += 1
                print(text if text else f"# seed {seed}: differs only when run after the batch's earlier seeds")
                print(flush=True)
    finally:
        runner.close()
    print(f"{statements_run} statements over {seeds} seeds (from {a.first}), {mismatches} mismatches")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
