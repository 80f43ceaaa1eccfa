"""The maker's cloud services for the end-to-end road, on 127.0.0.1: the
account service (token rotation), the Unsplash relay (search) and the
send-to service (deposits), all under one address since their paths differ.

    fake_cloud.py <state dir> [<cert> <key> <photo>]

Prints "port N" once it listens. Given a certificate, its key and a JPEG,
it also serves the photo service's image host over https and prints
"images N": the photo Xy12_ab downloads from it, and Zz99_cd names an
address on another port of the same machine. It writes what it learns to the state dir:
public_key (the install's, from its token request), and calls.jsonl (one
line per request). Deposits waiting for the install are the files of
<state dir>/deposits: <id>.json (the listing entry) and <id>.sealed.
While <state dir>/messages_only exists the service is an older one without
the deposit listing (/v1/deposits answers 404): forwarded e-mails wait in
<state dir>/messages instead, in the same two files, for /v1/messages.

The public send API is under /send: POST /send/v1/items with a send API
token that the owner made (/v1/api_tokens) and a JSON item {kind, fields,
file: {name, type, data (base64)}}. The item is put in its envelope, sealed
to the install's public key by the reference HPKE sender (../testdata/seal.cjs,
@hpke/core from NODE_PATH) and left waiting in deposits; a copy of both files
stays in <state dir>/sent, so a test can list the same item again.
"""
import base64
import datetime
import hashlib
import http.server
import json
import os
import secrets
import shutil
import ssl
import struct
import subprocess
import sys
import threading
import time

state = sys.argv[1]
os.makedirs(os.path.join(state, "deposits"), exist_ok=True)
os.makedirs(os.path.join(state, "messages"), exist_ok=True)
os.makedirs(os.path.join(state, "sent"), exist_ok=True)
lock = threading.Lock()
issued = 0
refresh = {"current": "vrt_seed", "previous": None}
send_tokens = []  # {id, name, secret, created_at}
seal_cjs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata", "seal.cjs")
ITEM_INFO = "velmo send-to item v1.0"


def new_ulid():
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    n = (int(time.time() * 1000) << 80) | secrets.randbits(80)
    return "".join(alphabet[(n >> (5 * i)) & 31] for i in reversed(range(26)))


def seal(public_key, info, data):
    items = [{"pk": public_key, "info": info, "data": base64.b64encode(data).decode()}]
    out = subprocess.run(["node", seal_cjs], input=json.dumps(items).encode(), capture_output=True, check=True)
    return base64.b64decode(out.stdout.strip())


def record(entry):
    with lock, open(os.path.join(state, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body=None, raw=None):
        data = raw if raw is not None else (b"" if body is None else json.dumps(body).encode())
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer at_") else None

    def handle_any(self):
        global issued
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        path, _, query = self.path.partition("?")
        record({"method": self.command, "path": path, "query": query, "bearer": self.bearer(), "body": body})
        if self.command == "POST" and path == "/v1/token":
            b = json.loads(body)
            # The rotation: the current token, or the previous one sent again
            # beside the token it rotated to (the install missed the answer).
            again = b.get("refresh_token") == refresh["previous"] and b.get("next_refresh_token") == refresh["current"]
            if b.get("refresh_token") != refresh["current"] and not again:
                return self.answer(401, {"error": {"code": "invalid_grant", "message": "refresh token rotated away"}})
            if not again:
                refresh["previous"], refresh["current"] = refresh["current"], b["next_refresh_token"]
            with open(os.path.join(state, "public_key"), "w") as f:
                f.write(b["public_key"])
            with lock:
                issued += 1
                n = issued
            expires = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
            return self.answer(200, {"install_id": "inst_e2e", "access": {"token": f"at_{n}", "expires_at": expires},
                                     "account": {"email": "ada@example.com"}})
        if self.command == "POST" and path == "/send/v1/items":
            return self.send_item(body)
        if self.bearer() is None:
            return self.answer(401, {"error": {"code": "unauthorized", "message": "no access token"}})
        if path == "/v1/api_tokens" and self.command in ("GET", "POST"):
            made = {}
            if self.command == "POST":
                t = {"id": "tok_" + secrets.token_hex(4), "name": json.loads(body)["name"],
                     "secret": "vst_" + secrets.token_urlsafe(24), "created_at": int(time.time())}
                with lock:
                    send_tokens.append(t)
                made = {"api_token": self.token_json(t), "token": t["secret"]}
            listed = self.listed("deposits")
            return self.answer(200, {"api_tokens": [self.token_json(t) for t in send_tokens],
                                     "api_url": f"http://127.0.0.1:{self.server.server_address[1]}/send",
                                     "waiting": {"forwarded": sum(d["via"] == "forward" for d in listed),
                                                 "api": sum(d["via"] == "api" for d in listed)}, **made})
        if self.command == "GET" and path == "/v1/search":
            photo = {"id": "Xy12_ab", "alt": "A mountain lake", "color": "#336699", "width": 4000, "height": 3000,
                     "blur_hash": "LKO2?U%2Tw=w]~RBVZRi};RPxuwH",
                     "urls": {"thumb": "https://images.unsplash.com/t", "small": "https://images.unsplash.com/s",
                              "regular": "https://images.unsplash.com/r"},
                     "photographer": {"name": "Ansel Adams", "url": "https://unsplash.com/@ansel"},
                     "unsplash_url": "https://unsplash.com/photos/Xy12_ab"}
            return self.answer(200, {"page": 1, "total": 1, "total_pages": 1, "results": [photo]})
        if self.command == "POST" and path.startswith("/v1/photos/") and path.endswith("/download"):
            ident = path[len("/v1/photos/"):-len("/download")]
            if images is None or ident not in ("Xy12_ab", "Zz99_cd"):
                return self.answer(404, {"error": {"code": "not_found", "message": "no such photo"}})
            port = images.server_address[1] if ident == "Xy12_ab" else images.server_address[1] + 1
            return self.answer(200, {"id": ident, "url": f"https://127.0.0.1:{port}/photos/{ident}.jpg",
                                     "alt": "A mountain lake", "width": 400, "height": 200,
                                     "photographer": {"name": "Ansel Adams", "url": "https://unsplash.com/@ansel"},
                                     "unsplash_url": f"https://unsplash.com/photos/{ident}"})
        if self.command == "GET" and path == "/v1/mailbox":
            return self.answer(200, {"address": "ada@in.example.com", "senders": {"anyone": True, "addresses": []},
                                     "waiting": len(self.listed("messages"))})
        if os.path.exists(os.path.join(state, "messages_only")):
            if path == "/v1/messages" and self.command == "GET":
                return self.answer(200, {"messages": self.listed("messages")})
            if path.startswith("/v1/messages/"):
                return self.stored("messages", path[len("/v1/messages/"):])
            return self.answer(404, {"error": {"code": "not_found", "message": "no such path"}})
        if self.command == "GET" and path == "/v1/deposits":
            listed = self.listed("deposits")
            waiting = {"forwarded": sum(d["via"] == "forward" for d in listed), "api": sum(d["via"] == "api" for d in listed)}
            return self.answer(200, {"deposits": listed, "next": None, "expired": 0, "waiting": waiting})
        if path.startswith("/v1/deposits/"):
            return self.stored("deposits", path[len("/v1/deposits/"):])
        return self.answer(404, {"error": {"code": "not_found", "message": "no such path"}})

    @staticmethod
    def token_json(t):
        return {"id": t["id"], "name": t["name"], "ending": t["secret"][-4:], "created_at": t["created_at"],
                "last_used_at": None}

    # The public send API: the item in its envelope, sealed to the install.
    def send_item(self, body):
        auth = self.headers.get("Authorization", "")
        if not any(auth == "Bearer " + t["secret"] for t in send_tokens):
            return self.answer(401, {"error": {"code": "unauthorized", "message": "no send API token"}})
        try:
            with open(os.path.join(state, "public_key")) as f:
                public_key = f.read()
        except FileNotFoundError:
            return self.answer(409, {"error": {"code": "not_linked", "message": "the install has no key yet"}})
        sent = json.loads(body)
        ident = new_ulid()
        received = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        item = {"id": ident, "kind": sent["kind"], "received_at": received, "fields": sent.get("fields", {})}
        data = b""
        if sent.get("file"):
            data = base64.b64decode(sent["file"]["data"])
            item["file"] = {"name": sent["file"]["name"], "type": sent["file"].get("type", ""), "size": len(data)}
        js = json.dumps(item).encode()
        sealed = seal(public_key, ITEM_INFO, bytes([1]) + struct.pack(">I", len(js)) + js + data)
        raw = base64.urlsafe_b64decode(public_key + "=" * (-len(public_key) % 4))
        listing = {"id": ident, "kind": sent["kind"], "via": "api", "key_id": hashlib.sha256(raw).hexdigest()[:32],
                   "received_at": received, "size": len(sealed)}
        with open(os.path.join(state, "sent", ident + ".sealed"), "wb") as f:
            f.write(sealed)
        with open(os.path.join(state, "sent", ident + ".json"), "w") as f:
            json.dump(listing, f)
        for ext in (".sealed", ".json"):
            shutil.copy(os.path.join(state, "sent", ident + ext), os.path.join(state, "deposits", ident + ext))
        return self.answer(202, {"id": ident})

    def listed(self, folder):
        out = []
        for name in sorted(os.listdir(os.path.join(state, folder))):
            if name.endswith(".json"):
                with open(os.path.join(state, folder, name)) as f:
                    out.append(json.load(f))
        return out

    # GET gives a waiting item's sealed bytes, DELETE takes it off the list.
    def stored(self, folder, ident):
        sealed = os.path.join(state, folder, ident + ".sealed")
        if not os.path.exists(sealed):
            return self.answer(404, {"error": {"code": "not_found", "message": "no such item"}})
        if self.command == "GET":
            with open(sealed, "rb") as f:
                return self.answer(200, raw=f.read())
        if self.command == "DELETE":
            os.remove(sealed)
            os.remove(os.path.join(state, folder, ident + ".json"))
            return self.answer(204)
        return self.answer(405, {"error": {"code": "method", "message": "not allowed"}})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def log_message(self, *args):
        pass


class Images(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        record({"method": "GET", "path": self.path, "query": "", "bearer": None, "body": "", "host": "images"})
        if self.path != "/photos/Xy12_ab.jpg":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(sys.argv[4], "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


images = None
if len(sys.argv) > 4:
    images = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Images)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[2], sys.argv[3])
    images.socket = tls.wrap_socket(images.socket, server_side=True)
    threading.Thread(target=images.serve_forever, daemon=True).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
if images is not None:
    print("images", images.server_address[1], flush=True)
server.serve_forever()
