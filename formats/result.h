// The one error type of the format readers: a value, or a one-line message saying what stopped it
// being read, fit to show a person as it is.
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

}  // namespace formats
