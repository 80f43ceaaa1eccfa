#!/bin/bash
# `velmo update` of a copy of this build against a release server on
# 127.0.0.1 (nginx) whose releases are signed by the minisign command with a
# key made here and given to the command in VELMO_UPDATE_KEY: a signed
# release is downloaded, checked and swapped in, the old binary kept beside
# it; a tampered release, one signed by another key and one whose program
# doesn't run are refused and change nothing. (Rolling back is in
# updatecmd_test: the release's program here is a script.)
#
#   update_road.sh <velmo binary> <work dir>
# Exits 77 (skipped) when nginx or minisign is not installed.
set -euo pipefail
velmo="$1"
work="$2"
here="$(cd "$(dirname "$0")" && pwd)"
[ -x /usr/sbin/nginx ] || { echo "skipped: nginx is not installed"; exit 77; }
for tool in minisign python3 sha256sum tar; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
. "$here/../../../internal/testutil/e2e.sh"

rm -rf "$work"
mkdir -p "$work/www" "$work/tmp" "$work/bin"
cd "$work"

minisign -G -W -p release.pub -s release.key > /dev/null
minisign -G -W -p other.pub -s other.key > /dev/null
e2e_nginx "access_log $work/access.log;"
port=$nginx_port

# The program that is updated: a copy of this build, with its own data.
cp "$velmo" bin/velmo
bin/velmo migrate --data "$work/data" > /dev/null 2>&1 || fail "the data folder was made"
installed=$(bin/velmo version --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])')
old_sum=$(sha256sum < bin/velmo)

# publish <version> <key> [tamper|broken]: the channel manifest and the
# archive, whose program answers `version --json` as that version (a broken
# one fails).
publish() {
  local version=$1 key=$2 tamper=${3:-} arch status=0
  local name="velmo_${version}_linux_$(uname -m | sed 's/x86_64/amd64/; s/aarch64/arm64/').tar.gz"
  [ "$tamper" = broken ] && status=1
  mkdir -p "src-$version" "www/$version" www/stable
  printf '#!/bin/sh\n[ "$1 $2" = "version --json" ] || exit 2\necho '"'"'{"version":"%s","schema":1}'"'"'\nexit %d\n' \
    "$version" "$status" > "src-$version/velmo"
  chmod 755 "src-$version/velmo"
  arch="www/$version/$name"
  tar -czf "$arch" -C "src-$version" velmo
  rm -f arch.minisig
  minisign -S -s "$key.key" -m "$arch" -x arch.minisig -t "timestamp:1	file:$name" > /dev/null
  python3 - "$version" "$(sha256sum < "$arch" | cut -c1-64)" "$(uname -m | sed 's/x86_64/amd64/; s/aarch64/arm64/')" <<'PY' > www/stable/server.json
import base64, json, sys
version, digest, arch = sys.argv[1:]
sig = base64.b64encode(open("arch.minisig", "rb").read()).decode()
print(json.dumps({"version": version, "min_upgrade_from": "2026.1.0",
                  "platforms": {"linux-" + arch: {"sha256": digest, "signature": sig}}}))
PY
  minisign -S -s "$key.key" -m www/stable/server.json -x "www/$version/server.json.minisig" -t "timestamp:1	file:server.json" > /dev/null
  if [ "$tamper" = tamper ]; then printf x >> "$arch"; fi
}
update() { VELMO_UPDATE_KEY="$work/release.pub" bin/velmo update --data "$work/data" --update-url "http://127.0.0.1:$port" "$@"; }

# A dry run's key trusts releases from this machine only.
if out=$(VELMO_UPDATE_KEY="$work/release.pub" bin/velmo update --update-url https://releases.example.com 2>&1); then
  fail "a dry-run key with a faraway release server was accepted: $out"
fi
grep -q 'VELMO_UPDATE_KEY is for dry runs' <<< "$out" || fail "the refused dry-run key says why: $out"

publish 2026.12.1 release tamper
if out=$(update 2>&1); then fail "a tampered release was installed: $out"; fi
grep -q "The download doesn't match its checksum." <<< "$out" || fail "the tampered release's message: $out"
[ "$(sha256sum < bin/velmo)" = "$old_sum" ] && [ ! -e bin/velmo.previous ] || fail "a refused release changed nothing"
ok "a tampered release is refused and nothing changes"

publish 2026.12.1 other
if out=$(update 2>&1); then fail "a release signed by another key was installed: $out"; fi
grep -q "The release manifest's signature didn't verify." <<< "$out" || fail "the other key's message: $out"
[ "$(sha256sum < bin/velmo)" = "$old_sum" ] && [ ! -e bin/velmo.previous ] || fail "a refused release changed nothing"
ok "a release signed by another key is refused"

publish 2026.12.1 release broken
if out=$(update 2>&1); then fail "a release whose program doesn't run was installed: $out"; fi
grep -q "the new binary doesn't run here" <<< "$out" || fail "the broken release's message: $out"
[ "$(sha256sum < bin/velmo)" = "$old_sum" ] && [ ! -e bin/velmo.previous ] || fail "a broken release changed nothing"
[ -z "$(find bin -name '.velmo*')" ] || fail "no temporary file is left: $(ls -a bin)"
ok "a release whose program fails its check is not installed"

publish 2026.12.1 release
set +e
update --check > check.out 2>&1
status=$?
set -e
[ "$status" = 3 ] && grep -q "Velmo 2026.12.1 is available (this is $installed)" check.out ||
  fail "the check finds the release: $status $(cat check.out)"
update > update.out 2>&1 || fail "the signed release was installed: $(cat update.out)"
grep -q "Updated $work/bin/velmo from $installed to 2026.12.1" update.out || fail "what the update says: $(cat update.out)"
[ "$(bin/velmo version --json)" = '{"version":"2026.12.1","schema":1}' ] || fail "the new program is in place"
[ "$(sha256sum < bin/velmo.previous)" = "$old_sum" ] || fail "the old program is kept as velmo.previous"
[ -z "$(find bin -name '.velmo*' -o -name '*.tmp*')" ] || fail "no temporary file is left: $(ls -a bin)"
grep -q "GET /2026.12.1/velmo_2026.12.1_linux_" access.log || fail "the archive came from the release server"
ok "a signed release is downloaded, checked and swapped in; the old binary is kept"

echo "update road passed"
