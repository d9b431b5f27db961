/*
 * Text helpers that work on bytes and UTF-8 without trusting the input to be valid. Decoding one
 * rune at a time is the base for trimming, case-insensitive comparison, UTF-16 conversion and
 * Windows argument quoting: they loop by decoding the front of a view and dropping the length
 * reported. An invalid byte comes back as kBadRune with length 1, so those loops always advance.
 * The base64, number and hash checks work on plain bytes and report bad input through an empty
 * optional or false.
 */
#include "launcher/base/text.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace quillhaven {

// Needs at least one byte in s, since the first is read unchecked. For E2 82 AC, r goes from 2 to
// 0x82 to 0x20AC, with a length of 3.
char32_t decodeRune(std::string_view s, size_t* len) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    *len = 1;
    if (c < 0x80) return c;
    size_t n;
    char32_t r, min;
    // C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF, so they
    // are refused along with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; r = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; r = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; r = c & 0x07; min = 0x10000; }
    else return kBadRune;
    if (s.size() < n) return kBadRune;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return kBadRune;
        r = (r << 6) | (b(i) & 0x3F);
    }
    // Overlong forms such as E0 80 80, which gives 0 where at least 0x800 is due, and surrogates
    // such as ED A0 80 are refused. The length is still 1 here, so the caller retries from the
    // next byte.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBadRune;
    *len = n;
    return r;
}

void appendUtf8(std::string& out, char32_t r) {
    // Surrogates and values out of range have no UTF-8 form, so kBadRune is written in their
    // place.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kBadRune;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool isUnicodeSpace(char32_t r) {
    switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return r >= 0x2000 && r <= 0x200A;
    }
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Works by exclusion, with no table of assigned characters: an unassigned code point outside these
// ranges counts as printable.
bool isPrintable(char32_t r) {
    if (isControl(r)) return false;
    if (r == 0xAD || r == 0xFEFF || r == 0xFFFD + 1 || r == 0xFFFE || r == 0xFFFF) return false;
    if (r >= 0x2028 && r <= 0x202E) return false;
    if (r >= 0x2060 && r <= 0x206F) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    if (r >= 0xF0000) return false;                  // private use planes, and beyond
    // Invisible format characters.
    if ((r >= 0x200B && r <= 0x200F) || (r >= 0x0600 && r <= 0x0605) || (r >= 0xFFF9 && r <= 0xFFFB) ||
        (r >= 0xE0000 && r <= 0xE007F))
        return false;
    if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x08E2 || r == 0x180E || r == 0x110BD || r == 0x110CD)
        return false;
    if (r == ' ') return true;
    // The plain space has returned true already, so a no-break space or other wide space is shown
    // as an escape by quote().
    return !isUnicodeSpace(r);
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        size_t len;
        if (!isUnicodeSpace(decodeRune(s, &len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Step back to the start of the last rune.
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t len;
        char32_t r = decodeRune(s.substr(start), &len);
        // For a trailing U+3000 (E3 80 80), start steps back two bytes and the length of 3 reaches
        // the end exactly.
        if (start + len != s.size()) break;  // not a whole rune: an invalid byte, never space
        if (!isUnicodeSpace(r)) break;
        s.remove_suffix(len);
    }
    return s;
}

// Maps one rune to one rune, so that two runes differing only in case give the same value. The
// table covers mostly letters that are lower case already, which towlower would leave alone.
char32_t foldRune(char32_t r) {
    // Runes whose simple folding is not reached through towlower/towupper.
    switch (r) {
    case 0x017F: return 's';      // long s
    case 0x212A: return 'k';      // Kelvin sign
    case 0x212B: return 0xE5;     // Angstrom sign
    case 0x1E9E: return 0xDF;     // capital sharp s
    case 0x03C2: return 0x03C3;   // final sigma
    case 0x03D0: return 0x03B2;
    case 0x03D1: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x1E9B: return 0x1E61;
    case 0x1FBE: return 0x03B9;
    case 0x0345: return 0x03B9;
    case 0x00B5: return 0x03BC;   // micro sign
    case 0x1C80: return 0x0432;   // the old Cyrillic letter shapes
    case 0x1C81: return 0x0434;
    case 0x1C82: return 0x043E;
    case 0x1C83: return 0x0441;
    case 0x1C84: case 0x1C85: return 0x0442;
    case 0x1C86: return 0x044A;
    case 0x1C87: return 0x0463;
    case 0x1C88: return 0xA64B;
    // Capital I with dot has no simple folding; towlower would make it "i".
    case 0x0130: return 0x0130;
    default: break;
    }
    // ASCII is settled without a locale, so it folds even when none can be created.
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
#ifdef _WIN32
    // Windows' wide characters hold 16 bits; its C runtime maps them through
    // the system's own tables under any locale but "C".
    if (r > 0xFFFF) return r;
    // Created once on first use and kept for the life of the process, as is the locale in the
    // other branch.
    static const _locale_t user = _create_locale(LC_CTYPE, "");
    if (!user) return r;
    return static_cast<char32_t>(_towlower_l(static_cast<wint_t>(r), user));
#else
    // The C locale knows no letters beyond ASCII; C.UTF-8 knows them all.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    // Without the locale, runes beyond ASCII and the table above compare by exact value.
    if (!utf8) return r;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
#endif
}

// Compares rune by rune, so equal texts may differ in byte length: the three-byte Kelvin sign
// matches "k". Foldings to several letters aren't done, so "ß" doesn't match "ss".
bool equalFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        size_t la, lb;
        char32_t ra = decodeRune(a, &la), rb = decodeRune(b, &lb);
        if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
        a.remove_prefix(la);
        b.remove_prefix(lb);
    }
    return a.empty() && b.empty();
}

// Writes the low byte of each unit first, with no byte order mark and no terminator: "A" becomes
// 41 00.
std::string toUtf16le(std::string_view s) {
    std::string out;
    // Enough for any input: an ASCII byte grows to two bytes, and longer sequences grow by less.
    out.reserve(s.size() * 2);
    auto unit = [&](char16_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    while (!s.empty()) {
        size_t len;
        char32_t r = decodeRune(s, &len);
        s.remove_prefix(len);
        if (r >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
            r -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (r >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(r));
        }
    }
    return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view in) {
    std::string out;
    // The exact output size: 4 bytes of input give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over. The missing ones count as zero bits and their places are
    // filled with '=', so "M" becomes "TQ==".
    if (size_t rest = in.size() - i) {
        unsigned v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Line breaks are skipped wherever they stand; other characters outside the alphabet, spaces
// included, give nullopt. Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> base64Decode(std::string_view text) {
    static const std::array<int, 256> value = [] {
        std::array<int, 256> v{};
        // The value -1 marks bytes outside the alphabet, as 0 is the value of 'A'.
        v.fill(-1);
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
        return v;
    }();
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') clean += c;
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = clean[i + k];
            if (c == '=') {
                // Padding only at the very end, in the last one or two places.
                if (i + 4 != clean.size() || k < 2) return std::nullopt;
                ++pad;
                v[k] = 0;
                continue;
            }
            // Once a '=' is seen, the rest of the group must be '=' too: "TQ=x" is refused.
            if (pad) return std::nullopt;
            v[k] = value[static_cast<unsigned char>(c)];
            if (v[k] < 0) return std::nullopt;
        }
        // Four values of 6 bits make 24 bits. For "TQ==" that is 19 << 18 | 16 << 12 = 0x4D0000,
        // and with pad at 2 only the first byte, "M", is written.
        unsigned n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::optional<int64_t> parseCount(std::string_view text, int base) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    // The whole text must be the number: "12x" stops early and is refused, as are a leading space
    // or '+', a "0x" prefix and a value too large for int64_t. from_chars accepts a minus sign,
    // hence the test of n.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

// Bytes beyond ASCII stay as they are and no locale is consulted, so the length never changes.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Upper-case digits are refused; text that may hold them has to go through lowerAscii first.
bool isSha256Hex(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Text without spaces, tabs or quotes is returned byte for byte, as its backslashes need no
// doubling there. Empty text becomes "" so that it still counts as an argument.
std::string winQuote(std::string_view s) {
    if (!s.empty() && s.find_first_of(" \t\"") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    // Length of the backslash run just before the current rune. Those backslashes are already in
    // out, so only the extra ones are added: for \" two more go in, making three before the quote.
    size_t backslashes = 0;
    while (!s.empty()) {
        size_t len;
        char32_t r = decodeRune(s, &len);
        s.remove_prefix(len);
        if (r == '\\') {
            ++backslashes;
        } else if (r == '"') {
            // n backslashes before a quote become 2n + 1.
            out.append(backslashes + 1, '\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        // Writing the rune anew replaces an invalid byte with the encoding of kBadRune.
        appendUtf8(out, r);
    }
    // A run at the end is doubled so that it doesn't escape the closing quote.
    out.append(backslashes, '\\');
    out += '"';
    return out;
}

}  // namespace quillhaven
