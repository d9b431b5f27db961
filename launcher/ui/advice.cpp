/*
 * Turns the cause held in an error's code into one sentence for the player, and joins it to the
 * error's own text for the error box. errorBoxText asks advice first, and an empty answer leaves
 * the error's text standing alone. Network failures are tested before disk and permission ones,
 * and the first match decides.
 */
#include "launcher/ui/advice.h"

#include <cerrno>

#include "launcher/platform/http.h"

namespace quillhaven {

namespace {

#ifdef EDQUOT
constexpr int kQuotaExceeded = EDQUOT;
#else
constexpr int kQuotaExceeded = ENOSPC;  // Windows reports a full quota as a full disk
#endif

// Number and category must both match: an equal number in another category is a different error.
bool isErrno(const Error& error, int errnum) {
    return error.code() == std::error_code(errnum, std::generic_category());
}

}  // namespace

std::string advice(const Error& error) {
    const std::error_code code = error.code();
    if (code == HttpFailure::noConnection)
        return "Check that this computer is connected to the internet; if it is, the update server may be down, "
               "so try again later.";
    if (code == HttpFailure::untrustedCertificate)
        return "This computer doesn't trust the update server's certificate: check that the date and time are set "
               "correctly and that the system's updates are installed.";
    if (code == HttpFailure::serverStatus || code == HttpFailure::notFound)
        return "The update server isn't working properly right now: try again later.";
    // Where kQuotaExceeded is itself ENOSPC, the second test merely repeats the first.
    if (isErrno(error, ENOSPC) || isErrno(error, kQuotaExceeded))
        return "There's no room left on the disk: free some space, then start Quillhaven again.";
    if (isErrno(error, EACCES) || isErrno(error, EPERM) || isErrno(error, EROFS))
        return "Quillhaven isn't allowed to use the folder or file named above: check that it belongs to you and "
               "isn't read-only, then start Quillhaven again.";
    return "";
}

std::string errorBoxText(const Error& error) {
    const std::string more = advice(error);
    if (more.empty()) return error.text();
    return error.text() + "\n\n" + more;
}

}  // namespace quillhaven
