"""Reads the parts of a PE image (a Windows .exe or .dll, 32- or 64-bit) that the build and its
checks look at: the headers, the sections, the imports and the CodeView record that identifies
the build.

Every read goes through struct, so that a location outside the file raises struct.error or
ValueError rather than giving wrong data.
"""

import struct

PE32 = 0x10B
PE32_PLUS = 0x20B
IMPORT_DIRECTORY = 1
DEBUG_DIRECTORY = 6
DELAY_IMPORT_DIRECTORY = 13
ORDINAL_FLAG_32 = 0x80000000
ORDINAL_FLAG_64 = 1 << 63
DEBUG_TYPE_CODEVIEW = 2
DEBUG_ENTRY_SIZE = 28
COFF_SYMBOL_SIZE = 18


class Section:
    def __init__(self, name, address, virtual_size, raw_size, raw_offset):
        self.name = name
        self.address = address
        self.virtual_size = virtual_size
        self.raw_size = raw_size
        self.raw_offset = raw_offset


class PeImage:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.time_date_stamp, symbol_table, symbols, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = self.u16(optional)
        self.size_of_image = self.u32(optional + 56)
        self.subsystem_version = (self.u16(optional + 48), self.u16(optional + 50))
        self.subsystem = self.u16(optional + 68)
        # PE32+ widens four fields before the data directories by 4 bytes each.
        wide = 16 if self.magic == PE32_PLUS else 0
        known = self.magic in (PE32, PE32_PLUS)
        self.directory_count = self.u32(optional + 92 + wide) if known else 0
        self.directories = optional + 96 + wide
        # Names longer than eight characters (".debug_info") stand in the COFF string table,
        # which follows the symbol table, as "/<offset>".
        strings = symbol_table + COFF_SYMBOL_SIZE * symbols
        self.sections = []
        for at in range(optional + optional_size, optional + optional_size + 40 * sections, 40):
            raw_name, virtual_size, address, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", data, at)
            name = raw_name.rstrip(b"\0").decode("ascii")
            if name.startswith("/") and symbol_table != 0:
                name = self.text_at(strings + int(name[1:]))
            self.sections.append(Section(name, address, virtual_size, raw_size, raw_offset))

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def text_at(self, offset):
        """The NUL-terminated ASCII text at file offset `offset`."""
        end = self.data.index(b"\0", offset)
        return self.data[offset:end].decode("ascii")

    def offset(self, rva):
        for section in self.sections:
            size = max(section.virtual_size, section.raw_size)
            if section.address <= rva < section.address + size:
                return section.raw_offset + rva - section.address
        raise ValueError(f"address {rva:#x} lies in no section")

    def text(self, rva):
        return self.text_at(self.offset(rva))

    def directory(self, index):
        """The data directory's (address, size); (0, 0) when the image has none."""
        if index >= self.directory_count:
            return 0, 0
        return struct.unpack_from("<II", self.data, self.directories + 8 * index)

    def section(self, name):
        """The bytes a section holds in the file, or None when there is no such section."""
        for section in self.sections:
            if section.name == name:
                return self.data[section.raw_offset:section.raw_offset + section.raw_size]
        return None

    def names(self, dll, table_rva):
        """The functions a name table lists, as dll!name or dll!#ordinal."""
        wide = self.magic == PE32_PLUS
        size, flag = (8, ORDINAL_FLAG_64) if wide else (4, ORDINAL_FLAG_32)
        names = []
        at = self.offset(table_rva)
        while (thunk := struct.unpack_from("<Q" if wide else "<I", self.data, at)[0]) != 0:
            if thunk & flag:
                names.append(f"{dll}!#{thunk & 0xFFFF}")
            else:
                names.append(f"{dll}!{self.text(thunk + 2)}")  # past the hint
            at += size
        return names

    def imports(self):
        found = []
        if rva := self.directory(IMPORT_DIRECTORY)[0]:
            at = self.offset(rva)
            while True:
                lookup, _, _, name, first_thunk = struct.unpack_from("<IIIII", self.data, at)
                if name == 0:
                    break
                # Some linkers leave the lookup table out; the address table then holds the names.
                found += self.names(self.text(name).lower(), lookup or first_thunk)
                at += 20
        if rva := self.directory(DELAY_IMPORT_DIRECTORY)[0]:
            at = self.offset(rva)
            while True:
                _, name, _, _, lookup = struct.unpack_from("<IIIII", self.data, at)
                if name == 0:
                    break
                found += self.names(self.text(name).lower(), lookup)
                at += 32
        return found

    def codeview(self):
        """The build id: the 16 signature bytes and the age of the debug directory's RSDS record,
        or None when the image has none."""
        rva, size = self.directory(DEBUG_DIRECTORY)
        if rva == 0:
            return None
        start = self.offset(rva)
        for at in range(start, start + size - DEBUG_ENTRY_SIZE + 1, DEBUG_ENTRY_SIZE):
            entry_type, data_size, data_rva, data_offset = struct.unpack_from(
                "<IIII", self.data, at + 12)
            if entry_type != DEBUG_TYPE_CODEVIEW or data_size < 24:
                continue
            # objcopy moves sections about in the file, so the address is the reliable one.
            record = self.offset(data_rva) if data_rva else data_offset
            if self.data[record:record + 4] == b"RSDS":
                signature = bytes(self.data[record + 4:record + 20])
                if len(signature) == 16:
                    return signature, self.u32(record + 20)
        return None


def build_id(image):
    """The build id as binutils and gdb spell it, and so the name of the debug file under
    .build-id/: the signature as a GUID in its usual text order (its first three fields are
    little-endian numbers in the file, written out most significant byte first), lowercase hex,
    as `objdump -p` prints it. None when the image carries no CodeView record."""
    found = image.codeview()
    if found is None:
        return None
    signature = found[0]
    return (signature[3::-1] + signature[5:3:-1] + signature[7:5:-1] + signature[8:]).hex()


def debuglink(image):
    """(file name, CRC-32) of the .gnu_debuglink section, or None when there is none."""
    contents = image.section(".gnu_debuglink")
    if contents is None:
        return None
    end = contents.index(b"\0")
    crc_at = (end + 4) & ~3  # the name, its NUL and padding to four bytes, then the CRC
    return contents[:end].decode("ascii"), struct.unpack_from("<I", contents, crc_at)[0]
