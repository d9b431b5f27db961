/*
 * Builds error values with readable text and escapes strings for use inside such messages. The
 * builders that take an errno keep it as a generic-category code beside the text, while wrapping
 * leaves the outer code empty and links to the cause, so a lookup walks down that chain. The
 * quoting function stands apart and relies on the rune helpers in text.h.
 */
#include "launcher/base/error.h"

#include <cstdio>
#include <cstring>

#include "launcher/base/text.h"

namespace quillhaven {

namespace {

std::string reason(int errnum) { return std::strerror(errnum); }

}  // namespace

Error Error::sys(std::string_view op, std::string_view path, int errnum) {
    Error e(std::string(op) + " " + std::string(path) + ": " + reason(errnum));
    e.code_ = std::error_code(errnum, std::generic_category());
    return e;
}

Error Error::sys(std::string_view op, int errnum) {
    Error e(std::string(op) + ": " + reason(errnum));
    e.code_ = std::error_code(errnum, std::generic_category());
    return e;
}

Error Error::wrap(std::string_view before, Error cause, std::string_view after) {
    Error e(std::string(before) + cause.text() + std::string(after));
    // The cause's text was copied into the new line above, so the cause can be moved from only
    // here, after that read.
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

std::error_code Error::code() const {
    // An error_code tests false when its value is 0, so an errno of 0 counts as no code and the
    // walk goes on.
    for (const Error* e = this; e; e = e->cause_.get())
        if (e->code_) return e->code_;
    return {};
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    size_t i = 0;
    while (i < s.size()) {
        // Unsigned, so bytes from 0x80 up don't turn negative in the comparisons and in \x%02x.
        unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        size_t len = 0;
        char32_t r = decodeRune(s.substr(i), &len);
        // The length tells an invalid byte from a kBadRune properly encoded in the text, which
        // takes more than one byte and is handled as an ordinary rune.
        if (r == kBadRune && len == 1) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (!isPrintable(r)) {
            std::snprintf(buf, sizeof buf, r > 0xffff ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(r));
            out += buf;
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace quillhaven
