# Shell helpers of the end-to-end scripts that drive `velmo run` with curl.
# Source it after `set -euo pipefail`, then
#   e2e_start <velmo binary> <work dir> [flags of velmo run...]
#                                         a server on a fresh data folder in <work dir>/data,
#                                         its log in <work dir>/server.log; sets $origin and
#                                         stops the server when the script exits
#   e2e_owner [zone]                      the owner and an API token, made as the README's
#                                         first-run example makes them (the owner's time
#                                         zone when given); sets $token and $auth, and
#                                         $e2e_jar and $e2e_csrf, the owner's signed-in session
#   e2e_link_account <data dir>           the install linked to the account as the connect
#                                         road leaves it: connected, with a refresh token
#                                         sealed under the install's own secret
#   e2e_nginx [http directives...]        nginx on a free port of 127.0.0.1 serving ./www, its
#                                         files in the current folder (errors in nginx.err);
#                                         sets $nginx_port and stops it when the script exits
#   e2e_need TOOL...                      exits 77 (skipped) unless every tool is installed
#   e2e_npm <from> <to> [file...]         the test packages that <from>'s package.json and
#                                         lock file pin, installed in <to>, with the files
#                                         named copied from <from> beside them
#   e2e_port <log> <what>                 the port a helper started in the background
#                                         prints as "port N" in <log>, once it is there;
#                                         fails naming <what> when it never comes
#   e2e_recorder <jsonl> <status> [body]  a receiver on 127.0.0.1 that appends each POST to
#                                         <jsonl> ({"path", "headers", "body"}) and answers
#                                         <status>; sets $recorder_pid and $recorder_port
#   ok TEXT / fail TEXT                   one line of the script's outcome

ok() { echo "ok - $1"; }
fail() { echo "failed: $1" >&2; exit 1; }

e2e_need() {
  for t in "$@"; do command -v "$t" > /dev/null || { echo "skipped: $t is not installed"; exit 77; }; done
}

e2e_port() {
  local log=$1 what=$2 port
  for _ in $(seq 50); do grep -q '^port ' "$log" && break; sleep 0.1; done
  port=$(sed -n 's/^port //p' "$log")
  [ -n "$port" ] || fail "$what started: $(cat "$log")"
  echo "$port"
}

e2e_lib=$(dirname "${BASH_SOURCE[0]}")
e2e_recorder() {
  python3 -u "$e2e_lib/recorder.py" "$@" > "$1.log" 2>&1 &
  recorder_pid=$!
  recorder_port=$(e2e_port "$1.log" "the receiver")
}

e2e_npm() {
  local from=$1 to=$2
  shift 2
  cp "$from/package.json" "$from/package-lock.json" "${@/#/$from/}" "$to/"
  (cd "$to" && npm ci --no-audit --no-fund --silent)
}

e2e_pid=""
e2e_stop() {
  if [ -n "$e2e_pid" ]; then kill "$e2e_pid" 2> /dev/null || true; wait "$e2e_pid" 2> /dev/null || true; fi
  e2e_pid=""
}

e2e_start() {
  local velmo=$1 work=$2 line
  shift 2
  rm -rf "$work"
  mkdir -p "$work/data"
  trap e2e_stop EXIT
  "$velmo" run --data "$work/data" --listen 127.0.0.1:0 "$@" > "$work/server.log" 2>&1 &
  e2e_pid=$!
  # However long a loaded machine takes, as long as the server runs.
  until grep -q '"msg":"listening"' "$work/server.log"; do
    kill -0 "$e2e_pid" 2> /dev/null || break
    sleep 0.1
  done
  line="$(grep '"msg":"listening"' "$work/server.log")" || { cat "$work/server.log"; fail "the server started"; }
  origin="$(sed 's/.*"origin":"\([^"]*\)".*/\1/' <<< "$line")"
  e2e_work=$work
}

e2e_owner() {
  local form
  e2e_jar="$e2e_work/jar"
  curl -s -c "$e2e_jar" "$origin/setup" > "$e2e_work/setup.html"
  form=$(sed -n 's/.*name="authenticity_token" value="\([^"]*\)".*/\1/p' "$e2e_work/setup.html" | head -n 1)
  curl -s -b "$e2e_jar" -c "$e2e_jar" --data-urlencode "authenticity_token=$form" --data-urlencode "owner[name]=Ada Lovelace" \
    ${1:+--data-urlencode "owner[time_zone]=$1"} -o /dev/null "$origin/setup"
  e2e_csrf=$(curl -s -b "$e2e_jar" "$origin/api/v1/me" | sed -n 's/.*"csrf_token":"\([^"]*\)".*/\1/p')
  curl -s -b "$e2e_jar" -X PUT -H "X-CSRF-Token: $e2e_csrf" -H "Content-Type: application/json" \
    -d '{"new_password":"correct horse battery"}' -o /dev/null "$origin/api/v1/password"
  token=$(curl -s -b "$e2e_jar" -H "X-CSRF-Token: $e2e_csrf" -H "Content-Type: application/json" -d '{"name":"curl"}' \
    "$origin/api/v1/api_tokens" | sed -n 's/.*"token":"\(vw_[^"]*\)".*/\1/p')
  [ -n "$token" ] || fail "an API token was made"
  auth=(-H "Authorization: Bearer $token")
}

e2e_link_account() {
  python3 - "$1" <<'PY'
import base64, hashlib, os, sqlite3, sys, time
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = sys.argv[1]
secret = open(os.path.join(data, "secret.key")).read().strip()
key = hashlib.sha256(b"velmo.sealer.1" + secret.encode()).digest()
nonce = os.urandom(12)
sealed = "v1." + base64.urlsafe_b64encode(nonce + AESGCM(key).encrypt(nonce, b"vrt_seed", b"kivo_state.refresh_token")).decode().rstrip("=")
db = sqlite3.connect(os.path.join(data, "velmo.db"), timeout=10)
db.execute("INSERT OR REPLACE INTO kivo_state (id, state, install_name, refresh_token, updated_at) VALUES (1, 'connected', 'Velmo test', ?, ?)",
           (sealed, int(time.time() * 1000)))
db.commit()
PY
}

e2e_nginx_dir=""
e2e_nginx_stop() {
  if [ -n "$e2e_nginx_dir" ] && [ -s "$e2e_nginx_dir/nginx.pid" ]; then
    kill "$(cat "$e2e_nginx_dir/nginx.pid")" 2> /dev/null || true
  fi
}

e2e_nginx() {
  local dir
  dir=$(pwd)
  e2e_nginx_dir=$dir
  nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p www tmp
  cat > nginx.conf <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" ) daemon on; pid $dir/nginx.pid; error_log $dir/nginx.err; worker_processes 1;
events { worker_connections 64; }
http {
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  $*
  server { listen 127.0.0.1:$nginx_port; root $dir/www; }
}
CONF
  trap 'e2e_nginx_stop; e2e_stop' EXIT
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf"
  for _ in $(seq 50); do [ -s nginx.pid ] && break; sleep 0.1; done
  [ -s nginx.pid ] || fail "nginx started: $(cat nginx.err)"
}
