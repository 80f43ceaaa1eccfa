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
. "$here/../../testutil/e2e.sh"
e2e_need /usr/bin/chromium node npm
rm -rf "$work"
mkdir -p "$work"
e2e_npm "$here" "$work" pages.mjs
node "$work/pages.mjs" "$tool"
