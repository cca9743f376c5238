#!/usr/bin/env bash
# ./build.sh        install what is missing and build build/sonavyre (Release)
# ./build.sh test   build and run the whole test suite, in Release and again
#                   with AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)

build_packages=(g++ cmake make pkg-config zlib1g-dev libncurses-dev libasound2-dev libgtest-dev)
test_packages=(sox tmux clang libclang-rt-14-dev lhasa zip)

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

# The program's own configuration (SONAVYRE.CFG beside the binary) names a
# General MIDI SoundFont: the best bank already installed, else Debian's
# csound-soundfont.  order=1: the bank fills the programs that no patch of a
# user's configuration plays.
soundfont_candidates=(/usr/share/sounds/sf2/FluidR3_GM.sf2 /usr/share/sounds/sf2/sf_GMbank.sf2)

find_soundfont() {
  local f
  for f in "${soundfont_candidates[@]}"; do
    [ -r "$f" ] && { echo "$f"; return 0; }
  done
  return 1
}

write_default_config() { # build dir
  local font
  if ! font=$(find_soundfont); then
    if [ "$(id -u)" = 0 ]; then
      install_missing csound-soundfont
    else
      echo "No General MIDI SoundFont found; for a default configuration run:"
      echo "  sudo apt-get install -y csound-soundfont"
    fi
  fi
  if ! font=$(find_soundfont); then
    rm -f "$1/SONAVYRE.CFG"
    return 0
  fi
  printf '%s\n' "# Written by build.sh: the General MIDI bank of this machine, searched after" \
    "# the patch files that other configurations name." "soundfont $font order=1" \
    > "$1/SONAVYRE.CFG"
}

configure_and_build() { # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "$mode" in
  build)
    install_missing "${build_packages[@]}"
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    write_default_config build
    ;;
  test)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    write_default_config build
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
