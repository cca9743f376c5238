#!/usr/bin/env bash
# ./build.sh        install what is missing and build build/sonavyre (Release)
# ./build.sh test   build and run the whole test suite, in Release and again
#                   with AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)

build_packages=(g++ cmake make pkg-config zlib1g-dev liblzma-dev libncurses-dev libasound2-dev libgtest-dev)
test_packages=(sox tmux clang libclang-rt-14-dev lhasa zip groff-base man-db macutils)

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

install_missing() {
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "Installing: $missing"
    apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
  else
    echo "Missing packages. Run:"
    echo "  sudo apt-get install -y $(echo $missing)"
    exit 1
  fi
}

# The default configuration (build/SONAVYRE.CFG beside the binary, and what
# cmake --install installs) names the machine's General MIDI SoundFont, which
# CMake looks for when it configures: the best bank already installed, else
# Debian's csound-soundfont, installed here first.
soundfont_candidates=(/usr/share/sounds/sf2/FluidR3_GM.sf2 /usr/share/sounds/sf2/sf_GMbank.sf2)

ensure_soundfont() {
  local f
  for f in "${soundfont_candidates[@]}"; do
    [ -r "$f" ] && return 0
  done
  if [ "$(id -u)" = 0 ]; then
    install_missing csound-soundfont
  else
    echo "No General MIDI SoundFont found; for a default configuration run:"
    echo "  sudo apt-get install -y csound-soundfont"
  fi
}

configure_and_build() { # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "$mode" in
  build)
    install_missing "${build_packages[@]}"
    ensure_soundfont
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    ;;
  test)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    ensure_soundfont
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    (cd build && ctest --output-on-failure -j "$jobs")
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DSONAVYRE_SANITIZE=ON
    (cd build-asan && ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       ctest --output-on-failure -j "$jobs")
    # Every fuzz target replays its kept regression inputs, then fuzzes
    # briefly from a fixed seed (long runs with fresh seeds: tests/fuzz/run.sh).
    FUZZ_SEED=${FUZZ_SEED:-1} tests/fuzz/run.sh "${FUZZ_SMOKE_SECONDS:-20}"
    echo "All tests passed."
    ;;
  *)
    echo "usage: $0 [test]" >&2
    exit 2
    ;;
esac
