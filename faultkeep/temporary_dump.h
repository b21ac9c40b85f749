// The dump while it is written: a file under a temporary name in the dump directory, removed when
// this object goes unless Publish has given it its final name, so that no way out of the
// workflow leaves a half-written dump behind. CREATE_NEW on the temporary name keeps two writers
// apart; the final name is settled by a rename that never replaces a file.
#pragma once

#include "faultkeep/dump_names.h"
#include "faultkeep/error.h"
#include "faultkeep/long_paths.h"
#include "faultkeep/tool_platform.h"

#include <cstdint>
#include <memory>
#include <string>

namespace faultkeep {

// Plenty for one second's dumps of one thread; beyond that something is wrong with the directory.
inline constexpr unsigned kMaxAttempts = 100;

// What a dump's name is made of (dump_names.h).
struct DumpNaming {
    std::wstring tag;
    UtcTime time;
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;

    std::wstring Name(unsigned attempt) const {
        return DumpFileName(tag, time, processId, threadId, attempt);
    }
};

class TemporaryDump {
public:
    // Creates the temporary file of the first name that is free in `directory`, which messages
    // call `givenDirectory`. Fails with ExitCode::kDumpFailed.
    static Expected<TemporaryDump> Create(ToolPlatform& platform, const DumpDirectory& directory,
                                          const std::wstring& givenDirectory,
                                          const DumpNaming& naming);

    TemporaryDump(TemporaryDump&& other) noexcept;
    TemporaryDump& operator=(TemporaryDump&&) = delete;
    TemporaryDump(const TemporaryDump&) = delete;
    TemporaryDump& operator=(const TemporaryDump&) = delete;
    ~TemporaryDump();

    // The open file, until Publish.
    File& file() { return *file_; }
    // Its full path as people read it.
    std::wstring ShownPath() const;
    const DumpDirectory& directory() const { return directory_; }

    // Closes the file and gives it its final name, the next number when a name is taken, and
    // waits out a file that someone holds open for a few seconds (rename_retry.h); the final
    // name. Fails with ExitCode::kNoFinalName; a file still held open then is kept under its
    // temporary name, whole as it is, and the message says so.
    Expected<std::wstring> Publish();

private:
    TemporaryDump(ToolPlatform& platform, DumpDirectory directory, std::wstring givenDirectory,
                  DumpNaming naming, unsigned attempt, std::unique_ptr<File> file);
    std::wstring TemporaryName() const { return naming_.Name(attempt_) + kTemporarySuffix; }

    ToolPlatform* platform_;
    DumpDirectory directory_;
    std::wstring givenDirectory_;
    DumpNaming naming_;
    unsigned attempt_;
    std::unique_ptr<File> file_;
    bool removeAtEnd_ = true;
};

}  // namespace faultkeep
