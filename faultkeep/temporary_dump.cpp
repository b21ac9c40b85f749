#include "faultkeep/temporary_dump.h"

#include "faultkeep/rename_retry.h"

#include <utility>

namespace faultkeep {

Expected<TemporaryDump> TemporaryDump::Create(ToolPlatform& platform,
                                              const DumpDirectory& directory,
                                              const std::wstring& givenDirectory,
                                              const DumpNaming& naming) {
    Error createError = SystemError(kErrorFileExists);
    for (unsigned attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        if (platform.Exists(Join(directory.opened, naming.Name(attempt)))) {
            continue;
        }
        Expected<std::unique_ptr<File>> created =
            platform.CreateNewFile(Join(directory.opened, naming.Name(attempt) + kTemporarySuffix));
        if (created) {
            return TemporaryDump(platform, directory, givenDirectory, naming, attempt,
                                 std::move(*created));
        }
        createError = created.error();
        if (!IsNameTaken(createError.systemError)) {
            break;
        }
    }
    return Failed(ExitCode::kDumpFailed,
                  L"cannot create a dump file in \"" + givenDirectory + L"\"", createError);
}

TemporaryDump::TemporaryDump(ToolPlatform& platform, DumpDirectory directory,
                             std::wstring givenDirectory, DumpNaming naming, unsigned attempt,
                             std::unique_ptr<File> file)
    : platform_(&platform),
      directory_(std::move(directory)),
      givenDirectory_(std::move(givenDirectory)),
      naming_(std::move(naming)),
      attempt_(attempt),
      file_(std::move(file)) {}

TemporaryDump::TemporaryDump(TemporaryDump&& other) noexcept
    : platform_(other.platform_),
      directory_(std::move(other.directory_)),
      givenDirectory_(std::move(other.givenDirectory_)),
      naming_(std::move(other.naming_)),
      attempt_(other.attempt_),
      file_(std::move(other.file_)),
      removeAtEnd_(std::exchange(other.removeAtEnd_, false)) {}

TemporaryDump::~TemporaryDump() {
    // Closed first: Windows deletes no file that is open without FILE_SHARE_DELETE.
    file_.reset();
    if (removeAtEnd_) {
        platform_->Delete(Join(directory_.opened, TemporaryName()));
    }
}

std::wstring TemporaryDump::ShownPath() const { return Join(directory_.shown, TemporaryName()); }

Expected<std::wstring> TemporaryDump::Publish() {
    // An open file cannot be renamed: this tool's own handle would make it look busy.
    file_.reset();
    Error renameError;
    const RenameOutcome renamed = RenameWithRetry(
        [&](unsigned number) {
            const Expected<void> moved =
                platform_->Rename(Join(directory_.opened, TemporaryName()),
                                  Join(directory_.opened, naming_.Name(number)));
            if (moved) {
                return RenameResult::kDone;
            }
            renameError = moved.error();
            return ClassifyRenameError(renameError.systemError);
        },
        [this](unsigned milliseconds) { platform_->Sleep(milliseconds); }, attempt_, kMaxAttempts);
    const std::wstring rename = L"cannot rename \"" + ShownPath() + L"\" to \"" +
                                Join(directory_.shown, naming_.Name(renamed.attempt)) + L"\"";
    switch (renamed.last) {
    case RenameResult::kDone:
        removeAtEnd_ = false;
        return naming_.Name(renamed.attempt);
    case RenameResult::kBusy:
        // The dump is whole and flushed: a program holding it open is no reason to lose it.
        removeAtEnd_ = false;
        return Error{ExitCode::kNoFinalName, renameError.systemError,
                     rename + L": it stayed in use (" + ErrorText(renameError.systemError) +
                         L"); the dump is kept under that name"};
    case RenameResult::kNameTaken:
        return Failed(ExitCode::kNoFinalName,
                      L"every name for the dump in \"" + givenDirectory_ + L"\" is taken");
    case RenameResult::kFailed:
        break;
    }
    return Failed(ExitCode::kNoFinalName, rename, renameError);
}

}  // namespace faultkeep
