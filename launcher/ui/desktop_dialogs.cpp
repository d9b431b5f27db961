// The toolkit on a Linux desktop: the helpers of dialogs.h, each run as a
// child process.
#include "launcher/platform/spawn.h"
#include "launcher/ui/dialogs.h"

namespace quillhaven {

namespace {

// A variable that is set but empty counts as unset, so an empty DISPLAY still leaves
// WAYLAND_DISPLAY to decide.
bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!environmentVariable(name).value_or("").empty()) return true;
    }
    return false;
}

Result<> checkDisplay() {
    if (!haveDisplay()) return fail("no display to show a window on");
    return {};
}

class DesktopToolkit : public Dialogs {
public:
    Result<std::unique_ptr<Handle>> openProgress(std::string_view title) override {
        TRY(checkDisplay());
        auto zenity = zenityProgress(title);
        // Only a zenity that isn't installed leads on to kdialog. Any other failure goes back to
        // the caller, as does the missing-zenity error when there is no session bus.
        if (zenity || !helperMissing(zenity.error())) return zenity;
        // kdialog's progress window is driven over the session bus.
        if (!haveSessionBus()) return zenity;
        return kdialogProgress(title);
    }

    Result<std::unique_ptr<Handle>> openNotice(std::string_view title) override {
        TRY(checkDisplay());
        return xmessageNotice(title);
    }

    Result<> showError(std::string_view title, std::string_view text) override {
        TRY(checkDisplay());
        auto shown = zenityError(title, text);
        // A box that was shown but not confirmed is an error too, so moving on after just any
        // failure could show the player the same message twice.
        if (shown || !helperMissing(shown.error())) return shown;
        shown = kdialogError(title, text);
        if (shown || !helperMissing(shown.error())) return shown;
        return xmessageError(title, text);
    }
};

}  // namespace

Dialogs& desktopDialogs() {
    // Built at the first call and shared by later ones; it holds no data.
    static DesktopToolkit dialogs;
    return dialogs;
}

}  // namespace quillhaven
