#!/usr/bin/env bash
# Installs what is missing for the server alone (not the test tools), builds
# the server and starts it in build/run, a working folder seeded from
# example/ on the first run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUN_TESTS=OFF -DZUN_BENCH=OFF >/dev/null
cmake --build "$here/build" -j"$(nproc)" --target zunserver
run="$here/build/run"
if [ ! -e "$run/zunconfig.ini" ]; then
  mkdir -p "$run"
  cp -R "$here/example/." "$run/"
fi
cd "$run"
exec "$here/build/zunserver"
