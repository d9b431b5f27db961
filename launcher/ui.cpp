#include "launcher/ui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "launcher/files.h"
#include "launcher/spawn.h"

namespace {

constexpr int64_t kMB = 1 << 20;
// zenity that cannot reach its display gives up within a few tens of
// milliseconds; a dialog still there after this long is taken as shown.
constexpr int kStartupGraceMs = 400;

// done × 100 ÷ total in signed 64-bit arithmetic, wrapping instead of
// overflowing for absurd byte counts.
int64_t percent(int64_t done, int64_t total) {
    int64_t scaled;
    __builtin_mul_overflow(done, int64_t{100}, &scaled);
    return scaled / total;
}

bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

Result<Fd> openDevNull() { return openFile("/dev/null", O_RDWR); }

// Writes one message to the dialog's pipe. SIGPIPE is held back while doing
// so, so a vanished dialog costs an EPIPE even where SIGPIPE is not ignored.
bool writeToDialog(int fd, std::string_view message) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    bool ok = static_cast<bool>(writeAll(fd, message, "zenity"));
    if (!ok) {
        // Drop the SIGPIPE this write raised before the mask is restored.
        const timespec now{};
        while (sigtimedwait(&pipeOnly, nullptr, &now) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

class zenityProgress : public Dialogs::Handle {
public:
    zenityProgress(pid_t pid, Fd input) : pid_(pid), input_(std::move(input)) {}
    ~zenityProgress() override { close(); }

    void setText(std::string_view text) override {
        std::string line = "#";
        for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
        send(line + "\n");
    }
    void setValue(int percent) override { send(std::to_string(percent) + "\n"); }

    void close() override {
        input_.reset();
        if (pid_ < 0) return;
        ::kill(pid_, SIGTERM);
        (void)waitChild(pid_);
        pid_ = -1;
    }

private:
    void send(const std::string& message) {
        if (input_ && !writeToDialog(input_.get(), message)) input_.reset();
    }

    pid_t pid_;
    Fd input_;
};

class zenityToolkit : public Dialogs {
public:
    Result<std::unique_ptr<Handle>> openProgress(std::string_view title) override {
        TRY(checkDisplay());
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::sys("pipe", errno));
        Fd output(ends[0]), input(ends[1]);
        Fd devNull = TRY(openDevNull());
        pid_t pid = TRY(spawnChild("zenity",
                                   {"zenity", "--progress", "--no-cancel", "--title=" + std::string(title)},
                                   {.in = output.get(), .out = devNull.get(), .err = devNull.get(), .searchPath = true}));
        output.reset();
        auto dialog = std::make_unique<zenityProgress>(pid, std::move(input));
        if (gaveUp(ends[1])) {
            dialog.reset();
            return fail("zenity couldn't show the progress window");
        }
        return dialog;
    }

    Result<> showError(std::string_view title, std::string_view text) override {
        TRY(checkDisplay());
        Fd devNull = TRY(openDevNull());
        pid_t pid = TRY(spawnChild("zenity",
                                   {"zenity", "--error", "--no-markup", "--title=" + std::string(title),
                                    "--text=" + std::string(text)},
                                   {.in = devNull.get(), .out = devNull.get(), .err = devNull.get(), .searchPath = true}));
        int status = TRY(waitChild(pid));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        return fail("the error box was not confirmed");
    }

private:
    static Result<> checkDisplay() {
        if (!haveDisplay()) return fail("no display to show a window on");
        return {};
    }

    // True when zenity closed its end of the pipe (by ending) within the
    // grace period, as it does when it cannot open the display. It is reaped
    // by the handle's close.
    static bool gaveUp(int input) {
        pollfd watch{input, 0, 0};
        int n;
        do n = ::poll(&watch, 1, kStartupGraceMs);
        while (n < 0 && errno == EINTR);
        return n > 0;
    }
};

void writeOut(int fd, std::string_view text) { (void)writeAll(fd, text, "standard output"); }

}  // namespace

Dialogs& zenityDialogs() {
    static zenityToolkit dialogs;
    return dialogs;
}

void window::Status(std::string_view text) { dlg->setText(text); }

void window::Fraction(int64_t done, int64_t total) {
    if (total < 1) return;
    // The bar's scale is 0 to 100, whatever a server claims.
    int64_t value = std::clamp<int64_t>(percent(done, total), 0, 100);
    dlg->setValue(static_cast<int>(value));
    dlg->setText("Downloading... " + std::to_string(done >> 20) + " of " + std::to_string(total / kMB) + " MB");
}

void console::Status(std::string_view text) { writeOut(STDOUT_FILENO, std::string(text) + "\n"); }

void console::Fraction(int64_t done, int64_t total) {
    if (total < 1) return;
    std::string line = "\rDownloading... " + std::to_string(percent(done, total)) + "% (" +
                       std::to_string(done >> 20) + " of " + std::to_string(total / kMB) + " MB)";
    if (done == total) line += "\n";
    writeOut(STDOUT_FILENO, line);
}

ProgressWindow newWindow(std::string_view title, Dialogs& dialogs) {
    auto dlg = dialogs.openProgress(title);
    if (!dlg) return {std::make_unique<console>(), [] {}};
    std::shared_ptr<Dialogs::Handle> handle = std::move(*dlg);
    return {std::make_unique<window>(handle), [handle] { handle->close(); }};
}

void complain(std::string_view text, Dialogs& dialogs) {
    if (!dialogs.showError("Quillhaven", text)) writeOut(STDERR_FILENO, std::string(text) + "\n");
}
