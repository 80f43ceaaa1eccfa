#!/usr/bin/env python3
"""Writes the Windows zone table: CLDR's mapping of Windows time-zone
identifiers to IANA names for the default territory (001), read from
cldr-core's supplemental/windowsZones.json, as sorted C++ initialisers
{"Windows name", "IANA name"}."""
import json
import sys

src, out = sys.argv[1], sys.argv[2]
with open(src, encoding="utf-8") as f:
    zones = json.load(f)["supplemental"]["windowsZones"]["mapTimezones"]
pairs = {}
for entry in zones:
    for z in entry.values():
        if z["_territory"] == "001":
            pairs[z["_other"]] = z["_type"].split()[0]
if len(pairs) < 100:
    sys.exit(f"{src}: only {len(pairs)} zones for territory 001")
with open(out, "w", encoding="utf-8") as f:
    f.write("// Generated from windowsZones.json by genwindowszones.py; do not edit.\n")
    for name in sorted(pairs):
        f.write(f'{{"{name}", "{pairs[name]}"}},\n')
