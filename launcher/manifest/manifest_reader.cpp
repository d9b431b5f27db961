// decodeManifest: the lenient manifest reader on nlohmann::json's SAX parser.
#include <nlohmann/json.hpp>

#include <vector>

#include "launcher/base/text.h"
#include "launcher/manifest/manifest.h"

namespace quillhaven {

namespace {

using json = nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr size_t kMaxMessage = 300;
// Numbers this long or shorter, without an exponent, fit a double.
constexpr size_t kLongestNumber = 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int unicodeEscape(std::string_view s, size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        int h = hexValue(s[k]);
        if (h < 0) return -1;
        v = v << 4 | h;
    }
    return v;
}

// Length of the JSON number at s[i], 0 when none starts there.
size_t numberLength(std::string_view s, size_t i) {
    size_t k = i;
    auto digits = [&] {
        size_t from = k;
        while (k < s.size() && isDigit(s[k])) ++k;
        return k > from;
    };
    if (k < s.size() && s[k] == '-') ++k;
    if (k < s.size() && s[k] == '0') ++k;
    else if (!digits()) return 0;
    if (k + 1 < s.size() && s[k] == '.' && isDigit(s[k + 1])) {
        ++k;
        digits();
    }
    if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
        size_t mark = k++;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (!digits()) k = mark;
    }
    return k - i;
}

// Copies the string literal starting at in[i] (its opening quote), mending
// what the lenient rules accept and the parser would not: invalid UTF-8 bytes
// and lone surrogate escapes each become U+FFFD. Returns the index after it.
size_t copyString(std::string_view in, size_t i, std::string& out) {
    out += in[i++];
    while (i < in.size()) {
        unsigned char c = in[i];
        if (c == '"') {
            out += '"';
            return i + 1;
        }
        if (c == '\\') {
            int unit = unicodeEscape(in, i);
            if (unit >= 0xD800 && unit < 0xDC00) {
                int low = unicodeEscape(in, i + 6);
                if (low >= 0xDC00 && low < 0xE000) {
                    out.append(in.substr(i, 12));
                    i += 12;
                } else {
                    out += "\\ufffd";
                    i += 6;
                }
            } else if (unit >= 0xDC00 && unit < 0xE000) {
                out += "\\ufffd";
                i += 6;
            } else {
                // Any other escape is left for the parser to judge; copying the
                // escaped byte keeps an escaped quote from ending the string.
                out += '\\';
                ++i;
                if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out += in[i++];
            }
            continue;
        }
        if (c < 0x80) {
            out += in[i++];
            continue;
        }
        size_t len;
        if (decodeRune(in.substr(i), &len) == kBadRune && len == 1) out += kReplacement;
        else out.append(in.substr(i, len));
        i += len;
    }
    return i;
}

// Prepares the body for the strict parser. Outside strings every byte is kept,
// except that a well-formed number with an exponent or of more than 20
// characters becomes 0.5: a number too large for a double must not fail a
// skipped value, and the one member that takes a number (the rollout's
// percent) wants a small whole number, which such a number never is.
Result<std::string> normalise(std::string_view in) {
    std::string out;
    out.reserve(in.size() + in.size() / 8);
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c == '"') {
            i = copyString(in, i, out);
            continue;
        }
        if (c == '-' || isDigit(c)) {
            if (size_t n = numberLength(in, i)) {
                const std::string_view number = in.substr(i, n);
                if (n <= kLongestNumber && number.find_first_of("eE") == std::string_view::npos) out += number;
                else out += "0.5";
                i += n;
                continue;
            }
        }
        // The parser takes NUL for the end of the input and would accept
        // whatever follows it.
        if (c == '\0') return fail("invalid character NUL at byte " + std::to_string(i));
        out += c;
        ++i;
    }
    return out;
}

// A parser message made fit for one log line: valid UTF-8, bounded length.
std::string tidyMessage(std::string_view text) {
    if (text.starts_with("[json.exception.")) {
        size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    std::string out;
    while (!text.empty() && out.size() < kMaxMessage) {
        size_t len;
        char32_t r = decodeRune(text, &len);
        appendUtf8(out, r == '\n' || r == '\r' ? U' ' : r);
        text.remove_prefix(len);
    }
    if (!text.empty()) out += "...";
    return out;
}

enum class Kind { Null, Bool, Number, String, Object, Array };

std::string_view kindName(Kind k) {
    switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Object: return "an object";
    case Kind::Array: return "an array";
    }
    return "";
}

using BuildMap = std::map<std::string, Build>;

// Reads the SAX events into a Manifest. Objects that the records know are
// tracked on a short stack; everything else is skipped by counting its depth,
// so deep nesting costs no stack.
class ManifestReader {
public:
    ManifestReader() { slot_.kind = SlotKind::Root; }

    Result<Manifest> result() && {
        if (error_) return fail(std::move(*error_));
        return std::move(manifest_);
    }

    bool null() { return value(Kind::Null); }
    bool boolean(bool) { return value(Kind::Bool); }
    bool number_integer(json::number_integer_t n) { return value(Kind::Number, nullptr, double(n)); }
    bool number_unsigned(json::number_unsigned_t n) { return value(Kind::Number, nullptr, double(n)); }
    bool number_float(json::number_float_t n, const json::string_t&) { return value(Kind::Number, nullptr, n); }
    bool string(json::string_t& s) { return value(Kind::String, &s); }
    bool binary(json::binary_t&) { return value(Kind::String); }
    bool start_object(std::size_t) { return value(Kind::Object); }
    bool start_array(std::size_t) { return value(Kind::Array); }

    bool end_array() {
        --skipDepth_;  // arrays are only ever skipped
        return true;
    }

    bool end_object() {
        if (skipDepth_ > 0) --skipDepth_;
        else frames_.pop_back();
        return true;
    }

    bool key(json::string_t& name) {
        if (skipDepth_ > 0) return true;
        Frame& f = frames_.back();
        slot_ = {};
        auto member = [&](std::string_view canonical) {
            if (!equalFold(name, canonical)) return false;
            slot_.path = f.path.empty() ? std::string(canonical) : f.path + "." + std::string(canonical);
            return true;
        };
        switch (f.kind) {
        case FrameKind::Top:
            if (member("version")) slot_.set(SlotKind::Text, &manifest_.version);
            else if (member("files")) slot_.setFiles(&manifest_.files);
            else if (member("launcher")) slot_.kind = SlotKind::Launcher;
            else if (member("rollout")) slot_.kind = SlotKind::Rollout;
            break;
        case FrameKind::Rollout:
            if (member("percent")) slot_.kind = SlotKind::Percent;
            else if (member("previous")) slot_.kind = SlotKind::Previous;
            break;
        case FrameKind::Previous:
            if (member("version")) slot_.set(SlotKind::Text, &manifest_.rollout->previous.version);
            else if (member("files")) slot_.setFiles(&manifest_.rollout->previous.files);
            break;
        case FrameKind::Launcher:
            if (member("version")) slot_.set(SlotKind::Text, &manifest_.launcher->version);
            else if (member("files")) slot_.setFiles(&manifest_.launcher->files);
            break;
        case FrameKind::Build:
            if (member("url")) slot_.set(SlotKind::Text, &f.build->url);
            else if (member("sha256")) slot_.set(SlotKind::Text, &f.build->sha256);
            else if (member("run")) slot_.set(SlotKind::Text, &f.build->run);
            else if (member("index")) {
                slot_.kind = SlotKind::Index;
                slot_.build = f.build;
            }
            break;
        case FrameKind::Index:
            if (member("url")) slot_.set(SlotKind::Text, &f.index->url);
            else if (member("sha256")) slot_.set(SlotKind::Text, &f.index->sha256);
            else if (member("store")) slot_.set(SlotKind::Text, &f.index->store);
            break;
        case FrameKind::Files:
            slot_.kind = SlotKind::Entry;
            slot_.files = f.files;
            slot_.entryKey = name;
            slot_.path = f.path + "[" + quote(name) + "]";
            break;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        error_ = Error(tidyMessage(e.what()));
        return false;
    }

private:
    enum class FrameKind { Top, Launcher, Rollout, Previous, Files, Build, Index };
    struct Frame {
        FrameKind kind;
        std::string path;
        BuildMap* files = nullptr;
        Build* build = nullptr;
        IndexRef* index = nullptr;
    };

    // Where the next value goes.
    enum class SlotKind { Skip, Root, Text, Files, Launcher, Rollout, Percent, Previous, Entry, Index };
    struct Slot {
        SlotKind kind = SlotKind::Skip;
        std::string path;
        std::string* text = nullptr;
        BuildMap* files = nullptr;
        Build* build = nullptr;
        std::string entryKey;
        void set(SlotKind k, std::string* t) { kind = k, text = t; }
        void setFiles(BuildMap* f) { kind = SlotKind::Files, files = f; }
    };

    bool wrongKind(Kind got, std::string_view want) {
        std::string where = slot_.path.empty() ? "the document" : slot_.path;
        error_ = Error(where + ": expected " + std::string(want) + ", got " + std::string(kindName(got)));
        return false;
    }

    bool value(Kind k, json::string_t* s = nullptr, double number = 0) {
        bool nests = k == Kind::Object || k == Kind::Array;
        if (skipDepth_ > 0 || slot_.kind == SlotKind::Skip) {
            if (nests) ++skipDepth_;
            return true;
        }
        switch (slot_.kind) {
        case SlotKind::Skip:
            break;
        case SlotKind::Root:
            // A body that is only null reads as an empty manifest.
            if (k == Kind::Object) frames_.push_back({FrameKind::Top, ""});
            else if (k != Kind::Null) return wrongKind(k, "an object");
            break;
        case SlotKind::Text:
            // null leaves the text as an earlier occurrence set it.
            if (k == Kind::String) *slot_.text = std::move(*s);
            else if (k != Kind::Null) return wrongKind(k, "a string");
            break;
        case SlotKind::Files:
            // A second files object adds to the first; null undoes it.
            if (k == Kind::Object) frames_.push_back({FrameKind::Files, slot_.path, slot_.files});
            else if (k == Kind::Null) slot_.files->clear();
            else return wrongKind(k, "an object");
            break;
        case SlotKind::Launcher:
            // A second launcher object is applied member by member.
            if (k == Kind::Object) {
                if (!manifest_.launcher) manifest_.launcher.emplace();
                frames_.push_back({FrameKind::Launcher, slot_.path});
            } else if (k == Kind::Null) {
                manifest_.launcher.reset();
            } else {
                return wrongKind(k, "an object");
            }
            break;
        case SlotKind::Rollout:
            // As launcher: a second rollout object is applied member by member.
            if (k == Kind::Object) {
                if (!manifest_.rollout) manifest_.rollout.emplace();
                frames_.push_back({FrameKind::Rollout, slot_.path});
            } else if (k == Kind::Null) {
                manifest_.rollout.reset();
            } else {
                return wrongKind(k, "an object");
            }
            break;
        case SlotKind::Percent:
            // As a text, null leaves what an earlier occurrence set.
            if (k == Kind::Number) manifest_.rollout->percent = number;
            else if (k != Kind::Null) return wrongKind(k, "a number");
            break;
        case SlotKind::Previous:
            if (k == Kind::Object) frames_.push_back({FrameKind::Previous, slot_.path});
            else if (k == Kind::Null) manifest_.rollout->previous = {};
            else return wrongKind(k, "an object");
            break;
        case SlotKind::Index:
            // As launcher: a second index object is applied member by member.
            if (k == Kind::Object) {
                if (!slot_.build->index) slot_.build->index.emplace();
                frames_.push_back({FrameKind::Index, slot_.path, nullptr, nullptr, &*slot_.build->index});
            } else if (k == Kind::Null) {
                slot_.build->index.reset();
            } else {
                return wrongKind(k, "an object");
            }
            break;
        case SlotKind::Entry: {
            // An entry is replaced whole, never merged; null stores an empty one.
            if (k != Kind::Object && k != Kind::Null) return wrongKind(k, "an object");
            Build& b = (*slot_.files)[slot_.entryKey] = Build{};
            if (k == Kind::Object) frames_.push_back({FrameKind::Build, slot_.path, nullptr, &b});
            break;
        }
        }
        slot_ = {};
        return true;
    }

    Manifest manifest_;
    std::vector<Frame> frames_;
    Slot slot_;
    size_t skipDepth_ = 0;
    std::optional<Error> error_;
};

}  // namespace

Result<Manifest> decodeManifest(std::string_view bytes) {
    // The parser would skip a byte-order mark silently; the format allows
    // nothing but white space around the value.
    if (bytes.starts_with("\xEF\xBB\xBF")) return fail("invalid byte-order mark before the value");
    std::string text = TRY(normalise(bytes));
    ManifestReader reader;
    bool parsed;
    try {
        parsed = json::sax_parse(text, &reader, json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return fail(tidyMessage(e.what()));
    }
    Result<Manifest> manifest = std::move(reader).result();
    if (!parsed && manifest) return fail("malformed manifest");
    return manifest;
}

}  // namespace quillhaven
