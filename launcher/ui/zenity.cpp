// zenity: the progress dialog fed through a pipe, and the error box.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/platform/files.h"
#include "launcher/platform/spawn.h"
#include "launcher/ui/dialogs.h"

namespace quillhaven {

namespace {

// zenity that cannot reach its display gives up within a few tens of
// milliseconds; a dialog still there after this long is taken as shown.
constexpr int kStartupGraceMs = 400;
// Wide enough for the title and every status line on one line each.
constexpr std::string_view kWidth = "--width=420";

// The icon option, when the launcher's icon is installed.
void addIcon(std::vector<std::string>& argv) {
    if (std::string icon = windowIcon(); !icon.empty()) argv.push_back("--window-icon=" + icon);
}

class ZenityHandle : public Dialogs::Handle {
public:
    ZenityHandle(pid_t pid, Fd input) : pid_(pid), input_(std::move(input)) {}
    ~ZenityHandle() override { close(); }

    void setText(std::string_view text) override { send("#" + zenityLine(text) + "\n"); }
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
        if (input_ && !writeToPipe(input_.get(), message)) input_.reset();
    }

    pid_t pid_;
    Fd input_;
};

// True when zenity closed its end of the pipe (by ending) within the grace
// period, as it does when it cannot open the display. It is reaped by the
// handle's close.
bool gaveUp(int input) {
    pollfd watch{input, 0, 0};
    int n;
    do n = ::poll(&watch, 1, kStartupGraceMs);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

}  // namespace

Result<std::unique_ptr<Dialogs::Handle>> zenityProgress(std::string_view title) {
    auto [output, input] = TRY(openPipe());
    Fd devNull = TRY(openFile("/dev/null", O_RDWR));
    std::vector<std::string> argv{"zenity", "--progress", "--no-cancel", std::string(kWidth),
                                  "--title=" + std::string(title)};
    addIcon(argv);
    pid_t pid = TRY(spawnChild("zenity", argv,
                               {.in = output.get(), .out = devNull.get(), .err = devNull.get(), .searchPath = true}));
    output.reset();
    const int writeEnd = input.get();
    auto dialog = std::make_unique<ZenityHandle>(pid, std::move(input));
    if (gaveUp(writeEnd)) {
        dialog.reset();
        return fail("zenity couldn't show the progress window");
    }
    return dialog;
}

Result<> zenityError(std::string_view title, std::string_view text) {
    // With --no-markup zenity shows the text as it is, backslashes included.
    std::vector<std::string> argv{"zenity", "--error", "--no-markup", "--title=" + std::string(title),
                                  "--text=" + std::string(text)};
    addIcon(argv);
    int status = TRY(runHelper(argv));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail("the error box was not confirmed");
}

}  // namespace quillhaven
