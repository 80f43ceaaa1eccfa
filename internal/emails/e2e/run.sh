#!/bin/bash
# The browser test of the e-mail body page: pages.mjs serves pages made by
# the emails_page tool and loads them in headless Chromium.
#
#   run.sh <emails_page binary> <work dir>
# Exits 77 (skipped) when Chromium or Node is not installed.
set -euo pipefail
tool="$1"
work="$2"
here="$(cd "$(dirname "$0")" && pwd)"
for t in /usr/bin/chromium node npm; do
  command -v "$t" > /dev/null || { echo "skipped: $t is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/pages.mjs" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --silent)
node "$work/pages.mjs" "$tool"
