// libFuzzer entry for the PE reader over each source it reads from: the input as a file, as an
// image the loader mapped (from a dump), and as an image in another process's memory, read as
// faultkeep reads it: only inside the image's size, with every read counted. It checks the
// promises the readers' users rely on; a broken one aborts.
#include "formats/pe_image.h"
#include "formats/pe_layout.h"

#include <cstdio>
#include <cstdlib>

namespace {

void Check(bool promise, const char* what) {
    if (!promise) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// The most a header read may ask of a source: the DOS header, the file header, the largest
// optional header the size field can name and the largest section table the count can name.
constexpr std::uint64_t kMaxHeaderBytes = formats::pe::kDosHeaderSize +
                                          formats::pe::kNtHeadersSize + 0xFFFF +
                                          0xFFFF * formats::pe::kSectionHeaderSize;

void ReadWhole(const formats::PeImage& image) {
    image.codeView();
    image.EhFrame();
    for (const formats::PeSection& section : image.sections()) {
        if (const auto contents = image.Contents(section)) {
            Check(contents->size() <= std::max(section.rawSize, section.virtualSize),
                  "a section holds at most its size");
        }
        for (const std::uint32_t rva : {section.rva, section.rva + section.virtualSize / 2}) {
            image.IsCode(rva);
            image.FindRuntimeFunction(rva);
            Check(image.ReadUpTo(rva, 64).size() <= 64, "ReadUpTo gives at most what is asked");
            if (const auto bytes = image.Read(rva, 16)) {
                Check(bytes->size() == 16, "Read gives exactly what is asked");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);
    for (const auto layout : {formats::PeImage::Layout::kFile, formats::PeImage::Layout::kMapped}) {
        const formats::Result<formats::PeImage> image = formats::PeImage::Parse(input, layout);
        Check(image.ok() == image.error().empty(), "a failure says why, a success says nothing");
        if (image) {
            ReadWhole(*image);
        }
    }

    // Another process's memory: the input is the image, mapped, and nothing around it reads.
    std::uint64_t asked = 0;
    const formats::ByteSource process =
        [&](std::uint64_t rva, std::size_t count) -> std::optional<std::vector<std::uint8_t>> {
        Check(count <= kMaxHeaderBytes, "no read asks for more than the headers can name");
        asked += count;
        if (count > input.size() || rva > input.size() - count) {
            return std::nullopt;
        }
        return std::vector<std::uint8_t>(input.begin() + static_cast<std::ptrdiff_t>(rva),
                                         input.begin() + static_cast<std::ptrdiff_t>(rva + count));
    };
    const formats::Result<formats::PeHeaders> headers = formats::ReadPeHeaders(process);
    Check(asked <= kMaxHeaderBytes, "the headers cost at most what their counts can name");
    if (headers) {
        Check(headers->directories.size() <= formats::pe::kMaxDirectories,
              "at most 16 data directories");
        asked = 0;
        const std::vector<formats::DebugEntry> entries =
            formats::ReadDebugEntries(process, *headers);
        Check(entries.size() <= formats::kMaxDebugEntries, "at most kMaxDebugEntries entries");
        Check(asked <= formats::kMaxDebugEntries * formats::pe::kDebugEntrySize,
              "the debug directory costs at most its bound");
    }
    return 0;
}
