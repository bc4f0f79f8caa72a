// Error values: what crosses a subsystem boundary instead of an exception.
#pragma once

#include <string>
#include <utility>

namespace sv {

// The kinds that callers branch on; everything else is Generic and only carries its text.
enum class ErrorKind {
    None,
    Generic,
    EndOfInput,     // clean end of a stream: "EOF"
    UnexpectedEOF,  // input ended inside a record: "unexpected EOF"
    NotFound,       // a file or directory that does not exist
    Timeout,        // a network exchange ran out of time
    Network,        // any other network-level failure
    AddressInUse,   // a bind found its address and port taken
    AccessDenied,   // a bind was refused (on Windows also a port held exclusively by another program)
};

class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
        : kind_(kind), message_(std::move(message)) {}

    static Error eof() { return Error("EOF", ErrorKind::EndOfInput); }
    static Error unexpectedEOF() { return Error("unexpected EOF", ErrorKind::UnexpectedEOF); }
    // "<op> <path>: <strerror>", NotFound for ENOENT/ENOTDIR.
    static Error fromErrno(std::string_view op, std::string_view path, int err);

    explicit operator bool() const { return kind_ != ErrorKind::None; }
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind k) const { return kind_ == k; }
    const std::string& message() const { return message_; }
    // Text form used by the log formatter (%s, %v).
    const std::string& String() const { return message_; }

private:
    ErrorKind kind_ = ErrorKind::None;
    std::string message_;
};

// A value with the error that may have kept it from being made.
template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error error;
};

}  // namespace sv
