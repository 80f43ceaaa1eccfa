#!/usr/bin/python3
"""Reads messages with Python's email package (policy.default) and prints
what the differential test compares, choosing the bodies and attachments
from the parts by the rules the package's reader follows. Test-only."""
import email
import email.policy
import hashlib
import sys


def escaped(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")


def field(key, value):
    print(f"{key}\t{escaped(value)}")


def header(msg, name):
    try:
        v = msg[name]
    except Exception:  # a header the policy cannot read
        return None
    return v


def addresses(msg, name):
    v = header(msg, name)
    if v is None:
        return ""
    try:
        addrs = v.addresses
    except Exception:
        return ""
    return "; ".join(f"{a.display_name} <{a.addr_spec if a.username or a.domain else ''}>" for a in addrs)


class Walk:
    def __init__(self):
        self.text = None
        self.html = None
        self.attachments = []

    def attachment(self, name, ctype, size, digest):
        self.attachments.append(f"attachment\t{escaped(name)}\t{ctype}\t{size}\t{digest}")

    def part(self, p):
        ctype = p.get_content_type()
        if p.is_multipart() and ctype.startswith("multipart/"):
            for sub in p.get_payload():
                self.part(sub)
            return
        try:
            name = p.get_filename() or ""
        except Exception:
            name = ""
        if ctype == "message/rfc822":
            inner = p.get_payload(0) if isinstance(p.get_payload(), list) else None
            if not name and inner is not None:
                name = str(inner.get("subject", "")) + ".eml"
            self.attachment(name, "message/rfc822", "-", "-")
            return
        is_attachment = p.get_content_disposition() == "attachment" or bool(name)
        data = p.get_payload(decode=True) or b""
        if not is_attachment and ctype in ("text/plain", "text/html"):
            cur = self.text if ctype == "text/plain" else self.html
            if not cur:
                try:
                    content = p.get_content()
                except Exception:
                    content = data.decode("utf-8", "replace")
                if ctype == "text/plain":
                    self.text = content
                else:
                    self.html = content
        elif data:
            self.attachment(name or "attachment", ctype, str(len(data)), hashlib.sha256(data).hexdigest())


def dump(path):
    print(f"file\t{escaped(path)}")
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    mid = header(msg, "message-id")
    field("message_id", str(mid).strip().strip("<>") if mid is not None else "")
    subject = header(msg, "subject")
    field("subject", str(subject) if subject is not None else "")
    frm = addresses(msg, "from")
    field("from", frm.split("; ")[0] if frm else "")
    field("to", addresses(msg, "to"))
    field("cc", addresses(msg, "cc"))
    date = ""
    d = header(msg, "date")
    try:
        dt = d.datetime if d is not None else None
    except Exception:
        dt = None
    if dt is not None and dt.utcoffset() is not None:
        date = f"{int(dt.timestamp())} {int(dt.utcoffset().total_seconds())}"
    field("date", date)
    w = Walk()
    w.part(msg)
    field("text", w.text or "")
    field("html", w.html or "")
    for a in w.attachments:
        print(a)


for path in sys.argv[1:]:
    dump(path)
