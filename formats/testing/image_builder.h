// Small PE images built byte by byte for the tests: each test states the few facts it is about
// and gets a well-formed whole around them, as a file or as the loader maps it. A test about a
// damaged image builds a whole one and then pokes the one field it is about.
#pragma once

#include "formats/testing/byte_writer.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace formats::testing {

constexpr std::uint32_t kCode = 0x60000020;  // code, readable, executable
constexpr std::uint32_t kData = 0x40000040;  // initialised data, readable

// Where BuildImage puts "PE\0\0" (e_lfanew) and so the file header; the optional header follows
// 24 bytes on.
constexpr std::uint32_t kPeHeaderOffset = 0x40;

struct SectionRecipe {
    std::string name;  // longer than 8 characters: stored in the string table, as binutils does
    std::uint32_t rva = 0;
    ByteVector data;
    std::uint32_t characteristics = kData;
    std::uint32_t virtualSize = 0;  // 0: the data's size
};

struct ImageRecipe {
    bool is64 = true;
    std::uint64_t imageBase = 0x140000000;
    std::uint32_t timeDateStamp = 0x5E000000;
    std::vector<SectionRecipe> sections;
    std::map<unsigned, std::pair<std::uint32_t, std::uint32_t>> directories;  // index: rva, size
};

// A PE file laid out as a linker writes it: headers, then each section's data at a 0x200
// boundary, then the COFF string table when a section name needs it.
ByteVector BuildImage(const ImageRecipe& recipe);

// The same image as the loader maps it: headers at 0, each section at its RVA.
ByteVector MapImage(const ImageRecipe& recipe);

// The SizeOfImage that BuildImage writes.
std::uint32_t SizeOfImage(const ImageRecipe& recipe);

// An RSDS CodeView record with `signature`, `age` and `pdbName`.
ByteVector Rsds(const std::vector<std::uint8_t>& signature, std::uint32_t age = 1,
                const std::string& pdbName = "");

// A debug directory of one CodeView entry and an RSDS record with `signature` and age 1 right
// after it: the section data to place at `directoryRva`.
ByteVector DebugDirectoryWithRsds(std::uint32_t directoryRva,
                                  const std::vector<std::uint8_t>& signature);

}  // namespace formats::testing
