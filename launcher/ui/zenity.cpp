// zenity: the progress dialog fed through a pipe, and the error box.
#include <chrono>

#include "launcher/platform/files.h"
#include "launcher/platform/spawn.h"
#include "launcher/ui/dialogs.h"

namespace quillhaven {

namespace {

// zenity that cannot reach its display gives up within a few tens of
// milliseconds; a dialog still there after this long is taken as shown.
constexpr std::chrono::milliseconds kStartupGrace{400};
// Wide enough for the title and every status line on one line each.
constexpr std::string_view kWidth = "--width=420";

// The icon option, when the launcher's icon is installed.
void addIcon(std::vector<std::string>& argv) {
    if (std::string icon = windowIcon(); !icon.empty()) argv.push_back("--window-icon=" + icon);
}

class ZenityHandle : public Dialogs::Handle {
public:
    ZenityHandle(Process zenity, Fd input) : zenity_(std::move(zenity)), input_(std::move(input)) {}
    ~ZenityHandle() override { close(); }

    void setText(std::string_view text) override { send("#" + zenityLine(text) + "\n"); }
    void setValue(int percent) override { send(std::to_string(percent) + "\n"); }

    void close() override {
        input_.reset();
        zenity_.stop();
    }

private:
    void send(const std::string& message) {
        if (input_ && !writeToPipe(input_, message)) input_.reset();
    }

    Process zenity_;
    Fd input_;
};

// True when zenity closed its end of the pipe (by ending) within the grace
// period, as it does when it cannot open the display. It is reaped by the
// handle's close.
bool gaveUp(const Fd& input) {
    auto closed = waitForPipe(input, kStartupGrace);
    return closed && *closed;
}

}  // namespace

Result<std::unique_ptr<Dialogs::Handle>> zenityProgress(std::string_view title) {
    auto [output, input] = TRY(openPipe());
    Fd devNull = TRY(openNullDevice());
    std::vector<std::string> argv{"zenity", "--progress", "--no-cancel", std::string(kWidth),
                                  "--title=" + std::string(title)};
    addIcon(argv);
    Process zenity = TRY(spawnChild("zenity", argv, {.in = output.get(), .out = devNull.get(), .err = devNull.get(),
                                                     .searchPath = true}));
    output.reset();
    const bool shown = !gaveUp(input);
    auto dialog = std::make_unique<ZenityHandle>(std::move(zenity), std::move(input));
    if (!shown) {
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
    if (TRY(runHelper(argv)).succeeded()) return {};
    return fail("the error box was not confirmed");
}

}  // namespace quillhaven
