#!/usr/bin/env bash
# Writes src/pelk/hot-functions.txt anew: every function that pelk runs on
# the hook events a host sends most, for lld to lay side by side (see
# src/pelk/CMakeLists.txt). Run it after a change to those paths; a list
# that has gone stale only costs speed, which BENCHMARKS.md shows.
#
# It builds pelk in the default and bench presets (their inlining differs),
# runs each hook path under callgrind in a scratch home, and keeps the
# symbols that ran. The C library picks its string functions for the CPU at
# start, so every variant of the ones that ran goes in, grouped by the
# instruction set, as one machine only uses one group.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh valgrind python3 libbenchmark-dev

builds=(build/default build/bench)
cmake --preset default >/dev/null
cmake --preset bench >/dev/null
for build in "${builds[@]}"; do cmake --build "$build" --target pelk; done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hot-functions.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The home: one agent without a spool, one whose spool has only a delivered
# message left.
pelkery="$scratch/home/.qor/pelkery"
add_agent() {
  mkdir -p "$pelkery/$1/inbox"
  printf '{"pelk_id":"%s","started":"12:00:00 PDT","mode":"listen","pid":1,"session_id":"%s","state":"listener"}' \
    "$1" "$2" > "$pelkery/$1/info.json"
}
add_agent plain-agent plain-session
add_agent spool-agent spool-session

# Runs `pelk ARGS...` with INPUT, under callgrind when OUT is not empty.
run() {
  local out=$1 input=$2
  shift 2
  local tool=()
  [ -z "$out" ] || tool=(valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$out")
  printf '%s' "$input" | env -i HOME="$scratch/home" "${tool[@]}" "$@" > /dev/null
}
event() { printf '{"session_id":"%s","hook_event_name":"PostToolUse"}' "$1"; }

profiles=()
for build in "${builds[@]}"; do
  pelk="$build/src/pelk/pelk"
  name=$(basename "$build")
  run "" "hello" "$pelk" deliver spool-agent someone
  for session in plain-session spool-session stranger-session; do
    # The first runs leave what every later one meets: the session cache,
    # the spool drained and remembered as quiet, the sessions of no agent.
    run "" "$(event "$session")" "$pelk" hook-check
    sleep 2.1  # the no-agent memory keeps no state younger than 2 s
    run "" "$(event "$session")" "$pelk" hook-check
    out="$scratch/$name-check-$session.out"
    run "$out" "$(event "$session")" "$pelk" hook-check
    profiles+=("$out")
  done
  run "$scratch/$name-idle.out" "$(event plain-session)" "$pelk" hook-idle
  run "$scratch/$name-deliver.out" "hello" "$pelk" deliver plain-agent someone
  profiles+=("$scratch/$name-idle.out" "$scratch/$name-deliver.out")
  rm -f "$pelkery/plain-agent/spool.db"
done

nm "${builds[1]}/src/pelk/pelk" > "$scratch/symbols.txt"
python3 - "$scratch/symbols.txt" src/pelk/hot-functions.txt "${profiles[@]}" <<'EOF'
import re, sys

symbols_file, out_file, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]
# The start-up code that callgrind does not name (it runs before valgrind
# knows the symbols, or on a path it follows differently).
start_up = ["_start", "_init", "frame_dummy", "register_tm_clones", "deregister_tm_clones",
            "__do_global_dtors_aux", "_dl_new_object", "_fini"]

# The paths in the order of how often a host takes them, each part holding
# the functions that the paths before it did not run: the most frequent
# path then touches the fewest 64 KiB windows of the text.
paths = [("hook-check, agent found, no spool", "-check-plain-session"),
         ("hook-check, spool remembered as quiet", "-check-spool-session"),
         ("hook-check, session of no agent", "-check-stranger-session"),
         ("hook-idle", "-idle"),
         ("deliver", "-deliver")]
ran, parts = [], []
for title, tag in paths:
    names = []
    for profile in (p for p in profiles if tag in p):
        for line in open(profile, errors="replace"):
            match = re.match(r"c?fn=\(\d+\) (\S+)$", line.rstrip("\n"))
            if match and not match.group(1).startswith("0x") and match.group(1) not in ran:
                ran.append(match.group(1))
                names.append(match.group(1))
    parts.append((title, names))

# The C library's string functions come in one variant per instruction set
# (__strlen_avx2, __strlen_evex, ...); valgrind shows the one it was given.
variant = re.compile(r"__([a-z]+)_(sse2|ssse3|sse4_1|sse4_2|sse42|avx2|avx512|avx|evex)")
families = {match.group(1) for name in ran if (match := variant.match(name))}
defined = [line.split()[2] for line in open(symbols_file)
           if len(line.split()) == 3 and line.split()[1] in "tT"]
groups = {"evex/avx512": [], "avx2/avx": [], "sse": []}
for name in defined:
    match = variant.match(name)
    if not match or match.group(1) not in families or name in ran:
        continue
    isa = match.group(2)
    key = "evex/avx512" if isa in ("evex", "avx512") else "avx2/avx" if isa.startswith("avx") else "sse"
    groups[key].append(name)

with open(out_file, "w") as out:
    out.write("# Written by scripts/hot-functions.sh: the functions that pelk runs on the\n"
              "# hook events a host sends most, for lld's --symbol-ordering-file.\n")
    # Sorted within each part, since callgrind's order is not stable, and
    # the order within a part hardly matters: a part's pages are all touched.
    def part(title, names):
        out.write(f"# {title}\n" + "\n".join(sorted(names)) + "\n")
    part("start-up", [n for n in start_up if n not in ran])
    part(*parts[0])
    # Every path calls them, the start-up first.
    for key, names in groups.items():
        part(f"the string functions' {key} variants", names)
    for title, names in parts[1:]:
        part(title, names)
print(f"wrote {out_file}: {len(ran)} functions that ran, "
      f"{sum(len(n) for n in groups.values())} variants")
EOF
