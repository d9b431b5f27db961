// kdialog: the error box, and the progress window, which kdialog leaves to a
// helper process of its own that is driven over the session bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "launcher/platform/files.h"
#include "launcher/platform/spawn.h"
#include "launcher/ui/dialogs.h"

namespace quillhaven {

namespace {

// How long kdialog may take to put its window up and name it.
constexpr int kStartupMs = 15'000;
// How long a closed window may take to go away.
constexpr auto kClosingTime = std::chrono::seconds(10);
constexpr std::string_view kInterface = "org.kde.kdialog.ProgressDialog";

std::vector<std::string> withIcon(std::vector<std::string> argv) {
    if (std::string icon = windowIcon(); !icon.empty()) {
        argv.insert(argv.begin() + 1, icon);
        argv.insert(argv.begin() + 1, "--icon");
    }
    return argv;
}

// The first line kdialog prints, "<bus name> <object path>", read within the
// time limit.
Result<std::string> readReference(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        int n = ::poll(&watch, 1, kStartupMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("kdialog didn't open its progress window in time");
        const size_t got = TRY(readSome(fd, buf, sizeof buf, "kdialog"));
        if (got == 0) return out;
        out.append(buf, got);
        if (out.find('\n') != std::string::npos || out.size() > 4096) return out;
    }
}

class KdialogHandle : public Dialogs::Handle {
public:
    KdialogHandle(std::string service, std::string path) : service_(std::move(service)), path_(std::move(path)) {}
    ~KdialogHandle() override { close(); }

    // Each update is one call over the bus; repeating what the window
    // already shows changes nothing, so it is left out.
    void setText(std::string_view text) override {
        if (text == text_) return;
        text_ = text;
        (void)call({std::string(kInterface) + ".setLabelText", "string:" + qtPlainText(text)});
    }
    void setValue(int percent) override {
        if (percent == value_) return;
        value_ = percent;
        (void)call({"org.freedesktop.DBus.Properties.Set", "string:" + std::string(kInterface), "string:value",
                    "variant:int32:" + std::to_string(percent)});
    }
    // The window is gone once its helper has left the bus; the game must not
    // start beneath it.
    void close() override {
        if (gone_) return;
        if (call({std::string(kInterface) + ".close"})) waitUntilGone();
        gone_ = true;
    }

    // Waits for the window to answer; once it has not, it is taken as gone.
    Result<> call(const std::vector<std::string>& method) {
        if (gone_) return fail("the progress window has gone");
        std::vector<std::string> argv{"dbus-send", "--session", "--print-reply", "--dest=" + service_, path_};
        argv.insert(argv.end(), method.begin(), method.end());
        auto status = runHelper(argv);
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
        gone_ = true;
        return fail("the progress window didn't answer");
    }

private:
    // Pings the helper until the bus says it has no such name, for a bounded time.
    void waitUntilGone() const {
        const auto deadline = std::chrono::steady_clock::now() + kClosingTime;
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = runHelper({"dbus-send", "--session", "--print-reply", "--dest=" + service_, path_,
                                     "org.freedesktop.DBus.Peer.Ping"});
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string service_, path_;
    std::string text_;
    int value_ = 0;
    bool gone_ = false;
};

}  // namespace

Result<std::unique_ptr<Dialogs::Handle>> kdialogProgress(std::string_view title) {
    auto [output, input] = TRY(openPipe());
    Fd devNull = TRY(openFile("/dev/null", O_RDWR));
    pid_t pid = TRY(spawnChild(
        "kdialog", withIcon({"kdialog", "--title", std::string(title), "--progressbar", "", "100"}),
        {.in = devNull.get(), .out = input.get(), .err = devNull.get(), .searchPath = true}));
    input.reset();
    auto reference = readReference(output.get());
    // kdialog ends once its helper shows the window; one that hangs is ended.
    if (!reference) ::kill(pid, SIGTERM);
    (void)waitChild(pid);
    if (!reference) return fail(reference.error());
    size_t space = reference->find(' ');
    size_t end = reference->find('\n');
    if (space == std::string::npos || end == std::string::npos || end < space)
        return fail("kdialog couldn't show the progress window");
    auto dialog = std::make_unique<KdialogHandle>(reference->substr(0, space),
                                                  reference->substr(space + 1, end - space - 1));
    // The player can't cancel a download; this first call also proves the bus works.
    TRY(dialog->call({std::string(kInterface) + ".showCancelButton", "boolean:false"}));
    return dialog;
}

Result<> kdialogError(std::string_view title, std::string_view text) {
    int status = TRY(runHelper(withIcon({"kdialog", "--title", std::string(title), "--error", qtPlainText(text)})));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail("the error box was not confirmed");
}

}  // namespace quillhaven
