#!/usr/bin/env bash
# Installs the pinned playwright-core when it is missing, then runs the test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
exec node "$here/signup.test.js"
