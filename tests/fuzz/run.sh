#!/usr/bin/env bash
# Builds the fuzz target (tests/fuzz in a CMake build of its own, with
# clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer), makes
# a seed corpus of real upgrade files with mkupgrade, and fuzzes for a short
# while (FUZZ_SECONDS, 40 by default). Exits non-zero when the fuzzer finds
# a crash, a leak or undefined behaviour; its input is kept in build-fuzz/.
# KEEP_SEEDS=1 leaves the seed directory in $TMPDIR for a look.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-40}
out=$root/build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPKIT_FUZZ=ON \
  -DUPKIT_WERROR="${UPKIT_WERROR:-OFF}" >/dev/null
cmake --build "$out" -j "$jobs" --target fuzz_upkit >/dev/null

# Seeds: a real upgrade made by mkupgrade from a few pairs of every kind.
mkupgrade=$root/build/mkupgrade
[[ -x $mkupgrade ]] || cmake --build build --target mkupgrade upgrade >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/upkit-fuzz-seeds.XXXXXX")
trap '[[ -n ${KEEP_SEEDS:-} ]] || rm -rf "$work"' EXIT
mkdir "$work/old" "$work/new" "$work/seeds" "$work/corpus"
seq 1 300 >"$work/old/TEXT.TXT"
{ seq 1 300 | sed 's/^150$/15X/'; echo appended; } >"$work/new/TEXT.TXT"
seq 1 2000 >"$work/old/DENSE.BIN"
seq 1 2000 | tr 0-9 a-j >"$work/new/DENSE.BIN"
: >"$work/old/EMPTY.DAT"
printf 'abc' >"$work/new/EMPTY.DAT"
printf 'x' >"$work/old/ONE.DAT"
printf 'y' >"$work/new/ONE.DAT"
# Contents that move get a delta body: lines inserted near the start, one
# removed and one changed further on, and one shorter file.
seq 1 1500 >"$work/old/MOVED.TXT"
{ echo inserted; echo lines; seq 1 1500 | sed -e '/^700$/d' -e 's/^1200$/12x0/'; } >"$work/new/MOVED.TXT"
seq 1 900 >"$work/old/SHRINK.TXT"
seq 1 900 | sed -n '100,600p' >"$work/new/SHRINK.TXT"
"$mkupgrade" build -q --old "$work/old" --new "$work/new" --out "$work/up" \
  --product "Fuzz seed" --patch 1 --from 100 --to 101

le32() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) \
  $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
{ printf 'D'; cat "$work/up/UPG1.PDF"; } >"$work/seeds/description"
{ printf 'S'; cat "$work/up/UPG1.SUM"; } >"$work/seeds/checksums"
for pat in "$work"/up/*.PAT; do
  name=$(basename "$pat" .PAT)
  target=$(ls "$work/old" | grep -i "^$name\.")
  size=$(stat -c %s "$work/old/$target")
  { printf 'Q'; le32 "$size"; cat "$work/old/$target" "$pat"; } >"$work/seeds/$name"
done

# A journal as the commit writes it, holding that description.
name=UPG1.PDF
desc_size=$(stat -c %s "$work/up/$name")
{ printf 'UPKJNL\r\n'; printf "$(printf '\\x%02x\\x00' ${#name})"; printf '%s' "$name"
  le32 "$desc_size"; cat "$work/up/$name"; } >"$work/journal.body"
crc=$(gzip -c <"$work/journal.body" | tail -c 8 | head -c 4 | od -An -tu4 | tr -d ' ')
{ printf 'J'; cat "$work/journal.body"; le32 "$crc"; } >"$work/seeds/journal"

echo "fuzz: $(ls "$work/seeds" | wc -l) seeds, $seconds seconds"
"$out/tests/fuzz/fuzz_upkit" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$work/corpus" "$work/seeds" 2>"$out/fuzz.log" || {
  tail -40 "$out/fuzz.log" >&2
  echo "fuzz: FAILED; the input is in $out/" >&2
  exit 1
}
grep -E "stat::number_of_executed_units|Done" "$out/fuzz.log" | sed 's/^/fuzz: /' || true
