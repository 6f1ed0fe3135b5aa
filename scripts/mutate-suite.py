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


def row_names(self_test):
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
    # The rows of the other suite, hook_contract, see nothing of hook_chain.cpp.
    names = [name for name in names if name.startswith(ROW_PREFIX)]
    if not names:
        raise RuntimeError("no rows of hook_chain in the self-test's list:\n" + result.stdout)
    return names


def self_test_fails(self_test, rows):
    """Runs `rows`, stopping at the first that fails. Returns (failed, why)."""
    if not rows:
        return False, ""
    # Output goes to a file: a failing row can print megabytes. The run leads
    # a process group of its own, so that a hung one is ended together with
    # the suites and tools it started.
    with tempfile.TemporaryFile() as output:
        process = subprocess.Popen(
            [self_test, "--gtest_fail_fast", "--gtest_filter=" + ":".join(rows)],
            stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            process.wait(timeout=RUN_TIMEOUT)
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
    names = re.findall(r"^\[  FAILED  \] " + re.escape(ROW_PREFIX) + r"([^\s,]+)", text, re.M)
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
                self.survivors.append(mutant)
                text = "SURVIVED"
            print(f"{counter} {text}: {mutant.key()} ({seconds:.1f} s)", flush=True)

    def work(self, worker, original, rows):
        try:
            while (mutant := self.next()) is not None:
                step = time.monotonic()
                verdict, detail = try_mutant(worker, mutant, original, rows)
                self.record(mutant, verdict, detail, time.monotonic() - step)
        except BaseException as error:  # re-raised by the main thread
            with self.lock:
                self.failure = self.failure or error


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    parser.add_argument("--jobs", type=int, default=2,
                        help="copies that build and test mutants side by side (default 2)")
    parser.add_argument("--keep", action="store_true", help="keep the copies (for debugging)")
    args = parser.parse_args()

    with open(os.path.join(ROOT, SUITE), encoding="utf-8") as file:
        original = file.read()
    mutants = find_mutants(original)
    equivalents = read_equivalents()
    keys = {m.key() for m in mutants}
    stale = [key for key in equivalents if key not in keys]

    if args.list:
        for mutant in mutants:
            mark = "  (equivalent)" if mutant.key() in equivalents else ""
            print(f"{mutant.key()}  [{mutant.test or 'fixture'}]{mark}")
        print(f"{len(mutants)} mutants, {len(equivalents)} listed as equivalent")
        for key in stale:
            print(f"error: the equivalents file names no mutant: {key}")
        return 2 if stale else 0

    started = time.monotonic()
    todo = [m for m in mutants if m.key() not in equivalents]
    run_ = Run(todo)
    workdir = tempfile.mkdtemp(prefix="mutate-suite-")
    threads = []
    try:
        # One copy per job, each building and testing one mutant at a time:
        # most mutants need a single compile, so this keeps every core busy.
        workers = [Worker(os.path.join(workdir, str(i))) for i in range(args.jobs)]
        for worker in workers:
            worker.set_up(args.jobs)
        rows = row_names(workers[0].self_test)
        for worker in workers:
            failed, why = self_test_fails(worker.self_test, rows)
            if failed:
                raise RuntimeError("the self-test fails on the unmutated suite: " + why)
        print(f"baseline: {len(rows)} rows pass in {len(workers)} copies, set up in "
              f"{time.monotonic() - started:.0f} s; {len(todo)} mutants to try", flush=True)
        threads = [threading.Thread(target=run_.work, args=(worker, original, rows))
                   for worker in workers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if run_.failure:
            raise run_.failure
    finally:
        # On an interrupt, let each worker finish its mutant before the
        # copies go.
        with run_.lock:
            run_.failure = run_.failure or RuntimeError("interrupted")
        for thread in threads:
            if thread.is_alive():
                thread.join()
        if args.keep:
            print("kept " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    print()
    for mutant in run_.survivors:
        print(f"survivor: {SUITE}:{mutant.line}: {mutant.kind} {mutant.original}")
    for mutant in run_.errors:
        print(f"error: the mutant does not compile: {SUITE}:{mutant.line}: "
              f"{mutant.kind} {mutant.original}")
    for key in stale:
        print(f"error: the equivalents file names no mutant: {key}")
    print(f"{run_.killed}/{len(todo)} killed ({len(mutants) - len(todo)} equivalent, listed in "
          f"{os.path.relpath(EQUIVALENTS, ROOT)}), in {time.monotonic() - started:.0f} s")
    if run_.errors or stale:
        return 2
    return 1 if run_.survivors else 0


def stop(signal_number, _frame):
    raise SystemExit(128 + signal_number)  # unwinds, so the copies are removed


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop)
    try:
        sys.exit(main())
    except RuntimeError as error:
        print(f"mutate-suite: {error}", file=sys.stderr)
        sys.exit(2)
