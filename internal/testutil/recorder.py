"""A receiver for the end-to-end scripts: appends each POST it gets to a file
as one JSON line ({"path", "headers" with lower-case names, "body"}) and
answers it with a fixed status and body. Prints "port N" once it listens.

usage: recorder.py <jsonl> <status> [body]
"""
import http.server
import json
import sys

out = open(sys.argv[1], "a")
status = int(sys.argv[2])
answer = sys.argv[3].encode() if len(sys.argv) > 3 else b""


class Recorder(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        out.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": body}) + "\n")
        out.flush()
        self.send_response(status)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
print("port", server.server_address[1], flush=True)
server.serve_forever()
