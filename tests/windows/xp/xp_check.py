#!/usr/bin/env python3
"""Checks that 32-bit Windows programs load on Windows XP SP3.

    xp_check.py --allowlist FILE PROGRAM...

A program passes when it is an i386 console program whose subsystem version is no newer than XP's
(5.01) and every function it imports, directly or delay-loaded, is in the allowlist: one
"dll!function" (or "dll!#ordinal") a line, each checked by hand against what XP SP3 exports.
XP's loader refuses a program outright when any one import is missing, so a single new import
is enough to lose XP.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools", "python"))
from pe_image import PE32, PeImage  # noqa: E402

I386 = 0x14C
CONSOLE = 3
XP_SUBSYSTEM_VERSION = (5, 1)


def problems(data, allowed):
    """Why the image `data` would not load on XP; empty when it would."""
    try:
        image = PeImage(data)
        found = []
        if image.machine != I386 or image.magic != PE32:
            return [f"machine {image.machine:#x}, optional header {image.magic:#x}: not a 32-bit x86 image"]
        if image.subsystem != CONSOLE:
            found.append(f"subsystem {image.subsystem}, not the console ({CONSOLE})")
        if image.subsystem_version > XP_SUBSYSTEM_VERSION:
            found.append("subsystem version %d.%02d is newer than XP's 5.01" % image.subsystem_version)
        found += [f"{name} is not known to exist on XP" for name in image.imports() if name not in allowed]
        return found
    except (ValueError, struct.error) as error:
        return [f"unreadable: {error}"]


def read_allowlist(path):
    allowed = set()
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            entry = line.strip()
            if entry and not entry.startswith("#"):
                dll, _, function = entry.partition("!")
                allowed.add(f"{dll.lower()}!{function}")
    return allowed


def main(arguments):
    if len(arguments) < 3 or arguments[0] != "--allowlist":
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    allowed = read_allowlist(arguments[1])
    failed = False
    for program in arguments[2:]:
        with open(program, "rb") as file:
            found = problems(file.read(), allowed)
        for problem in found:
            print(f"{program}: {problem}")
        print(f"{program}: {'NOT ' if found else ''}loadable on XP")
        failed = failed or bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
