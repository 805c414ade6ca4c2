// Failures as values: a Result holds either a value or an error text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kelo {

struct Error {
    std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function can return a plain value or err(...) directly.
    // Index 0 holds the value and index 1 the error, which is what ok() tests.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Needs ok(): on a failed result std::get throws std::bad_variant_access, here as in operator*
    // and operator->.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Needs a failed result: on success std::get throws, whereas Result<void> then gives an empty
    // string.
    const std::string& error() const { return std::get<1>(v_).text; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // The flag is kept apart from the text, so an error with an empty text still counts as a
    // failure.
    Result(Error e) : failed_(true), error_(std::move(e.text)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    Error take_error() && { return Error{std::move(error_)}; }

private:
    bool failed_ = false;
    std::string error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status{}; }

}  // namespace kelo
