/*
 * Works out which version a release keeps for the installs outside its share, going by the upload
 * folder's previous manifest; a share of 100 is stored as no rollout at all.
 */
#include "publish/rollout.h"

#include <charconv>

namespace quillhaven {

Result<int> parsePercent(std::string_view option, std::string_view text) {
    int percent = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), percent);
    // The end check turns down trailing text such as "50%", which from_chars alone would read as
    // 50.
    if (ec != std::errc() || end != text.data() + text.size() || percent < 0 || percent > 100)
        return fail(std::string(option) + " must be a whole number from 0 to 100");
    return percent;
}

Result<> setRollout(Manifest& m, const std::optional<Manifest>& previous, int percent) {
    if (!previous)
        return fail("a rollout keeps the version the upload folder's manifest names, and there is none: "
                    "release the first version to every install");
    if (previous->version == m.version) {
        if (!previous->rollout)
            return fail("the upload folder's manifest ships " + quote(m.version) +
                        " to every install already: roll out another version");
        // The previous manifest names this same version, so the one to keep is the one its rollout
        // already holds.
        m.rollout = previous->rollout;
    } else {
        m.rollout = Rollout{.previous = {previous->version, previous->files}};
    }
    m.rollout->percent = percent;
    if (percent == 100) m.rollout.reset();
    return {};
}

void keepRollout(Manifest& m, const std::optional<Manifest>& previous) {
    if (previous && previous->version == m.version) m.rollout = previous->rollout;
}

}  // namespace quillhaven
