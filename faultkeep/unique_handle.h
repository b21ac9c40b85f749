// faultkeep's one owner of a Windows handle, for its Windows-only files: a handle invalid as null
// or as INVALID_HANDLE_VALUE (the file functions' failure), closed when it goes.
#pragma once

#include "platform/windows_api.h"

namespace faultkeep {

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~UniqueHandle() {
        if (valid()) {
            ::CloseHandle(handle_);
        }
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle) {
        UniqueHandle old(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

}  // namespace faultkeep
