#!/usr/bin/env python3
"""The two sides of bench/stall_compare, over TLS to 127.0.0.1:PORT.

  stall.py neighbour PORT TOKEN SECONDS
      creates a task with the bearer TOKEN every 100 ms for SECONDS over one
      kept-alive HTTP/1.1 connection (each from another client address,
      through the server's trusted proxy, so no rate limit is met); prints
      "<creates a second> <worst answer time in seconds>".
  stall.py h1 PORT PATH CONNECTIONS
  stall.py h2 PORT PATH CONNECTIONS
      opens CONNECTIONS connections that each ask for PATH and never read the
      answer, over HTTP/1.1 or HTTP/2.
  stall.py window PORT PATH CONNECTIONS STREAMS
      opens HTTP/2 connections whose SETTINGS_INITIAL_WINDOW_SIZE is 0, each
      asking for PATH on STREAMS streams.
  stall.py readers PORT PATH CONNECTIONS TOKEN
      opens CONNECTIONS HTTP/1.1 connections that each ask for PATH with the
      bearer TOKEN (each from another client address, as the neighbour) and
      read the answer's head and nothing after it; when its standard input
      ends, prints "heads <200s> <other statuses> <none>" (a connection closed
      before its head counts as none).
An attacker prints "ready" once every request is sent and holds its
connections until its standard input ends."""
import functools
import json
import selectors
import socket
import ssl
import sys
import threading
import time


@functools.cache  # a context loads the system's certificates: once for every connection
def context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


def connect(port, alpn):
    s = context(alpn).wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    # A small receive buffer, so that the server meets a full socket soon.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return s


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(name, value):  # a header field literal without indexing, no Huffman coding
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_opening(port, path, streams, window):
    settings = b"" if window is None else (4).to_bytes(2, "big") + window.to_bytes(4, "big")
    block = (literal(b":method", b"GET") + literal(b":scheme", b"https") + literal(b":path", path.encode()) +
             literal(b":authority", f"localhost:{port}".encode()))
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, settings)
    for i in range(streams):
        out += frame(1, 4 | 1, 2 * i + 1, block)  # HEADERS, END_HEADERS | END_STREAM
    return out


def attack(mode, port, path, connections, streams):
    held = []
    for _ in range(connections):
        if mode == "h1":
            s = connect(port, "http/1.1")
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
        else:
            s = connect(port, "h2")
            s.sendall(h2_opening(port, path, streams, 0 if mode == "window" else None))
        held.append(s)
    print("ready", flush=True)
    sys.stdin.read()


def readers(port, path, connections, token):
    pending = selectors.DefaultSelector()
    for i in range(connections):
        s = connect(port, "http/1.1")
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\nAuthorization: Bearer {token}\r\n"
                  f"X-Forwarded-For: 172.16.{i >> 8 & 255}.{i & 255}\r\n\r\n".encode())
        s.setblocking(False)
        pending.register(s, selectors.EVENT_READ, bytearray())
    print("ready", flush=True)
    ended = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), ended.set()), daemon=True).start()
    held, ok, other, closed = [], 0, 0, 0  # held: open, and read no further
    # Each connection's head as it comes; its reading stops there.
    while not ended.is_set() and pending.get_map():
        for key, _ in pending.select(0.1):
            s, got = key.fileobj, key.data
            try:
                chunk = s.recv(16384)
                while chunk and s.pending():
                    chunk += s.recv(16384)
            except ssl.SSLWantReadError:
                continue
            got += chunk
            if chunk and b"\r\n\r\n" not in got:
                continue
            pending.unregister(s)
            held.append(s)
            if not chunk:
                closed += 1
            elif got.startswith(b"HTTP/1.1 200 "):
                ok += 1
            else:
                other += 1
    ended.wait()
    print(f"heads {ok} {other} {len(pending.get_map()) + closed}", flush=True)


def neighbour(port, token, seconds):
    s = connect(port, "http/1.1")
    f = s.makefile("rb")
    worst, done, start = 0.0, 0, time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        n += 1
        due = start + n * 0.1
        if time.monotonic() < due:
            time.sleep(due - time.monotonic())
        body = json.dumps({"title": f"neighbour {n}"}).encode()
        req = (f"POST /api/v1/tasks HTTP/1.1\r\nHost: localhost:{port}\r\nAuthorization: Bearer {token}\r\n"
               f"Content-Type: application/json\r\nX-Forwarded-For: 10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        t0 = time.monotonic()
        s.sendall(req)
        status = f.readline().split()[1]
        length = 0
        while (line := f.readline()) not in (b"\r\n", b""):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        f.read(length)
        if status != b"201":
            sys.exit(f"stall.py: a create was answered {status.decode()}")
        worst = max(worst, time.monotonic() - t0)
        done += 1
    print(f"{done / (time.monotonic() - start):.2f} {worst:.3f}")


if __name__ == "__main__":  # bench/clients.py takes its framing from here
    mode = sys.argv[1]
    if mode == "neighbour":
        neighbour(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
    elif mode == "readers":
        readers(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5])
    else:
        attack(mode, int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 1)
