#!/usr/bin/env bash
# Builds upkit, makes a small sample product and its next release, builds
# the upgrade between them with mkupgrade, unpacks it into a fresh copy of
# the product and runs it there, then checks that the upgraded copy equals
# the new release. On a terminal you see the upgrade's screen and can page
# its bug-fix list; without one it runs to the end by itself.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

say() { printf 'demo: %s\n' "$*"; }
die() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

missing=()
for tool in cmake g++ unzip; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[[ -e /usr/include/zip.h ]] || missing+=(libzip-dev)
# The compression and suffix-sorting libraries, by a header of each.
[[ -e /usr/include/zstd.h ]] || missing+=(libzstd-dev)
[[ -e /usr/include/$(uname -m)-linux-gnu/divsufsort.h ]] || missing+=(libdivsufsort-dev)
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    say "installing ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    die "please install ${missing[*]} (Debian: apt-get install cmake g++ unzip libzip-dev libzstd-dev libdivsufsort-dev)"
  fi
fi

# The test suite needs GoogleTest; the demo does not. Without it the two
# programs are built in a directory of their own, so that build/ stays
# configured for the tests.
builddir=build
extra=()
if [[ ! -e build/CMakeCache.txt && ! -e /usr/include/gtest/gtest.h ]]; then
  builddir=build-demo
  extra=(-DBUILD_TESTING=OFF)
fi
say "building upgrade and mkupgrade in $builddir/"
cmake -S . -B "$builddir" "${extra[@]}" >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
((jobs > 8)) && jobs=8
cmake --build "$builddir" -j "$jobs" --target upgrade mkupgrade >/dev/null
mkupgrade=$root/$builddir/mkupgrade

work=$(mktemp -d "${TMPDIR:-/tmp}/upkit-demo.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
old=$work/starport-1.01
new=$work/starport-1.02
mkdir "$old" "$new"

# Pseudo-random bytes from a fixed seed (perl is part of every Debian
# system), so that every run makes the same upgrade and prints the same
# figures as the README's example.
bytes() { perl -e 'srand($ARGV[1]); print pack("C*", map { int(rand(256)) } 1 .. $ARGV[0])' "$1" "$2"; }

# --- The sample product, release 1.01 -------------------------------------
bytes 409600 1 >"$old/STARPORT.EXE"                # 400 KiB program
bytes 24576 2 >"$old/LEVELS.DAT"                   # level data
printf 'volume=7\nmusic=on\nlanguage=en\n' >"$old/CONFIG.INI"
cat >"$old/README.TXT" <<'TXT'
Starport 1.01

Start the game with STARPORT.EXE. Your settings live in CONFIG.INI.
TXT

# --- Release 1.02: scattered fixes, more levels, a new readme -------------
cp "$old"/* "$new"/
for offset in $(seq 1000 6700 400000); do          # 60 scattered patches
  printf 'FIX%04d' $((offset % 10000)) |
    dd of="$new/STARPORT.EXE" bs=1 seek="$offset" conv=notrunc status=none
done
printf 'v102' | dd of="$new/LEVELS.DAT" bs=1 seek=16 conv=notrunc status=none
bytes 8192 3 >>"$new/LEVELS.DAT"                   # four new levels
cat >"$new/README.TXT" <<'TXT'
Starport 1.02

Start the game with STARPORT.EXE. Your settings live in CONFIG.INI.
New in 1.02: four more levels and the fixes listed in UPG102.DOC.
TXT

bugs=$work/bugfixes.txt
{
  echo "Starport 1.02 - fixed in this release"
  echo
  for i in $(seq 1 38); do
    printf '%2d. Fixed: %s\n' "$i" "$(sed -n "$(( (i - 1) % 12 + 1 ))p" <<'LIST'
the docking computer no longer forgets the last station
the cargo hold shows the right tonnage after a trade
the music stops when the game is paused
saving in an asteroid field no longer loses the game
the joystick calibration keeps its centre
a rare crash when two pirates are hit at once
the trade screen sorts prices correctly
the status line shows fuel with one decimal
the game keeps the chosen language after a restart
missiles lock on to the nearest target first
the galaxy map scrolls smoothly past the edge
the high-score table accepts names of ten letters
LIST
)"
  done
} >"$bugs"

# --- Make the upgrade --------------------------------------------------------
say "making the upgrade from $(basename "$old") to $(basename "$new")"
"$mkupgrade" build --old "$old" --new "$new" --zip "$work/upg102.zip" \
  --product "Starport" --patch 102 --from 101 --to 102 --bug-list "$bugs"

# --- Apply it to a fresh copy of the installed product ----------------------
install=$work/installed
mkdir "$install"
cp -p "$old"/* "$install"/
say "unpacking upg102.zip into a copy of the installed product"
(cd "$install" && unzip -q "$work/upg102.zip")
say "running UPG102.EXE in a copy of the installed product"
status=0
if [[ -t 0 && -t 1 ]]; then
  (cd "$install" && ./UPG102.EXE) || status=$?
else
  (cd "$install" && ./UPG102.EXE </dev/null) || status=$?   # no keys: ESC at every prompt
fi
echo
[[ $status -eq 0 ]] || die "the upgrade ended with status $status"

# --- Check the result ---------------------------------------------------------
for f in "$new"/*; do
  name=$(basename "$f")
  cmp -s "$f" "$install/$name" || die "$name differs from the new release"
done
left=$(cd "$install" && ls | grep -v -x -e UPG102.DOC | sort)
want=$(cd "$new" && ls | sort)
[[ $left == "$want" ]] || die "the installed directory holds other files: $(echo $left)"
say "success: the upgraded copy equals release 1.02, and only UPG102.DOC is left beside it"
