// The parts of a PE image (EXE or DLL) that a crash report needs: where its code lies, its x64
// unwind table, its .eh_frame, its preferred base and its build id. It reads a file as it lies on
// disk, or an image as the loader mapped it (from a dump that captured the module's memory).
#pragma once

#include "crashreport/bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crashreport {

// The 16 signature bytes of a CodeView RSDS record as the file stores them: a GUID, whose first
// three fields are little-endian numbers.
using BuildId = std::array<std::uint8_t, 16>;

// The build id as binutils and gdb spell it, and so the name of the debug file in a symbols
// directory: the GUID in its usual text order (the three numbers most significant byte first,
// then the last 8 bytes as stored), 32 lower-case hex digits, as `objdump -p` prints it.
std::string BuildIdText(const BuildId& id);

struct PeSection {
    std::string name;  // a long name ("/4" in the header) resolved through the string table
    std::uint32_t rva = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t characteristics = 0;

    bool executable() const;
};

// RUNTIME_FUNCTION: one entry of an x64 image's exception directory (.pdata).
struct RuntimeFunction {
    std::uint32_t begin = 0;  // RVAs
    std::uint32_t end = 0;
    std::uint32_t unwindInfo = 0;
};

class PeImage {
public:
    enum class Layout {
        kFile,    // sections at their file offsets
        kMapped,  // sections at their RVAs, as in a process; the string table is not loaded
    };

    // Nothing when `bytes` do not start with a PE image's headers (DOS header, "PE\0\0", a PE32 or
    // PE32+ optional header and the section table). The sections' contents are checked when read,
    // so a file cut short keeps what it holds.
    static std::optional<PeImage> Parse(std::vector<std::uint8_t> bytes, Layout layout);

    bool is64() const { return is64_; }
    std::uint64_t imageBase() const { return imageBase_; }
    std::uint32_t sizeOfImage() const { return sizeOfImage_; }
    std::uint32_t timeDateStamp() const { return timeDateStamp_; }
    const std::vector<PeSection>& sections() const { return sections_; }

    const PeSection* FindSection(std::string_view name) const;

    // `size` bytes from `rva`, when the image holds them all: inside the headers or inside the
    // stored part of one section. Section space beyond the stored part (uninitialised data, or
    // a section that objcopy --only-keep-debug emptied) is not held.
    std::optional<Bytes> Read(std::uint32_t rva, std::uint32_t size) const;

    // Up to `size` bytes from `rva`, fewer where what the image holds ends sooner; empty when it
    // holds nothing at `rva`.
    Bytes ReadUpTo(std::uint32_t rva, std::uint32_t size) const;

    // The stored part of `section`, at most its virtual size.
    std::optional<Bytes> Contents(const PeSection& section) const;

    // The image's .eh_frame (i686 DWARF unwind data) and the address it has at the preferred
    // base, which is what its pointers are relative to; nothing when the image holds none.
    struct EhFrameData {
        Bytes bytes;
        std::uint64_t address = 0;
    };
    std::optional<EhFrameData> EhFrame() const;

    // Whether `rva` lies in a section that holds code.
    bool IsCode(std::uint32_t rva) const;

    // The x64 exception directory entry whose range holds `rva`; nothing on a 32-bit image, when
    // the directory is not held, or when no entry covers `rva` (a leaf function needs none).
    std::optional<RuntimeFunction> FindRuntimeFunction(std::uint32_t rva) const;

    // The first CodeView RSDS record of the debug directory: the build id, the age and the PDB
    // name that tie the image to its debug file.
    struct CodeView {
        BuildId buildId{};
        std::uint32_t age = 0;
        std::string pdbName;  // as the linker wrote it, up to its NUL or the record's end
    };
    std::optional<CodeView> codeView() const;

    // The build id from the first CodeView RSDS record of the debug directory.
    std::optional<BuildId> buildId() const;

private:
    PeImage() = default;

    struct Directory {
        std::uint32_t rva = 0;
        std::uint32_t size = 0;
    };
    Directory DataDirectory(unsigned index) const;
    // The stored bytes of the debug directory entry's data (AddressOfRawData / PointerToRawData).
    std::optional<Bytes> DebugData(std::uint32_t rva, std::uint32_t fileOffset,
                                   std::uint32_t size) const;

    std::vector<std::uint8_t> bytes_;
    Layout layout_ = Layout::kFile;
    bool is64_ = false;
    std::uint64_t imageBase_ = 0;
    std::uint32_t sizeOfImage_ = 0;
    std::uint32_t sizeOfHeaders_ = 0;
    std::uint32_t timeDateStamp_ = 0;
    std::vector<Directory> directories_;
    std::vector<PeSection> sections_;
};

}  // namespace crashreport
