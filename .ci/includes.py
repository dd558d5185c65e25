#!/usr/bin/env python3
"""The include graph of src/ points one way.

Each folder of src/ is one concern with a layer; a file may include its own
folder and folders of a lower layer, nothing else, so no arrow runs back up
and none closes a circle. Prints each offending include; exits 1 if any.
A new folder must be given its layer here.
"""
import pathlib
import re
import sys

LAYERS = {
    "common": 0,       # text rules, libxml2 reading helpers, converter stream
    "scene": 1, "json": 1, "stream": 1, "mqtt": 1, "rules": 1,
    "draw": 2,         # may draw what the rules configure
    "": 3,             # plugin.cpp: registers every element
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

src = pathlib.Path(__file__).resolve().parent.parent / "src"
faults = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".c", ".cpp", ".h"):
        continue
    here = path.parent.relative_to(src).as_posix()
    here = "" if here == "." else here
    if here not in LAYERS:
        faults.append(f"{path.relative_to(src)}: folder '{here}' has no layer")
        continue
    for name in INCLUDE.findall(path.read_text(errors="replace")):
        target = name.split("/")[0] if "/" in name else None
        if target is None:
            if (path.parent / name).exists():
                faults.append(f"{path.relative_to(src)}: \"{name}\" "
                              f"names no folder (write \"{here}/{name}\")")
            continue        # a platform or system header
        if target == here:
            continue
        if target not in LAYERS:
            continue        # a header of a library (libxml/..., gst/...)
        if LAYERS[target] >= LAYERS[here]:
            faults.append(f"{path.relative_to(src)}: includes \"{name}\": "
                          f"{here or 'top'} (layer {LAYERS[here]}) may not "
                          f"depend on {target} (layer {LAYERS[target]})")
for fault in faults:
    print(fault)
print(f"include graph: {'one way' if not faults else f'{len(faults)} faults'}")
sys.exit(1 if faults else 0)
