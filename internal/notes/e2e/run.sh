#!/bin/bash
# Notes through `velmo run` with curl and a bearer token: a note with every
# block kind, an image and emoji downloads as a PDF that qpdf, pdffonts,
# pdftotext and pdfimages accept; delete, restore within the undo window,
# and purge once it has passed.
#
#   run.sh <velmo binary> <work dir>
# Exits 77 (skipped) when a tool it needs is not installed.
set -euo pipefail
velmo="$1"
work="$2"
for tool in curl sqlite3 qpdf pdffonts pdftotext pdfimages python3 convert; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

rm -rf "$work"
mkdir -p "$work/data"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
origin="http://127.0.0.1:$port"
pid=
stop() { [[ -n $pid ]] && { kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; }; pid=; }
trap stop EXIT
start() {
  "$velmo" run --data "$work/data" --listen "127.0.0.1:$port" > "$work/log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do grep -q '"msg":"listening"' "$work/log" && return; sleep 0.1; done
  fail "velmo did not start: $(tail -5 "$work/log")"
}
# A first start makes the database; the token goes in while the server is down.
start
for _ in $(seq 100); do
  sqlite3 "$work/data/velmo.db" "SELECT count(*) FROM api_tokens" > /dev/null 2>&1 && break
  sleep 0.1
done
stop
token="vw_e2e$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
digest=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
now=$(( $(date +%s) * 1000 ))
sqlite3 "$work/data/velmo.db" \
  "INSERT INTO api_tokens (name, token_digest, created_at, updated_at) VALUES ('e2e', X'$digest', $now, $now);"
start
auth=(-H "Authorization: Bearer $token")
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

# An image upload, then the note that shows it.
convert -size 640x360 gradient:'#3050c0-#f0a040' "$work/pic.png"
upload=$(curl -s "${auth[@]}" -H "Content-Type: image/png" --data-binary @"$work/pic.png" "$origin/api/v1/uploads?filename=pic.png")
sid=$(json 'd["data"]["signed_id"]' <<< "$upload") || fail "an image upload: $upload"
body="<h2>Plan</h2><p>Some <b>bold</b>, <i>slanted</i>, <code>code</code> and <a href=\\\"https://example.com/x\\\">a link</a> \\ud83d\\ude00.</p>"
body+="<ul class=\\\"checklist\\\"><li aria-checked=\\\"false\\\">buy paint</li><li aria-checked=\\\"true\\\">sand the fence</li></ul>"
body+="<ol><li>first</li><li>second</li></ol><blockquote><p>quoted</p></blockquote>"
body+="<div class=\\\"callout\\\"><p>heads up</p></div><pre data-language=\\\"sql\\\">select 1;</pre>"
body+="<velmo-image signed-id=\\\"$sid\\\" caption=\\\"the gradient\\\"></velmo-image>"
created=$(curl -s "${auth[@]}" -H "Content-Type: application/json" \
  -d "{\"title\":\"Fence \\ud83d\\ude80\",\"body_html\":\"$body\"}" "$origin/api/v1/notes")
id=$(json 'd["data"]["id"]' <<< "$created") || fail "creating the note: $created"
ok "a note with every block kind and an image"

headers=$(curl -s -D - -o "$work/note.pdf" "${auth[@]}" "$origin/api/v1/notes/$id/pdf")
grep -qi '^content-type: application/pdf' <<< "$headers" || fail "the PDF's headers: $headers"
grep -qi '^content-disposition: attachment; filename=".*\.pdf"' <<< "$headers" || fail "the PDF's file name: $headers"
# Outputs are read whole: grep -q ending early would fail the pipeline under pipefail.
check=$(qpdf --check "$work/note.pdf" 2>&1) || true
grep -q "No syntax or stream encoding errors found" <<< "$check" || fail "qpdf --check: $check"
[ "$(pdffonts "$work/note.pdf" | tail -n +3 | grep -c ' yes ')" = 5 ] || fail "five embedded faces: $(pdffonts "$work/note.pdf")"
text=$(pdftotext "$work/note.pdf" -)
for s in "Fence" "Plan" "a link" "buy paint" "sand the fence" "quoted" "NOTE" "heads up" "select 1;" "the gradient"; do
  grep -qF "$s" <<< "$text" || fail "the PDF's text lacks $s: $text"
done
images=$(pdfimages -list "$work/note.pdf")
grep -q jpeg <<< "$images" || fail "the image is in the PDF as a JPEG"
objects=$(qpdf --json=1 --json-key=objects "$work/note.pdf")
grep -q 'https://example.com/x' <<< "$objects" || fail "the link's annotation"
ok "the PDF passes qpdf, pdffonts, pdftotext and pdfimages"

status() { curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$@"; }

# A note with a checklist, a mention of a person, a tag and the image.
person=$(curl -s "${auth[@]}" -H "Content-Type: application/json" -d '{"name":"Grace Hopper"}' "$origin/api/v1/people")
pid_grace=$(json 'd["data"]["id"]' <<< "$person") || fail "creating a person: $person"
body="<p>Ask <velmo-mention person-id=\\\"$pid_grace\\\"></velmo-mention> about the marigolds <velmo-tag tag-name=\\\"garden\\\"></velmo-tag></p>"
body+="<ul class=\\\"checklist\\\"><li aria-checked=\\\"false\\\">water the beds</li><li aria-checked=\\\"false\\\">weed</li></ul>"
body+="<velmo-image signed-id=\\\"$sid\\\"></velmo-image>"
garden=$(curl -s "${auth[@]}" -H "Content-Type: application/json" \
  -d "{\"title\":\"Saturday chores\",\"body_html\":\"$body\"}" "$origin/api/v1/notes")
gid=$(json 'd["data"]["id"]' <<< "$garden") || fail "creating the garden note: $garden"
[ "$(json "d['data']['person_ids'] == ['$pid_grace']" <<< "$garden")" = True ] || fail "the mention: $garden"
tag=$(json 'd["data"]["tag_ids"][0]' <<< "$garden") || fail "the tag: $garden"
version=$(json 'd["data"]["edit_version"]' <<< "$garden")
grep -q 'url="http[^"]*/original"' <<< "$(json 'd["data"]["body_html"]' <<< "$garden")" || fail "the image is served in the body: $garden"
# A titled note whose title holds the search word ranks above the garden note.
titled=$(curl -s "${auth[@]}" -H "Content-Type: application/json" -d '{"title":"Marigolds","body_html":"<p>seeds</p>"}' \
  "$origin/api/v1/notes")
tid=$(json 'd["data"]["id"]' <<< "$titled") || fail "creating the titled note: $titled"
ok "a note with a checklist, a mention, a tag and an image"

# Ticking the second item: the version moves on, a stale version is refused and writes nothing.
tick() { curl -s -o "$work/tick.json" -w '%{http_code}' "${auth[@]}" -H "Content-Type: application/json" -X PATCH \
  -d "{\"checked\":$2,\"edit_version\":$3}" "$origin/api/v1/notes/$gid/checklist_items/$1"; }
[ "$(tick 1 true "$version")" = 200 ] || fail "ticking an item: $(cat "$work/tick.json")"
[ "$(json 'd["data"]["edit_version"]' < "$work/tick.json")" = $((version + 1)) ] || fail "the tick raises the version"
[ "$(json "'aria-checked=\"true\">weed' in d['data']['body_html']" < "$work/tick.json")" = True ] ||
  fail "the item is ticked: $(cat "$work/tick.json")"
[ "$(tick 0 true "$version")" = 409 ] || fail "a stale version: $(cat "$work/tick.json")"
[ "$(tick 7 true $((version + 1)))" = 404 ] || fail "an item that is not there: $(cat "$work/tick.json")"
[ "$(tick 0 '"true"' $((version + 1)))" = 400 ] || fail "checked as a string: $(cat "$work/tick.json")"
[ "$(json 'd["data"]["edit_version"]' <<< "$(curl -s "${auth[@]}" "$origin/api/v1/notes/$gid")")" = $((version + 1)) ] ||
  fail "refused ticks wrote nothing"
ok "a checklist item is ticked; stale, missing and malformed ticks are refused"

# The listing's filters; each case: query, the ids expected in order.
ids() { curl -s "${auth[@]}" "$origin/api/v1/notes?$1" | json '" ".join(n["id"] for n in d["data"])'; }
[ "$(status -X PUT "$origin/api/v1/notes/$tid/pin")" = 200 ] || fail "pinning"
while IFS='|' read -r query want; do
  got=$(ids "$query")
  [ "$got" = "$want" ] || fail "listing ?$query: got '$got', want '$want'"
done <<< "tag_id=$tag|$gid
person_id=$pid_grace|$gid
pinned=true|$tid
pinned=false&direction=desc|$gid $id
order=created_at&direction=desc&limit=2|$tid $gid
tag_id=$tag&pinned=true|
q=marigolds|$tid $gid
q=marig|$tid $gid
q=GRACE|$gid
q=wat|$gid
q=marigolds&pinned=false|$gid
q=zinnias|"
summary=$(curl -s "${auth[@]}" "$origin/api/v1/notes?fields=summary&tag_id=$tag")
[ "$(json '"body_html" not in d["data"][0] and "marigolds" in d["data"][0]["excerpt"]' <<< "$summary")" = True ] ||
  fail "the summary form: $summary"
[ "$(status "$origin/api/v1/notes?pinned=1")" = 400 ] || fail "pinned=1 is refused"
page=$(curl -s "${auth[@]}" "$origin/api/v1/notes?limit=1&order=created_at")
cursor=$(json 'd["meta"]["next_cursor"]' <<< "$page")
[ "$(ids "limit=1&order=created_at&cursor=$cursor")" = "$gid" ] || fail "the next page from the cursor"
[ "$(status "$origin/api/v1/notes?limit=1&order=created_at&cursor=$cursor&tag_id=$tag")" = 400 ] ||
  fail "a cursor of another filter is refused"
ok "listing with filters, cursors and search by a word, a prefix and a label"

# The Markdown export and its headers, each exactly once.
headers=$(curl -s -D - -o "$work/note.md" "${auth[@]}" "$origin/api/v1/notes/$gid/markdown" | tr -d '\r')
for h in 'content-type: text/markdown; charset=utf-8' 'x-content-type-options: nosniff' 'cache-control: no-store' \
  "content-disposition: attachment; filename=\"Saturday chores.md\"; filename\*=UTF-8''Saturday%20chores.md" "content-length: $(stat -c %s "$work/note.md")"; do
  [ "$(grep -ci "^$h\$" <<< "$headers")" = 1 ] || fail "the Markdown export's header $h: $headers"
done
for s in '# Saturday chores' 'Grace Hopper' 'marigolds' '#garden' '- [ ] water the beds' '- [x] weed'; do
  grep -qF -- "$s" "$work/note.md" || fail "the Markdown lacks $s: $(cat "$work/note.md")"
done
[ "$(status "$origin/api/v1/notes/nope/markdown")" = 404 ] || fail "the Markdown of an unknown note"
ok "the Markdown export downloads with its headers"
[ "$(status -X DELETE "$origin/api/v1/notes/$id")" = 204 ] || fail "deleting the note"
[ "$(status -X POST "$origin/api/v1/notes/$id/restore")" = 200 ] || fail "restoring within the undo window"
[ "$(status "$origin/api/v1/notes/$id")" = 200 ] || fail "the restored note reads back"
ok "delete, then restore within the undo window"
[ "$(status -X DELETE "$origin/api/v1/notes/$id")" = 204 ] || fail "deleting the note again"
rows=1
for _ in $(seq 60); do
  sleep 1
  rows=$(sqlite3 "$work/data/velmo.db" "SELECT count(*) FROM notes WHERE id = '$id'")
  [ "$rows" = 0 ] && break
done
[ "$rows" = 0 ] || fail "the note is purged after the undo window"
[ "$(status -X POST "$origin/api/v1/notes/$id/restore")" = 404 ] || fail "a purged note can't be restored"
ok "purged after the undo window"
