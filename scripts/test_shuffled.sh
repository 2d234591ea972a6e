#!/usr/bin/env bash
# Runs each built test program whole, in one process and in a random order:
# a case that leaves state behind for the next one fails here, where CTest's
# process per case cannot see it. The programs run side by side
# (VANDRELL_JOBS at a time). The seed is printed; VANDRELL_SHUFFLE_SEED
# (1..99999) repeats an order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QT_QPA_PLATFORM=offscreen
jobs=${VANDRELL_JOBS:-$(nproc)}
seed=${VANDRELL_SHUFFLE_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}
logs="$root/build/shuffled"
echo "Each test program whole: --gtest_shuffle --gtest_random_seed=$seed (repeat with VANDRELL_SHUFFLE_SEED=$seed)"
rm -rf "$logs"
mkdir -p "$logs"
export seed logs
# One program in a working folder of its own; its output is shown on failure.
run_one() {
  local program=$1 name
  name=$(basename "$program")
  mkdir -p "$logs/$name.work"
  if (cd "$logs/$name.work" && timeout 1800 "$program" --gtest_shuffle --gtest_random_seed="$seed" \
        >"$logs/$name.log" 2>&1); then
    echo "shuffled $name passed: $(grep -m1 -E '^\[=+\] [0-9]+ tests? from' "$logs/$name.log" | cut -d' ' -f2-)"
  else
    echo "shuffled $name FAILED with seed $seed; its output:"
    cat "$logs/$name.log"
    return 1
  fi
}
export -f run_one
# Largest first: that starts the longest-running ones (pipeline, UI) at once.
ls -S "$root"/build/tests/*_tests | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
