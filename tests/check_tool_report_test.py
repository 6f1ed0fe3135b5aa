#!/usr/bin/env python3
"""Tests of scripts/check-tool-report.py, which writes check-tool's verdict
and summary.md: what a tool's developer reads first to know what to fix.

  check_tool_report_test.py Grouping
      the causes of JUnit fixtures, grouped, counted and ordered
  check_tool_report_test.py AgainstFaultyTool KIT_CONTRACT KIT_CHAIN FAULTY_PELK
      check-tool, set up as an unpacked kit around the kit's two programs,
      against faulty_pelk with one fault a run: summary.md's first cause is
      the fault's
"""

import os
import re
import runpy
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(os.path.dirname(HERE), "scripts")
REPORT = os.path.join(SCRIPTS, "check-tool-report.py")

# The script's functions, loaded from its file: its name has a dash, so it
# cannot be imported by name.
report = types.SimpleNamespace(**runpy.run_path(REPORT, run_name="check_tool_report"))


def equality(where, actual, value, expected, words=""):
    """A gtest message of a failed EXPECT_EQ."""
    text = (f"{where}\nExpected equality of these values:\n  {actual}\n    Which is: {value}\n"
            f"  {expected}\n")
    return text + (words + "\n" if words else "")


def failed(where, words):
    """A gtest message of an ADD_FAILURE or of a failed EXPECT_TRUE with the
    suite's own AssertionResult."""
    return f"{where}\nFailed\n{words}\n"


def junit(cases):
    """A gtest JUnit document of one testsuite: cases are (classname, name,
    message or None); each failure is followed by the report's own part."""
    root = ET.Element("testsuites", name="AllTests")
    part = ET.SubElement(root, "testsuite", name="s", tests=str(len(cases)))
    for classname, name, message in cases:
        case = ET.SubElement(part, "testcase", classname=classname, name=name,
                             status="run", result="completed")
        if message is not None:
            ET.SubElement(case, "failure", message=message, type="")
            ET.SubElement(case, "failure", message="tests/x.cpp:1\nFailed\ntool runs:\n  1. pelk",
                          type="")
    return ET.tostring(root, encoding="unicode")


class Run:
    """check-tool-report.py final over JUnit documents in a folder of its own."""

    def __init__(self, suites, expected=(), smoke_status=0):
        with tempfile.TemporaryDirectory() as results:
            for suite, cases in suites.items():
                with open(os.path.join(results, suite + ".xml"), "w", encoding="utf-8") as f:
                    f.write(junit(cases))
            expected_path = ""
            if expected:
                expected_path = os.path.join(results, "expected.txt")
                with open(expected_path, "w", encoding="utf-8") as f:
                    f.write("\n".join(expected) + "\n")
            args = [sys.executable, REPORT, "final",
                    "--program", "hook_contract", "/kit dir/hook_contract", "1",
                    "--program", "hook_chain", "/kit dir/hook_chain", "0",
                    results, expected_path, "/my tools/pelk", str(smoke_status), "boom"]
            for suite, cases in suites.items():
                args += [suite, "1" if any(c[2] for c in cases) else "0"]
            done = subprocess.run(args, capture_output=True, text=True, encoding="utf-8")
            self.status, self.out, self.err = done.returncode, done.stdout, done.stderr
            with open(os.path.join(results, "summary.md"), encoding="utf-8") as f:
                self.summary = f.read()

    def causes(self):
        """summary.md's causes to fix first, each with its lines."""
        section = self.summary.split("### What to fix first\n\n", 1)[1].split("\n\n", 1)[0]
        return re.split(r"\n(?=\d+\. )", section)


DELIVER = "deliver exited 1, so the case has no message to check; stderr: no such agent"


class Grouping(unittest.TestCase):
    def test_a_cause_without_the_values_of_its_case(self):
        # What differs from case to case goes; what the check says stays.
        cases = (
            (failed("tests/hook_contract.cpp:816",
                    "message [m0] (100 UTF-16 units) was shown whole 0 times in 0 replies"),
             "message […] (N UTF-16 units) was shown whole N times in N replies"),
            (failed("tests/hook_contract.cpp:900",
                    "a check in session 1aa3ced3-a503-44f5-b2b7-bad2ff775769, which the agent "
                    "has left, must give no reply, got: {\"hookSpecificOutput\": 1}"),
             "a check in session …, which the agent has left, must give no reply, got: …"),
            (failed("tests/hook_contract.cpp:7",
                    'hookEventName is "PostToolUse" at event \'PreToolUse\', got: x'),
             "hookEventName is … at event …, got: …"),
            (failed("tests/hook_contract.cpp:7",
                    "no reply at UserPromptSubmit with a message pending in /tmp/h-1/.qor/x or "
                    "C:\\Users\\me\\h-2, the agent's own"),
             "no reply at … with a message pending in … or …, the agent's own"),
            (failed("tests/hook_contract.cpp:7", "case body__qor_unset_id_of_another failed at -9"),
             "case body failed at N"),
            (failed("tests/hook_chain.cpp:7",
                    "session cache should contain test-session-cache-006, got: cache-agent"),
             "session cache should contain …, got: …"),
            (equality("tests/hook_chain.cpp:423", "delivered.count", "2", "1u",
                      "count of 2.5 rows, stderr: x 1"),
             "expected delivered.count == 1u: count of N rows, stderr: …"),
            (equality("tests/hook_chain.cpp:407", "result.exit_status", "1", "0"),
             "expected result.exit_status == 0"),
            (f"tests/hook_chain.cpp:1\nValue of: fs::exists(p)\n  Actual: false\nExpected: true\n"
             "the cache at 3 places\n", "expected fs::exists(p): the cache at N places"),
            ("tests/x.cpp:1\nExpected: (a) != (b), actual: 1 vs 1\ndeliver should refuse 7\n",
             "expected (a) != (b): deliver should refuse N"),
            ('tests/hook_chain.cpp:1\nC++ exception with description "cannot open 5 files" thrown '
             "in the test body.\n", "exception: cannot open N files"),
            # A UTF-16 count keeps its name.
            (failed("tests/x.cpp:1", "the UTF-16 cap"), "the UTF-16 cap"),
        )
        for message, cause in cases:
            with self.subTest(cause=cause):
                self.assertEqual(report.cause_of(message), (cause, ""))

    def test_causes_that_make_others_fail_are_named_so_whatever_their_words(self):
        cases = (
            ("deliver fails", failed("tests/hook_contract.cpp:589", DELIVER)),
            ("deliver fails", failed("tests/hook_contract.cpp:933",
                                     "deliver [s1 m0] under load failed: deliver refused")),
            ("deliver fails", equality("tests/hook_chain.cpp:423", "delivered.exit_status", "1",
                                       "0", "deliver should exit 0, stderr: refused")),
            ("deliver fails", equality("tests/hook_contract.cpp:1950", "sent.exit_status", "1",
                                       "0", "deliver should queue a message sent beside others")),
            ("deliver fails", 'tests/hook_chain.cpp:1\nC++ exception with description "deliver '
                              'failed: No such file or directory" thrown in the test body.\n'),
            ("the tool does not start",
             'tests/hook_chain.cpp:1\nC++ exception with description "failed to spawn '
             'hook-check: No such file or directory" thrown in the test body.\n'),
            ("the reply is not one JSON object",
             failed("tests/hook_contract.cpp:1", "the reply is not exactly one JSON object "
                                                 "([json.exception.parse_error.101] at 2), got: x")),
            ("the reply is not one JSON object",
             failed("tests/hook_contract.cpp:1", "the reply is not a JSON object, got: []")),
        )
        for title, message in cases:
            with self.subTest(message=message):
                cause, why = report.cause_of(message)
                self.assertEqual(cause, title)
                self.assertTrue(why)
        # A deliver that refuses what it should is no deliver that fails.
        for words in ("deliver should refuse an unknown agent", "deliver wrote into the home:"):
            with self.subTest(words=words):
                self.assertEqual(report.cause_of(failed("tests/x.cpp:1", words)), (words, ""))

    def test_summary_opens_with_the_causes_to_fix_first(self):
        contract = "hook_contract"
        run = Run({
            "hook_chain": [
                ("hook_chain", "a_pass", None),
                ("hook_chain", "full_chain", equality("tests/hook_chain.cpp:423",
                                                      "delivered.exit_status", "1", "0",
                                                      "deliver should exit 0, stderr: refused")),
                ("hook_chain", "cache", failed("tests/hook_chain.cpp:460", "no cache at 3")),
            ],
            contract: [
                (contract, "shown_twice", failed("tests/hook_contract.cpp:70",
                                                 "message [m1] was shown 2 times")),
                (contract + "/table", "case/one__qor_in_home_id_set",
                 failed("tests/hook_contract.cpp:589", DELIVER)),
                (contract, "shown_three_times", failed("tests/hook_contract.cpp:71",
                                                       "message [m2] was shown 3 times")),
                (contract + "/table", "case/two__qor_elsewhere_id_unset",
                 failed("tests/hook_contract.cpp:589", DELIVER)),
                (contract, "shown_once_more", failed("tests/hook_contract.cpp:72",
                                                     "message [m3] was shown 4 times")),
            ],
        }, expected=["hook_contract.shown_once_more"])
        self.assertEqual(run.status, 1, run.err)
        self.assertTrue(run.summary.startswith("## check-tool: FAIL: 6 new failures (1 known "
                                               "failure)\n\nTool: `/my tools/pelk`\n\n"
                                               "### What to fix first\n\n"), run.summary)
        # The failures in suite order: the table of them stays after the causes.
        self.assertLess(run.summary.index("### What to fix first"),
                        run.summary.index("| failed case | known? |"))
        # The cause that makes others fail first, then by count, the suites'
        # order between equal counts; one case of each, the first to fail.
        self.assertEqual(run.causes(), [
            "1. **deliver fails** (3 cases)\n"
            "   - this makes other cases fail: a case whose deliver fails has no message to "
            "check; fix it first\n"
            "   - for one: `hook_chain.full_chain`, tests/hook_chain.cpp:423: deliver should exit "
            "0, stderr: refused\n"
            "   - rerun it: `'/kit dir/hook_chain' --gtest_filter=hook_chain.full_chain`",
            "2. **message […] was shown N times** (3 cases, 1 of them known)\n"
            "   - for one: `hook_contract.shown_twice`, tests/hook_contract.cpp:70: message [m1] "
            "was shown 2 times\n"
            "   - rerun it: `'/kit dir/hook_contract' --tool '/my tools/pelk' "
            "--gtest_filter=hook_contract.shown_twice`",
            "3. **no cache at N** (1 case)\n"
            "   - for one: `hook_chain.cache`, tests/hook_chain.cpp:460: no cache at 3\n"
            "   - rerun it: `'/kit dir/hook_chain' --gtest_filter=hook_chain.cache`",
        ], run.summary)
        # The console names them too, before the verdict.
        self.assertIn("what to fix first (3 causes, each with a case and the line that reruns it "
                      "in summary.md):\n  1. deliver fails (3 cases; it makes other cases fail)\n"
                      "  2. message […] was shown N times (3 cases)\n"
                      "  3. no cache at N (1 case)\n", run.out)

    def test_no_failure_no_causes(self):
        run = Run({"hook_chain": [("hook_chain", "a_pass", None)]})
        self.assertEqual(run.status, 0, run.err)
        self.assertNotIn("What to fix first", run.summary)
        self.assertNotIn("what to fix first", run.out)
        self.assertIn("No case failed.", run.summary)

    def test_a_suite_line_names_a_few_failures_and_counts_the_rest(self):
        many = [("hook_contract", f"case_{i}", failed("tests/x.cpp:1", "no reply")) for i in range(40)]
        run = Run({"hook_contract": many})
        line = next(l for l in run.out.splitlines() if l.startswith("hook_contract: 40 tests"))
        self.assertIn("(hook_contract.case_0, hook_contract.case_1, hook_contract.case_2 and 37 "
                      "more, listed in summary.md)", line)
        self.assertIn("hook_contract.case_39", run.summary)

    def test_a_failed_smoke_check_is_a_cause_of_its_own(self):
        run = Run({"hook_chain": [("hook_chain", "a_pass", None)]}, smoke_status=3)
        self.assertEqual(run.causes(), [
            "1. **hook-check exited N on an empty home** (1 case)\n"
            "   - for one: `check-tool.hook_check_on_an_empty_home`, hook-check exited 3 on an "
            "empty home"])

    def test_placement_that_every_failure_shares_is_named(self):
        table = "hook_contract/table"

        def cases(placements, message, tag="c"):
            return [(table, f"case/{tag}{i}__{p}", message) for i, p in enumerate(placements)]

        def others(count):
            return [("hook_contract", f"other{i}", failed("tests/x.cpp:3", "a b"))
                    for i in range(count)]

        shown = failed("tests/hook_contract.cpp:9", "message [m0] was shown 0 times")
        # Every failed case has its data home named by HOME alone, and the
        # cases placed otherwise pass: the tool does not find such a home.
        run = Run({"hook_contract": cases(["qor_unset_id_set", "qor_unset_id_of_another"], shown)
                   + cases(["qor_unset_id_unset"], failed("tests/x.cpp:2", "no reply at 4"), "d")
                   + cases(["qor_in_home_id_set", "qor_elsewhere_id_unset"], None, "e")
                   + others(3)})
        causes = run.causes()
        self.assertEqual(causes[0].split("\n")[:3], [
            "1. **message […] was shown N times** (2 cases)",
            "   - this makes other cases fail: the tool does not find a data home placed so, and "
            "no case placed so can go on; fix it first",
            "   - every case of it runs with the data home named by HOME alone (QOR_HOME unset), "
            "as does every failed case that varies where the data home is and what "
            "PELK_SESSION_ID names"], run.summary)
        self.assertTrue(causes[1].startswith("2. **a b** (3 cases)\n"), run.summary)
        # One case alone shows no pattern.
        self.assertTrue(causes[2].startswith("3. **no reply at N** (1 case)\n   - for one:"),
                        run.summary)

        # What PELK_SESSION_ID names is said, and comes first only by its count.
        run = Run({"hook_contract": cases(["qor_unset_id_of_another", "qor_in_home_id_of_another",
                                           "qor_elsewhere_id_of_another"], shown)
                   + others(4)})
        causes = run.causes()
        self.assertTrue(causes[0].startswith("1. **a b** (4 cases)\n"), run.summary)
        self.assertEqual(causes[1].split("\n")[:2], [
            "2. **message […] was shown N times** (3 cases)",
            "   - every case of it runs with PELK_SESSION_ID naming another agent's session, as "
            "does every failed case that varies where the data home is and what PELK_SESSION_ID "
            "names"], run.summary)

        # Failures spread over the placements say nothing of them.
        run = Run({"hook_contract": cases(["qor_unset_id_set", "qor_in_home_id_unset",
                                           "qor_elsewhere_id_of_another"], shown)})
        self.assertEqual(run.causes()[0].split("\n")[1][:14], "   - for one: ", run.summary)


class AgainstFaultyTool(unittest.TestCase):
    """check-tool as an unpacked kit has it, against faulty_pelk."""

    programs = None  # (hook_contract, hook_chain, faulty_pelk), from the command line

    def check_tool(self, fault):
        contract, chain, faulty = self.programs
        with tempfile.TemporaryDirectory(prefix="check-tool-report-") as kit:
            shutil.copy(os.path.join(SCRIPTS, "check-tool.sh"), os.path.join(kit, "check-tool"))
            shutil.copy(REPORT, kit)
            os.symlink(contract, os.path.join(kit, "hook_contract"))
            os.symlink(chain, os.path.join(kit, "hook_chain"))
            results = os.path.join(kit, "results")
            done = subprocess.run(
                ["bash", os.path.join(kit, "check-tool"), "--jobs", "2", "--results", results,
                 faulty], env=dict(os.environ, PELK_FAULT=fault), cwd=kit,
                capture_output=True, text=True, encoding="utf-8", errors="replace")
            self.assertEqual(done.returncode, 1, done.stdout[-3000:] + done.stderr[-3000:])
            with open(os.path.join(results, "summary.md"), encoding="utf-8") as f:
                summary = f.read()
            first = summary.split("### What to fix first\n\n", 1)[1].split("\n2. ", 1)[0]
            return first, summary

    def test_a_deliver_that_always_fails_comes_first_with_every_case_it_failed(self):
        first, summary = self.check_tool("deliver-fails")
        count = re.match(r"1\. \*\*deliver fails\*\* \((\d+) cases\)\n", first)
        self.assertIsNotNone(count, summary)
        self.assertIn("this makes other cases fail", first)
        # Each case that met deliver's failure shows what the tool said.
        rows = [line for line in summary.split("\n") if line.startswith("| `")]
        refused = [row for row in rows if "deliver refused: " in row]
        self.assertGreater(len(refused), 1, summary)
        self.assertEqual(int(count.group(1)), len(refused), summary)
        self.assertRegex(first, r"\n   - rerun it: `\S+/hook_c\w+ --tool \S+faulty_pelk "
                                r"--gtest_filter=hook_c\S+`")

    def test_the_first_cause_is_the_faults(self):
        faults = (
            ("two-json-objects", "1. **the reply is not one JSON object** ("),
            ("data-home-needs-QOR_HOME", "1. **deliver fails** ("),
        )
        for fault, title in faults:
            with self.subTest(fault=fault):
                first, summary = self.check_tool(fault)
                self.assertTrue(first.startswith(title), summary)
        self.assertIn("every case of it runs with the data home named by HOME alone", first)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "AgainstFaultyTool":
        AgainstFaultyTool.programs = tuple(os.path.abspath(p) for p in sys.argv[2:])
        sys.argv[2:] = []
    elif len(sys.argv) > 1 and sys.argv[1] == "AgainstFaultyTool":
        sys.exit("usage: " + __doc__.split("\n\n")[1])
    unittest.main(verbosity=2)
