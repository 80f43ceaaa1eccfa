#!/bin/bash
# The shell page in headless Chromium: velmo_dump_page writes the page as
# the program carries it, browser.mjs serves and drives it.
#
#   run.sh <velmo_dump_page binary> <work dir>
# Exits 77 (skipped) when Chromium or Node is not installed.
set -euo pipefail
tool="$1"
work="$2"
here="$(cd "$(dirname "$0")" && pwd)"
for t in /usr/bin/chromium node npm; do
  command -v "$t" > /dev/null || { echo "skipped: $t is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work/page"
cp "$here/package.json" "$here/package-lock.json" "$here/browser.mjs" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --silent)
"$tool" "$work/page"
node "$work/browser.mjs" "$work/page"
