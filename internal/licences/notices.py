#!/usr/bin/env python3
"""Writes the open-source notices document that the server carries.

The server's own dependencies are read from the machine-readable copyright
files that Debian installs under /usr/share/doc/<package>/copyright; entries
without a Debian package are written out by hand below.

    notices.py OUTPUT [--sqlite-header PATH/sqlite3.h] [--doc-root /usr/share/doc]
    notices.py OUTPUT ... --list-inputs   # the files it reads, one per line

To list another package, add a line to PACKAGES.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys

GROUPS = [
    ("web", "Web app"),
    ("server", "Server"),
    ("desktop", "Desktop app"),
    ("assets", "Fonts, icons and emoji"),
]

# One entry per listed package. "debian" names the Debian package whose
# copyright file and version are read; "files" picks the paragraph of the
# copyright file that covers the library (its "Files:" value, "*" when not
# given); "via" says how a package whose shared library the programs don't
# load reaches them (linked statically, or as data; linked.py reads it); the
# other keys override what the copyright file
# says (the display name, the project's address, the licence's short name).
PACKAGES = [
    {"group": "server", "manual": "sqlite"},
    {"group": "server", "debian": "libboost1.81-dev", "name": "Boost", "url": "https://www.boost.org/"},
    {"group": "server", "debian": "libfmt-dev", "name": "{fmt}", "url": "https://fmt.dev/", "licence": "MIT"},
    {"group": "server", "debian": "libhowardhinnant-date-dev", "name": "date", "url": "https://github.com/HowardHinnant/date"},
    {"group": "server", "debian": "libssl-dev", "name": "OpenSSL", "url": "https://www.openssl.org/"},
    {"group": "server", "debian": "libutf8proc-dev", "name": "utf8proc", "url": "https://github.com/JuliaStrings/utf8proc"},
    {"group": "server", "debian": "libargon2-dev", "name": "Argon2", "url": "https://github.com/P-H-C/phc-winner-argon2"},
    {"group": "server", "debian": "zlib1g-dev", "name": "zlib", "url": "https://zlib.net/"},
    {"group": "server", "debian": "libmupdf-dev", "name": "MuPDF", "url": "https://mupdf.com/", "via": "static"},
    {"group": "server", "debian": "libmujs-dev", "name": "MuJS", "url": "https://mujs.com/", "via": "static"},
    {"group": "server", "debian": "libopenjp2-7-dev", "name": "OpenJPEG", "url": "https://www.openjpeg.org/", "licence": "BSD-2-Clause"},
    {"group": "server", "debian": "libjbig2dec0-dev", "name": "jbig2dec", "url": "https://jbig2dec.com/", "via": "static"},
    {"group": "server", "debian": "libfreetype-dev", "name": "FreeType", "url": "https://freetype.org/", "via": "static"},
    {"group": "server", "debian": "libtesseract-dev", "name": "Tesseract", "url": "https://github.com/tesseract-ocr/tesseract"},
    {"group": "server", "debian": "libleptonica-dev", "name": "Leptonica", "url": "https://github.com/DanBloomberg/leptonica", "licence": "BSD-2-Clause"},
    {"group": "server", "debian": "tesseract-ocr-eng", "name": "Tesseract English model", "url": "https://github.com/tesseract-ocr/tessdata_fast",
     "via": "data"},
    {"group": "server", "debian": "libjpeg62-turbo-dev", "name": "libjpeg-turbo", "url": "https://libjpeg-turbo.org/"},
    {"group": "server", "debian": "libpng-dev", "name": "libpng", "url": "https://www.libpng.org/pub/png/libpng.html"},
    {"group": "server", "debian": "libgif-dev", "name": "giflib", "url": "https://giflib.sourceforge.net/"},
    {"group": "server", "debian": "libwebp-dev", "name": "libwebp", "url": "https://developers.google.com/speed/webp", "licence": "BSD-3-Clause"},
    {"group": "server", "debian": "libcurl4-openssl-dev", "name": "curl", "url": "https://curl.se/"},
    {"group": "server", "debian": "libgumbo-dev", "name": "Gumbo", "url": "https://codeberg.org/gumbo-parser/gumbo-parser"},
    {"group": "server", "debian": "libmd4c-dev", "name": "MD4C", "url": "https://github.com/mity/md4c"},
    {"group": "server", "debian": "libarchive13", "name": "libarchive", "url": "https://www.libarchive.org/"},
    {"group": "server", "debian": "libicu-dev", "name": "ICU", "url": "https://icu.unicode.org/"},
    {"group": "server", "debian": "libnghttp2-dev", "name": "nghttp2", "url": "https://nghttp2.org/"},
    {"group": "server", "debian": "libre2-dev", "name": "RE2", "url": "https://github.com/google/re2", "licence": "BSD-3-Clause"},
    {"group": "server", "debian": "libbrotli-dev", "name": "Brotli", "url": "https://github.com/google/brotli"},
    # The PDF worker measures and cuts down the note PDF's fonts with it.
    {"group": "server", "debian": "libharfbuzz-dev", "name": "HarfBuzz", "url": "https://harfbuzz.github.io/"},
    # What velmo-desktop links (linked.py checks the list against the program,
    # and the server's above against velmo and its engines programs).
    {"group": "desktop", "debian": "libwebkit2gtk-4.1-0", "name": "WebKitGTK", "url": "https://webkitgtk.org/"},
    {"group": "desktop", "debian": "libgtk-3-0", "name": "GTK", "url": "https://www.gtk.org/"},
    {"group": "desktop", "debian": "libglib2.0-0", "name": "GLib", "url": "https://gitlab.gnome.org/GNOME/glib"},
    {"group": "desktop", "debian": "libsoup-3.0-0", "name": "libsoup", "url": "https://gitlab.gnome.org/GNOME/libsoup"},
    {"group": "desktop", "debian": "libpango-1.0-0", "name": "Pango", "url": "https://gitlab.gnome.org/GNOME/pango"},
    {"group": "desktop", "manual": "copyright", "debian": "libcairo2", "name": "cairo",
     "licence": "LGPL-2.1-only OR MPL-1.1", "url": "https://cairographics.org/"},
    {"group": "desktop", "debian": "libgdk-pixbuf-2.0-0", "name": "GdkPixbuf", "url": "https://gitlab.gnome.org/GNOME/gdk-pixbuf"},
    {"group": "desktop", "debian": "libatk1.0-0", "name": "ATK", "url": "https://gitlab.gnome.org/GNOME/at-spi2-core"},
    {"group": "desktop", "debian": "libharfbuzz0b", "name": "HarfBuzz", "url": "https://harfbuzz.github.io/"},
    {"group": "desktop", "manual": "copyright", "debian": "libnotify4", "name": "libnotify",
     "licence": "LGPL-2.1-or-later", "url": "https://gitlab.gnome.org/GNOME/libnotify"},
    {"group": "desktop", "debian": "libkeybinder-3.0-0", "files": "libkeybinder/*", "name": "Keybinder",
     "url": "https://github.com/kupferlauncher/keybinder"},
    {"group": "desktop", "debian": "libcurl4", "name": "curl", "url": "https://curl.se/"},
    {"group": "desktop", "debian": "libssl3", "name": "OpenSSL", "url": "https://www.openssl.org/"},
    {"group": "desktop", "debian": "libidn2-0", "files": "*.c *.h", "name": "Libidn2", "url": "https://gitlab.com/libidn/libidn2"},
    {"group": "desktop", "debian": "libbrotli1", "name": "Brotli", "url": "https://github.com/google/brotli"},
    {"group": "desktop", "debian": "libnghttp2-14", "name": "nghttp2", "url": "https://nghttp2.org/"},
    {"group": "desktop", "debian": "libre2-9", "name": "RE2", "url": "https://github.com/google/re2", "licence": "BSD-3-Clause"},
    {"group": "desktop", "debian": "libutf8proc2", "name": "utf8proc", "url": "https://github.com/JuliaStrings/utf8proc"},
    {"group": "desktop", "debian": "zlib1g", "name": "zlib", "url": "https://zlib.net/"},
    {"group": "desktop", "debian": "libfmt9", "name": "{fmt}", "url": "https://fmt.dev/", "licence": "MIT"},
    {"group": "desktop", "debian": "libboost-url1.81.0", "name": "Boost", "url": "https://www.boost.org/"},
    {"group": "assets", "manual": "font", "dir": "bricolage-grotesque", "name": "Bricolage Grotesque",
     "version": "1.001", "url": "https://github.com/ateliertriay/bricolage"},
    {"group": "assets", "manual": "font", "dir": "hanken-grotesk", "name": "Hanken Grotesk",
     "version": "3.013", "url": "https://github.com/marcologous/hanken-grotesk"},
    {"group": "assets", "manual": "font", "dir": "jetbrains-mono", "name": "JetBrains Mono",
     "version": "2.211", "url": "https://www.jetbrains.com/lp/mono/"},
    {"group": "assets", "debian": "fonts-noto-color-emoji", "name": "Noto Color Emoji", "url": "https://github.com/googlefonts/noto-emoji"},
]

SQLITE_BLESSING = """The author disclaims copyright to this source code. In place of
a legal notice, here is a blessing:

    May you do good and not evil.
    May you find forgiveness for yourself and forgive others.
    May you share freely, never taking more than you give.
"""

# Debian's licence names where they differ from the usual short names.
SHORT_NAMES = {
    "expat": "MIT",
    "cc0": "CC0-1.0",
    "zlib": "Zlib",
    "bsl-1.0": "BSL-1.0",
}

COMMON_LICENSES = "/usr/share/common-licenses"
DPKG_STATUS = "/var/lib/dpkg/status"


def fail(msg):
    sys.exit(f"notices: {msg}")


def paragraphs(text):
    """Splits a copyright file into paragraphs of (field -> value) in order."""
    out = []
    for block in re.split(r"\n[ \t]*\n", text):
        fields, last = {}, None
        for line in block.split("\n"):
            if not line.strip() and last is None:
                continue
            if line[:1] in (" ", "\t") and last is not None:
                fields[last] += "\n" + line
                continue
            m = re.match(r"([A-Za-z0-9-]+):\s?(.*)$", line)
            if m:
                last = m.group(1).lower()
                fields[last] = m.group(2)
        if fields:
            out.append(fields)
    return out


def unfold(value):
    """The continuation lines of a field as text: " ." lines are blank lines."""
    lines = []
    for line in value.split("\n"):
        line = line.strip()
        lines.append("" if line == "." else line)
    return "\n".join(lines).strip("\n")


def split_expression(expr):
    return [p.strip() for p in re.split(r"\s+(?:or|and)\s+|,", expr, flags=re.I) if p.strip()]


def short_name(expr):
    """The licence expression with Debian's names replaced by the usual ones."""
    out = []
    for part in re.split(r"\s+(or|and)\s+", expr.strip(), flags=re.I):
        if part.lower() in ("or", "and"):
            out.append(part.upper())
        else:
            out.append(SHORT_NAMES.get(part.lower(), part))
    return " ".join(out)


def licence_text(paras, files_star):
    """The copyright lines and licence texts of the package's main files."""
    first, _, inline = files_star["license"].partition("\n")
    names = split_expression(first)
    texts = []
    if unfold(inline):
        texts.append(unfold(inline))
    else:
        standalone = {p["license"].split("\n", 1)[0].strip().lower(): p
                      for p in paras if "license" in p and "files" not in p}
        for name in names:
            p = standalone.get(name.lower())
            if p is None:
                fail(f"no text for licence {name!r}")
            body = unfold(p["license"].partition("\n")[2])
            texts.append(body)
            m = re.search(re.escape(COMMON_LICENSES) + r"/([A-Za-z0-9.+-]*[A-Za-z0-9+])", body)
            if m and os.path.isfile(os.path.join(COMMON_LICENSES, m.group(1))):
                with open(os.path.join(COMMON_LICENSES, m.group(1)), encoding="utf-8") as f:
                    texts.append(f.read().strip("\n"))
    # One "Copyright" statement per holder; a line that does not start with
    # a year continues the statement above it.
    statements = []
    for line in unfold(files_star.get("copyright", "")).split("\n"):
        if not line:
            continue
        if statements and not re.match(r"[0-9]", line):
            statements[-1] += " " + line
        else:
            statements.append(line if line.lower().startswith("copyright") else "Copyright " + line)
    head = "\n".join(statements) + "\n\n" if statements else ""
    return first.strip(), head + "\n\n".join(texts) + "\n"


def upstream_version(debian_version):
    v = debian_version.split(":", 1)[-1]
    if "-" in v:
        v = v.rsplit("-", 1)[0]
    v = re.sub(r"[+.~](?:ds|dfsg)[0-9]*$", "", v)
    return re.sub(r"^0~", "", v)


def dpkg_version(package):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        fail(f"{package} is not installed ({e})")
    return out.strip()


def debian_entry(spec, doc_root):
    package = spec["debian"]
    path = os.path.join(doc_root, package, "copyright")
    try:
        with open(path, encoding="utf-8") as f:
            paras = paragraphs(f.read())
    except OSError as e:
        fail(f"reading {path}: {e}")
    header = paras[0]
    if "format" not in header and spec.get("licence"):
        # A copyright file in free form: its whole text, under the licence named here.
        with open(path, encoding="utf-8") as f:
            text = f.read().strip()
        return {
            "name": spec["name"],
            "version": spec.get("version") or upstream_version(dpkg_version(package)),
            "licence": spec["licence"],
            "url": spec.get("url", ""),
        }, text
    if "files" in spec:
        stars = [p for p in paras if p.get("files", "").split() == spec["files"].split()]
    else:
        stars = [p for p in paras if p.get("files", "").split() and p["files"].split()[0] == "*"]
    # A file without a "Files: *" paragraph: its first licensed paragraph.
    stars = stars or [p for p in paras[1:] if "files" in p and "license" in p]
    if not stars or "license" not in stars[0]:
        fail(f"{path} has no licence for its files")
    expr, text = licence_text(paras, stars[0])
    return {
        "name": spec.get("name") or header.get("upstream-name", package).strip(),
        "version": spec.get("version") or upstream_version(dpkg_version(package)),
        "licence": spec.get("licence") or short_name(expr),
        "url": spec.get("url") or header.get("source", "").strip(),
    }, text


def sqlite_entry(header):
    version = ""
    if header:
        with open(header, encoding="utf-8") as f:
            m = re.search(r'#define SQLITE_VERSION\s+"([^"]+)"', f.read())
            version = m.group(1) if m else ""
    if not version:
        fail("no SQLite version: pass --sqlite-header")
    return {"name": "SQLite", "version": version, "licence": "Public Domain",
            "url": "https://sqlite.org/"}, SQLITE_BLESSING


def plain_copyright_entry(spec, doc_root):
    """A package whose copyright file is not machine-readable: the whole file is its text."""
    path = os.path.join(doc_root, spec["debian"], "copyright")
    with open(path, encoding="utf-8") as f:
        text = f.read().strip() + "\n"
    return {"name": spec["name"], "version": upstream_version(dpkg_version(spec["debian"])),
            "licence": spec["licence"], "url": spec["url"]}, text


def font_entry(spec, fonts_dir):
    """A font taken from an npm package: its own OFL text, as unpacked by setup."""
    path = os.path.join(fonts_dir or "", spec["dir"], "LICENSE_FONT")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read().strip() + "\n"
    except OSError:
        fail(f"no licence for {spec['name']} at {path}: pass --fonts-dir (run scripts/setup)")
    return {"name": spec["name"], "version": spec["version"], "licence": "OFL-1.1", "url": spec["url"]}, text


def licence_id(expression, text):
    slug = re.sub(r"[^a-z0-9]+", "-", expression.lower()).strip("-")
    return f"{slug}-{hashlib.sha256(text.encode('utf-8')).hexdigest()[:10]}"


def build(args):
    groups = {key: [] for key, _ in GROUPS}
    licences = {}
    for spec in PACKAGES:
        if spec.get("manual") == "sqlite":
            entry, text = sqlite_entry(args.sqlite_header)
        elif spec.get("manual") == "copyright":
            entry, text = plain_copyright_entry(spec, args.doc_root)
        elif spec.get("manual") == "font":
            entry, text = font_entry(spec, args.fonts_dir)
        else:
            entry, text = debian_entry(spec, args.doc_root)
        lid = licence_id(entry["licence"], text)
        licences.setdefault(lid, text)
        entry["licence_id"] = lid
        groups[spec["group"]].append(entry)
    return {
        "groups": [{"key": k, "label": l, "packages": groups[k]} for k, l in GROUPS],
        "licences": [{"id": i, "text": t} for i, t in licences.items()],
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("output")
    p.add_argument("--sqlite-header")
    p.add_argument("--doc-root", default="/usr/share/doc")
    p.add_argument("--fonts-dir")
    p.add_argument("--list-inputs", action="store_true")
    args = p.parse_args()
    if args.list_inputs:
        inputs = [os.path.join(args.doc_root, s["debian"], "copyright") for s in PACKAGES if "debian" in s]
        if args.sqlite_header:
            inputs.append(args.sqlite_header)
        if args.fonts_dir:
            inputs += [os.path.join(args.fonts_dir, s["dir"], "LICENSE_FONT") for s in PACKAGES if s.get("manual") == "font"]
        if os.path.exists(DPKG_STATUS):  # package versions
            inputs.append(DPKG_STATUS)
        print(";".join(inputs))
        return
    doc = json.dumps(build(args), ensure_ascii=False, separators=(",", ":")) + "\n"
    try:
        with open(args.output, encoding="utf-8") as f:
            if f.read() == doc:
                return  # unchanged: leave the file's time alone
    except OSError:
        pass
    tmp = args.output + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(doc)
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
