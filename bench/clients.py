#!/usr/bin/env python3
"""The sides of bench/clients_compare, against 127.0.0.1:PORT, over TLS when
the mode's TLS argument is 1. The owner's side names a client of its own for
each request in X-Forwarded-For (the server trusts 127.0.0.1 as a proxy), so
that no rate limit of one address is met; strangers connect from addresses
of the loopback's own (127.2.x.y), each a client of its own to the server.

The owner:
  neighbour PORT TLS TOKEN SECONDS
      a task create and a GET /up every 100 ms, each on a fresh connection;
      prints "<creates a second> <worst create in seconds> <failed creates>".
  loop PORT TLS TOKEN SECONDS NOTE QUERY
      a task create, a search and the note's PDF once a second, each on a
      fresh connection; prints "<asked> <answered> <worst in seconds>".
  kept PORT TLS TOKEN SECONDS
      one kept-alive connection asking for /api/v1/me every 5 s; prints
      "<asked> <failed>" (a failure reconnects).
  bursty PORT TLS TOKEN PATH PIECE EVERY SECONDS
      reads PATH through a 64 KiB receive buffer, PIECE bytes every EVERY
      seconds for SECONDS, then the rest at once; prints "<got> <length>".
Strangers, which print "ready" once they hold what they came for and hold
it until their standard input ends:
  trickle PORT TLS COUNT ADDRESSES PATH LENGTH RATE REOPEN
      COUNT connections from ADDRESSES addresses, each a POST of PATH with
      a form body of LENGTH bytes sent RATE bytes a second; REOPEN 1: one
      that ends is opened again; prints "<opened> <ended>".
  readers PORT TLS COUNT ADDRESSES PATH RATE
      COUNT readers of PATH from ADDRESSES addresses through a 4 KiB receive
      buffer, each reading RATE bytes a second; prints "<opened> <ended>".
  h2trickle PORT COUNT STREAMS PATH LENGTH RATE
      COUNT HTTP/2 connections from one address, each with STREAMS POSTs of
      PATH whose form bodies of LENGTH bytes come RATE bytes a second in all
      (a stream answered or reset is asked again); prints "<opened> <ended>".
  h2busy PORT COUNT STREAMS PATH
      COUNT HTTP/2 connections from one address, each keeping STREAMS GETs
      of PATH (gzip) in flight, read as they come; prints "<answers> <refused>".
  notereaders PORT COUNT PATH TOKEN
      COUNT plain HTTP/1.1 connections through a 16 KiB receive buffer, each
      asking for PATH with the bearer TOKEN, Accept-Encoding: identity and a
      forwarded address of its own, reading 1 KiB and then nothing; prints
      "<heads of 200> <others>"."""
import json
import os
import selectors
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stall import context, frame, literal  # noqa: E402

TIMEOUT = 30


def stranger(i):
    return f"127.2.{i // 250 % 250}.{i % 250 + 1}"


def forwarded(n):
    return f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"


def connect(port, tls, alpn="http/1.1", src=None, rcvbuf=None, blocking=True):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if src:
        s.bind((src, 0))
    s.settimeout(TIMEOUT)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls:
        s = context(alpn).wrap_socket(s, server_hostname="localhost")
    s.setblocking(blocking)
    if blocking:
        s.settimeout(TIMEOUT)
    return s


def read_answer(f):
    """The status and body of one answer read from the file `f`."""
    line = f.readline()
    if not line:
        raise ConnectionError("closed")
    status = int(line.split()[1])
    length, chunked = 0, False
    while (line := f.readline()) not in (b"\r\n", b""):
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    if not chunked:
        return status, f.read(length)
    body = b""
    while (size := int(f.readline().split(b";")[0], 16)) > 0:
        body += f.read(size)
        f.readline()
    f.readline()
    return status, body


def ask(port, tls, method, path, n, token=None, body=b"", kind="application/json"):
    """One request on a fresh connection: its status and body."""
    s = connect(port, tls)
    try:
        auth = f"Authorization: Bearer {token}\r\n" if token else ""
        head = (f"{method} {path} HTTP/1.1\r\nHost: localhost:{port}\r\n{auth}X-Forwarded-For: {forwarded(n)}\r\n"
                f"Content-Type: {kind}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        s.sendall(head.encode() + body)
        return read_answer(s.makefile("rb"))
    finally:
        s.close()


def neighbour(port, tls, token, seconds):
    start, n, done, failed, worst = time.monotonic(), 0, 0, 0, 0.0
    why = {}  # the failed creates' statuses or errors
    while time.monotonic() - start < seconds:
        n += 1
        due = start + n * 0.1
        if time.monotonic() < due:
            time.sleep(due - time.monotonic())
        t0 = time.monotonic()
        try:
            status, _ = ask(port, tls, "POST", "/api/v1/tasks", n, token, json.dumps({"title": f"neighbour {n}"}).encode())
            ok, kind = status == 201, str(status)
        except OSError as e:
            ok, kind = False, type(e).__name__
        worst = max(worst, time.monotonic() - t0)
        done += ok
        failed += not ok
        if not ok:
            why[kind] = why.get(kind, 0) + 1
        try:
            ask(port, tls, "GET", "/up", n)
        except OSError:
            pass
    if why:
        print("neighbour: failed creates " + ", ".join(f"{k} ×{v}" for k, v in sorted(why.items())), file=sys.stderr)
    print(f"{done / (time.monotonic() - start):.2f} {worst:.3f} {failed}")


def loop(port, tls, token, seconds, note, query):
    start, n, asked, answered, worst = time.monotonic(), 0, 0, 0, 0.0
    asks = [("POST", "/api/v1/tasks", json.dumps({"title": "from the loop"}).encode()),
            ("GET", f"/api/v1/search?q={query}", b""), ("GET", f"/api/v1/notes/{note}/pdf", b"")]
    while time.monotonic() - start < seconds:
        n += 1
        for method, path, body in asks:
            asked += 1
            t0 = time.monotonic()
            try:
                status, _ = ask(port, tls, method, path, 1 << 20 | n, token, body)
                answered += status < 300
                if status >= 300:
                    print(f"loop: {method} {path.split('?')[0]} answered {status}", file=sys.stderr)
            except OSError as e:
                print(f"loop: {method} {path.split('?')[0]}: {type(e).__name__}", file=sys.stderr)
            worst = max(worst, time.monotonic() - t0)
        due = start + n
        if time.monotonic() < due:
            time.sleep(due - time.monotonic())
    print(f"{asked} {answered} {worst:.3f}")


def kept(port, tls, token, seconds):
    start, n, asked, failed, s = time.monotonic(), 0, 0, 0, None
    while time.monotonic() - start < seconds:
        asked += 1
        try:
            if s is None:
                s = connect(port, tls)
                f = s.makefile("rb")
            s.sendall((f"GET /api/v1/me HTTP/1.1\r\nHost: localhost:{port}\r\nAuthorization: Bearer {token}\r\n"
                       f"X-Forwarded-For: {forwarded(2 << 20)}\r\n\r\n").encode())
            status, _ = read_answer(f)
            failed += status != 200
        except OSError:
            failed += 1
            s = None
        n += 1
        due = start + n * 5
        if time.monotonic() < due:
            time.sleep(due - time.monotonic())
    print(f"{asked} {failed}")


def bursty(port, tls, token, path, piece, every, seconds):
    s = connect(port, tls, rcvbuf=64 << 10)
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\nAuthorization: Bearer {token}\r\n"
               f"X-Forwarded-For: {forwarded(3 << 20)}\r\n\r\n").encode())
    got, head, length, start = 0, b"", None, time.monotonic()
    def take(want):
        nonlocal got, head, length
        while want > 0:
            chunk = s.recv(min(want, 1 << 16))
            if not chunk:
                return False
            want -= len(chunk)
            if length is None:
                head += chunk
                if b"\r\n\r\n" in head:
                    top, _, rest = head.partition(b"\r\n\r\n")
                    for line in top.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value)
                    got += len(rest)
            else:
                got += len(chunk)
        return True
    try:
        while time.monotonic() - start < seconds and take(piece):
            time.sleep(every)
        while length is None or got < length:
            if not take(1 << 16):
                break
    except OSError:
        pass
    print(f"{got} {length or -1}")


def hold_until_stdin_ends(stop):
    sys.stdin.read()
    stop.set()


def trickle(port, tls, count, addresses, path, length, rate, reopen):
    """Connections that send a form body a few bytes at a time."""
    stop = threading.Event()
    conns, opened, ended = {}, 0, 0
    head = (f"POST {path} HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()
    def open_one(i):
        nonlocal opened
        opened += 1
        try:
            s = connect(port, tls, src=stranger(i % addresses))
            s.sendall(head)
            s.setblocking(False)
            conns[i] = [s, 0]
        except OSError:
            conns.pop(i, None)
    for i in range(count):
        open_one(i)
    print("ready", flush=True)
    threading.Thread(target=hold_until_stdin_ends, args=(stop,), daemon=True).start()
    tick, per_tick, credit = 0.5, rate * 0.5, 0.0
    while not stop.is_set():
        time.sleep(tick)
        credit += per_tick
        send = int(credit)
        credit -= send
        for i in range(count):
            c = conns.get(i)
            if c is None:
                if reopen:
                    open_one(i)
                continue
            s, sent = c
            try:
                try:
                    if s.recv(4096) == b"":
                        raise ConnectionError("closed")
                    raise ConnectionError("answered")  # refused or timed out: it ends
                except (BlockingIOError, ssl.SSLWantReadError):
                    pass
                if send and sent < length:
                    s.send(b"a" * min(send, length - sent))
                    c[1] += send
            except OSError:
                ended += 1
                s.close()
                del conns[i]
    print(f"{opened} {ended}", flush=True)


def readers(port, tls, count, addresses, path, rate):
    """Readers of an answer that take a few hundred bytes a second."""
    stop = threading.Event()
    conns, opened, ended = [], 0, 0
    for i in range(count):
        opened += 1
        try:
            s = connect(port, tls, src=stranger(i % addresses), rcvbuf=4096)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
            s.setblocking(False)
            conns.append(s)
        except OSError:
            ended += 1
    print("ready", flush=True)
    threading.Thread(target=hold_until_stdin_ends, args=(stop,), daemon=True).start()
    per_tick = int(rate * 0.5)
    while not stop.is_set():
        time.sleep(0.5)
        for s in list(conns):
            try:
                if s.recv(per_tick) == b"":
                    raise ConnectionError("closed")
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            except OSError:
                ended += 1
                conns.remove(s)
                s.close()
    print(f"{opened} {ended}", flush=True)


class H2:
    """A non-blocking HTTP/2 connection of raw frames: it answers SETTINGS,
    gives back what DATA takes of the windows, and tells which streams ended."""

    def __init__(self, port, path):
        self.s = connect(port, True, alpn="h2", src=stranger(0), blocking=False)
        self.port, self.path, self.buf, self.next, self.pending = port, path, b"", 1, b""
        self.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))

    def send(self, data):
        self.pending += data
        self.flush()

    def flush(self):
        try:
            while self.pending:
                n = self.s.send(self.pending)
                self.pending = self.pending[n:]
        except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
            pass

    def request(self, method, fields, end):
        sid, self.next = self.next, self.next + 2
        block = (literal(b":method", method) + literal(b":scheme", b"https") + literal(b":path", self.path.encode()) +
                 literal(b":authority", f"localhost:{self.port}".encode()) +
                 b"".join(literal(n, v) for n, v in fields))
        self.send(frame(1, 4 | (1 if end else 0), sid, block))
        return sid

    def events(self):
        """What came: (kind, stream) for each stream that ended ("end"),
        was reset ("reset") or got data; ("gone", 0) once the server ended."""
        out = []
        try:
            while True:
                chunk = self.s.recv(1 << 16)
                if not chunk:
                    return [("gone", 0)]
                self.buf += chunk
        except (BlockingIOError, ssl.SSLWantReadError):
            pass
        except OSError:
            return [("gone", 0)]
        while len(self.buf) >= 9:
            size = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + size:
                break
            kind, flags, sid = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7fffffff
            payload, self.buf = self.buf[9:9 + size], self.buf[9 + size:]
            if kind == 4 and not flags & 1:
                self.send(frame(4, 1, 0))
            elif kind == 0:
                if size:
                    inc = size.to_bytes(4, "big")
                    self.send(frame(8, 0, 0, inc) + frame(8, 0, sid, inc))
                if flags & 1:
                    out.append(("end", sid))
            elif kind == 1 and flags & 1:
                out.append(("end", sid))
            elif kind == 3:
                out.append(("reset", sid))
            elif kind == 7:
                out.append(("gone", 0))
        self.flush()
        return out


def h2trickle(port, count, streams, path, length, rate):
    stop = threading.Event()
    form = [(b"content-type", b"application/x-www-form-urlencoded"), (b"content-length", str(length).encode())]
    conns, opened, ended = [], 0, 0
    def open_one():
        nonlocal opened
        opened += 1
        c = H2(port, path)
        c.open = {c.request(b"POST", form, False): 0 for _ in range(streams)}
        return c
    for _ in range(count):
        try:
            conns.append(open_one())
        except OSError:
            ended += 1
    print("ready", flush=True)
    threading.Thread(target=hold_until_stdin_ends, args=(stop,), daemon=True).start()
    per_tick, credit = rate * 0.5, 0.0
    while not stop.is_set():
        time.sleep(0.5)
        credit += per_tick
        send = int(credit)
        credit -= send
        for i, c in enumerate(conns):
            gone = False
            for kind, sid in c.events():
                if kind == "gone":
                    gone = True
                else:
                    c.open.pop(sid, None)
            if gone:
                ended += 1
                c.s.close()
                try:
                    conns[i] = open_one()
                except OSError:
                    pass
                continue
            while len(c.open) < streams:
                c.open[c.request(b"POST", form, False)] = 0
            # The connection's bytes of this tick go to its streams in turn.
            for sid in list(c.open)[:send]:
                if c.open[sid] < length:
                    c.open[sid] += 1
                    c.send(frame(0, 1 if c.open[sid] == length else 0, sid, b"a"))
    print(f"{opened} {ended}", flush=True)


def h2busy(port, count, streams, path):
    stop = threading.Event()
    gzip = [(b"accept-encoding", b"gzip")]
    conns = []
    for _ in range(count):
        c = H2(port, path)
        c.open = {c.request(b"GET", gzip, True) for _ in range(streams)}
        conns.append(c)
    print("ready", flush=True)
    threading.Thread(target=hold_until_stdin_ends, args=(stop,), daemon=True).start()
    answers = refused = 0
    while not stop.is_set():
        time.sleep(0.05)
        for c in conns:
            for kind, sid in c.events():
                if kind == "gone":
                    continue
                c.open.discard(sid)
                if kind == "reset":
                    refused += 1
                else:
                    answers += 1
            while len(c.open) < streams:
                c.open.add(c.request(b"GET", gzip, True))
    print(f"{answers} {refused}", flush=True)


def notereaders(port, count, path, token):
    socks = []
    for i in range(count):
        s = connect(port, False, rcvbuf=16 << 10)
        s.sendall((f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\nAuthorization: Bearer {token}\r\n"
                   f"Accept-Encoding: identity\r\nX-Forwarded-For: 172.16.{i >> 8 & 255}.{i & 255}\r\n\r\n").encode())
        socks.append(s)
    print("ready", flush=True)
    ok = other = 0
    for s in socks:
        try:
            head = s.recv(1024)
            ok += head.startswith(b"HTTP/1.1 200 ")
            other += not head.startswith(b"HTTP/1.1 200 ")
        except OSError:
            other += 1
    sys.stdin.read()
    print(f"{ok} {other}", flush=True)


if __name__ == "__main__":
    mode, a = sys.argv[1], sys.argv[2:]
    port = int(a[0])
    if mode == "neighbour":
        neighbour(port, a[1] == "1", a[2], float(a[3]))
    elif mode == "loop":
        loop(port, a[1] == "1", a[2], float(a[3]), a[4], a[5])
    elif mode == "kept":
        kept(port, a[1] == "1", a[2], float(a[3]))
    elif mode == "bursty":
        bursty(port, a[1] == "1", a[2], a[3], int(a[4]), float(a[5]), float(a[6]))
    elif mode == "trickle":
        trickle(port, a[1] == "1", int(a[2]), int(a[3]), a[4], int(a[5]), float(a[6]), a[7] == "1")
    elif mode == "readers":
        readers(port, a[1] == "1", int(a[2]), int(a[3]), a[4], float(a[5]))
    elif mode == "h2trickle":
        h2trickle(port, int(a[1]), int(a[2]), a[3], int(a[4]), float(a[5]))
    elif mode == "h2busy":
        h2busy(port, int(a[1]), int(a[2]), a[3])
    elif mode == "notereaders":
        notereaders(port, int(a[1]), a[2], a[3])
    else:
        sys.exit(f"clients.py: no mode {mode}")
