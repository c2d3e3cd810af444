// Failures as values: every layer below the Python boundary returns Result<T>.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane {

// What the Python boundary makes of an error.
enum class ErrorKind {
    Value,              // ValueError
    Type,               // TypeError
    Overflow,           // OverflowError
    Runtime,            // RuntimeError (peripheral layer / operating system)
    OS,                 // OSError, the subclass that matches os_error (FileNotFoundError, ...)
    ConnectionRefused,  // ConnectionRefusedError
    Import,             // ImportError
    Fatal,              // the internal-failure exception (a BaseException subclass)
    PythonSet,          // a Python exception is already set; raise it as it stands
};

struct Error {
    ErrorKind kind = ErrorKind::Runtime;
    std::string text;
    int os_error = 0;   // errno of an operating-system failure, 0 when none

    static Error value(std::string t) { return {ErrorKind::Value, std::move(t), 0}; }
    static Error type(std::string t) { return {ErrorKind::Type, std::move(t), 0}; }
    static Error runtime(std::string t, int err = 0) { return {ErrorKind::Runtime, std::move(t), err}; }
    static Error fatal(std::string t) { return {ErrorKind::Fatal, std::move(t), 0}; }
    static Error python() { return {ErrorKind::PythonSet, {}, 0}; }

    // A fatal error whose text is `what` followed by ": " and the cause's diagnostic.
    static Error fatal(const std::string& what, const Error& cause) {
        return {ErrorKind::Fatal, what + ": " + cause.text, cause.os_error};
    }
};

// "<what>: <strerror> (errno N)" for the current or a given errno.
inline Error os_error(const std::string& what, int err = errno) {
    return Error::runtime(what + ": " + std::strerror(err) + " (errno " + std::to_string(err) + ")", err);
}

struct Unexpected {
    Error error;
};
inline Unexpected fail(Error e) { return Unexpected{std::move(e)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// A success is a null pointer: the hot paths pass it on, move and destroy it
// without touching a string; only a failure allocates its Error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unexpected u) : err_(std::make_unique<Error>(std::move(u.error))) {}
    Result(Error e) : err_(std::make_unique<Error>(std::move(e))) {}
    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;
    Result(const Result& o) : err_(o.err_ ? std::make_unique<Error>(*o.err_) : nullptr) {}
    Result& operator=(const Result& o) {
        if (this != &o) err_ = o.err_ ? std::make_unique<Error>(*o.err_) : nullptr;
        return *this;
    }

    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *err_; }
    Error&& error() && { return std::move(*err_); }

private:
    std::unique_ptr<Error> err_;
};

using Status = Result<void>;

}  // namespace korvane

// Propagate a failed Result from the enclosing function.
#define KV_TRY(expr)                                  \
    do {                                              \
        auto&& kv_try_r_ = (expr);                    \
        if (!kv_try_r_.ok())                          \
            return ::korvane::fail(std::move(kv_try_r_).error()); \
    } while (0)
