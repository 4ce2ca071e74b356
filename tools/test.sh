#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers and runs
# every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh" --test
build="$here/build-test"
# A test tool that is missing fails the run instead of leaving its test out.
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZUN_SANITIZE=ON -DZUN_REQUIRE_TEST_TOOLS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"

# The account store's thread test under ThreadSanitizer, in a build of its own.
tsan="$here/build-tsan"
cmake -S "$here" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DZUN_TSAN=ON >/dev/null
cmake --build "$tsan" -j"$(nproc)"
ctest --test-dir "$tsan" --output-on-failure
