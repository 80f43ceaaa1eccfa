"""A stand-in for Cloudflare's DNS API (version 4) over https, as much as a
DNS-01 order uses: one zone, whose one name server is pebble-challtestsrv on
127.0.0.1, and its TXT records, which it writes into challtestsrv through its
management API. Every call is appended to a journal, one "METHOD path" line.

    fake_cloudflare.py PORT CERT KEY TOKEN ZONE CHALLTESTSRV_URL JOURNAL
"""
import json
import ssl
import sys
import threading
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, cert, key, token, zone, challtestsrv, journal = sys.argv[1:8]
ZONE_ID = "zone-1"
records = {}  # id -> {"name", "content"}
lock = threading.Lock()


def challenge(path, body):
    req = urllib.request.Request(challtestsrv + path, data=json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(req, timeout=5).read()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, result=None, errors=()):
        body = json.dumps({"success": status < 300, "errors": list(errors), "messages": [], "result": result}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def route(self, method):
        with open(journal, "a") as f:
            f.write(f"{method} {self.path}\n")
        if self.headers.get("Authorization") != "Bearer " + token:
            return self.answer(403, None, [{"code": 10000, "message": "Authentication error"}])
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.split("/")[1:]  # client v4 zones [id dns_records [record]]
        if parts[:3] != ["client", "v4", "zones"]:
            return self.answer(404, None, [{"code": 7003, "message": "No route for that URI"}])
        if len(parts) == 3 and method == "GET":
            return self.answer(200, [{"id": ZONE_ID, "name": zone, "name_servers": ["127.0.0.1"]}]
                               if query.get("name") == [zone] else [])
        if len(parts) < 5 or parts[3] != ZONE_ID or parts[4] != "dns_records":
            return self.answer(404, None, [{"code": 7003, "message": "No route for that URI"}])
        with lock:
            if len(parts) == 5 and method == "POST":
                rec = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if rec.get("type") != "TXT" or not rec.get("name", "").endswith(zone):
                    return self.answer(400, None, [{"code": 9000, "message": "DNS name is invalid"}])
                rid = f"record-{len(records) + 1}"
                records[rid] = {"name": rec["name"], "content": rec["content"]}
                challenge("/set-txt", {"host": rec["name"] + ".", "value": rec["content"]})
                return self.answer(200, {"id": rid, **records[rid], "type": "TXT"})
            if len(parts) == 6 and method == "DELETE" and parts[5] in records:
                rec = records.pop(parts[5])
                challenge("/clear-txt", {"host": rec["name"] + "."})
                return self.answer(200, {"id": parts[5]})
        return self.answer(404, None, [{"code": 81044, "message": "Record does not exist."}])

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_DELETE(self):
        self.route("DELETE")


server = ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
server.serve_forever()
