// decodeManifest on any bytes. Beyond crashes and leaks it checks two rules
// of the reader: every text it hands back is valid UTF-8 (invalid bytes
// become U+FFFD), and white space around the document changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/base/text.h"
#include "launcher/manifest/manifest.h"

using namespace quillhaven;

namespace {

// Decodes one rune at a time and drops the bytes it took. The bytes EF BF BD pass because len is
// 3, while a lone FF also gives kBadRune but with another len, and fails. Empty text passes.
bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        size_t len = 0;
        // A literal U+FFFD decodes like a bad byte but takes three bytes.
        if (decodeRune(s, &len) == kBadRune && len != 3) return false;
        s.remove_prefix(len);
    }
    return true;
}

bool validBuilds(const std::map<std::string, Build>& files) {
    for (const auto& [os, build] : files)
        if (!validUtf8(os) || !validUtf8(build.url) || !validUtf8(build.sha256) || !validUtf8(build.run)) return false;
    return true;
}

// Maps keep their keys sorted, so equal maps line up when walked in step. The size test comes
// first because the loop checks only i against its end, and j would run past a shorter b.
bool sameBuilds(const std::map<std::string, Build>& a, const std::map<std::string, Build>& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || i->second.url != j->second.url || i->second.sha256 != j->second.sha256 ||
            i->second.run != j->second.run)
            return false;
    return true;
}

bool sameRollout(const std::optional<Rollout>& a, const std::optional<Rollout>& b) {
    // When either is absent, they match only if both are; past this line both can be dereferenced.
    if (!a || !b) return a.has_value() == b.has_value();
    return a->percent == b->percent && a->previous.version == b->previous.version &&
           sameBuilds(a->previous.files, b->previous.files);
}

bool same(const Manifest& a, const Manifest& b) {
    if (a.version != b.version || !sameBuilds(a.files, b.files) || a.launcher.has_value() != b.launcher.has_value() ||
        !sameRollout(a.rollout, b.rollout))
        return false;
    // The launchers' presence was compared above, so a.launcher being set means b.launcher is too.
    return !a.launcher || (a.launcher->version == b.launcher->version && sameBuilds(a.launcher->files, b.launcher->files));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Result<Manifest> plain = decodeManifest(bytes);
    Result<Manifest> padded = decodeManifest(" \t\r\n" + std::string(bytes) + "\n ");
    // A refusal has to survive the padding as well, and once plain is known to hold a value, so
    // does padded.
    if (plain.has_value() != padded.has_value()) abort();
    if (!plain) return 0;
    if (!same(*plain, *padded)) abort();
    const Manifest& m = *plain;
    // Checking plain alone covers padded too, since same has just compared all these texts.
    if (!validUtf8(m.version) || !validBuilds(m.files)) abort();
    if (m.launcher && (!validUtf8(m.launcher->version) || !validBuilds(m.launcher->files))) abort();
    if (m.rollout && (!validUtf8(m.rollout->previous.version) || !validBuilds(m.rollout->previous.files))) abort();
    return 0;
}
