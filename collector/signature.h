// What tells one crash from another: the signature a report is grouped by, taken from the report
// program's JSON (its shape is in the README's "Reading a dump").
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace collector {

// How many frames of the product make a signature.
inline constexpr std::size_t kSignatureFrames = 3;

// Whether `module` (a file name, any case) is part of the system or of a C/C++ runtime rather than
// of the product: ntdll, kernel32, kernelbase, msvcrt, ucrtbase, vcruntime*, msvcp*, user32, the
// api-ms-win-* sets and the like. Their frames say where every crash passes, not where it began.
bool IsSystemModule(const std::string& module);

// The crashing thread's first kSignatureFrames frames in the product's own modules, innermost
// first, inlined calls included, each "module!function" or, where nothing is named,
// "module+0xoffset", joined by " <- ". When no frame lies in the product's modules, the innermost
// frame alone; without frames, "no frames". `report` is the report program's JSON object.
std::string SignatureOf(const nlohmann::json& report);

// Whether a module of the product (not of the system) with a build id lacked its debug file or its
// image: such a report is read again when symbols arrive.
bool LacksSymbols(const nlohmann::json& report);

}  // namespace collector
