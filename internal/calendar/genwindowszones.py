#!/usr/bin/env python3
"""Writes the Windows zone table: CLDR's mapping of Windows time-zone
identifiers to IANA names for the default territory (001), as sorted C++
initialisers {"Windows name", "IANA name"}."""
import sys
import xml.etree.ElementTree as ET

src, out = sys.argv[1], sys.argv[2]
pairs = {}
for z in ET.parse(src).getroot().iter("mapZone"):
    if z.get("territory") == "001":
        pairs[z.get("other")] = z.get("type").split()[0]
if len(pairs) < 100:
    sys.exit(f"{src}: only {len(pairs)} zones for territory 001")
with open(out, "w", encoding="utf-8") as f:
    f.write("// Generated from windowsZones.xml by genwindowszones.py; do not edit.\n")
    for name in sorted(pairs):
        f.write(f'{{"{name}", "{pairs[name]}"}},\n')
