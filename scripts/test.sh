#!/usr/bin/env bash
# Installs what is missing, builds and runs every test headless: each case in
# a process of its own (CTest, spread over the cores), then each test program
# whole, shuffled (scripts/test_shuffled.sh; VANDRELL_SHUFFLE=0 leaves that out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen
cd "$root/build"
ctest --output-on-failure --parallel "${VANDRELL_JOBS:-$(nproc)}" --timeout 600 "$@"
if [ "${VANDRELL_SHUFFLE:-1}" != 0 ]; then
  "$root/scripts/test_shuffled.sh"
fi
