#!/usr/bin/env bash
# Builds upkit twice (a normal build and one with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both. The normal build
# also makes the shipped (static) upgrade programs, this machine's and, when
# the cross compiler and qemu-user are there or can be installed, the other
# architecture's, and runs the end-to-end tests against each of them; then
# it builds the Windows upgrade program and runs the end-to-end tests
# against it under wine (when the cross compiler and wine can be had).
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

# Debian packages the build and the tests need: command or file, package.
# clang builds the fuzz target.
need=(
  "cmake:cmake"
  "g++:g++"
  "clang++:clang"
  "/usr/include/gtest/gtest.h:libgtest-dev"
  "/usr/include/zip.h:libzip-dev"
  "unzip:unzip"
  "dpkg-shlibdeps:dpkg-dev"
  "lintian:lintian"
  "man:man-db"
  "python3:python3"
  "file:file"
  "/usr/include/zstd.h:libzstd-dev"
  "/usr/include/$(uname -m)-linux-gnu/divsufsort.h:libdivsufsort-dev"
)
missing=()
for pair in "${need[@]}"; do
  what=${pair%%:*}
  pkg=${pair##*:}
  if [[ $what == /* ]]; then [[ -e $what ]] || missing+=("$pkg")
  else command -v "$what" >/dev/null 2>&1 || missing+=("$pkg"); fi
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "test.sh: installing ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "test.sh: please install these Debian packages: ${missing[*]}" >&2
    exit 1
  fi
fi

# The other architecture's shipped program: its cross compiler, emulator,
# and the static libraries it links (from Debian's packages for that
# architecture). Each entry is a command or file, then a package.
case $(uname -m) in
  x86_64) own=linux-x86_64 other=linux-arm64 otherdeb=arm64
          cross=("aarch64-linux-gnu-g++:g++-aarch64-linux-gnu" "qemu-aarch64-static:qemu-user-static"
                 "/usr/lib/aarch64-linux-gnu/libzstd.a:libzstd-dev:arm64") ;;
  aarch64) own=linux-arm64 other=linux-x86_64 otherdeb=amd64
           cross=("x86_64-linux-gnu-g++:g++-x86-64-linux-gnu" "qemu-x86_64-static:qemu-user-static"
                  "/usr/lib/x86_64-linux-gnu/libzstd.a:libzstd-dev:amd64") ;;
  *) own="" other="" otherdeb="" cross=() ;;
esac
cross_missing() {
  local pair what
  for pair in "${cross[@]}"; do
    what=${pair%%:*}
    if [[ $what == /* ]]; then [[ -e $what ]] || echo "${pair#*:}"
    else command -v "$what" >/dev/null 2>&1 || echo "${pair#*:}"; fi
  done
}
lacking=$(cross_missing)
if [[ -n $lacking && $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
  echo "test.sh: installing" $lacking
  # A library of the other architecture needs that architecture in dpkg.
  if [[ $lacking == *:$otherdeb* ]] && ! dpkg --print-foreign-architectures | grep -qx "$otherdeb"; then
    dpkg --add-architecture "$otherdeb"
  fi
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $lacking || true
  lacking=$(cross_missing)
fi
ship=$own
if [[ -n $other && -z $lacking ]]; then
  ship="$own;$other"
elif [[ -n $other ]]; then
  echo "test.sh: no $other program and none of its emulated tests: needs the Debian packages" \
    $lacking >&2
fi

run_build() {
  local dir=$1; shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPKIT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_build build "-DUPKIT_SHIP=$ship"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DUPKIT_SANITIZE=ON

# The Windows upgrade program: cross-built with mingw-w64, then the
# end-to-end tests of the normal build run against it under wine. One fresh
# wine prefix serves the whole run (wine's first start in a prefix takes
# seconds), and its server is stopped at the end.
windows_need=(
  "x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64"
  "wine:wine"
)
windows_missing=()
for pair in "${windows_need[@]}"; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || windows_missing+=("${pair##*:}")
done
if ((${#windows_missing[@]})) && [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
  echo "test.sh: installing ${windows_missing[*]}"
  if apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${windows_missing[@]}"; then
    windows_missing=()
  fi
fi
if ((${#windows_missing[@]})); then
  echo "test.sh: skipping the Windows build and its tests under wine:" \
       "they need the Debian packages ${windows_missing[*]}"
else
  echo "== build-windows: configure and build"
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DUPKIT_WERROR=ON >/dev/null
  cmake --build build-windows -j "$jobs"
  echo "== build-windows: the end-to-end tests under wine"
  wine_prefix=$(mktemp -d "${TMPDIR:-/tmp}/upkit-wine-XXXXXX")
  wine_env=(env "WINEPREFIX=$wine_prefix" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
  stop_wine() { "${wine_env[@]}" wineserver -k 2>/dev/null || true; rm -rf "$wine_prefix"; }
  trap stop_wine EXIT
  # Makes the prefix before the tests start their runs side by side, and
  # keeps one wine server with its services up for all of them: a run that
  # a test kills then never takes them down with it.
  "${wine_env[@]}" wineserver -p </dev/null >/dev/null 2>&1
  "${wine_env[@]}" wine build-windows/upgrade.exe --version </dev/null >/dev/null 2>&1
  # The refusals of mkupgrade and the Debian package never run the upgrade
  # program: the normal build's run has covered them.
  (cd build && UPKIT_TEST_UPGRADE="$PWD/../build-windows/upgrade.exe" \
     UPKIT_TEST_PREFIX="${wine_env[*]} wine" \
     ctest --output-on-failure -j "$jobs" -E '^(MkupgradeRefuses|Package)\.')
  stop_wine
  trap - EXIT
fi

if [[ -x tests/fuzz/run.sh ]]; then
  echo "== fuzz"
  UPKIT_WERROR=ON tests/fuzz/run.sh
fi
echo "test.sh: all tests passed"
