#include "launcher/manifest/version_name.h"

#include <string>

#include "launcher/base/text.h"

namespace quillhaven {

Result<> checkVersionName(std::string_view version) {
    // "<version>.partial" is the staging folder's name, which must fit in
    // one folder name too.
    constexpr size_t kLongest = 255 - kStagingSuffix.size();
    // Anything but one folder name would make the install act outside
    // versions/; white space at either end would be lost when current is
    // read back; a control character has no place in a folder name.
    bool plain = !version.empty() && version != "." && version != ".." &&
                 version.find('/') == std::string_view::npos && trimSpace(version).size() == version.size();
    for (std::string_view rest = version; plain && !rest.empty();) {
        size_t len = 0;
        plain = !isControl(decodeRune(rest, &len));
        rest.remove_prefix(len);
    }
    if (!plain)
        return fail("is not one plain folder name (no \"/\", no control characters, no white space at either end, "
                    "not \".\" or \"..\")");
    // The next install would take it for a stopped one's staging folder and remove it.
    if (version.ends_with(kStagingSuffix)) return fail("ends in \".partial\", which the launcher keeps for unfinished installs");
    if (version.size() > kLongest) return fail("is longer than " + std::to_string(kLongest) + " bytes");
    return {};
}

Result<VersionName> VersionName::of(std::string_view text) {
    if (auto plain = checkVersionName(text); !plain) return fail("bad version " + quote(text) + ": " + plain.error().text());
    return VersionName(std::string(text));
}

}  // namespace quillhaven
