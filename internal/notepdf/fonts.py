#!/usr/bin/python3
"""Writes the five fonts of the note PDF and their kerning files.

    fonts.py OUT_DIR DEPS_DIR JETBRAINS_MONO_TTF

Each font is cut down to its Latin subset (outlines kept, hinting, layout
tables and glyph names dropped) and its own pair kerning is flattened into
a .kern file: one "left right value" line per code-point pair, in font
units, sorted. The display face is a static instance of the variable font
at its largest optical size. Unchanged outputs are left untouched.
"""
import io
import os
import sys

from fontTools import subset
from fontTools.merge import Merger
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

LATIN = [(0x20, 0x7E), (0xA0, 0x17F), (0x18F, 0x18F), (0x192, 0x192), (0x19D, 0x19D), (0x1A0, 0x1A1),
         (0x1AF, 0x1B0), (0x1CD, 0x1D4), (0x1E6, 0x1E7), (0x1EA, 0x1EB), (0x1F4, 0x1F5), (0x1FA, 0x1FF),
         (0x218, 0x21B), (0x232, 0x233), (0x237, 0x237), (0x259, 0x259), (0x2BC, 0x2BC), (0x2C6, 0x2C6),
         (0x2DA, 0x2DA), (0x2DC, 0x2DC), (0x1E20, 0x1E21), (0x1E44, 0x1E45), (0x1E80, 0x1E85),
         (0x1E9E, 0x1E9E), (0x1EA0, 0x1EF9), (0x2000, 0x200B), (0x2010, 0x2026), (0x202F, 0x2033),
         (0x2039, 0x203A), (0x2044, 0x2044), (0x20A1, 0x20C0), (0x2113, 0x2113), (0x2122, 0x2122),
         (0x2190, 0x2199), (0x2212, 0x2212), (0x2215, 0x2215)]


def wanted():
    return {c for lo, hi in LATIN for c in range(lo, hi + 1)}


def pair_kerning(font):
    """The font's pair kerning (GPOS lookups of the kern feature) per code-point pair."""
    if "GPOS" not in font:
        return {}
    gpos = font["GPOS"].table
    cmap = font.getBestCmap()
    by_glyph = {}
    for cp, g in cmap.items():
        by_glyph.setdefault(g, []).append(cp)
    lookups = []
    for fr in gpos.FeatureList.FeatureRecord:
        if fr.FeatureTag == "kern":
            lookups += [i for i in fr.Feature.LookupListIndex if i not in lookups]
    lookups.sort()
    seen = set()
    out = {}
    for li in lookups:
        lookup = gpos.LookupList.Lookup[li]
        tables = lookup.SubTable
        if lookup.LookupType == 9:
            tables = [t.ExtSubTable for t in tables]
        for st in tables:
            if getattr(st, "LookupType", 2) != 2:
                continue
            firsts = st.Coverage.glyphs
            if st.Format == 1:
                for g1, ps in zip(firsts, st.PairSet):
                    for rec in ps.PairValueRecord:
                        key = (g1, rec.SecondGlyph)
                        if key in seen:
                            continue
                        seen.add(key)
                        v = getattr(rec.Value1, "XAdvance", 0) if rec.Value1 else 0
                        if v:
                            out[key] = v
            elif st.Format == 2:
                cd1 = st.ClassDef1.classDefs if st.ClassDef1 else {}
                cd2 = st.ClassDef2.classDefs if st.ClassDef2 else {}
                seconds = [g for g in by_glyph]
                for g1 in firsts:
                    row = st.Class1Record[cd1.get(g1, 0)]
                    for g2 in seconds:
                        key = (g1, g2)
                        if key in seen:
                            continue
                        rec = row.Class2Record[cd2.get(g2, 0)]
                        seen.add(key)
                        v = getattr(rec.Value1, "XAdvance", 0) if rec.Value1 else 0
                        if v:
                            out[key] = v
    pairs = {}
    for (g1, g2), v in out.items():
        for a in by_glyph.get(g1, []):
            for b in by_glyph.get(g2, []):
                pairs[(a, b)] = v
    return pairs


def cut(font, codepoints):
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


def to_bytes(font):
    buf = io.BytesIO()
    font.flavor = None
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


def kern_text(pairs, codepoints):
    lines = [f"{a:x} {b:x} {v}\n" for (a, b), v in sorted(pairs.items())
             if a in codepoints and b in codepoints and v != 0]
    return "".join(lines).encode()


def static_face(path):
    font = TTFont(path)
    cps = wanted() & set(font.getBestCmap())
    pairs = pair_kerning(font)
    return cut(font, cps), pairs, cps


def display_face(parts):
    """The display face: each part of the variable font at opsz 96 and
    weight 400, their kerning united, the parts merged into one font."""
    pieces, pairs, cps = [], {}, set()
    for p in parts:
        font = instancer.instantiateVariableFont(TTFont(p), {"opsz": 96, "wght": 400})
        have = (wanted() & set(font.getBestCmap())) - cps
        if not have:
            continue
        for k, v in pair_kerning(font).items():
            pairs.setdefault(k, v)
        cps |= have
        cut(font, have)
        buf = io.BytesIO()
        font.flavor = None
        font.save(buf)
        buf.seek(0)
        pieces.append(buf)
    if len(pieces) == 1:
        merged = TTFont(pieces[0])
    else:
        merged = Merger().merge(pieces)
    for t in ["GSUB", "GPOS", "GDEF"]:
        if t in merged:
            del merged[t]
    name = merged["name"]
    for rec in list(name.names):
        if rec.nameID in (1, 3, 4, 6, 16, 17, 21, 22, 25):
            name.removeNames(nameID=rec.nameID)
    name.setName("Bricolage Grotesque Display", 1, 3, 1, 0x409)
    name.setName("Regular", 2, 3, 1, 0x409)
    name.setName("Bricolage Grotesque Display Regular", 4, 3, 1, 0x409)
    name.setName("BricolageGrotesque-DisplayRegular", 6, 3, 1, 0x409)
    name.setName("1.001;BricolageGrotesque-DisplayRegular", 3, 3, 1, 0x409)
    return merged, pairs, cps


def main():
    out, deps, mono = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    bric = os.path.join(deps, "bricolage-grotesque")
    var = os.path.join(deps, "bricolage-grotesque-variable", "files")
    faces = {
        "bricolage-body": lambda: static_face(os.path.join(bric, "400Regular", "BricolageGrotesque_400Regular.ttf")),
        "bricolage-bold": lambda: static_face(os.path.join(bric, "600SemiBold", "BricolageGrotesque_600SemiBold.ttf")),
        "bricolage-title": lambda: display_face([os.path.join(var, f"bricolage-grotesque-{r}-opsz-normal.woff2")
                                                 for r in ("latin", "latin-ext", "vietnamese")]),
        "hanken": lambda: static_face(os.path.join(deps, "hanken-grotesk", "400Regular", "HankenGrotesk_400Regular.ttf")),
        "mono": lambda: static_face(mono),
    }
    for name, make in faces.items():
        font, pairs, cps = make()
        write_if_changed(os.path.join(out, name + ".ttf"), to_bytes(font))
        if name != "mono":
            write_if_changed(os.path.join(out, name + ".kern"), kern_text(pairs, cps))


if __name__ == "__main__":
    main()
