#!/usr/bin/env bash
# Sanitises generated and known-hostile HTML with the C++ sanitiser, then
# parses every result with parse5 and fails on scripts, event handlers and
# anything outside the note body format. Exits 77 (skipped) without node.
# usage: differential.sh <notebody_differential executable>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node is not installed; skipping"
  exit 77
fi
if [[ ! -d $here/js/node_modules/parse5 ]]; then
  (cd "$here/js" && npm ci --no-audit --no-fund --silent)
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$1" "$here/xss-vectors.txt" "$out"
node "$here/js/check.mjs" "$out"
