// What the player sees besides the log: progress sinks (a dialog window, the
// terminal, or nothing) and the fatal-error message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/base/error.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// The dialog toolkit's five operations, behind an interface so that tests
// can substitute a recording fake.
class Dialogs {
public:
    class Handle {
    public:
        virtual ~Handle() = default;
        virtual void setText(std::string_view text) = 0;
        virtual void setValue(int percent) = 0;
        // Ends the dialog and returns once it has gone.
        virtual void close() = 0;
    };
    virtual ~Dialogs() = default;
    // A progress dialog without a Cancel button, or an error when none can be shown.
    virtual Result<std::unique_ptr<Handle>> openProgress(std::string_view title) = 0;
    // For a desktop where no progress dialog can be shown: a plain window
    // without a bar, showing the latest text it was given until it is
    // closed (setValue does nothing); an error when there is no display.
    virtual Result<std::unique_ptr<Handle>> openNotice(std::string_view title) = 0;
    // No error only when the player confirmed the box.
    virtual Result<> showError(std::string_view title, std::string_view text) = 0;
};

// The real toolkit: zenity, or on a desktop without it kdialog (its progress
// window only with a session bus) and, for the error box and the notice,
// xmessage; each run as a child process.
Dialogs& desktopDialogs();
// The icon the dialogs' windows carry whenever that file exists; set once at
// start.
void useWindowIcon(std::string path);

class Window : public Progress {
public:
    explicit Window(std::shared_ptr<Dialogs::Handle> dlg) : dlg(std::move(dlg)) {}
    void fraction(int64_t done, int64_t total, Work work) override;
    void status(std::string_view text) override;
    // Shared with the close action from newWindow.
    std::shared_ptr<Dialogs::Handle> dlg;
};

class Console : public Progress {
public:
    void fraction(int64_t done, int64_t total, Work work) override;
    void status(std::string_view text) override;
};

// The console sink that also shows each status line in a notice window, so
// that a player who started the launcher from the desktop sees it at work.
class ConsoleWithNotice : public Console {
public:
    explicit ConsoleWithNotice(std::shared_ptr<Dialogs::Handle> notice) : notice(std::move(notice)) {}
    void status(std::string_view text) override;
    // Shared with the close action from newWindow.
    std::shared_ptr<Dialogs::Handle> notice;
};

struct ProgressWindow {
    std::unique_ptr<Progress> sink;
    std::function<void()> close;
};

// A window sink; when no dialog can be opened, the console sink, with a
// notice window where there is a display.
ProgressWindow newWindow(std::string_view title, Dialogs& dialogs = desktopDialogs());

// Shows the error's text in an error box with advice for the player, and
// the text alone on standard error when the box fails.
void complain(const Error& error, Dialogs& dialogs = desktopDialogs());

}  // namespace quillhaven
