// The one error type of the format readers and checks: a value, or a one-line message saying what
// stopped it being read, fit to show a person as it is; and a check's answer, the same without the
// value.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace formats {

template <typename T>
class [[nodiscard]] Result {
public:
    // Implicit, like std::optional's, so that a function can return its value as it is.
    Result(T value) : value_(std::move(value)) {}
    static Result Failure(std::string message) {
        Result failed;
        failed.error_ = std::move(message);
        return failed;
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T& value() const { return *value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    T Take() && { return std::move(*value_); }
    // Empty when ok().
    const std::string& error() const { return error_; }

private:
    Result() = default;
    std::optional<T> value_;
    std::string error_;
};

// What a check found: nothing wrong, or a one-line message saying what is. Result's counterpart
// for an answer without a value.
class [[nodiscard]] Status {
public:
    static Status Ok() { return Status(); }
    static Status Failure(std::string message) {
        Status failed;
        failed.failed_ = true;
        failed.error_ = std::move(message);
        return failed;
    }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Empty when ok().
    const std::string& error() const { return error_; }

private:
    Status() = default;
    bool failed_ = false;
    std::string error_;
};

}  // namespace formats
