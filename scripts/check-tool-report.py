#!/usr/bin/env python3
"""The report of scripts/check-tool.sh (check-tool in a kit, beside it):
reads the suites' JUnit XML and the expected failures.

  check-tool-report.py merge RESULTS SUITE SHARDS
      merges the shards' RESULTS/SUITE.shard-N.xml into RESULTS/SUITE.xml
      and removes them
  check-tool-report.py line RESULTS EXPECTED SUITE STATUS
      prints SUITE's summary line
  check-tool-report.py final [--program SUITE PATH TAKES_TOOL]... RESULTS EXPECTED TOOL SMOKE_STATUS SMOKE_LINE [SUITE STATUS]...
      prints every summary line, the causes to fix first and the known,
      new and stale failures, writes RESULTS/summary.md, turns the known
      failures of each suite's XML into skipped cases, and exits 1 when the
      run fails; --program names the program that ran SUITE (TAKES_TOOL 1:
      it takes the tool with --tool), for the line that reruns a case

EXPECTED is the file of expected failures, or "" without one; STATUS is the
suite's exit status. check-tool hands paths over in the form a native Windows Python takes too. Needs
Python 3.7 or newer and nothing outside its standard library.
"""

import os
import re
import shlex
import sys
import xml.etree.ElementTree as ET

SMOKE = "check-tool.hook_check_on_an_empty_home"

# A test's own words may hold any character; a console that cannot show one
# gets a stand-in rather than a traceback (Windows' code pages).
if hasattr(sys.stdout, "reconfigure"):
    sys.stdout.reconfigure(errors="replace")


def read_expected(path):
    names = []
    if not path:
        return names
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            name = raw.split("#", 1)[0].strip()
            if name and name not in names:
                names.append(name)
    return names


# The lines of gtest's own that come before what the test says broke.
GTEST_WORDS = ("Expected equality of these values:", "Expected:", "Value of:",
               "Actual:", "Which is:", "Failed")


def first_line(message):
    # gtest's message is the failure's file:line, then its own account of
    # the check (indented values), then the test's words, then the scoped
    # traces; the test's first line is what a reader of a summary needs.
    where, _, words, trace = parse_failure(message)
    if trace:
        # The innermost SCOPED_TRACE names the case of a table.
        words += f" (at: {trace})"
    return f"{where}: {words}" if where else words


# --- What to fix first: the failures grouped by cause

# Causes that make other cases fail, in the order a reader fixes them: the
# title of the group, why it comes first, and what its failure says.
ROOT_CAUSES = (
    ("the tool does not start",
     "no case can check a tool that does not start",
     re.compile(r"failed to (spawn|wait on) |could not be started")),
    ("deliver fails",
     "a case whose deliver fails has no message to check",
     re.compile(r"^deliver (exited|failed|should exit 0|should queue)\b|^deliver \[[^\]]*\] .*\bfailed: ")),
    ("the reply is not one JSON object",
     "the host takes nothing from such a reply, so no case finds its messages in it",
     re.compile(r"^the reply is not (exactly one|a) JSON object")),
)

# The end of a table case's name that says where its data home is and what
# PELK_SESSION_ID names (tests/fixture/contract_home.cpp, placement_name).
PLACEMENT = re.compile(r"(?:^|_)(qor_in_home|qor_elsewhere|qor_unset)_(id_set|id_unset|id_of_another)$")
DATA_HOMES = {
    "qor_in_home": "the data home in HOME, named by QOR_HOME",
    "qor_elsewhere": "the data home outside HOME, named by QOR_HOME",
    "qor_unset": "the data home named by HOME alone (QOR_HOME unset)",
}
SESSION_VARIABLES = {
    "id_set": "PELK_SESSION_ID naming the agent's own session",
    "id_unset": "PELK_SESSION_ID unset",
    "id_of_another": "PELK_SESSION_ID naming another agent's session",
}
# The host's events, which tables of cases go through one by one.
EVENTS = ("PreToolUse", "PostToolUse", "UserPromptSubmit", "SessionStart", "SubagentStop", "Stop",
          "Notification", "PreCompact", "SessionEnd")

# What differs from one case to the next in a failure's words, each with
# what stands for it: what the tool printed (after "got: " or "stderr: "),
# quoted texts, message labels, session ids, absolute paths, placement
# names, events and numbers.
VALUES = (
    (re.compile(r"\b(got|stderr): .*"), r"\1: …"),
    (re.compile(r'"(?:[^"\\]|\\.)*"'), "…"),
    (re.compile(r"(?<![\w'])'[^'\n]*'(?!\w)"), "…"),
    (re.compile(r"\[[^\]\n]*\]"), "[…]"),
    (re.compile(r"\b[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\b"), "…"),
    (re.compile(r"\btest-session-[\w-]+"), "…"),
    (re.compile(r"(?<![\w.])(?:[A-Za-z]:)?(?:[\\/][^\s\\/,;:'\"()]+){2,}[\\/]?"), "…"),
    (re.compile(r"_*(?:qor_in_home|qor_elsewhere|qor_unset)_(?:id_set|id_unset|id_of_another)\b"), ""),
    (re.compile(r"\b(?:" + "|".join(EVENTS) + r")\b"), "…"),
    (re.compile(r"(?<![\w.+-])-?\d+(?:\.\d+)?(?!\w)"), "N"),
)


def without_values(text):
    for pattern, stand_in in VALUES:
        text = pattern.sub(stand_in, text)
    return " ".join(text.split())


def where_of(line):
    # A failure's file:line as a reader can look it up: relative to the
    # project, as the kit is built; an older kit's absolute path of the
    # machine it was built on is cut to the file's name.
    where = line.strip()
    if where.startswith(os.getcwd() + os.sep):
        return where[len(os.getcwd()) + 1:]
    if os.path.isabs(where) or re.match(r"^[A-Za-z]:[\\/]", where):
        return re.split(r"[\\/]", where)[-1]
    return where


def parse_failure(message):
    """A gtest failure's location, the kind of its assertion ("expected
    x == 0", "exception", or ""), the test's own first line of words (all
    of gtest's account where the test has none), and the innermost
    SCOPED_TRACE."""
    lines = message.split("\n")
    where = where_of(lines[0])
    body, trace = lines[1:], []
    if "Google Test trace:" in body:
        at = body.index("Google Test trace:")
        body, trace = body[:at], body[at + 1:]
    head = body[0] if body else ""
    kind = ""
    if head.startswith("Expected equality of these values:"):
        # Each side's expression indented by two, its value by four.
        sides = [line[2:] for line in body[1:] if line.startswith("  ") and not line.startswith("   ")]
        kind = "expected " + " == ".join(sides[:2])
    elif head.startswith("Value of: "):
        kind = "expected " + head[len("Value of: "):].strip()
    elif head.startswith("Expected: ("):
        kind = "expected " + head[len("Expected: "):].split(", actual:")[0]
    words = next((line.strip() for line in body
                  if line.strip() and not line.startswith(" ")
                  and not line.strip().startswith(GTEST_WORDS)), None)
    if words is None:
        words = " ".join(" ".join(body).split())
    if re.match(r'^C\+\+ exception with description "', words):
        kind = "exception"
    where_trace = trace[0].split(": ", 1)[1].strip() if trace and ": " in trace[0] else ""
    return where, kind, words, where_trace


def cause_of(message):
    """The cause a failure is grouped by: a root cause's title, or the kind
    and words of its assertion without the case's values; and, for a root
    cause, why it makes other cases fail."""
    _, kind, words, _ = parse_failure(message)
    thrown = re.match(r'^C\+\+ exception with description "(.*)" thrown in ', words)
    if thrown:
        words = thrown.group(1)
    elif kind and words.startswith(GTEST_WORDS):
        words = ""  # gtest's own account, whose values the kind leaves out
    for title, why, pattern in ROOT_CAUSES:
        if pattern.search(words):
            return title, why
    text = without_values(words)
    if kind and text:
        return f"{kind}: {text}", ""
    return kind or text or "a failure with no message", ""


class Group:
    def __init__(self, cause, why):
        self.cause = cause
        self.why = [why] if why else []  # why it makes other cases fail
        self.cases = []  # (suite, full name, known, first line)
        self.note = ""  # the placement every failed case has, where they vary it

    def placement(self):
        # Where every case of the group has one placement part in common,
        # that part: (what it is, whether it is the data home's).
        names = [PLACEMENT.search(case[1].rsplit("/", 1)[-1]) for case in self.cases]
        if len(names) < 2 or not all(names):
            return None
        for index, words, is_home in ((1, DATA_HOMES, True), (2, SESSION_VARIABLES, False)):
            parts = {name.group(index) for name in names}
            if len(parts) == 1:
                return words[parts.pop()], is_home
        return None


def group_failures(failures):
    """failures: (suite, full name, known, message) in the order the suites
    ran them. Returns the groups, the root causes first, each kind by how
    many cases it failed, in the suites' order where the counts are equal.
    A group whose cases all have their data home placed one way that is not
    the usual, and no other placement fails, is a root cause too: the tool
    does not find a data home placed so."""
    groups = {}
    for suite, name, known, message in failures:
        cause, why = cause_of(message)
        group = groups.setdefault(cause, Group(cause, why))
        group.cases.append((suite, name, known, first_line(message)))
    ordered = list(groups.values())
    # Where every failed case that varies the placement has one part of it
    # in common, that part is what they fail on; three cases make it more
    # than the luck of the draw.
    placed = Group("", "")
    placed.cases = [case for group in ordered for case in group.cases
                    if PLACEMENT.search(case[1].rsplit("/", 1)[-1])]
    common = placed.placement() if len(placed.cases) >= 3 else None
    for group in ordered:
        if common and group.placement() == common:
            group.note = common[0]
            if common[1] and common[0] != DATA_HOMES["qor_in_home"]:
                group.why.append("the tool does not find a data home placed so, and no case "
                                 "placed so can go on")
    order = {id(g): i for i, g in enumerate(ordered)}
    ordered.sort(key=lambda g: (not g.why, -len(g.cases), order[id(g)]))
    return ordered


def rerun_line(programs, tool, suite, name):
    program = programs.get(suite)
    if program is None:
        return ""
    path, takes_tool = program
    words = [path] + (["--tool", tool] if takes_tool else []) + [f"--gtest_filter={name}"]
    return " ".join(shlex.quote(word) for word in words)


def fix_first(groups, programs, tool):
    """summary.md's first section: each cause, how many cases it failed,
    one case to rerun and its line."""
    md = ["### What to fix first", ""]
    for number, group in enumerate(groups, 1):
        count = len(group.cases)
        known = sum(1 for case in group.cases if case[2])
        cases = f"{count} case{'s' if count > 1 else ''}"
        if known:
            cases += f", {known} of them known"
        md.append(f"{number}. **{cell(group.cause)}** ({cases})")
        if group.why:
            md.append(f"   - this makes other cases fail: {'; and '.join(group.why)}; fix it first")
        if group.note:
            md.append(f"   - every case of it runs with {group.note}, as does every failed case "
                      "that varies where the data home is and what PELK_SESSION_ID names")
        suite, name, _, line = group.cases[0]
        md.append(f"   - for one: `{cell(name)}`, {cell(line)}")
        rerun = rerun_line(programs, tool, suite, name)
        if rerun:
            md.append(f"   - rerun it: `{cell(rerun)}`")
    md.append("")
    return md


class Suite:
    def __init__(self, name, path, status):
        # status: the suite's exit status
        self.name, self.status = name, status
        self.error = None
        self.cases = {}  # full name -> "passed", "skipped" or the failure's first line
        self.messages = {}  # full name -> the whole message of its first failure
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            self.error = str(e)
            return
        for case in root.iter("testcase"):
            full = f"{case.get('classname')}.{case.get('name')}"
            failure = case.find("failure")
            if failure is None:
                failure = case.find("error")
            if failure is not None:
                self.messages[full] = failure.get("message") or failure.text or ""
                self.cases[full] = first_line(self.messages[full])
            elif case.get("result") == "skipped" or case.get("status") == "notrun":
                self.cases[full] = "skipped"
            else:
                self.cases[full] = "passed"

    def failed(self):
        return [n for n, r in self.cases.items() if r not in ("passed", "skipped")]

    def owns(self, entry):
        # hook_chain.x, or hook_contract/<test>.case/<case> of a table test
        return entry.split(".", 1)[0].split("/", 1)[0] == self.name

    def judge(self, expected):
        failed = self.failed()
        mine = [e for e in expected if self.owns(e)]
        known = [n for n in failed if n in expected]
        new = [n for n in failed if n not in expected]
        stale = [e for e in mine if self.cases.get(e) == "passed"]
        unknown = [e for e in mine if e not in self.cases] if self.error is None else []
        return known, new, stale, unknown

    @staticmethod
    def names(cases):
        """The first few names, and how many more: the table of summary.md
        lists every failed case, and a line of hundreds helps no one."""
        if len(cases) <= 5:
            return ", ".join(cases)
        return f"{', '.join(cases[:3])} and {len(cases) - 3} more, listed in summary.md"

    def line(self, expected, with_expected):
        if self.error is not None:
            return f"{self.name}: no results (exit status {self.status}; {self.error}), see its output above"
        known, new, stale, unknown = self.judge(expected)
        tests = len(self.cases)
        skipped = sum(1 for r in self.cases.values() if r == "skipped")
        failed = len(known) + len(new)
        line = f"{self.name}: {tests} tests, {tests - failed - skipped} passed, {failed} failed"
        if with_expected:
            if failed:
                parts = []
                if new:
                    parts.append(f"{len(new)} new: {self.names(new)}")
                if known:
                    parts.append(f"{len(known)} known")
                line += f" ({'; '.join(parts)})"
        elif failed:
            line += f" ({self.names(known + new)})"
        if skipped:
            line += f", {skipped} skipped"
        if stale:
            line += f", {len(stale)} stale (passed): {', '.join(stale)}"
        if unknown:
            line += f", {len(unknown)} listed that name no test: {', '.join(unknown)}"
        if self.status not in (0, 1) or (self.status != 0 and not failed):
            line += f", but exit status {self.status}"
        return line

    def broken(self):
        # A suite that exits non-zero fails even when its XML shows no failure.
        return self.error is not None or self.status not in (0, 1) or (
            self.status != 0 and not self.failed())


def mark_known(path, known):
    # A known failure does not fail the run, so CI's test report should not
    # count it either: it becomes a skipped case, and the counts of its
    # testsuite and of the file move from failures to skipped.
    root = ET.parse(path).getroot()
    for part in root.iter("testsuite"):
        moved = 0
        for case in part.findall("testcase"):
            if f"{case.get('classname')}.{case.get('name')}" not in known:
                continue
            bad = [c for c in case if c.tag in ("failure", "error")]
            if not bad:
                continue
            skipped = ET.Element("skipped", message="known failure")
            skipped.tail = bad[-1].tail
            at = list(case).index(bad[0])
            for c in bad:
                case.remove(c)
            case.insert(at, skipped)
            case.set("result", "skipped")
            moved += 1
        if moved:
            part.set("failures", str(max(0, int(part.get("failures", "0")) - moved)))
            part.set("skipped", str(int(part.get("skipped", "0")) + moved))
    if root.tag == "testsuites":
        for key in ("failures", "skipped"):
            root.set(key, str(sum(int(p.get(key, "0")) for p in root.findall("testsuite"))))
    # As gtest writes an empty element, without ElementTree's space before "/>".
    text = ET.tostring(root, encoding="unicode").replace(
        '<skipped message="known failure" />', '<skipped message="known failure"/>')
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n' + text + "\n")


def cell(text):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    text = text.replace("|", "\\|").replace("`", "'")
    return text if len(text) <= 200 else text[:199] + "…"


def final(results, expected_path, tool, smoke_status, smoke_line, pairs, programs):
    expected = read_expected(expected_path)
    suites = [Suite(pairs[i], os.path.join(results, pairs[i] + ".xml"), int(pairs[i + 1]))
              for i in range(0, len(pairs), 2)]
    with_expected = bool(expected_path)
    lines, rows = [], []
    known_all, new_all, stale_all, unknown_all = [], [], [], []
    failures = []  # (suite, full name, known, message), in the order they ran

    if smoke_status == 0:
        lines.append("smoke check: passed (hook-check exited 0 on an empty home)")
        if SMOKE in expected:
            stale_all.append(SMOKE)
    else:
        state = "known" if SMOKE in expected else "new"
        (known_all if state == "known" else new_all).append(SMOKE)
        lines.append(f"smoke check: hook-check exited {smoke_status} on an empty home ({state})")
        rows.append((SMOKE, state, f"exit status {smoke_status} on an empty home"
                     + (f": {smoke_line}" if smoke_line else "")))
        failures.append(("check-tool", SMOKE, state == "known",
                         f"\nhook-check exited {smoke_status} on an empty home"))

    for suite in suites:
        lines.append(suite.line(expected, with_expected))
        if suite.error is not None:
            continue
        known, new, stale, unknown = suite.judge(expected)
        known_all += known
        new_all += new
        stale_all += stale
        unknown_all += unknown
        for name in suite.failed():
            rows.append((name, "known" if name in expected else "new", suite.cases[name]))
            failures.append((suite.name, name, name in expected, suite.messages[name]))
    # An entry that belongs to no suite of the run cannot name a test.
    unknown_all += [e for e in expected if e != SMOKE and not any(s.owns(e) for s in suites)]
    broken = [s.name for s in suites if s.broken()]

    problems = []
    if new_all:
        problems.append(f"{len(new_all)} new failure{'s' if len(new_all) > 1 else ''}")
    if stale_all:
        problems.append(f"{len(stale_all)} stale entr{'ies' if len(stale_all) > 1 else 'y'}")
    if unknown_all:
        problems.append(f"{len(unknown_all)} entr{'ies' if len(unknown_all) > 1 else 'y'} naming no test")
    if broken:
        problems.append(f"no whole results from {', '.join(broken)}")
    verdict = "FAIL: " + ", ".join(problems) if problems else "PASS"
    if known_all:
        verdict += f" ({len(known_all)} known failure{'s' if len(known_all) > 1 else ''})"

    groups = group_failures(failures)
    out = ["", f"check-tool: JUnit XML and summary.md in {results}/, against {tool}"]
    out += lines
    if groups:
        out.append(f"what to fix first ({len(groups)} cause{'s' if len(groups) > 1 else ''}, "
                   "each with a case and the line that reruns it in summary.md):")
        for number, group in enumerate(groups[:3], 1):
            count = len(group.cases)
            out.append(f"  {number}. {group.cause} ({count} case{'s' if count > 1 else ''}"
                       + (f", all with {group.note}" if group.note else "")
                       + ("; it makes other cases fail" if group.why else "") + ")")
        if len(groups) > 3:
            out.append(f"  ... and {len(groups) - 3} more")
    if with_expected:
        listing = os.path.basename(expected_path)
        for title, names in (
                ("new failures, not in " + listing, new_all),
                ("known failures, listed in " + listing, known_all),
                ("stale entries of " + listing + ": these pass now, remove them", stale_all),
                ("entries of " + listing + " that name no test (a typo, or a test renamed)", unknown_all)):
            out.append(f"{title}: {len(names)}")
            out += [f"  {n}" for n in names]
    out.append(f"check-tool: {verdict}")
    print("\n".join(out))

    md = [f"## check-tool: {verdict}", "", f"Tool: `{tool}`", ""]
    if groups:
        md += fix_first(groups, programs, tool)
    md += ["```text"] + lines + ["```", ""]
    if rows:
        md += ["| failed case | known? | first line of the failure |", "|---|---|---|"]
        md += [f"| `{n}` | {state} | {cell(text)} |" for n, state, text in rows]
        md.append("")
    else:
        md += ["No case failed.", ""]
    if stale_all:
        md += ["Stale entries of the expected failures (they pass now, remove them):", ""]
        md += [f"- `{n}`" for n in stale_all] + [""]
    if unknown_all:
        md += ["Entries of the expected failures that name no test:", ""]
        md += [f"- `{cell(n)}`" for n in unknown_all] + [""]
    with open(os.path.join(results, "summary.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(md))
    for suite in suites:
        known = [n for n in suite.failed() if n in expected]
        if known and suite.error is None:
            mark_known(os.path.join(results, suite.name + ".xml"), known)
    sys.exit(1 if problems else 0)


def merge(results, suite, shards):
    # One JUnit XML of the shards' testsuites, as one run would have written.
    merged = ET.Element("testsuites", name="AllTests")
    counts = ("tests", "failures", "disabled", "skipped", "errors")
    by_name = {}
    for i in range(shards):
        path = os.path.join(results, f"{suite}.shard-{i}.xml")
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            print(f"check-tool: shard {i + 1} of {suite} wrote no whole results: {e}", file=sys.stderr)
            sys.exit(1)
        for part in root.findall("testsuite"):
            name = part.get("name")
            if name not in by_name:
                by_name[name] = part
                merged.append(part)
                continue
            whole = by_name[name]
            whole.extend(list(part))
            for key in counts:
                whole.set(key, str(int(whole.get(key, "0")) + int(part.get(key, "0"))))
    for key in counts:
        merged.set(key, str(sum(int(p.get(key, "0")) for p in by_name.values())))
    ET.ElementTree(merged).write(os.path.join(results, suite + ".xml"),
                                 encoding="utf-8", xml_declaration=True)
    # A CI job that reads every XML of the folder would count each case twice.
    for i in range(shards):
        os.remove(os.path.join(results, f"{suite}.shard-{i}.xml"))


def main(argv):
    mode, args = (argv[0], argv[1:]) if argv else ("", [])
    if mode in ("-h", "--help"):
        print("usage: check-tool-report.py merge|line|final ARGUMENTS...\n\n" + __doc__, end="")
        sys.exit(0)
    if mode == "merge" and len(args) == 3:
        merge(args[0], args[1], int(args[2]))
    elif mode == "line" and len(args) == 4:
        results, expected_path, suite, status = args
        print(Suite(suite, os.path.join(results, suite + ".xml"), int(status))
              .line(read_expected(expected_path), bool(expected_path)))
    elif mode == "final":
        programs = {}
        while len(args) >= 4 and args[0] == "--program":
            programs[args[1]] = (args[2], args[3] == "1")
            args = args[4:]
        if len(args) < 5 or len(args) % 2 == 0:
            print("usage:\n" + __doc__.split("\n\n")[1], file=sys.stderr)
            sys.exit(2)
        results, expected_path, tool, smoke_status, smoke_line = args[:5]
        final(results, expected_path, tool, int(smoke_status), smoke_line, args[5:], programs)
    else:
        # The usage part of the docstring, the paragraph after its title.
        print("usage:\n" + __doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1:])
