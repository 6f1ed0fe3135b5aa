#!/usr/bin/env bash
# Packs the hook_contract kit for people who install it instead of building
# it: a release archive for each platform and the npm packages, in dist/.
# It reuses the build trees CI has made by now and links only the kit's
# hook_contract and hook_chain in each (targets hook_contract_kit and
# hook_chain_kit), so it takes seconds. A tree that is missing (a fresh
# clone) it configures first, installing what that build needs, and then
# builds only the kit there: bash scripts/package.sh --only linux is the one
# command from a fresh clone to the Linux archive.
# Then scripts/try-kit.sh uses the downloads as a user would.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly all_platforms=(linux-x86_64 windows-x86_64 macos-x86_64 macos-arm64)

usage() {
  cat <<'EOF'
usage: bash scripts/package.sh [--only PLATFORM[,PLATFORM...]]

Builds the targets hook_contract_kit and hook_chain_kit in each platform's
build tree, installs its component kit, and writes into dist/:
  hook-contract-VERSION-PLATFORM.tar.gz (.zip for Windows), each holding one
    folder hook-contract-VERSION-PLATFORM/ with hook_contract and
    hook_chain (.exe on Windows), check-tool with check-tool-report.py
    (which reads its results), README.md, contract.md (what the suites
    check, and the tool's files) and LICENSE;
  SHA256SUMS, the checksums of the archives in dist/;
  npm/: the npm pack tarballs of hook-contract and @hook-contract/PLATFORM.

PLATFORM is linux-x86_64 (build/default, from scripts/test-all.sh),
windows-x86_64 (build/mingw, from scripts/windows-build-and-test.sh),
macos-x86_64 or macos-arm64 (build/macos-x86_64, build/macos-aarch64, from
scripts/macos-build.sh); linux, windows and macos are short for them.
Without --only it packs all four and empties dist/ first; with it, it
replaces only those platforms' files and keeps the rest.

A build tree that is missing (a fresh clone) is configured first, with
what its build needs installed (the Debian packages; for Windows the
MinGW-w64 compilers and Wine, for macOS Zig), and only the kit is built
in it: bash scripts/package.sh --only linux builds the Linux archive from a
fresh clone.
EOF
}

fail() {
  echo "package: $*" >&2
  exit 1
}

# What each platform is made from and what it becomes: the build tree, the
# script that makes that tree, the command that configures it alone, the kit binaries' names, the npm package's
# platform (process.platform-process.arch), its os and cpu, the words for
# the machine, and what file(1) says of the binary (a regular expression).
describe() {
  case "$1" in
    linux-x86_64)
      tree=build/default maker=scripts/test-all.sh binary=hook_contract chain=hook_chain
      configure="bash scripts/install-deps.sh && cmake --preset default"
      npm_platform=linux-x64 os=linux cpu=x64 machine="Linux on x86-64"
      kind="^ELF 64-bit LSB (pie )?executable, x86-64," ;;
    windows-x86_64)
      tree=build/mingw maker=scripts/windows-build-and-test.sh binary=hook_contract.exe chain=hook_chain.exe
      configure="bash scripts/windows-build-and-test.sh --configure-only"
      npm_platform=win32-x64 os=win32 cpu=x64 machine="Windows on x86-64"
      kind="^PE32\\+ executable \\(console\\) x86-64," ;;
    macos-x86_64)
      tree=build/macos-x86_64 maker=scripts/macos-build.sh binary=hook_contract chain=hook_chain
      configure="bash scripts/macos-build.sh --configure-only"
      npm_platform=darwin-x64 os=darwin cpu=x64 machine="macOS on x86-64 (Intel)"
      kind="^Mach-O 64-bit x86_64 executable" ;;
    macos-arm64)
      tree=build/macos-aarch64 maker=scripts/macos-build.sh binary=hook_contract chain=hook_chain
      configure="bash scripts/macos-build.sh --configure-only"
      npm_platform=darwin-arm64 os=darwin cpu=arm64 machine="macOS on arm64 (Apple silicon)"
      kind="^Mach-O 64-bit arm64 executable" ;;
    *) return 1 ;;
  esac
}

platforms=()
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --only)
      [ $# -ge 2 ] || fail "--only needs a list of platforms"
      only="$2"
      shift
      ;;
    --only=*) only="${1#*=}" ;;
    *) echo "package: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$only" ]; then
  platforms=("${all_platforms[@]}")
else
  IFS=, read -r -a names <<<"$only"
  for name in "${names[@]}"; do
    case "$name" in
      linux) platforms+=(linux-x86_64) ;;
      windows) platforms+=(windows-x86_64) ;;
      macos) platforms+=(macos-x86_64 macos-arm64) ;;
      *)
        describe "$name" || { echo "package: no such platform: $name" >&2; usage >&2; exit 2; }
        platforms+=("$name")
        ;;
    esac
  done
fi

version="$(sed -n 's/^project(hook_chain VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no version in CMakeLists.txt (project(hook_chain VERSION x.y.z ...))"

# Every tree first: a missing one is configured (which installs what its
# build needs), so that a machine that cannot make it stops the run before
# anything is built. Only the kit is built in it below; $maker builds and
# checks the rest.
for platform in "${platforms[@]}"; do
  describe "$platform"
  [ ! -f "$tree/build.ninja" ] || continue
  echo "=== package: no build in $tree for $platform yet: configuring it ($configure)"
  eval "$configure" || fail "could not configure $tree for $platform (above); bash $maker builds and tests it whole"
  [ -f "$tree/build.ninja" ] || fail "$configure made no build in $tree for $platform"
done

# zip for the Windows archive, file to tell each binary's kind, npm to pack;
# an npm that came with another Node.js than Debian's conflicts with Debian's
# npm package, so it is asked for only when there is none.
extra=(zip file)
command -v npm >/dev/null || extra+=(npm)
bash scripts/install-deps.sh "${extra[@]}"

stage="$(mktemp -d "${TMPDIR:-/tmp}/hook-contract-package.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# npm's cache and logs go into the stage, never into ~/.npm.
export npm_config_cache="$stage/npm-cache" npm_config_update_notifier=false

dist="$PWD/dist"
if [ -z "$only" ]; then rm -rf "$dist"; fi
mkdir -p "$dist/npm"

# Every file in the archives gets the time of the last commit and owner
# root: the same sources and binaries give the same archive, and tar run as
# root on the user's side does not hand the files to our user id.
epoch="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"

# A Linux binary may need only what every Linux system has, and a Windows one
# only Windows' own DLLs: one that needs the C++ runtime or SQLite starts on
# the machine that built it and on no user's.
check_libraries() {
  local platform="$1" program="$2" needed
  case "$platform" in
    linux-*)
      needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
      needed="$(grep -v -E '^(libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2)$' <<<"$needed" || true)"
      ;;
    windows-*)
      needed="$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\tDLL Name: //p' |
        grep -i -E '^lib|sqlite|stdc|gcc|pthread' || true)"
      ;;
    *) return 0 ;;
  esac
  [ -z "$needed" ] ||
    fail "$program needs libraries a user's machine may lack: $(tr '\n' ' ' <<<"$needed")"
}

# Installs the kit of $platform's tree into the stage and lays it out as the
# archive's one folder; prints that folder.
stage_kit() {
  local platform="$1" prefix folder
  prefix="$stage/$platform/prefix" folder="$stage/$platform/hook-contract-$version-$platform"
  # Not --strip: strip would change a Mach-O binary after its linker signed
  # it, macOS runs no arm64 program without a valid signature, and there is
  # no codesign here to sign it again.
  cmake --install "$tree" --component kit --prefix "$prefix" >&2
  local expected=("bin/$binary" "bin/$chain" bin/check-tool bin/check-tool-report.py
    share/doc/hook-contract/README.md share/doc/hook-contract/contract.md
    share/doc/hook-contract/LICENSE)
  local got want
  got="$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)"
  want="$(printf '%s\n' "${expected[@]}" | sort)"
  [ "$got" = "$want" ] || fail "the kit component of $tree installs
$got
and the archive is laid out for
$want"
  mkdir -p "$folder"
  local file
  for file in "${expected[@]}"; do mv "$prefix/$file" "$folder/"; done
  chmod 755 "$folder/$binary" "$folder/$chain" "$folder/check-tool"
  chmod 644 "$folder/check-tool-report.py" "$folder/README.md" "$folder/contract.md" \
    "$folder/LICENSE"
  touch -d "@$epoch" "$folder" "$folder"/*
  echo "$folder"
}

# The folder $1 as dist/'s archive $2: a zip or a gzip'd tar, by its name.
archive() {
  local folder="$1" out="$2" parent name
  parent="$(dirname "$folder")" name="$(basename "$folder")"
  rm -f "$out"
  case "$out" in
    *.zip) (cd "$parent" && find "$name" | LC_ALL=C sort | zip -X -q -@ "$out") ;;
    *.tar.gz)
      (cd "$parent" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
        -cf - "$name") | gzip -9 -n >"$out"
      ;;
  esac
}

# Packs the npm package laid out in folder $1 into dist/npm/, prints its name.
npm_pack() {
  local folder="$1" tarball
  tarball="$(cd "$folder" && npm pack --pack-destination "$dist/npm" --loglevel=warn | tail -n 1)"
  [ -f "$dist/npm/$tarball" ] || fail "npm pack of $folder wrote no $dist/npm/$tarball"
  echo "$tarball"
}

# The template $1 of scripts/npm with this platform's words filled in.
fill() {
  sed -e "s|@VERSION@|$version|g" -e "s|@PLATFORM@|${npm_platform:-}|g" \
    -e "s|@MACHINE@|${machine:-}|g" -e "s|@OS@|${os:-}|g" -e "s|@CPU@|${cpu:-}|g" \
    -e "s|@BINARY@|${binary:-}|g" -e "s|@CHAIN@|${chain:-}|g" "scripts/npm/$1"
}

written=()
for platform in "${platforms[@]}"; do
  describe "$platform"
  echo "=== package: $platform, from $tree"
  cmake --build "$tree" --target hook_contract_kit hook_chain_kit
  folder="$(stage_kit "$platform")"
  for program in "$folder/$binary" "$folder/$chain"; do
    what="$(file -b "$program")"
    [[ "$what" =~ $kind ]] || fail "$tree's kit binary $program is not what $platform runs: $what"
    check_libraries "$platform" "$program"
  done

  case "$platform" in
    windows-*) name="hook-contract-$version-$platform.zip" ;;
    *) name="hook-contract-$version-$platform.tar.gz" ;;
  esac
  archive "$folder" "$dist/$name"
  written+=("$name")

  npm_folder="$stage/npm/$npm_platform"
  mkdir -p "$npm_folder/bin"
  fill platform.package.json >"$npm_folder/package.json"
  fill platform.README.md >"$npm_folder/README.md"
  cp LICENSE "$npm_folder/LICENSE"
  cp -p "$folder/$binary" "$folder/$chain" "$folder/check-tool" "$folder/check-tool-report.py" \
    "$npm_folder/bin/"
  rm -f "$dist/npm/hook-contract-$npm_platform-$version.tgz"
  tarball="$(npm_pack "$npm_folder")"
  # They run only with their executable bit, which npm keeps from the file.
  for file in "$binary" "$chain" check-tool; do
    entry="$(tar -tvzf "$dist/npm/$tarball" "package/bin/$file")"
    [[ "$entry" == -rwx* ]] || fail "$tarball holds package/bin/$file without its executable bit"
  done
  written+=("npm/$tarball")
done

echo "=== package: npm package hook-contract"
unset npm_platform machine os cpu binary chain
main="$stage/npm/hook-contract"
mkdir -p "$main/bin"
fill hook-contract.package.json >"$main/package.json"
cp scripts/npm/README.md "$main/README.md"
cp docs/contract.md "$main/contract.md"
cp LICENSE "$main/LICENSE"
cp scripts/npm/hook-contract.js "$main/bin/hook-contract.js"
chmod 755 "$main/bin/hook-contract.js"
tarball="$(npm_pack "$main")"
# npm leaves out a file that its "files" list does not name, without a word.
tar -tzf "$dist/npm/$tarball" package/contract.md >/dev/null 2>&1 ||
  fail "$tarball holds no package/contract.md, which its README points to"
written+=("npm/$tarball")

(cd "$dist" && find . -maxdepth 1 -name "hook-contract-$version-*" -type f | sed 's|^\./||' |
  LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
written+=(SHA256SUMS)

echo "=== package: version $version, in $dist"
for name in "${written[@]}"; do
  printf '%8s  %s\n' "$(numfmt --to=iec-i --suffix=B "$(stat -c %s "$dist/$name")")" "$name"
done
