#!/usr/bin/python3
"""Writes the emoji archive of the note PDF.

    emoji.py OUT_ZIP EMOJI_TEST_TXT COLOR_EMOJI_TTF

The archive holds one 48 x 48 palette PNG per fully-qualified emoji of the
test file, named by its code points ("1f44d-1f3fd.png"), stored without
compression, and keys.txt: "key picture status" per sequence of the test
file, every status pointing to the picture of its fully-qualified form.
Sequences the colour font has no picture for are left out. An archive
newer than its inputs and this script is left as it is.
"""
import io
import os
import sys
import zipfile

from fontTools.ttLib import TTFont
from PIL import Image

SIDE = 48
STATUSES = ("fully-qualified", "minimally-qualified", "unqualified")


def name(cps):
    return "-".join(f"{c:x}" for c in cps)


def read_tests(path):
    """(code points, status, emoji name) of every line of the test file."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#") or ";" not in line:
                continue
            seq, rest = line.split(";", 1)
            status, _, comment = rest.partition("#")
            status = status.strip()
            if status not in STATUSES:
                continue
            cps = [int(p, 16) for p in seq.split()]
            # "# 😀 E1.0 grinning face": the name follows the version.
            words = comment.strip().split(" ", 2)
            out.append((cps, status, words[2] if len(words) > 2 else ""))
    return out


class Pictures:
    def __init__(self, path):
        self.font = TTFont(path)
        self.cmap = self.font.getBestCmap()
        self.ligatures = {}
        gsub = self.font["GSUB"].table
        for lookup in gsub.LookupList.Lookup:
            tables = lookup.SubTable
            if lookup.LookupType == 7:
                tables = [t.ExtSubTable for t in tables]
            for st in tables:
                if not hasattr(st, "ligatures"):
                    continue
                for first, ligs in st.ligatures.items():
                    for lig in ligs:
                        self.ligatures.setdefault((first, *lig.Component), lig.LigGlyph)
        strikes = self.font["CBDT"].strikeData
        self.images = strikes[0]

    def glyph(self, cps):
        for seq in (cps, [c for c in cps if c != 0xFE0F]):
            if not all(c in self.cmap for c in seq):
                continue
            glyphs = tuple(self.cmap[c] for c in seq)
            if len(glyphs) == 1:
                return glyphs[0]
            if glyphs in self.ligatures:
                return self.ligatures[glyphs]
        return None

    def png(self, glyph):
        data = self.images.get(glyph)
        if data is None:
            return None
        data.decompile()
        img = Image.open(io.BytesIO(data.imageData)).convert("RGBA")
        side = max(img.size)
        square = Image.new("RGBA", (side, side), (0, 0, 0, 0))
        square.paste(img, ((side - img.width) // 2, (side - img.height) // 2))
        small = square.resize((SIDE, SIDE), Image.LANCZOS)
        pal = small.quantize(colors=256, method=Image.Quantize.FASTOCTREE)
        buf = io.BytesIO()
        pal.save(buf, format="PNG", optimize=True)
        return buf.getvalue()


def main():
    out, tests, font = sys.argv[1:4]
    inputs = [tests, font, __file__]
    if os.path.exists(out) and all(os.path.getmtime(out) >= os.path.getmtime(p) for p in inputs):
        return
    pics = Pictures(font)
    rows = read_tests(tests)
    full = {}
    for cps, status, label in rows:
        if status == "fully-qualified":
            full.setdefault(label, cps)
    files, keys = {}, []
    for cps, status, label in rows:
        target = full.get(label)
        if target is None:
            continue
        pic = name(target)
        if pic not in files:
            g = pics.glyph(target)
            png = pics.png(g) if g else None
            if png is None:
                files[pic] = None
                continue
            files[pic] = png
        if files[pic] is None:
            continue
        keys.append(f"{name(cps)} {pic} {status}\n")
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for pic, png in sorted(files.items()):
            if png is not None:
                z.writestr(zipfile.ZipInfo(pic + ".png", (2020, 1, 1, 0, 0, 0)), png, zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("keys.txt", (2020, 1, 1, 0, 0, 0)), "".join(keys), zipfile.ZIP_DEFLATED)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
