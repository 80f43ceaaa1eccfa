#!/usr/bin/python3
"""Writes messages with odd but valid structure, made by Python's email
package, into the folder given: nested multiparts, encoded words in several
character sets, RFC 2231 file names, attached messages."""
import email.charset
import email.policy
import sys
from email.header import Header
from email.message import EmailMessage, Message
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

out = sys.argv[1]
smtp = email.policy.SMTP


def write(name, msg, policy=smtp):
    with open(f"{out}/{name}.eml", "wb") as f:
        f.write(msg.as_bytes(policy=policy))


# Nested multiparts: mixed > related > alternative, with an inline image and
# a PDF whose name needs RFC 2231.
m = EmailMessage()
m["From"] = "Zoë Müller <zoe@example.de>"
m["To"] = "Ann <ann@example.com>, \"Lee, Bob\" <bob@example.com>"
m["Subject"] = "Grüße aus Köln — Rechnung"
m["Message-ID"] = "<nested-1@example.de>"
m["Date"] = "Tue, 05 Mar 2024 09:07:00 +0100"
m.set_content("Hallo Ann,\n\nanbei die Rechnung für März.\n\nGrüße\nZoë\n")
m.add_alternative("<html><body><p>Hallo Ann,</p><p>anbei die <b>Rechnung</b> für März.</p>"
                  "<img src=\"cid:logo\"></body></html>", subtype="html")
m.get_payload()[1].add_related(b"\x89PNG\r\n\x1a\nlogo", maintype="image", subtype="png", cid="<logo>")
m.add_attachment(b"%PDF-1.4\n% Rechnung\n", maintype="application", subtype="pdf", filename="Rechnung März 2024.pdf")
m.add_attachment(b"PK\x03\x04 zip", maintype="application", subtype="zip", filename="日本語のファイル.zip")
write("nested-related", m)

# Encoded words in several character sets, in the subject and display names.
for i, (charset, subject, name) in enumerate([
    ("iso-8859-1", "Café crème à la carte", "Renée Dupré"),
    ("iso-8859-2", "Zażółć gęślą jaźń", "Łukasz Żółw"),
    ("koi8-r", "Привет из Москвы", "Иван Петров"),
    ("shift_jis", "会議の議事録について", "山田太郎"),
    ("big5", "會議記錄", "陳大文"),
    ("windows-1252", "Smart “quotes” – and dashes", "O’Brien"),
    ("utf-8", "Emoji 🎉 and ünïcödé", "Ünï Cödé"),
    ("gb2312", "关于会议的通知", "李小龙"),
]):
    msg = Message()
    msg["From"] = Header(name, charset).encode() + " <sender%d@example.org>" % i
    msg["To"] = "owner@example.com"
    msg["Subject"] = Header(subject, charset)
    msg["Message-ID"] = "<charset-%d@example.org>" % i
    msg["Date"] = "Mon, 1 Jan 2024 12:00:00 -0500"
    body = MIMEText(subject + "\n" + name + "\n", "plain", charset)
    for k, v in body.items():
        msg[k] = v
    msg.set_payload(body.get_payload())
    write(f"charset-{charset}", msg, policy=email.policy.compat32)

# Attached messages, one inside the other.
inner = EmailMessage()
inner["From"] = "Inner <inner@example.net>"
inner["To"] = "mid@example.net"
inner["Subject"] = "The inner one"
inner["Date"] = "Wed, 10 Jan 2024 08:00:00 +0000"
inner.set_content("The innermost text.\n")
inner.add_attachment(b"%PDF-1.7 inner", maintype="application", subtype="pdf", filename="inner.pdf")
mid = EmailMessage()
mid["From"] = "Mid <mid@example.net>"
mid["To"] = "outer@example.net"
mid["Subject"] = "Fwd: The inner one"
mid.set_content("Passing this on.\n")
mid.add_attachment(inner)
outer = EmailMessage()
outer["From"] = "Outer <outer@example.net>"
outer["To"] = "owner@example.com"
outer["Subject"] = "Two attached messages"
outer["Message-ID"] = "<outer@example.net>"
outer.set_content("Two messages attached.\n")
outer.add_attachment(mid)
outer.add_attachment(inner)
write("attached-messages", outer)

# A quoted-printable body with soft breaks and long lines, and a base64 text
# attachment with a long RFC 2231 name in a legacy charset.
m = MIMEMultipart("mixed")
m["From"] = "qp@example.com"
m["To"] = "owner@example.com"
m["Subject"] = "Quoted-printable, base64 and a long name"
m["Date"] = "Sat, 29 Feb 2020 23:59:59 +1400"
cs = email.charset.Charset("utf-8")
cs.body_encoding = email.charset.QP
t = MIMEText("", "plain", cs)
t.set_payload("Ein sehr langer Satz mit Umlauten äöü, der über die Zeilenlänge von " * 4 + "= Ende.\n", cs)
m.attach(t)
a = MIMEApplication(("Zeile %d\n" % 1).encode() * 200, "octet-stream")
a.add_header("Content-Disposition", "attachment",
             filename=("iso-8859-1", "de", "Übersicht der Jahresabschlüsse für die Geschäftsjahre 2019 bis 2023.txt"))
m.attach(a)
write("qp-long-name", m, policy=email.policy.compat32)
