/*
 * Picks between the manifest's release and the one before it while a rollout is under way. The
 * choice is computed from a hash, not drawn at random, so an install gets the same answer at each
 * start.
 */
#include "launcher/app/rollout.h"

#include <cstdint>

#include "launcher/install/install_id.h"
#include "launcher/platform/log.h"
#include "launcher/transfer/checksum.h"

namespace quillhaven {

namespace {

// Steps of a hundredth of a percent: at 25 percent, remainders 0 to 2499 are in.
constexpr uint64_t kShareSteps = 10000;

// Expects lowercase hex; an uppercase digit would give a negative number.
int hexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

Result<bool> inRolloutShare(std::string_view installId, std::string_view version, int percent) {
    const std::string digest = TRY(sha256Hex(std::string(installId) + std::string(version)));
    uint64_t first = 0;
    // Sixteen hex digits of four bits fill the 64 bits exactly, the first digit ending up highest.
    for (char c : std::string_view(digest).substr(0, 16)) first = first << 4 | uint64_t(hexDigit(c));
    return first % kShareSteps < uint64_t(percent) * (kShareSteps / 100);
}

Result<GameRelease> chooseRelease(System& sys, const std::string& dir, const Manifest& m, std::string_view os) {
    GameRelease current{m.version, m.files};
    if (!m.rollout) return current;
    // A rollout without a percent counts as 0: the previous release is chosen.
    const int percent = int(m.rollout->percent.value_or(0));
    const std::string reach = "the rollout of " + m.version + " reaches " + std::to_string(percent) + "% of installs";
    bool in = percent == 100;
    if (percent > 0 && percent < 100) in = TRY(inRolloutShare(TRY(installId(sys, dir)), m.version, percent));
    if (in) {
        logLine(reach + ": this one takes it");
        return current;
    }
    const GameRelease& previous = m.rollout->previous;
    if (!previous.files.contains(std::string(os)))
        return fail(reach + ", and " + previous.version + ", which this one stays on, has no build for " +
                    std::string(os));
    logLine(reach + ": this one stays on " + previous.version);
    return previous;
}

}  // namespace quillhaven
