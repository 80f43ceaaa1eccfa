#!/usr/bin/python3
"""Writes the five fonts of the note PDF and their kerning files.

    fonts.py OUT_DIR FONTS_DIR

FONTS_DIR is where scripts/setup unpacked the npm font packages. Each face
is cut down to its own list of characters (outlines kept; hinting, layout
tables and glyph names dropped), and its pair kerning is flattened into a
.kern file: one "left right value" line per code-point pair, in font units,
sorted by left then right code point.

The title face is a static instance of Bricolage Grotesque's variable font,
between the text and the largest optical size and a little heavier than the
text face (TITLE_AT). The variable font comes as three character subsets
that lack a few of the text face's characters (some spaces, arrows, the
double dagger, the per mille sign); those glyphs are taken from the text
face.

The kerning kept is that between the characters of KERN_CHARS (Latin-1 and
the dashes and quotation marks), the pairs the note's titles meet; pairs
that move a character less than MIN_KERN units (0.4 pt at 32 pt) are left
out, and the rest are held within KERN_RANGE.

Unchanged outputs are left untouched, so that the build does not carry the
same files again.
"""
import io
import os
import sys

from fontTools import subset
from fontTools.merge import Merger
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer


def chars(*ranges):
    out = set()
    for r in ranges:
        lo, hi = r if isinstance(r, tuple) else (r, r)
        out.update(range(lo, hi + 1))
    return out


BRICOLAGE = chars((0x20, 0x7E), (0xA0, 0xA3), (0xA5, 0xAC), (0xAE, 0x107), (0x10A, 0x113), (0x116, 0x11B),
                  (0x11E, 0x123), (0x126, 0x12B), (0x12E, 0x133), (0x136, 0x137), (0x139, 0x13E), (0x141, 0x148),
                  (0x14A, 0x14D), (0x150, 0x15B), (0x15E, 0x161), (0x164, 0x165), (0x168, 0x17E), (0x1A0, 0x1A1),
                  (0x1AF, 0x1B0), (0x1CD, 0x1CE), (0x218, 0x21B), 0x237, 0x2C6, 0x2DA, 0x2DC, (0x1E80, 0x1E85),
                  0x1E9E, (0x1EA0, 0x1EF9), (0x2000, 0x200B), (0x2013, 0x2014), 0x2016, (0x2018, 0x201A),
                  (0x201C, 0x201E), (0x2020, 0x2022), 0x2026, (0x202F, 0x2030), (0x2032, 0x2033), (0x2039, 0x203A),
                  0x2044, 0x20A1, 0x20A4, 0x20A6, (0x20A8, 0x20A9), (0x20AB, 0x20AE), (0x20B1, 0x20B2),
                  (0x20B4, 0x20B5), (0x20B8, 0x20BA), (0x20BC, 0x20BF), 0x2113, 0x2122, (0x2190, 0x2193), 0x2212)
HANKEN = chars((0x20, 0x7E), (0xA0, 0x17E), 0x18F, 0x192, 0x19D, (0x1A0, 0x1A1), (0x1AF, 0x1B0), (0x1CD, 0x1D4),
               (0x1E6, 0x1E7), (0x1EA, 0x1EB), (0x1FA, 0x1FF), (0x218, 0x21B), (0x232, 0x233), 0x237, 0x259, 0x2C6,
               0x2DA, 0x2DC, (0x1E20, 0x1E21), (0x1E44, 0x1E45), (0x1E80, 0x1E85), 0x1E9E, (0x1EA0, 0x1EF9),
               (0x2013, 0x2015), (0x2018, 0x201A), (0x201C, 0x201E), (0x2020, 0x2023), (0x2025, 0x2026),
               (0x2030, 0x2031), (0x2039, 0x203A), 0x2044, (0x20AB, 0x20AC), 0x20B1, (0x20B3, 0x20B4), 0x20B8,
               0x20BD, 0x2122, 0x2190, 0x2192, 0x2212, 0x2215)
MONO = chars((0x20, 0x7E), (0xA0, 0x131), (0x134, 0x17F), 0x18F, 0x192, (0x1A0, 0x1A1), (0x1AF, 0x1B0),
             (0x1CD, 0x1CE), (0x1E6, 0x1E7), (0x1EA, 0x1EB), (0x1F4, 0x1F5), (0x1FC, 0x1FF), (0x218, 0x21B),
             (0x232, 0x233), 0x237, 0x259, 0x2BC, 0x2C6, 0x2DA, 0x2DC, (0x1E80, 0x1E85), 0x1E9E, (0x1EA0, 0x1EF9),
             0x2010, (0x2013, 0x2014), (0x2018, 0x201A), (0x201C, 0x201E), (0x2020, 0x2022), 0x2024, 0x2026, 0x2030,
             (0x2032, 0x2033), (0x2039, 0x203A), 0x2044, (0x20AB, 0x20AC), 0x20AE, 0x20BD, 0x20BF, 0x2113, 0x2122,
             (0x2190, 0x2199), 0x2212, 0x2215)

KERN_CHARS = chars((0x21, 0xFF), (0x2013, 0x201E))
MIN_KERN = 13
KERN_RANGE = (-180, 97)

TITLE_AT = {"opsz": 39, "wght": 440, "wdth": 100}


def pair_kerning(font, codepoints):
    """The font's pair kerning between the given code points, as OpenType
    applies it: the kern feature's lookups one after the other, and in each
    lookup the first subtable that holds the pair (a class subtable holds
    every pair whose first glyph it covers)."""
    cmap = {c: g for c, g in font.getBestCmap().items() if c in codepoints}
    if "GPOS" not in font or not cmap:
        return {}
    gpos = font["GPOS"].table
    lookups = sorted({i for fr in gpos.FeatureList.FeatureRecord if fr.FeatureTag == "kern"
                      for i in fr.Feature.LookupListIndex})
    glyphs = sorted(set(cmap.values()))
    total = {}
    for li in lookups:
        lookup = gpos.LookupList.Lookup[li]
        tables = [t.ExtSubTable if lookup.LookupType == 9 else t for t in lookup.SubTable]
        tables = [t for t in tables if getattr(t, "LookupType", lookup.LookupType) == 2]
        rules = []
        for st in tables:
            covered = set(st.Coverage.glyphs)
            if st.Format == 1:
                pairs = {}
                for g1, ps in zip(st.Coverage.glyphs, st.PairSet):
                    pairs[g1] = {r.SecondGlyph: x_advance(r.Value1) for r in ps.PairValueRecord}
                rules.append((1, covered, pairs))
            elif st.Format == 2:
                rules.append((2, covered, st))
        for g1 in glyphs:
            for g2 in glyphs:
                for kind, covered, data in rules:
                    if g1 not in covered:
                        continue
                    if kind == 1:
                        if g2 not in data[g1]:
                            continue
                        v = data[g1][g2]
                    else:
                        row = data.Class1Record[data.ClassDef1.classDefs.get(g1, 0)]
                        v = x_advance(row.Class2Record[data.ClassDef2.classDefs.get(g2, 0)].Value1)
                    if v:
                        total[(g1, g2)] = total.get((g1, g2), 0) + v
                    break
    by_glyph = {}
    for c, g in cmap.items():
        by_glyph.setdefault(g, []).append(c)
    return {(a, b): v for (g1, g2), v in total.items() for a in by_glyph[g1] for b in by_glyph[g2]}


def x_advance(value):
    if value is None:
        return 0
    return getattr(value, "XAdvance", 0) or 0


def kern_text(pairs):
    lo, hi = KERN_RANGE
    lines = [f"{a:x} {b:x} {max(lo, min(hi, v))}\n" for (a, b), v in sorted(pairs.items())
             if a in KERN_CHARS and b in KERN_CHARS and abs(v) >= MIN_KERN]
    return "".join(lines).encode()


def cut(font, codepoints):
    missing = set(codepoints) - set(font.getBestCmap())
    if missing:
        raise SystemExit(f"fonts.py: the font lacks {', '.join(f'U+{c:04X}' for c in sorted(missing))}")
    opts = subset.Options()
    opts.layout_features = []
    opts.hinting = False
    opts.glyph_names = False
    opts.notdef_outline = True
    opts.name_IDs = ["*"]
    opts.drop_tables += ["GSUB", "GPOS", "GDEF", "kern", "STAT", "fvar", "gvar", "avar", "HVAR", "MVAR"]
    s = subset.Subsetter(opts)
    s.populate(unicodes=sorted(codepoints))
    s.subset(font)
    return font


def load(path):
    return TTFont(path, recalcTimestamp=False)


def to_bytes(font):
    buf = io.BytesIO()
    font.flavor = None
    font.recalcTimestamp = False
    font.save(buf)
    return buf.getvalue()


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def static_face(path, codepoints, kerned=True):
    font = load(path)
    pairs = pair_kerning(font, KERN_CHARS & codepoints) if kerned else {}
    return cut(font, codepoints), pairs


def title_face(parts, text_face):
    """The variable font's parts at TITLE_AT, each cut to its share of the
    characters, with the characters none of them has from the text face,
    merged into one font."""
    pieces, pairs, have = [], None, set()
    modified = None
    for p in parts:
        font = instancer.instantiateVariableFont(load(p), TITLE_AT)
        mine = (BRICOLAGE & set(font.getBestCmap())) - have
        if not mine:
            continue
        if pairs is None:
            pairs = pair_kerning(font, KERN_CHARS & mine)
        elif KERN_CHARS & mine:
            # The first part holds every kerned character, so that no pair
            # falls between two parts.
            raise SystemExit(f"fonts.py: kerned characters in {p}")
        have |= mine
        modified = modified or font["head"].modified
        pieces.append(io.BytesIO(to_bytes(cut(font, mine))))
    rest = BRICOLAGE - have
    if rest:
        pieces.append(io.BytesIO(to_bytes(cut(load(text_face), rest))))
    merged = TTFont(pieces[0]) if len(pieces) == 1 else Merger().merge(pieces)
    merged["head"].modified = modified
    name = merged["name"]
    for rec in list(name.names):
        if rec.nameID in (1, 3, 4, 6, 16, 17, 21, 22, 25):
            name.removeNames(nameID=rec.nameID)
    name.setName("Bricolage Grotesque Display", 1, 3, 1, 0x409)
    name.setName("Regular", 2, 3, 1, 0x409)
    name.setName("Bricolage Grotesque Display Regular", 4, 3, 1, 0x409)
    name.setName("BricolageGrotesque-DisplayRegular", 6, 3, 1, 0x409)
    name.setName("1.001;BricolageGrotesque-DisplayRegular", 3, 3, 1, 0x409)
    return merged, pairs


def main():
    out, deps = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    bric = os.path.join(deps, "bricolage-grotesque")
    body = os.path.join(bric, "400Regular", "BricolageGrotesque_400Regular.ttf")
    var = os.path.join(deps, "bricolage-grotesque-variable", "files")
    faces = {
        "bricolage-body": lambda: static_face(body, BRICOLAGE),
        "bricolage-bold": lambda: static_face(os.path.join(bric, "600SemiBold", "BricolageGrotesque_600SemiBold.ttf"),
                                              BRICOLAGE),
        "bricolage-title": lambda: title_face([os.path.join(var, f"bricolage-grotesque-{r}-standard-normal.woff2")
                                               for r in ("latin", "latin-ext", "vietnamese")], body),
        "hanken": lambda: static_face(os.path.join(deps, "hanken-grotesk", "400Regular", "HankenGrotesk_400Regular.ttf"),
                                      HANKEN),
        "mono": lambda: static_face(os.path.join(deps, "jetbrains-mono", "400Regular", "JetBrainsMono_400Regular.ttf"),
                                    MONO, kerned=False),
    }
    for name, make in faces.items():
        font, pairs = make()
        write_if_changed(os.path.join(out, name + ".ttf"), to_bytes(font))
        if name != "mono":
            write_if_changed(os.path.join(out, name + ".kern"), kern_text(pairs))


if __name__ == "__main__":
    main()
