// Errors as values: one line of text and an optional cause that stays
// recognisable however often the error is wrapped.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quillhaven {

class [[nodiscard]] Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    // With a recognisable cause of its own, such as the kind of an HTTP failure.
    Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

    // An operating-system failure: "<op> <path>: <reason>", keeping errno.
    static Error sys(std::string_view op, std::string_view path, int errnum);
    // An operating-system failure without a path: "<op>: <reason>".
    static Error sys(std::string_view op, int errnum);
    // The cause with context around its text: "<before><cause's text><after>".
    static Error wrap(std::string_view before, Error cause, std::string_view after = "");

    const std::string& text() const { return text_; }
    // The code of this error or of the first error it wraps that has one.
    std::error_code code() const;
    bool is(std::errc e) const { return code() == std::make_error_code(e); }

private:
    std::string text_;
    std::error_code code_;
    std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made. Dropping one unread
// is a compiler warning: a failure must be handled or knowingly ignored.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Evaluates a Result; returns its error from the enclosing function, or
// yields its value.
#define TRY(expr)                                                        \
    ({                                                                   \
        auto&& try_result_ = (expr);                                     \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                  \
    })

// Go-style %q: double quotes, backslash escapes for quotes, backslashes and
// anything not printable; invalid UTF-8 bytes as \x escapes.
std::string quote(std::string_view s);

}  // namespace quillhaven
