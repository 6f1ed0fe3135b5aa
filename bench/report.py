#!/usr/bin/env python3
"""Turns the benchmarks' JSON into BENCHMARKS.md.

    report.py RESULTS.json MACHINE.txt MARKDOWN_OUT

Every ratio is the median over repetitions of the ratio that each
repetition measured against its own floor, taken in the same iterations
(see time_against_floor in bench/support.cpp), so a busy machine slows both
sides of a ratio alike.
"""

import json
import re
import statistics
import sys
from pathlib import Path

# The parts of a run name that say how it ran, not what it measured.
RUN_OPTIONS = re.compile(r"/(min_time|repeats|iterations|threads):[^/]*|/(manual|real)_time")


def case_name(run_name):
    return RUN_OPTIONS.sub("", run_name)


def seconds(entry, field):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
    return entry[field] * scale


class Case:
    """The repetitions of one benchmark."""

    def __init__(self):
        self.reps = []
        self.error = None
        self.label = ""

    def add(self, entry):
        if entry.get("error_occurred"):
            self.error = entry.get("error_message", "error")
            return
        self.label = entry.get("label", self.label)
        self.reps.append(entry)

    def median(self, value):
        if not self.reps:
            return None
        return statistics.median(value(rep) for rep in self.reps)

    def time(self):
        return self.median(lambda rep: seconds(rep, "real_time"))

    def counter(self, name):
        return self.median(lambda rep: rep[name])

    def excess(self):
        """Median of time - floor time: what this run adds to a no-op's, in seconds."""
        return self.median(lambda rep: seconds(rep, "real_time") - rep["floor_seconds"])

    def ratio(self):
        """Median of time / floor time, each repetition against its own."""
        return self.median(lambda rep: seconds(rep, "real_time") / rep["floor_seconds"])


def load_cases(path):
    cases = {}
    for entry in json.loads(Path(path).read_text())["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue  # the aggregates are recomputed here, as ratios
        cases.setdefault(case_name(entry["run_name"]), Case()).add(entry)
    return cases


def format_time(value):
    if value is None:
        return "—"
    if value >= 1.0:
        return f"{value:.2f} s"
    if value >= 1e-3:
        return f"{value * 1e3:.2f} ms"
    return f"{value * 1e6:.0f} µs"


def format_ratio(value, unit="×"):
    return "—" if value is None else f"{value:.2f}{unit}"


class Report:
    def __init__(self, cases):
        self.cases = cases
        self.rows = []
        self.targets = []

    def case(self, name):
        return self.cases.get(name, Case())

    def row(self, figure, name, median, versus, ratio, note=""):
        error = self.case(name).error
        if error:
            note = f"**failed:** {error}"
        self.rows.append((figure, median, versus, ratio, note))

    def target(self, what, measured, met, limit):
        """`limit` explains a target that is not met: its cause and bound."""
        if met is None:
            verdict = "not measured"
        else:
            verdict = "met" if met else "**not met**"
        self.targets.append((what, measured, verdict, limit if met is False else ""))


def peak_memory(case, counter):
    """The largest peak memory of a child over the repetitions, or None
    where a run could not tell (the counter is then missing)."""
    if not case.reps or any(counter not in rep for rep in case.reps):
        return None
    return max(rep[counter] for rep in case.reps)


def hook_rows(report):
    def hook(figure, name, note=""):
        case = report.case(name)
        report.row(figure, name, format_time(case.time()), "floor", format_ratio(case.ratio()), note)

    shell = report.case("hook_check/through_shell")
    shell_floor = shell.counter("floor_seconds")
    report.row("hook-check through `sh -c`, agent with a quiet spool", "hook_check/through_shell",
               format_time(shell.time()), "no-op through `sh -c`", format_ratio(shell.ratio()),
               "" if shell_floor is None else f"the no-op through the shell: {format_time(shell_floor)}")
    floor = report.case("floor")
    report.row("floor: no-op program, hook payload", "floor", format_time(floor.time()), "", "")
    hook("hook-check, 1 agent, no spool.db", "hook_check/warm_cache/agents:1")
    hook("hook-check, empty spool", "hook_check/empty_spool")
    delivered = report.case("hook_check/delivered/rows:100000")
    hook("hook-check, 100,000 delivered rows", "hook_check/delivered/rows:100000",
         f"plan: {delivered.label}" if delivered.label else "")
    for agents in (100, 1000, 10000):
        hook(f"hook-check, {agents:,} agents, warm cache of {agents:,}",
             f"hook_check/warm_cache/agents:{agents}")
    for agents in (1, 100, 1000, 10000):
        name = f"hook_check/first_lookup/agents:{agents}"
        time = report.case(name).time()
        per_agent = f"{time / agents * 1e6:.1f} µs per agent" if time and agents > 1 else ""
        hook(f"hook-check, {agents:,} agent{'s' if agents > 1 else ''}, first lookup", name,
             per_agent)
    for agents in (1, 100, 1000, 10000):
        found = report.case(f"hook_check/warm_cache/agents:{agents}").ratio()
        name = f"hook_check/no_agent/agents:{agents}"
        ratio = report.case(name).ratio()
        hook(f"hook-check, session that is no agent, {agents:,} agent{'s' if agents > 1 else ''}",
             name, "" if found is None or ratio is None
             else f"{ratio / found:.2f}× a session that is an agent")
    for agents in (1000, 10000):
        name = f"hook_check/no_agent_uncached/agents:{agents}"
        hook(f"hook-check, session that is no agent, {agents:,} agents that had no cache entry",
             name, "from the second check on: the first recorded every identity's stamp")
    for agents in (1000, 10000):
        name = f"floor/stat_identities/agents:{agents}"
        report.row(f"floor: listing {agents:,} agents and taking each info.json's stamp, "
                   "in process", name, format_time(report.case(name).time()), "", "",
                   "the system calls that a session that is no agent's cannot do without")
    hook("hook-check after a tool call with 1 MiB of output", "hook_check/large_tool_output",
         "the PostToolUse payload that hook_contract sends; the floor reads it too")
    for mib in (50, 200):
        name = f"hook_check/huge_tool_output/MiB:{mib}"
        case = report.case(name)
        peak = peak_memory(case, "peak_memory_bytes")
        runner = peak_memory(case, "floor_peak_memory_bytes")
        hook(f"hook-check after a tool call with {mib} MiB of small numbers", name,
             "session_id last; the floor reads it too" +
             ("" if peak is None or runner is None else
              f"; pelk's peak memory {peak / 2**20:.1f} MiB, the floor's {runner / 2**20:.1f} MiB "
              "(on Linux neither is below the runner's own peak)"))
    for pending in (1, 10, 100, 1000):
        name = f"hook_check/pending/messages:{pending}"
        handed = report.case(name).counter("handed_over")
        hook(f"hook-check draining {pending:,} pending", name,
             f"{handed:.0f} handed over per check" if handed is not None else "")
    hook("hook-check draining 1 pending, home on tmpfs", "hook_check/pending_on_tmpfs/messages:1",
         "no device to wait for: the difference to the disk is the durable COMMIT")


def baseline_rows(report):
    """Other builds against this one, when the run had them
    (HOOK_CHAIN_BENCH_BASELINE): what another form of the session cache wins
    or loses against this build's, in the same iterations."""
    labels = sorted({name.split("/")[1] for name in report.cases if name.startswith("baseline/")})
    for label in labels:
        for kind, what in (("warm_cache", "an agent, warm cache"),
                           ("no_agent", "session that is no agent")):
            for agents in (1000, 10000):
                name = f"baseline/{label}/{kind}/agents:{agents}"
                case = report.case(name)
                excess = case.excess()
                report.row(f"hook-check, {what}, {agents:,} agents: build `{label}`", name,
                           format_time(case.time()), "this build", format_ratio(case.ratio()),
                           "" if excess is None else
                           f"`{label}`'s time − this one's: {format_ms(excess)}")


def deliver_rows(report):
    one = report.case("deliver/one")
    report.row("deliver, one message", "deliver/one", format_time(one.time()), "floor",
               format_ratio(one.ratio()))
    shm = report.case("deliver/one_on_tmpfs")
    report.row("deliver, one message, home on tmpfs", "deliver/one_on_tmpfs",
               format_time(shm.time()), "floor", format_ratio(shm.ratio()),
               "no device to wait for: the difference to the disk is the durable COMMIT")
    name = "deliver/concurrent/senders:4"
    four = report.case(name)
    rate = four.counter("items_per_second")
    report.row("4 concurrent deliverers", name,
               "—" if rate is None else f"{rate:.0f} messages/s",
               "floor, 4 at once", format_ratio(four.ratio()))


def at_most(value, limit):
    return None if value is None else value <= limit


def format_ms(value):
    return "—" if value is None else f"{value * 1e3:+.2f} ms"


def evaluate_targets(report):
    # What a host pays for a hook over one that does nothing, on every path
    # that it takes: the host itself pays 3 to 9 ms for any hook.
    for figure, name in (("through `sh -c`, a quiet spool", "hook_check/through_shell"),
                         ("1 agent, no spool.db", "hook_check/warm_cache/agents:1"),
                         ("empty spool", "hook_check/empty_spool"),
                         ("100,000 delivered rows", "hook_check/delivered/rows:100000"),
                         ("100 agents, warm cache", "hook_check/warm_cache/agents:100"),
                         ("session that is no agent, 1 agent", "hook_check/no_agent/agents:1")):
        excess = report.case(name).excess()
        report.target(f"{figure}: ≤ 1 ms over the no-op", format_ms(excess),
                      at_most(excess, 1e-3), HOOK_PATH_LIMIT)
    # A payload is read as it comes, through one buffer: its size costs
    # parsing time, never memory, and stays far inside the host's 60 s.
    excess = report.case("hook_check/large_tool_output").excess()
    report.target("after a tool call with 1 MiB of output: ≤ 3 ms over the no-op",
                  format_ms(excess), at_most(excess, 3e-3), PAYLOAD_LIMIT)
    for mib in (50, 200):
        case = report.case(f"hook_check/huge_tool_output/MiB:{mib}")
        time, peak = case.time(), peak_memory(case, "peak_memory_bytes")
        report.target(f"after a tool call with {mib} MiB of small numbers: ≤ 10 s",
                      format_time(time), at_most(time, 10.0), PAYLOAD_LIMIT)
        report.target(f"after a tool call with {mib} MiB of small numbers: peak memory < 32 MiB",
                      "—" if peak is None else f"{peak / 2**20:.1f} MiB",
                      None if peak is None else peak < 32 * 2**20, PAYLOAD_LIMIT)
    # A cost that grows with the data home is one a user feels one day.
    stranger = {n: report.case(f"hook_check/no_agent/agents:{n}").excess() for n in (1, 1000, 10000)}
    stats = {n: report.case(f"floor/stat_identities/agents:{n}").time() for n in (1000, 10000)}
    report.target("session that is no agent, 10,000 agents: ≤ 15 ms over the no-op",
                  format_ms(stranger[10000]), at_most(stranger[10000], 15e-3),
                  no_agent_limit(stats[10000], 10000))
    growth = (None if stranger[1000] is None or stranger[1] is None
              else stranger[1000] - stranger[1])
    report.target("session that is no agent, 1,000 agents: ≤ 2 ms over 1 agent",
                  format_ms(growth), at_most(growth, 2e-3), no_agent_limit(stats[1000], 1000))
    # Beyond the listing and the stamps, which no design can spare, a
    # session that is no agent's costs little: what the check adds to a
    # no-op's start, against what the listing and the stamps cost in process.
    for agents in (1000, 10000):
        for kind, name in (("warm cache", f"hook_check/no_agent/agents:{agents}"),
                           ("no cache entry before",
                            f"hook_check/no_agent_uncached/agents:{agents}")):
            excess = report.case(name).excess()
            ratio = None if excess is None or stats[agents] is None else excess / stats[agents]
            report.target(f"session that is no agent, {agents:,} agents, {kind}: what the check "
                          "adds over the no-op: ≤ 1.3× listing and stat-ing them in process",
                          format_ratio(ratio), at_most(ratio, 1.3),
                          stat_floor_limit(report, name, stats[agents], agents,
                                           stranger[1]))
    one = report.case("hook_check/warm_cache/agents:1").time()
    many = report.case("hook_check/warm_cache/agents:10000").time()
    ratio = None if one is None or many is None else many / one
    report.target("an agent, warm cache, 10,000 agents: ≤ 1.3× its time at 1 agent",
                  format_ratio(ratio), at_most(ratio, 1.3), CACHE_LIMIT)
    first = report.case("hook_check/first_lookup/agents:10000").time()
    per_agent = None if first is None else first / 10000
    report.target("first lookup over 10,000 agents: < 20 µs per agent (whole run / 10,000)",
                  "—" if per_agent is None else f"{per_agent * 1e6:.1f} µs",
                  None if per_agent is None else per_agent < 20e-6, SCAN_LIMIT)


# Why a target can fail, and where its limit lies, from what was measured
# on the machine of BENCHMARKS.md; shown only next to a target not met.
HOOK_PATH_LIMIT = (
    "Over the floor, a static pelk pays for its larger binary's start (SQLite's "
    "relocations, libstdc++'s start-up and emergency exception pool), a few page "
    "faults at 12 to 20 µs each on a virtual machine, and some ten system calls on "
    "paths (the session cache, info.json, the two sentinels, the spool's header and "
    ".quiet-spool, the inbox).")


def no_agent_limit(stat_floor, agents):
    """Why a session that is no agent's grows with the agents, with the floor
    of that growth as this run measured it."""
    measured = ("" if stat_floor is None else
                f" In this run, listing {agents:,} agents and taking each stamp took "
                f"{format_time(stat_floor)} in process, with no program started: the "
                "floor of this design on this machine.")
    return ("A session that no agent names is in no cache entry, so each check lists the "
            "agents and takes the stamp of every info.json, to learn which changed since "
            "the cache was written (those it reads again): one system call an agent. An "
            "agent whose info.json names this session is found at its first check only "
            "because of that stat." + measured)


def stat_floor_limit(report, name, stat_floor, agents, start_excess):
    """Why what a session that is no agent's adds over the no-op costs more
    than its listing and stamps, with the parts of it that this run
    measured; `start_excess` is what the check adds with 1 agent."""
    excess = report.case(name).excess()
    if excess is None or stat_floor is None:
        return "Not measured in this run."
    own = ("" if start_excess is None else
           f" With 1 agent the check adds {format_ms(start_excess)}: pelk's own start over the "
           "no-op's (a larger static binary, its page faults), which no change to the lookup "
           "removes and which weighs most with fewest agents.")
    return (f"In this run the check added {format_ms(excess)} over the no-op; listing "
            f"{agents:,} agents and taking each stamp took {format_time(stat_floor)} in process. "
            "Beyond those system calls, each agent costs a look-up in the session cache, which "
            "is read whole (a page fault for each fresh page of it) and indexed by agent." + own)


PAYLOAD_LIMIT = (
    "The whole payload is checked as JSON, as it is read through one 64 KiB buffer "
    "(Boost.JSON's incremental parser); only session_id and hook_event_name are kept. "
    "Parsing costs some 3 to 9 ms a MiB, most for small numbers.")
CACHE_LIMIT = (
    "A check of an agent reads the session cache through one 64 KiB buffer up to its "
    "line: 0.66 to 3.5 MiB at 10,000 agents.")
SCAN_LIMIT = (
    "A lookup that the session cache cannot answer lists the agents and opens, "
    "reads and parses each info.json: some six system calls and 12,000 "
    "instructions an agent.")
def host_paragraph(report):
    """What a user's host pays for our hook against one that does nothing."""
    shell = report.case("hook_check/through_shell")
    hook, noop = shell.time(), shell.counter("floor_seconds")
    lines = ["## What a host pays", ""]
    if hook is None or noop is None:
        return lines + ["Not measured in this run.", ""]
    return lines + [
        "A host runs each hook command through a shell, with the payload on standard "
        f"input, and times the whole run. Run that way, `hook-check` for an agent whose "
        f"spool is quiet (the path a host takes most) took {format_time(hook)}; the same "
        f"shell running a no-op took {format_time(noop)}: {format_ratio(shell.ratio())}, "
        f"{(hook - noop) * 1e3:.2f} ms more than a hook that does nothing. The host itself "
        "pays 7 to 9 ms for any hook and counts whole milliseconds.", ""]


def markdown(report, machine):
    lines = ["# Benchmarks", "",
             "How fast `hook-check` and `deliver` answer, each "
             "against its floor: a static no-op program of the same build, started through "
             "the same process runner with the same payload and environment, in the same "
             "iterations. Each figure is the median over repetitions; each ratio is the "
             "median over repetitions of the ratio that repetition measured against its own "
             "floor. The floor is the start of any program on the machine, so the "
             "ratios move with the machine: on one the floor was 0.6 ms, on another "
             "1.3 ms, and what pelk adds to it (system calls, page faults) moved less.", "",
             "Reproduce with `bash scripts/bench.sh` (Release build in `build/bench`).", ""]
    lines += host_paragraph(report)
    lines += ["## Machine", ""]
    lines += [f"- {line}" for line in machine.strip().splitlines()]
    lines += ["", "## Targets", "", "| target | measured | verdict | cause and limit |",
              "|---|---|---|---|"]
    lines += [f"| {what} | {measured} | {verdict} | {limit} |"
              for what, measured, verdict, limit in report.targets]
    lines += ["", "## Every figure", "", "| figure | median | compared with | ratio | note |",
              "|---|---|---|---|---|"]
    lines += [f"| {figure} | {median} | {versus} | {ratio} | {note} |"
              for figure, median, versus, ratio, note in report.rows]
    lines.append("")
    return "\n".join(lines)


def main(results, machine_file, markdown_out):
    report = Report(load_cases(results))
    hook_rows(report)
    baseline_rows(report)
    deliver_rows(report)
    evaluate_targets(report)
    machine = Path(machine_file).read_text()
    Path(markdown_out).write_text(markdown(report, machine))
    print(markdown(report, machine))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
