#!/usr/bin/env bash
# Runs the control page's browser tests. playwright-core comes from the lock file; when it cannot be
# installed (no registry, no cache) or there is no Chromium, the run is reported as skipped (77).
set -uo pipefail
cd "$(dirname "$0")"
chromium="${KAVOR_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "skipped: no browser at $chromium (scripts/install-deps installs Debian's chromium)"
  exit 77
fi
if [ ! -d node_modules/playwright-core ]; then
  log="$(mktemp)"
  trap 'rm -f "$log"' EXIT
  if ! npm ci --prefer-offline --no-audit --no-fund >"$log" 2>&1; then
    cat "$log"
    echo "skipped: playwright-core could not be installed"
    exit 77
  fi
fi
node --test --test-concurrency=1 ./*.test.mjs
