// Symbols into the collector's symbol store: the release's symbols archive (laid out as this
// project's store, under one top-level folder), a zip laid out as a Microsoft-style symbol store
// (<pdb>/<GUID><age>/<pdb>, <image>/<STAMP><size>/<image>), or one file at a path of the store.
//
// An archive is taken whole or not at all: every entry's name is checked before a byte is written,
// the files are unpacked aside, and only then moved into the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "collector/durable_file.h"

namespace collector {

// Whether `name` (a zip entry's name, or a path given for one file) stays inside the folder it is
// unpacked into: relative, '/'-separated, no '.' or '..' or empty component (a trailing '/' marks a
// folder), no backslash, no NUL, no control character, not too long.
bool IsSafeEntryName(std::string_view name);

struct SymbolsAdded {
    std::size_t files = 0;
};

// Why symbols were not taken: refused (400: an unsafe entry, a symlink, a damaged or oversized
// archive) or not written (503 when the disk is full).
struct SymbolsRefused {
    std::string why;
    bool noRoom = false;
};

using SymbolsAnswer = std::variant<SymbolsAdded, SymbolsRefused>;

// Unpacks the zip `archive` into `store`, using `scratch` (a folder on the same file system) to
// unpack aside. `maxBytes` bounds the unpacked size of the whole archive.
SymbolsAnswer AddSymbolArchive(const std::string& store, const std::string& scratch,
                               std::span<const std::uint8_t> archive, std::uint64_t maxBytes);

// Writes one file at `path` inside `store`.
SymbolsAnswer AddSymbolFile(const std::string& store, const std::string& path,
                            std::span<const std::uint8_t> bytes);

}  // namespace collector
