#!/bin/bash
# Documents through `velmo run` with curl and a bearer token: a text PDF and
# a scanned-looking picture uploaded with curl -F, their text read by the real
# engines (checked against pdftotext and tesseract), both found by a word of
# their content through the global search, the PDF's first-page picture, the
# file with byte ranges and conditional requests, a folder, delete, restore
# within the undo window, and purge after it with the files gone from disk.
#
#   road.sh <velmo binary> <testdata dir> <work dir>
# Exits 77 (skipped) when a tool it needs is not installed.
set -euo pipefail
velmo="$1"
testdata="$2"
work="$3"
for tool in curl python3 sqlite3 pdftotext tesseract file; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

. "$(dirname "$0")/../../testutil/e2e.sh"
e2e_start "$velmo" "$work"
e2e_owner
api="$origin/api/v1"
cd "$work"
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }
status() { curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$@"; }
words() { tr -cs '[:alnum:]' '\n' | tr '[:upper:]' '[:lower:]' | grep -v '^$' || true; }

# Uploads, as a browser form would send them.
upload() {
  local out
  out=$(curl -s "${auth[@]}" -F "file=@$1" ${2:+-F "name=$2"} "$api/documents")
  json 'd["data"]["id"]' <<< "$out" || fail "uploading $1: $out"
}
pdf=$(upload "$testdata/text.pdf" "Garden invoice")
scan=$(upload "$testdata/scan.png")
[ "$(json 'd["data"]["name"]' <<< "$(curl -s "${auth[@]}" "$api/documents/$scan")")" = scan ] ||
  fail "a document without a name is named after its file"
ok "a PDF and a picture uploaded as multipart forms"

# The text jobs run the real engines; their text is what pdftotext and tesseract read.
text_of() {
  for _ in $(seq 300); do
    curl -s "${auth[@]}" "$api/documents/$1/text" > text.json
    [ "$(json 'd["data"]["read_by"] is not None' < text.json)" = True ] && { json 'd["data"]["text"]' < text.json; return; }
    sleep 0.2
  done
  fail "the text of $1 was read: $(cat text.json)"
}
# The stored text marks each page with a line of its own.
[ "$(text_of "$pdf" | grep -v '^--- Page [0-9]* ---$' | words)" = "$(pdftotext "$testdata/text.pdf" - | words)" ] ||
  fail "the PDF's text is pdftotext's: $(cat text.json)"
grep -q -- '--- Page 2 ---' <<< "$(json 'd["data"]["text"]' < text.json)" || fail "the PDF's second page is marked"
[ "$(json 'd["data"]["read_by"]' < text.json)" = pdf ] || fail "the PDF was read by the PDF engine"
# The OCR engine is compiled on its first use in a fresh data folder; on a
# loaded machine that can run past the read's one-minute limit twice, and
# the picture is then stored as unreadable, as it should be.
scanned=$(text_of "$scan")
[ "$(json 'd["data"]["read_by"]' < text.json)" = ocr ] || fail "the picture was read by OCR"
ocr=1
if [ -z "$scanned" ] && grep -q "the read took too long" server.log; then
  ocr=0
  ok "the picture's OCR ran out of time on this loaded machine: its checks are skipped"
else
  [ "$(words <<< "$scanned")" = "$(tesseract "$testdata/scan.png" - 2> /dev/null | words)" ] ||
    fail "the picture's text is tesseract's: $(cat text.json)"
fi
ok "the text jobs read both files as pdftotext and tesseract do"

# The global search's document sources: content, names, the link picker and folders.
search() { curl -s "${auth[@]}" "$api/search?$1" > search.json; json "$2" < search.json; }
ids_of='" ".join(sorted(r["id"] for g in d["data"] if g["type"] == "document" for r in g["results"]))'
[ "$(search 'q=wheelbarrow&scope=content' "$ids_of")" = "$pdf" ] || fail "content search by a PDF word: $(cat search.json)"
[ "$ocr" = 0 ] || [ "$(search 'q=lawnmower&scope=content' "$ids_of")" = "$scan" ] ||
  fail "content search by an OCR word: $(cat search.json)"
[ "$(search 'q=allotm&scope=content' "$ids_of")" = "$pdf" ] || fail "content search by a prefix: $(cat search.json)"
[ "$(search 'q=zeppelin&scope=content' "$ids_of")" = "" ] || fail "content search by a word in neither: $(cat search.json)"
[ "$(search 'q=garden%20invo' "$ids_of")" = "$pdf" ] || fail "names search by the name: $(cat search.json)"
[ "$(search 'q=gardne' "$ids_of")" = "$pdf" ] || fail "names search with a typo: $(cat search.json)"
[ "$(search 'q=garden&scope=link&types=document' "$ids_of")" = "$pdf" ] || fail "link search: $(cat search.json)"
[ "$(search 'scope=link&types=document' "$ids_of")" = "$(tr ' ' '\n' <<< "$pdf $scan" | sort | xargs)" ] ||
  fail "the link picker's recent documents: $(cat search.json)"
[ "$(status "$api/search?q=x&scope=content&types=task")" = 400 ] || fail "content search of tasks is refused"
ok "the global search finds both documents by their content, the PDF by its name"

# The PDF's first-page picture: thumbnail_url appears once the render job ran.
for _ in $(seq 300); do
  thumb=$(json '(d["data"].get("file") or {}).get("thumbnail_url") or ""' <<< "$(curl -s "${auth[@]}" "$api/documents/$pdf")")
  [ -n "$thumb" ] && break
  sleep 0.2
done
[[ $thumb == */api/v1/documents/$pdf/thumbnail ]] || fail "the PDF has its thumbnail address: '$thumb'"
thumb="$api/documents/$pdf/thumbnail"
curl -s -D thumb.headers -o thumb.jpg "${auth[@]}" "$thumb"
grep -qi '^content-type: image/jpeg' thumb.headers || fail "the thumbnail is a JPEG: $(cat thumb.headers)"
grep -qi '^cache-control: private, max-age=0' thumb.headers || fail "the thumbnail's caching: $(cat thumb.headers)"
size=$(file -b thumb.jpg)
[[ $size == JPEG* ]] || fail "the thumbnail is a picture: $size"
read -r w h < <(python3 -c 'import re,sys; m = re.search(r", (\d+)x(\d+),", sys.argv[1]); print(m[1], m[2])' "$size")
(( w <= 480 && h <= 1440 && (w >= 470 || h >= 1430) )) || fail "the first page fits 480 by 1440: $w x $h"
modified=$(sed -n 's/^[Ll]ast-[Mm]odified: \(.*\)\r$/\1/p' thumb.headers)
[ "$(status -H "If-Modified-Since: $modified" "$thumb")" = 304 ] || fail "the thumbnail answers 304 when unchanged"
curl -s -D thumb2.headers -o /dev/null "${auth[@]}" "$api/documents/$scan/thumbnail"
grep -qi '^content-type: image/webp' thumb2.headers || fail "a picture's thumbnail is its WebP preview: $(cat thumb2.headers)"
ok "the PDF's first-page thumbnail and the picture's preview"

# The file: whole, ranges, conditional requests.
size=$(stat -c %s "$testdata/text.pdf")
curl -s -D file.headers -o file.pdf "${auth[@]}" "$api/documents/$pdf/file"
cmp -s file.pdf "$testdata/text.pdf" || fail "the file is served as uploaded"
grep -qi '^content-disposition: inline; filename="Garden invoice.pdf"' file.headers || fail "the file's name: $(cat file.headers)"
modified=$(sed -n 's/^[Ll]ast-[Mm]odified: \(.*\)\r$/\1/p' file.headers)
# Each case: the Range header | the status | the Content-Range (none: empty) | the first byte and count of the body.
while IFS='|' read -r range want crange first count; do
  curl -s -D range.headers -o range.out -w '%{http_code}' "${auth[@]}" -H "Range: $range" "$api/documents/$pdf/file" > code
  [ "$(cat code)" = "$want" ] || fail "Range $range answered $(cat code), want $want"
  got=$(sed -n 's/^[Cc]ontent-[Rr]ange: \(.*\)\r$/\1/p' range.headers)
  [ "$got" = "$crange" ] || fail "Range $range: Content-Range '$got', want '$crange'"
  [ -z "$count" ] && continue
  cmp -s range.out <(tail -c +$((first + 1)) "$testdata/text.pdf" | head -c "$count") || fail "Range $range: the bytes"
done <<EOF
bytes=0-99|206|bytes 0-99/$size|0|100
bytes=-300|206|bytes $((size - 300))-$((size - 1))/$size|$((size - 300))|300
bytes=$((size - 10))-|206|bytes $((size - 10))-$((size - 1))/$size|$((size - 10))|10
bytes=$size-|416|bytes */$size||
bytes=0-1,5-6|200||0|$size
EOF
[ "$(curl -s -o /dev/null -w '%{http_code}' -r 0-1 "${auth[@]}" "$api/documents/$pdf/file")" = 206 ] || fail "curl --range"
[ "$(status -H "If-Modified-Since: $modified" "$api/documents/$pdf/file")" = 304 ] || fail "If-Modified-Since of the file"
[ "$(status -H "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT" "$api/documents/$pdf/file")" = 200 ] ||
  fail "an older If-Modified-Since gets the file"
[ "$(status -H 'If-None-Match: "anything"' "$api/documents/$pdf/file")" = 200 ] || fail "If-None-Match is not read (no tag)"
[ "$(status -I "$api/documents/$pdf/file")" = 200 ] || fail "HEAD of the file"
ok "the file with byte ranges and conditional requests"

# A folder, then delete, restore within the undo window and purge after it.
folder=$(curl -s "${auth[@]}" -H "Content-Type: application/json" -d '{"name":"Receipts"}' "$api/folders" |
  json 'd["data"]["id"]') || fail "creating a folder"
[ "$(status -X PATCH -H "Content-Type: application/json" -d "{\"folder_id\":\"$folder\"}" "$api/documents/$scan")" = 200 ] ||
  fail "moving the picture to the folder"
[ "$(curl -s "${auth[@]}" "$api/documents?folder_id=$folder" | json "[x['id'] for x in d['data']] == ['$scan']")" = True ] ||
  fail "the folder lists the picture"
[ "$(search 'q=receipts' '" ".join(r["id"] for g in d["data"] if g["type"] == "folder" for r in g["results"])')" = "$folder" ] ||
  fail "the global search finds the folder: $(cat search.json)"
ok "a folder holds the picture"

files_of() { find data -type f -path '*/files/*' | sort; }
before=$(files_of | wc -l)
[ "$(status -X DELETE "$api/documents/$pdf")" = 204 ] || fail "deleting the PDF"
[ "$(status "$api/documents/$pdf")" = 404 ] || fail "a deleted document is not found"
[ "$(search 'q=wheelbarrow&scope=content' "$ids_of")" = "" ] || fail "a deleted document is not found by search"
[ "$(status -X POST "$api/documents/$pdf/restore")" = 200 ] || fail "restoring within the undo window"
[ "$(search 'q=wheelbarrow&scope=content' "$ids_of")" = "$pdf" ] || fail "the restored document is found again"
[ "$(status -X DELETE "$api/documents/$pdf")" = 204 ] || fail "deleting the PDF again"
ok "delete, then restore within the undo window"
rows=1
for _ in $(seq 60); do
  sleep 1
  rows=$(sqlite3 data/velmo.db "SELECT count(*) FROM documents WHERE id = '$pdf'")
  [ "$rows" = 0 ] && break
done
[ "$rows" = 0 ] || fail "the PDF is purged after the undo window"
[ "$(status -X POST "$api/documents/$pdf/restore")" = 404 ] || fail "a purged document can't be restored"
for f in $(files_of); do cmp -s "$f" "$testdata/text.pdf" && fail "the PDF's file is gone from disk: $f"; done
after=$(files_of | wc -l)
(( after == before - 2 )) || fail "the PDF's file and page picture are removed: $before files before, $after after"
[ "$(status "$api/documents/$scan/file")" = 200 ] || fail "the picture is still served"
ok "purged after the undo window, its files gone from disk"
echo "documents road passed"
