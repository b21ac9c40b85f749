#!/usr/bin/env python3
"""Checks that 32-bit Windows programs load on Windows XP SP3.

    xp_check.py --allowlist FILE PROGRAM...

A program passes when it is an i386 console program whose subsystem version is no newer than XP's
(5.01) and every function it imports, directly or delay-loaded, is in the allowlist: one
"dll!function" (or "dll!#ordinal") a line, each checked by hand against what XP SP3 exports.
XP's loader refuses a program outright when any one import is missing, so a single new import
is enough to lose XP.
"""

import struct
import sys

I386 = 0x14C
PE32 = 0x10B
CONSOLE = 3
XP_SUBSYSTEM_VERSION = (5, 1)
IMPORT_DIRECTORY = 1
DELAY_IMPORT_DIRECTORY = 13
ORDINAL_FLAG = 0x80000000


class PeImage:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = self.u16(optional)
        self.subsystem_version = (self.u16(optional + 48), self.u16(optional + 50))
        self.subsystem = self.u16(optional + 68)
        self.directories = optional + 96
        self.directory_count = self.u32(optional + 92) if self.magic == PE32 else 0
        self.sections = []
        for at in range(optional + optional_size, optional + optional_size + 40 * sections, 40):
            virtual_size, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((address, max(virtual_size, raw_size), raw_offset))

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def offset(self, rva):
        for address, size, raw_offset in self.sections:
            if address <= rva < address + size:
                return raw_offset + rva - address
        raise ValueError(f"address {rva:#x} lies in no section")

    def text(self, rva):
        start = self.offset(rva)
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("ascii")

    def directory(self, index):
        if index >= self.directory_count:
            return 0
        return self.u32(self.directories + 8 * index)

    def names(self, dll, table_rva):
        """The functions a name table lists, as dll!name or dll!#ordinal."""
        names = []
        at = self.offset(table_rva)
        while (thunk := self.u32(at)) != 0:
            if thunk & ORDINAL_FLAG:
                names.append(f"{dll}!#{thunk & 0xFFFF}")
            else:
                names.append(f"{dll}!{self.text(thunk + 2)}")  # past the hint
            at += 4
        return names

    def imports(self):
        found = []
        if rva := self.directory(IMPORT_DIRECTORY):
            at = self.offset(rva)
            while True:
                lookup, _, _, name, first_thunk = struct.unpack_from("<IIIII", self.data, at)
                if name == 0:
                    break
                # Some linkers leave the lookup table out; the address table then holds the names.
                found += self.names(self.text(name).lower(), lookup or first_thunk)
                at += 20
        if rva := self.directory(DELAY_IMPORT_DIRECTORY):
            at = self.offset(rva)
            while True:
                _, name, _, _, lookup = struct.unpack_from("<IIIII", self.data, at)
                if name == 0:
                    break
                found += self.names(self.text(name).lower(), lookup)
                at += 32
        return found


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
