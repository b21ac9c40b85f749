// faultkeep's one error type. The Windows adapter fails with the system's error code alone; the
// workflow step that called it adds what it was doing and the exit code the tool ends with, so
// that every line on standard error and every code is chosen in one place.
#pragma once

#include "faultkeep/exit_codes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace faultkeep {

struct Error {
    ExitCode exitCode = ExitCode::kDumpFailed;
    std::uint32_t systemError = 0;  // the Windows error code behind it; 0 when there is none
    std::wstring message;           // one line, without "faultkeep: "; empty from the adapter
};

// The Windows error codes that faultkeep's decisions look at.
inline constexpr std::uint32_t kErrorPathNotFound = 3;       // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kErrorAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kErrorSharingViolation = 32;  // ERROR_SHARING_VIOLATION
inline constexpr std::uint32_t kErrorLockViolation = 33;     // ERROR_LOCK_VIOLATION
inline constexpr std::uint32_t kErrorFileExists = 80;        // ERROR_FILE_EXISTS
inline constexpr std::uint32_t kErrorAlreadyExists = 183;    // ERROR_ALREADY_EXISTS

// "error N", as every message gives a Windows error code.
inline std::wstring ErrorText(std::uint32_t systemError) {
    return L"error " + std::to_wstring(systemError);
}

// What the adapter returns for a failed call that left `systemError`.
inline Error SystemError(std::uint32_t systemError) {
    return Error{ExitCode::kDumpFailed, systemError, L""};
}

// A step's failure: `what` it could not do, then the system's error code behind `cause`.
inline Error Failed(ExitCode exitCode, const std::wstring& what, const Error& cause) {
    return Error{exitCode, cause.systemError, what + L": " + ErrorText(cause.systemError)};
}

// A failure with no system error behind it.
inline Error Failed(ExitCode exitCode, std::wstring message) {
    return Error{exitCode, 0, std::move(message)};
}

// A value, or the Error that stopped it.
template <typename T>
class [[nodiscard]] Expected {
public:
    // Implicit both ways, so that a function returns its value or its error as it is.
    Expected(T value) : value_(std::move(value)) {}
    Expected(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // Only when !ok().
    const Error& error() const { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};

// Done, or the Error that stopped it.
template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : failed_(true), error_(std::move(error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Only when !ok().
    const Error& error() const { return error_; }

private:
    bool failed_ = false;
    Error error_;
};

}  // namespace faultkeep
