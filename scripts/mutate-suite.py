#!/usr/bin/env python3
"""Mutation run over the suite: proves that every check of tests/hook_chain.cpp
is needed by some row of the self-test.

It copies the tree, applies one mutation at a time to tests/hook_chain.cpp
(drop a check, negate a condition, change a number, change a string constant),
rebuilds the suites that the self-test runs and runs the rows that can see
the mutation. A mutant is killed when the self-test fails. Mutants that no
tool can kill are listed in scripts/mutate-suite.equivalent and left out of
the score. A mutant that does not compile is an error of this runner.

Exit status: 0 when every other mutant was killed, 1 when some survived,
2 on an error of the runner (a mutant that does not compile, an entry of the
equivalents file that names no mutant, a self-test that fails unmutated).
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUITE = os.path.join("tests", "hook_chain.cpp")
EQUIVALENTS = os.path.join(ROOT, "scripts", "mutate-suite.equivalent")
# The kit's mutants that the last whole run left alive: work still to do,
# kept in view, and held so that no new one joins them unseen.
SURVIVORS = os.path.join(ROOT, "scripts", "mutate-suite.survivors")
KILLERS = os.path.join(ROOT, "scripts", "mutate-suite.killers")
ROW_PREFIX = "Rows/SuiteAgainstFaultyTool.ReportsTheFault/"
RUN_TIMEOUT = 300  # seconds; a mutant that hangs the suite counts as killed

# --------------------------------------------------------------------------
# Tokens of the suite's source


@dataclass
class Token:
    kind: str  # "ident", "number", "string", "char", "punct"
    text: str
    start: int
    end: int


TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<number>\d[\w']*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>::|->|<<|>>|&&|\|\||[<>=!]=|.)
    """,
    re.VERBOSE | re.DOTALL,
)


def tokenize(text, start, end):
    """Tokens of text[start:end], skipping preprocessor lines."""
    tokens = []
    at = start
    while at < end:
        line_start = text.rfind("\n", 0, at) + 1
        if text[line_start:at].strip() == "" and text.startswith("#", at):
            # A preprocessor line, with its continuations.
            stop = at
            while True:
                stop = text.find("\n", stop)
                if stop < 0 or text[stop - 1] != "\\":
                    break
                stop += 1
            at = end if stop < 0 else stop
            continue
        match = TOKEN.match(text, at)
        kind = match.lastgroup
        if kind in ("raw", "delim"):
            kind = "string"
        if kind not in ("space", "comment"):
            tokens.append(Token(kind, match.group(0), match.start(), match.end()))
        at = match.end()
    return tokens


def matching(tokens, i):
    """Index of the bracket that closes tokens[i]."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    open_, close = tokens[i].text, pairs[tokens[i].text]
    depth = 0
    for j in range(i, len(tokens)):
        if tokens[j].text == open_:
            depth += 1
        elif tokens[j].text == close:
            depth -= 1
            if depth == 0:
                return j
    raise ValueError("unbalanced " + open_)


def split_arguments(tokens, open_index):
    """(first, last) token index ranges of the arguments of a call."""
    close = matching(tokens, open_index)
    arguments, first, depth = [], open_index + 1, 0
    for j in range(open_index + 1, close):
        text = tokens[j].text
        if text in ("(", "[", "{"):
            depth += 1
        elif text in (")", "]", "}"):
            depth -= 1
        elif text == "," and depth == 0:
            arguments.append((first, j - 1))
            first = j + 1
    arguments.append((first, close - 1))
    return arguments, close


# --------------------------------------------------------------------------
# Mutants


@dataclass
class Mutant:
    line: int
    kind: str  # drop, negate, number, string
    original: str  # the text it replaces, on one line
    start: int
    end: int
    replacement: str
    test: str  # the test body it lies in, or "" for the shared fixture

    def key(self):
        return f"{self.line} {self.kind} {self.original}"


CHECKS = ("CHECK_THAT", "ASSERT_EQ", "ASSERT_NE", "ASSERT_TRUE", "ASSERT_FALSE")
# Designated members and calls whose string arguments are messages, not
# fixture constants: rows pin messages down where a tool can provoke them.
MESSAGE_MEMBERS = ("spawn_failure", "wait_failure", "read_failure")


def one_line(text):
    return " ".join(text.split())


def find_mutants(text):
    begin = text.index("namespace {")
    end = text.index("// Registry and entry point")
    tokens = tokenize(text, begin, end)
    line_of = lambda offset: text.count("\n", 0, offset) + 1
    spans = lambda a, b: (tokens[a].start, tokens[b].end)

    # Test bodies: HOOK_CHAIN_TEST(name) { ... }
    bodies = []
    for i, token in enumerate(tokens):
        if token.text == "HOOK_CHAIN_TEST":
            name = tokens[i + 2].text
            body_open = i + 4
            bodies.append((tokens[body_open].start, tokens[matching(tokens, body_open)].end, name))

    def test_at(offset):
        for first, last, name in bodies:
            if first <= offset < last:
                return name
        return ""

    # Token indexes whose literals are message text.
    message = set()
    mutants = []

    def add(kind, start, stop, replacement):
        original = one_line(text[start:stop])
        mutants.append(Mutant(line_of(start), kind, original, start, stop, replacement,
                              test_at(start)))

    for i, token in enumerate(tokens):
        if token.text in CHECKS and tokens[i + 1].text == "(":
            arguments, close = split_arguments(tokens, i + 1)
            semicolon = close
            while tokens[semicolon].text != ";":
                semicolon += 1
            # Everything streamed after the check, and the message argument
            # of CHECK_THAT, is message text.
            message.update(range(close + 1, semicolon))
            if token.text == "CHECK_THAT":
                message.update(range(arguments[1][0], arguments[1][1] + 1))
            start, stop = token.start, tokens[semicolon].end
            add("drop", start, stop, "\n" * text.count("\n", start, stop))
            if token.text == "CHECK_THAT":
                a, b = spans(*arguments[0])
                add("negate", a, b, "!(" + text[a:b] + ")")
            elif token.text in ("ASSERT_EQ", "ASSERT_NE"):
                flipped = "ASSERT_NE" if token.text == "ASSERT_EQ" else "ASSERT_EQ"
                add("negate", token.start, token.end, flipped)
        elif token.text == "if" and tokens[i + 1].text == "(":
            close = matching(tokens, i + 1)
            a, b = spans(i + 2, close - 1)
            add("negate", a, b, "!(" + text[a:b] + ")")
        elif token.text == "throw":
            j = i
            while tokens[j].text != ";":
                message.add(j)
                j += 1
        elif (token.text in MESSAGE_MEMBERS and tokens[i - 1].text == "."
              and tokens[i + 1].text == "="):
            j, depth = i, 0
            while not (depth == 0 and tokens[j].text in (",", "}")):
                depth += tokens[j].text in ("(", "[", "{")
                depth -= tokens[j].text in (")", "]", "}")
                message.add(j)
                j += 1

    for i, token in enumerate(tokens):
        if i in message:
            continue
        if token.kind == "number":
            digits = re.match(r"\d+", token.text).group(0)
            add("number", token.start, token.end,
                str(int(digits) + 1) + token.text[len(digits):])
        elif token.kind == "string":
            closing = token.text.rfind(")" if token.text.startswith("R") else '"')
            add("string", token.start, token.end,
                token.text[:closing] + "X" + token.text[closing:])
    mutants.sort(key=lambda m: (m.start, m.kind))
    # One key per mutant: a second one of the same kind on a line gets "#2".
    seen = {}
    for mutant in mutants:
        base = mutant.key()
        seen[base] = seen.get(base, 0) + 1
        if seen[base] > 1:
            mutant.original += f" #{seen[base]}"
    return mutants


def read_equivalents():
    """Keys of the equivalent mutants, each with its reason."""
    entries = {}
    with open(EQUIVALENTS, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            key, bar, reason = line.partition(" | ")
            if not bar or not reason.strip():
                sys.exit(f"{EQUIVALENTS}:{number}: expected \"KEY | reason\", got: {line}")
            entries[key.strip()] = reason.strip()
    return entries


# --------------------------------------------------------------------------
# The kit's mutants: hook_contract.cpp and its fixture
#
# The kit's checks are many and its cases slow to build, so its mutants are
# not built one by one. Every one of them goes into a single build, each
# behind a test of its number, and HOOK_CHAIN_MUTANT picks the one that is
# on for a run (mutant schemata): a mutant then costs the rows it runs, not
# a compile. A mutant is what a hand edit would be: a check dropped, a check
# negated (EXPECT_EQ as EXPECT_NE, EXPECT_HOLDS(x) as EXPECT_HOLDS(!(x))), or
# a condition that decides a verdict negated (if, while and for conditions,
# ternaries, boolean initialisers and results). Conditions in the text of a
# failure message are left alone, as are the command line and the help.

CONTRACT_ROW_PREFIX = "ContractRows/ContractAgainstFaultyTool.ReportsTheFault/"
MUTANT_VARIABLE = "HOOK_CHAIN_MUTANT"
# The self-test's catch-all contract rows run the tests this names (a
# GoogleTest filter), not every test (tests/self_test.cpp).
CONTRACT_TESTS_VARIABLE = "SELF_TEST_CONTRACT_TESTS"


@dataclass
class KitFile:
    path: str
    begin: str = ""  # the region mutated starts after this text (the file's start if empty)
    end: str = ""  # and ends before this one (the file's end if empty)
    tests_by_name: bool = False  # whether its units are the suite's tests and helpers


KIT_FILES = [
    KitFile(os.path.join("tests", "hook_contract.cpp"), "namespace {",
            "// The command line", tests_by_name=True),
    KitFile(os.path.join("tests", "fixture", "contract_home.h")),
    KitFile(os.path.join("tests", "fixture", "contract_home.cpp")),
    KitFile(os.path.join("tests", "fixture", "tree.cpp")),
    KitFile(os.path.join("tests", "fixture", "tool_home.cpp")),
    KitFile(os.path.join("tests", "fixture", "holds.h")),
]

# Defines the switch once in any unit, whichever of the mutated files it
# includes first. The suite passes its environment on to every tool it runs,
# which ignores the variable.
SWITCH = """#include <cstdlib>
#ifndef HOOK_CHAIN_MUTATION_SWITCH
#define HOOK_CHAIN_MUTATION_SWITCH
namespace mutation_run {
inline bool active(int id) {
  static const int chosen = [] {
    const char* text = std::getenv("%s");
    return text ? std::atoi(text) : 0;
  }();
  return id == chosen;
}
}  // namespace mutation_run
#endif
""" % MUTANT_VARIABLE

KIT_CHECKS = {
    # A check and its negation; None where only dropping it means anything.
    "EXPECT_EQ": "EXPECT_NE", "EXPECT_NE": "EXPECT_EQ", "ASSERT_EQ": "ASSERT_NE",
    "ASSERT_NE": "ASSERT_EQ", "EXPECT_TRUE": "EXPECT_FALSE", "EXPECT_FALSE": "EXPECT_TRUE",
    "ASSERT_TRUE": "ASSERT_FALSE", "ASSERT_FALSE": "ASSERT_TRUE", "EXPECT_GE": "EXPECT_LT",
    "EXPECT_GT": "EXPECT_LE", "EXPECT_LE": "EXPECT_GT", "EXPECT_LT": "EXPECT_GE",
    "EXPECT_HOLDS": "EXPECT_HOLDS", "ASSERT_HOLDS": "ASSERT_HOLDS",
    "ADD_FAILURE": None, "FAIL": None,
}
# Calls whose result a `<<` chain then fills with message text.
MESSAGE_HEADS = set(KIT_CHECKS) | {"that", "AssertionFailure"}
# Where a ternary's condition starts, looking back from its "?".
CONDITION_STOPS = {",", "=", "+=", "return", ";", "{", "}", "?", ":", "throw", "case"}


@dataclass
class Site:
    """A stretch of a file that one or more mutants change."""
    start: int
    end: int
    form: str  # "statement" (a check), "condition" (a bool), "assertion" (an AssertionResult)
    drop: int = 0  # mutant ids, 0 for none
    negate: int = 0
    negation: tuple = ()  # statement: (start, end, replacement text or None to wrap in !( ))


@dataclass
class KitMutant:
    id: int
    file: str
    unit: str  # the test or helper it lies in
    kind: str  # drop, negate
    original: str
    line: int
    tests: list  # the suite's tests that can run it; [] when every test can

    def key(self):
        return f"{self.file} {self.unit}: {self.kind} {self.original}"


def region_tokens(text, kit_file, with_preprocessor=False):
    begin = text.index(kit_file.begin) + len(kit_file.begin) if kit_file.begin else 0
    end = text.index(kit_file.end) if kit_file.end else len(text)
    if not with_preprocessor:
        return tokenize(text, begin, end)
    tokens, at = [], begin
    while at < end:
        match = TOKEN.match(text, at)
        kind = "string" if match.lastgroup in ("raw", "delim") else match.lastgroup
        if kind not in ("space", "comment"):
            tokens.append(Token(kind, match.group(0), match.start(), match.end()))
        at = match.end()
    return tokens


def units_of(tokens):
    """The top-level declarations as (first, last, name); namespaces are
    looked into, not taken whole."""
    transparent = set()
    for i, token in enumerate(tokens):
        if token.text == "namespace":
            j = i + 1
            while j < len(tokens) and tokens[j].text not in ("{", ";", "="):
                j += 1
            if j < len(tokens) and tokens[j].text == "{":
                transparent.update((j, matching(tokens, j)))
    units, first, depth = [], 0, 0
    for i, token in enumerate(tokens):
        if i in transparent:
            first = i + 1
            continue
        if token.text in ("(", "[", "{"):
            depth += 1
        elif token.text in (")", "]", "}"):
            depth -= 1
        ends = depth == 0 and (token.text == ";" or (
            token.text == "}" and (i + 1 == len(tokens) or tokens[i + 1].text != ";")))
        if ends and first <= i:
            units.append((first, i, unit_name(tokens, first, i)))
            first = i + 1
    return units


def unit_name(tokens, first, last):
    if tokens[first].text in ("TEST_F", "TEST_P", "INSTANTIATE_TEST_SUITE_P"):
        arguments, _ = split_arguments(tokens, first + 1)
        return tokens[arguments[1][0]].text if tokens[first].text != "TEST_P" else \
            tokens[arguments[0][0]].text
    for i in range(first, last + 1):
        if tokens[i].text in ("class", "struct", "enum") and tokens[i + 1].kind == "ident":
            return tokens[i + 1].text if tokens[i + 1].text != "class" else tokens[i + 2].text
        if tokens[i].text in ("(", "=", "[", "{", ";"):
            j = i - 1
            while j > first and (tokens[j - 1].text in ("::", "~") or tokens[j].text in ("::", "~")):
                j -= 1
            return "".join(t.text for t in tokens[j:i]) or tokens[first].text
    return tokens[first].text


def statement_end(tokens, close):
    j = close
    while tokens[j].text != ";":
        j += 1
    return j


def message_tokens(tokens):
    """Indexes of tokens that only make up a failure message: what a `<<`
    chain streams into a check or an assertion result."""
    message = set()
    for i, token in enumerate(tokens):
        if token.text not in MESSAGE_HEADS or i + 1 == len(tokens) or tokens[i + 1].text != "(":
            continue
        close = matching(tokens, i + 1)
        if close + 1 >= len(tokens) or tokens[close + 1].text != "<<":
            continue
        depth = 0
        for j in range(close + 1, len(tokens)):
            text = tokens[j].text
            if depth == 0 and text in (",", ";", ")", "]", "}"):
                break
            depth += text in ("(", "[", "{")
            depth -= text in (")", "]", "}")
            message.add(j)
    return message


def has_top_level(tokens, first, last, operators):
    depth = 0
    for j in range(first, last + 1):
        text = tokens[j].text
        depth += text in ("(", "[", "{")
        depth -= text in (")", "]", "}")
        if depth == 0 and text in operators:
            return True
    return False


def find_sites(text, tokens):
    """Every site of a file's region, and for each a list of (kind, first
    token, last token) naming what the mutant changes."""
    message = message_tokens(tokens)
    sites = []  # (Site, [(kind, original_start, original_end)])
    bool_names = set()
    bool_bodies = []  # token ranges of functions that return bool
    lambda_bodies = []  # token ranges of lambdas, and whether each returns bool

    for i, token in enumerate(tokens):
        nxt = tokens[i + 1].text if i + 1 < len(tokens) else ""
        if token.text == "bool" and i + 2 < len(tokens) and tokens[i + 1].kind == "ident":
            if tokens[i + 2].text == "(":
                close = matching(tokens, i + 2)
                body = close + 1
                while body < len(tokens) and tokens[body].text in ("const", "noexcept", "override"):
                    body += 1
                if body < len(tokens) and tokens[body].text == "{":
                    bool_bodies.append((body, matching(tokens, body)))
            elif tokens[i + 2].text in ("=", ";", ","):
                bool_names.add(tokens[i + 1].text)
        elif token.text == "[" and i > 0 and tokens[i - 1].text in ("=", "(", ",", "return"):
            # A lambda: its returns are its own, whatever the function around
            # it returns, unless it says "-> bool".
            close = matching(tokens, i)
            if close + 1 < len(tokens) and tokens[close + 1].text == "(":
                body, returns_bool = matching(tokens, close + 1) + 1, False
                while body < len(tokens) and tokens[body].text not in ("{", ";"):
                    returns_bool |= tokens[body].text == "bool"
                    body += 1
                if body < len(tokens) and tokens[body].text == "{":
                    lambda_bodies.append((body, matching(tokens, body), returns_bool))

    def condition(first, last):
        if first <= last and first not in message:
            sites.append((Site(tokens[first].start, tokens[last].end, "condition"),
                          [("negate", first, last)]))

    for i, token in enumerate(tokens):
        nxt = tokens[i + 1].text if i + 1 < len(tokens) else ""
        if token.text in KIT_CHECKS and nxt == "(" and tokens[i - 1].text not in ("define",):
            close = matching(tokens, i + 1)
            semicolon = statement_end(tokens, close)
            site = Site(token.start, tokens[semicolon].end, "statement")
            kinds = [("drop", i, semicolon)]
            negated = KIT_CHECKS[token.text]
            if negated in ("EXPECT_HOLDS", "ASSERT_HOLDS"):
                site.negation = (tokens[i + 2].start, tokens[close - 1].end, None)
                kinds.append(("negate", i, semicolon))
            elif negated:
                site.negation = (token.start, token.end, negated)
                kinds.append(("negate", i, semicolon))
            sites.append((site, kinds))
        elif token.text in ("if", "while") and nxt == "(":
            close = matching(tokens, i + 1)
            if i + 2 < close and not has_top_level(tokens, i + 2, close - 1, ("=",)):
                condition(i + 2, close - 1)
        elif token.text == "for" and nxt == "(":
            # for (init; condition; step); a range-for has no semicolons.
            close, depth, semicolons = matching(tokens, i + 1), 0, []
            for j in range(i + 2, close):
                depth += tokens[j].text in ("(", "[", "{")
                depth -= tokens[j].text in (")", "]", "}")
                if depth == 0 and tokens[j].text == ";":
                    semicolons.append(j)
            if len(semicolons) == 2:
                condition(semicolons[0] + 1, semicolons[1] - 1)
        elif token.text == "?" and token.kind == "punct":
            j, depth = i - 1, 0
            while j >= 0:
                text = tokens[j].text
                if text in (")", "]", "}"):
                    depth += 1
                elif text in ("(", "[", "{"):
                    if depth == 0:
                        break
                    depth -= 1
                elif depth == 0 and text in CONDITION_STOPS:
                    break
                j -= 1
            if i not in message:
                condition(j + 1, i - 1)
        elif (token.kind == "ident" and nxt == "=" and token.text in bool_names
              and tokens[i - 1].text in ("bool", ";", "{", "}")):
            # A boolean's initialiser or assignment; not a default argument,
            # nor a constant, which decides nothing.
            j, depth = i + 2, 0
            while not (depth == 0 and tokens[j].text in (";", ",", ")")):
                depth += tokens[j].text in ("(", "[", "{")
                depth -= tokens[j].text in (")", "]", "}")
                j += 1
            if tokens[j].text != ")" and not (j == i + 3 and tokens[i + 2].text in ("true", "false")):
                condition(i + 2, j - 1)
        elif token.text == "return":
            j = statement_end(tokens, i)
            # The innermost function or lambda around the return decides.
            around = [(a, b, True) for a, b in bool_bodies if a < i < b]
            around += [(a, b, r) for a, b, r in lambda_bodies if a < i < b]
            in_bool = bool(around) and max(around)[2]
            if j > i + 1 and (in_bool or has_top_level(tokens, i + 1, j - 1,
                                                      ("==", "!=", "&&", "||"))):
                if not has_top_level(tokens, i + 1, j - 1, ("?",)):
                    condition(i + 1, j - 1)
    return sites


def macro_sites(text, tokens):
    """The result that EXPECT_HOLDS and ASSERT_HOLDS test, as an assertion,
    each with the macro's name."""
    sites = []
    for i, token in enumerate(tokens):
        if token.text == "holds_" and tokens[i + 1].text == "=" and tokens[i + 2].text == "(":
            close = matching(tokens, i + 2)
            name = next(tokens[j + 1].text for j in range(i, -1, -1) if tokens[j].text == "define")
            sites.append((Site(tokens[i + 2].start, tokens[close].end, "assertion"),
                          [("negate", i + 2, close)], name))
    return sites


def suite_tests(tokens, units):
    """The suite's tests, each with the names its body and tables use, and
    for each unit of the file the tests that can run its code."""
    tests = {}
    defined = {}
    for first, last, name in units:
        kind = tokens[first].text
        if kind in ("TEST_F", "TEST_P", "INSTANTIATE_TEST_SUITE_P"):
            tests.setdefault(name, set()).update(
                t.text for t in tokens[first:last + 1] if t.kind == "ident")
        else:
            defined.setdefault(name.split("::")[-1], []).append((first, last))

    def closure(names):
        seen, todo = set(), list(names)
        while todo:
            name = todo.pop()
            if name in seen or name not in defined:
                continue
            seen.add(name)
            for first, last in defined[name]:
                todo.extend(t.text for t in tokens[first:last + 1] if t.kind == "ident")
        return seen

    reach = {test: closure(names) for test, names in tests.items()}
    by_unit = {}
    for first, last, name in units:
        if tokens[first].text in ("TEST_F", "TEST_P", "INSTANTIATE_TEST_SUITE_P"):
            by_unit[(first, last)] = [name]
        else:
            short = name.split("::")[-1]
            by_unit[(first, last)] = sorted(t for t, names in reach.items() if short in names)
    return by_unit


def find_kit_mutants(root):
    """The kit's mutants, numbered from 1, and each file's sites."""
    mutants, sites_by_file = [], {}
    seen = {}
    for kit_file in KIT_FILES:
        with open(os.path.join(root, kit_file.path), encoding="utf-8") as file:
            text = file.read()
        tokens = region_tokens(text, kit_file)
        units = units_of(tokens)
        tests_of = suite_tests(tokens, units) if kit_file.tests_by_name else {}
        found = [(site, kinds, None) for site, kinds in find_sites(text, tokens)]
        if kit_file.path.endswith("holds.h"):
            found += macro_sites(text, region_tokens(text, kit_file, with_preprocessor=True))
        file_sites = []
        for site, kinds, macro in sorted(found, key=lambda f: (f[0].start, -f[0].end)):
            unit, tests = macro, []
            if macro is None:
                for first, last, name in units:
                    if tokens[first].start <= site.start < tokens[last].end:
                        unit = name
                        if kit_file.tests_by_name:
                            tests = tests_of[(first, last)]
                        break
            for kind, a, b in kinds:
                original = one_line(text[site.start:site.end])
                mutant = KitMutant(len(mutants) + 1, kit_file.path.replace(os.sep, "/"),
                                   unit or "(file)", kind, original,
                                   text.count("\n", 0, site.start) + 1,
                                   tests if kit_file.tests_by_name else [])
                base = mutant.key()
                seen[base] = seen.get(base, 0) + 1
                if seen[base] > 1:
                    mutant.original += f" #{seen[base]}"
                if kit_file.tests_by_name and not tests:
                    mutant.tests = None  # its code runs in no test
                mutants.append(mutant)
                setattr(site, kind, mutant.id)
            file_sites.append(site)
        sites_by_file[kit_file.path] = (text, file_sites)
    return mutants, sites_by_file


def render(text, sites):
    """`text` with every site behind its mutants' switches."""
    sites = sorted(sites, key=lambda s: (s.start, -s.end))

    def emit(start, end, inner):
        out, at = [], start
        k = 0
        while k < len(inner):
            site = inner[k]
            # The sites nested in this one go with it.
            nested = []
            k += 1
            while k < len(inner) and inner[k].start < site.end:
                if inner[k].end > site.end:
                    raise RuntimeError(f"sites overlap at offsets {site.start} and {inner[k].start}")
                nested.append(inner[k])
                k += 1
            out.append(text[at:site.start])
            out.append(render_site(site, nested))
            at = site.end
        out.append(text[at:end])
        return "".join(out)

    def part(start, end, nested):
        return emit(start, end, [s for s in nested if start <= s.start and s.end <= end])

    def render_site(site, nested):
        whole = part(site.start, site.end, nested)
        on = lambda id_: f"mutation_run::active({id_})"
        if site.form == "condition":
            return f"({on(site.negate)} != static_cast<bool>({whole}))"
        if site.form == "assertion":
            return f"({on(site.negate)} ? !{whole} : {whole})"
        branches = []
        if site.drop:
            branches.append(f"if ({on(site.drop)}) {{}}")
        if site.negate:
            a, b, replacement = site.negation
            inside = part(a, b, nested)
            changed = replacement if replacement is not None else f"!({inside})"
            negated = part(site.start, a, nested) + changed + part(b, site.end, nested)
            branches.append(f"if ({on(site.negate)}) {{ {negated} }}")
        return "{ " + " else ".join(branches) + f" else {{ {whole} }} }}"

    return emit(0, len(text), sites)


def write_kit_schemata(source, sites_by_file):
    for path, (text, sites) in sites_by_file.items():
        with open(os.path.join(source, path), "w", encoding="utf-8") as file:
            file.write(SWITCH + render(text, sites))


# --------------------------------------------------------------------------
# Building and running the copy


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace", **kwargs)


def copy_tree(destination):
    ignore = shutil.ignore_patterns(".git", "build", "results", "Testing")
    shutil.copytree(ROOT, destination, ignore=ignore, symlinks=True)


def configure(source, build):
    # Fast builds for many small changes: no optimisation, and the heavy
    # headers of the two suites precompiled once. A dropped check can leave
    # the helper it alone called unused, which is no fault of the mutant.
    with open(os.path.join(source, "tests", "CMakeLists.txt"), "a", encoding="utf-8") as file:
        # hook_chain.cpp compiles once, into the objects that both copies link.
        file.write("\ntarget_precompile_headers(hook_chain_objects PRIVATE <gtest/gtest.h> "
                   "<nlohmann/json.hpp>)\n"
                   "target_compile_options(hook_chain_objects PRIVATE -Wno-unused-function)\n")
    command = ["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=",
               "-DCMAKE_CXX_FLAGS=-O0", "-DPELK_STATIC=OFF"]
    if shutil.which("clang++"):
        command.append("-DCMAKE_CXX_COMPILER=clang++")  # compiles the suite faster
    result = run(command)
    if result.returncode != 0:
        raise RuntimeError("configure failed:\n" + result.stdout)


def build(build_dir, targets, jobs):
    return run(["ninja", "-C", build_dir, f"-j{jobs}"] + list(targets))


def row_names(self_test, prefix=ROW_PREFIX):
    result = run([self_test, "--gtest_list_tests"])
    if result.returncode != 0:
        raise RuntimeError("cannot list the self-test's rows:\n" + result.stdout)
    names, suite = [], ""
    for line in result.stdout.splitlines():
        line = line.split("#")[0].rstrip()
        if not line.strip():
            continue
        if line.startswith("  "):
            names.append(suite + line.strip())
        else:
            suite = line
    # The rows of one suite see nothing of the other's source.
    names = [name for name in names if name.startswith(prefix)]
    if not names:
        raise RuntimeError(f"no rows {prefix} in the self-test's list:\n" + result.stdout)
    return names


def self_test_fails(self_test, rows, env=None, prefix=ROW_PREFIX, timeout=RUN_TIMEOUT):
    """Runs `rows`, stopping at the first that fails, with `env` added to the
    environment, for at most `timeout` seconds. Returns (failed, why)."""
    if not rows:
        return False, ""
    # Output goes to a file: a failing row can print megabytes. The run leads
    # a process group of its own, so that a hung one is ended together with
    # the suites and tools it started.
    with tempfile.TemporaryFile() as output:
        process = subprocess.Popen(
            [self_test, "--gtest_fail_fast", "--gtest_filter=" + ":".join(rows)],
            stdout=output, stderr=subprocess.STDOUT, start_new_session=True,
            env=dict(os.environ, **(env or {})))
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return True, "a time-out"
        output.seek(0)
        text = output.read().decode("utf-8", "replace")
    if process.returncode == 0:
        # A filter that names no row runs nothing and passes.
        ran = re.search(r"^\[==========\] Running (\d+) tests?", text, re.M)
        if not ran or int(ran.group(1)) != len(rows):
            raise RuntimeError("the self-test ran other rows than asked:\n" + text)
        return False, ""
    names = re.findall(r"^\[  FAILED  \] " + re.escape(prefix) + r"([^\s,]+)", text, re.M)
    return True, names[0] if names else f"exit status {process.returncode}"


class Worker:
    """A copy of the tree with its own build, for one mutant at a time."""

    def __init__(self, directory):
        self.source = os.path.join(directory, "src")
        self.build = os.path.join(directory, "build")
        self.self_test = os.path.join(self.build, "tests", "self_test")

    def set_up(self, jobs):
        copy_tree(self.source)
        configure(self.source, self.build)
        result = build(self.build, ["self_test"], jobs)
        if result.returncode != 0:
            raise RuntimeError("the unmutated tree does not build:\n" + result.stdout)

    def write_suite(self, text):
        with open(os.path.join(self.source, SUITE), "w", encoding="utf-8") as file:
            file.write(text)


def try_mutant(worker, mutant, original, rows):
    """("killed", the row), ("survived", ""), or ("error", compiler output)."""
    everything = [r for r in rows if r.endswith("__all")]
    # Rows of other tests never run this body; the rows that run all seven
    # go first, since they catch most faults of the fixture.
    if mutant.test:
        rest = [r for r in rows if r.endswith("__" + mutant.test)]
    else:
        rest = [r for r in rows if r not in everything]
    targets = ["tests/hook_chain_faulty"]
    if any("missing_tool__" in r for r in rest):
        targets.append("tests/hook_chain_missing_tool")
    worker.write_suite(original[:mutant.start] + mutant.replacement + original[mutant.end:])
    result = build(worker.build, targets, 1)
    if result.returncode != 0:
        return "error", result.stdout[-3000:]
    for part in (everything, rest):
        failed, why = self_test_fails(worker.self_test, part)
        if failed:
            return "killed", why
    return "survived", ""


class Run:
    """The mutants still to try and the verdicts so far, shared by workers."""

    def __init__(self, todo):
        self.lock = threading.Lock()
        self.queue = list(reversed(todo))
        self.total = len(todo)
        self.done = 0
        self.killed = 0
        self.survivors = []
        self.errors = []
        self.failure = None  # an exception of a worker, which ends the run

    def next(self):
        with self.lock:
            if self.failure or not self.queue:
                return None
            return self.queue.pop()

    def record(self, mutant, verdict, detail, seconds):
        with self.lock:
            self.done += 1
            counter = f"[{self.done}/{self.total}]"
            if verdict == "error":
                self.errors.append(mutant)
                print(f"{counter} DOES NOT COMPILE: {mutant.key()}\n{detail}", flush=True)
                return
            if verdict == "killed":
                self.killed += 1
                text = "killed by " + detail
            else:
                self.survivors.append((mutant, detail))
                text = "SURVIVED" + (f" ({detail})" if detail else "")
            print(f"{counter} {text}: {mutant.key()} ({seconds:.1f} s)", flush=True)

    def work(self, attempt):
        """Tries mutants with `attempt` until none is left."""
        try:
            while (mutant := self.next()) is not None:
                step = time.monotonic()
                verdict, detail = attempt(mutant)
                self.record(mutant, verdict, detail, time.monotonic() - step)
        except BaseException as error:  # re-raised by the main thread
            with self.lock:
                self.failure = self.failure or error


def run_threads(run_, attempts):
    """Runs `run_` on a thread per attempt function, and re-raises what a
    thread raised. On an interrupt each thread finishes its mutant first."""
    threads = [threading.Thread(target=run_.work, args=(attempt,)) for attempt in attempts]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if run_.failure:
            raise run_.failure
    finally:
        with run_.lock:
            run_.failure = run_.failure or RuntimeError("interrupted")
        for thread in threads:
            if thread.is_alive():
                thread.join()


def run_suite_part(mutants, workdir, jobs):
    """hook_chain.cpp's mutants, each built in one of `jobs` copies."""
    with open(os.path.join(ROOT, SUITE), encoding="utf-8") as file:
        original = file.read()
    started = time.monotonic()
    run_ = Run(mutants)
    # One copy per job, each building and testing one mutant at a time:
    # most mutants need a single compile, so this keeps every core busy.
    workers = [Worker(os.path.join(workdir, str(i))) for i in range(jobs)]
    for worker in workers:
        worker.set_up(jobs)
    rows = row_names(workers[0].self_test)
    for worker in workers:
        failed, why = self_test_fails(worker.self_test, rows)
        if failed:
            raise RuntimeError("the self-test fails on the unmutated suite: " + why)
    print(f"{SUITE}: {len(rows)} rows pass in {len(workers)} copies, set up in "
          f"{time.monotonic() - started:.0f} s; {len(mutants)} mutants to try", flush=True)
    run_threads(run_, [lambda m, w=w: try_mutant(w, m, original, rows) for w in workers])
    return run_


def kit_row_test(row):
    """The test a contract row names: "<fault>__<test>", "all" for every test."""
    return row[len(CONTRACT_ROW_PREFIX):].split("__", 1)[1]


def run_kit_part(mutants, sites, workdir, jobs):
    """The kit's mutants, all in one build, `jobs` of them run side by side."""
    started = time.monotonic()
    source, build_dir = os.path.join(workdir, "kit", "src"), os.path.join(workdir, "kit", "build")
    copy_tree(source)
    write_kit_schemata(source, sites)
    configure(source, build_dir)
    result = build(build_dir, ["self_test"], jobs)
    if result.returncode != 0:
        raise RuntimeError("the kit with its mutants does not build:\n" + result.stdout[-6000:])
    self_test = os.path.join(build_dir, "tests", "self_test")
    rows = row_names(self_test, CONTRACT_ROW_PREFIX)
    # The suites' temporary homes go here, so that what a mutant leaves
    # behind (one may keep the homes of failed cases) goes with the copy.
    temporary = os.path.join(workdir, "kit", "tmp")
    os.makedirs(temporary)

    def timed(row):
        step = time.monotonic()
        failed, why = self_test_fails(self_test, [row], {MUTANT_VARIABLE: "0", "TMPDIR": temporary},
                                      CONTRACT_ROW_PREFIX)
        if failed:
            raise RuntimeError(f"the self-test fails with no mutant on: {row} ({why})")
        return time.monotonic() - step

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        seconds = dict(zip(rows, pool.map(timed, rows)))
    # Each mutant's rows run one by one, the quickest first, up to the first
    # that fails.
    rows.sort(key=seconds.get)
    catch_all = [r for r in rows if kit_row_test(r) == "all"]
    print(f"the kit: {len(rows)} rows pass with no mutant on, built and run in "
          f"{time.monotonic() - started:.0f} s; {len(mutants)} mutants to try", flush=True)

    def attempt(mutant):
        if mutant.tests is None:
            return "survived", "no test runs its code"
        env = {MUTANT_VARIABLE: str(mutant.id), "TMPDIR": temporary}
        if mutant.tests:
            own = [r for r in rows if kit_row_test(r) in mutant.tests]
            env[CONTRACT_TESTS_VARIABLE] = ":".join(
                f"hook_contract.{t}:hook_contract/{t}.*" for t in mutant.tests)
        else:
            own = [r for r in rows if r not in catch_all]
        # A row that expects every test to pass fails at the suite's first
        # failed test, so the suite may stop there; a row of a fault looks
        # for its message, which may come from any of its test's cases.
        catch_all_env = dict(env, GTEST_FAIL_FAST="1")
        # A dropped check shows where a fault's row no longer finds its
        # message; a negated one, where a variant that passes now fails. The
        # row that killed the mutant last time goes first of all.
        parts = [(own, env), (catch_all, catch_all_env)]
        tries = [(row, part_env) for part, part_env in
                 (parts if mutant.kind == "drop" else reversed(parts)) for row in part]
        last = CONTRACT_ROW_PREFIX + killers.get(mutant.key(), "")
        tries.sort(key=lambda t: t[0] != last)
        unsteady = ""
        for row, part_env in tries:
            # A row that takes far longer than it did with no mutant on hangs.
            limit = max(60, 5 * seconds[row])
            failed, why = self_test_fails(self_test, [row], part_env, CONTRACT_ROW_PREFIX, limit)
            if not failed:
                continue
            # A row that fails once by chance, on a loaded machine, kills
            # nothing: the kill counts when the row fails again. A hang is
            # no chance.
            if why != "a time-out" and not self_test_fails(self_test, [row], part_env,
                                                           CONTRACT_ROW_PREFIX, limit)[0]:
                unsteady = unsteady or f"{row[len(CONTRACT_ROW_PREFIX):]} failed once, then passed"
                continue
            with lock:
                kills[mutant.key()] = row[len(CONTRACT_ROW_PREFIX):]
            return "killed", row[len(CONTRACT_ROW_PREFIX):]
        return "survived", unsteady

    killers = read_killers()
    kills, lock = {}, threading.Lock()
    run_ = Run(mutants)
    run_threads(run_, [attempt] * jobs)
    return run_, kills


def read_killers():
    """The row that killed each mutant of the kit in the last whole run."""
    if not os.path.exists(KILLERS):
        return {}
    with open(KILLERS, encoding="utf-8") as file:
        pairs = (line.rstrip("\n").rpartition(" | ") for line in file if not line.startswith("#"))
        return {key: row for key, bar, row in pairs if bar}


def write_killers(kills):
    with open(KILLERS, "w", encoding="utf-8") as file:
        file.write("# Written by scripts/mutate-suite.py after a whole run of the kit's mutants:\n"
                   "# the self-test row that killed each, which the next run tries first. It\n"
                   "# decides only the order of the rows, so no score depends on it.\n")
        for key in sorted(kills):
            file.write(f"{key} | {kills[key]}\n")


def read_survivors():
    """The keys that scripts/mutate-suite.survivors lists."""
    if not os.path.exists(SURVIVORS):
        return set()
    with open(SURVIVORS, encoding="utf-8") as file:
        return {line.rstrip("\n") for line in file if line.strip() and not line.startswith("#")}


def write_survivors(survivors):
    with open(SURVIVORS, "w", encoding="utf-8") as file:
        file.write("# Written by a whole run of scripts/mutate-suite.sh: the kit's mutants that no\n"
                   "# row of the self-test kills yet, one key a line. Each is a check that no\n"
                   "# planted fault needs: give it a fault and a row, or list it as equivalent.\n"
                   "# CI fails on a survivor that this list does not hold.\n")
        for key in sorted(mutant.key() for mutant, _ in survivors):
            file.write(key + "\n")


def unlisted_survivors(survivors):
    """The survivors that the list does not hold; each listed one is named."""
    listed = read_survivors()
    for mutant, _ in survivors:
        if mutant.key() in listed:
            print(f"known survivor: {mutant.key()}")
    return [(m, d) for m, d in survivors if m.key() not in listed]


def report(name, run_, total, where):
    """Prints a part's survivors and score; returns its exit status."""
    for mutant, detail in run_.survivors:
        print(f"survivor: {where(mutant)}" + (f" ({detail})" if detail else ""))
    for mutant in run_.errors:
        print(f"error: the mutant does not compile: {where(mutant)}")
    print(f"{name}: {run_.killed}/{run_.total} killed ({total - run_.total} equivalent)")
    return 2 if run_.errors else 1 if run_.survivors else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    parser.add_argument("--jobs", type=int, default=2,
                        help="copies that build and test mutants of hook_chain.cpp side by side, "
                             "and twice as many mutants of the kit run side by side (default 2)")
    parser.add_argument("--only", choices=("hook_chain", "kit"),
                        help="try the mutants of one part only (no record is written)")
    parser.add_argument("--retry", metavar="LOG",
                        help="try only the kit's mutants that the output LOG of an earlier run "
                             "names as survivors (no record is written)")
    parser.add_argument("--keep", action="store_true", help="keep the copies (for debugging)")
    survivors = parser.add_mutually_exclusive_group()
    survivors.add_argument("--known-survivors", action="store_true",
                           help="a kit mutant that survives fails the run only when "
                                "scripts/mutate-suite.survivors does not list it")
    survivors.add_argument("--write-survivors", action="store_true",
                           help="write the kit's survivors to scripts/mutate-suite.survivors; "
                                "they fail no run")
    args = parser.parse_args()

    with open(os.path.join(ROOT, SUITE), encoding="utf-8") as file:
        suite_mutants = find_mutants(file.read())
    kit_mutants, kit_sites = find_kit_mutants(ROOT)
    equivalents = read_equivalents()
    keys = {m.key() for m in suite_mutants} | {m.key() for m in kit_mutants}
    stale = [key for key in equivalents if key not in keys]
    parts = [("hook_chain", SUITE, suite_mutants), ("kit", "the kit", kit_mutants)]

    if args.list:
        for _, _, mutants in parts:
            for mutant in mutants:
                mark = "  (equivalent)" if mutant.key() in equivalents else ""
                tests = getattr(mutant, "test", None)
                if tests is None:
                    tests = "no test" if mutant.tests is None else ", ".join(mutant.tests) or "all"
                print(f"{mutant.key()}  [{tests or 'fixture'}]{mark}")
        for _, name, mutants in parts:
            listed = sum(m.key() in equivalents for m in mutants)
            print(f"{name}: {len(mutants)} mutants, {listed} listed as equivalent")
        for key in stale:
            print(f"error: the equivalents file names no mutant: {key}")
        return 2 if stale else 0

    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="mutate-suite-")
    status = 0
    try:
        for part, name, mutants in parts:
            if args.only and args.only != part:
                continue
            todo = [m for m in mutants if m.key() not in equivalents]
            step = time.monotonic()
            if part == "hook_chain":
                if args.retry:
                    continue
                run_ = run_suite_part(todo, workdir, args.jobs)
                where = lambda m: f"{SUITE}:{m.line}: {m.kind} {m.original}"
            else:
                if args.retry:
                    with open(args.retry, encoding="utf-8") as log:
                        again = {line[len("survivor: "):].rsplit(" (tests/", 1)[0].strip()
                                 for line in log if line.startswith("survivor: ")}
                    todo = [m for m in todo if m.key() in again]
                run_, kills = run_kit_part(todo, kit_sites, workdir, 2 * args.jobs)
                if not args.retry:
                    write_killers(kills)
                where = lambda m: f"{m.key()} (tests/{m.file[len('tests/'):]}:{m.line})"
                if args.write_survivors:
                    write_survivors(run_.survivors)
                if args.write_survivors or args.known_survivors:
                    run_.survivors = unlisted_survivors(run_.survivors)
            print()
            status = max(status, report(name, run_, len(mutants), where))
            print(f"{name}: in {time.monotonic() - step:.0f} s\n", flush=True)
    finally:
        if args.keep:
            print("kept " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    for key in stale:
        print(f"error: the equivalents file names no mutant: {key}")
    print(f"equivalents are listed in {os.path.relpath(EQUIVALENTS, ROOT)}; "
          f"the whole run took {time.monotonic() - started:.0f} s")
    return 2 if stale else status


def stop(signal_number, _frame):
    raise SystemExit(128 + signal_number)  # unwinds, so the copies are removed


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop)
    try:
        sys.exit(main())
    except RuntimeError as error:
        print(f"mutate-suite: {error}", file=sys.stderr)
        sys.exit(2)
