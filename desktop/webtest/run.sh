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
. "$here/../../internal/testutil/e2e.sh"
e2e_need /usr/bin/chromium node npm
rm -rf "$work"
mkdir -p "$work/page"
e2e_npm "$here" "$work" browser.mjs
"$tool" "$work/page"
node "$work/browser.mjs" "$work/page"
