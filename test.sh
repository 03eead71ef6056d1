#!/usr/bin/env bash
# Builds upkit twice (a normal build and one with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both. The normal build
# also makes the shipped (static) upgrade programs: this machine's, the
# other architecture's and the Windows one (those two when their cross
# compilers and emulators, qemu-user and wine, are there or can be
# installed), and runs the end-to-end tests against each of them. Exits
# non-zero when anything fails.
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
  "/usr/include/nettle/sha2.h:nettle-dev"
  "patch:patch"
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
                 "/usr/lib/aarch64-linux-gnu/libzstd.a:libzstd-dev:arm64"
                 "/usr/lib/aarch64-linux-gnu/libnettle.a:nettle-dev:arm64") ;;
  aarch64) own=linux-arm64 other=linux-x86_64 otherdeb=amd64
           cross=("x86_64-linux-gnu-g++:g++-x86-64-linux-gnu" "qemu-x86_64-static:qemu-user-static"
                  "/usr/lib/x86_64-linux-gnu/libzstd.a:libzstd-dev:amd64"
                  "/usr/lib/x86_64-linux-gnu/libnettle.a:nettle-dev:amd64") ;;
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

# The Windows program: the mingw-w64 cross compiler builds it, and the
# end-to-end tests run against it under wine. Its zstd decoder is built
# from Debian's source, which the build fetches once into build/downloads
# (cmake/zstd_decoder.cmake); without it the program applies no delta body
# and the tests that need one skip.
windows=("x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64" "wine:wine" "wineserver:wine")
windows_missing() {
  local pair
  for pair in "${windows[@]}"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || echo "${pair##*:}"
  done | sort -u
}
lacking=$(windows_missing)
if [[ -n $lacking && $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
  echo "test.sh: installing" $lacking
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq $lacking || true
  lacking=$(windows_missing)
fi
if [[ -z $lacking ]]; then
  ship="$ship;windows-x86_64"
else
  echo "test.sh: no windows-x86_64 program and none of its tests under wine: needs the" \
    "Debian packages" $lacking >&2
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

if [[ -x tests/fuzz/run.sh ]]; then
  echo "== fuzz"
  UPKIT_WERROR=ON tests/fuzz/run.sh
fi
echo "test.sh: all tests passed"
