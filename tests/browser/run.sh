#!/usr/bin/env bash
# Runs the control page's browser tests. playwright-core and openai come from the lock file; when they
# cannot be installed (no registry, no cache) or there is no Chromium, the run is reported as skipped (77).
set -uo pipefail
cd "$(dirname "$0")"
chromium="${KAVOR_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "skipped: no browser at $chromium (scripts/install-deps installs Debian's chromium)"
  exit 77
fi
# A checkout that installed an older lock file lacks a package added since: install again then too.
missing=0
for package in $(node -e 'console.log(Object.keys(require("./package.json").devDependencies).join(" "))'); do
  [ -f "node_modules/$package/package.json" ] || missing=1
done
if [ "$missing" = 1 ]; then
  log="$(mktemp)"
  trap 'rm -f "$log"' EXIT
  if ! npm ci --prefer-offline --no-audit --no-fund >"$log" 2>&1; then
    cat "$log"
    echo "skipped: the test packages could not be installed"
    exit 77
  fi
fi
node --test --test-concurrency=1 ./*.test.mjs
