// xmessage, the X helper that is there when nothing better is: the error box,
// and a notice without a bar where no progress dialog can be shown.
#include "launcher/platform/files.h"
#include "launcher/platform/spawn.h"
#include "launcher/ui/dialogs.h"

namespace quillhaven {

namespace {

// xmessage's window is as wide as its longest line; lines this long fit a
// small screen in its usual font.
constexpr size_t kXmessageColumns = 70;

// A window that shows one text and has no button: each new text replaces
// the window, and close ends the last one.
class NoticeWindow : public Dialogs::Handle {
public:
    explicit NoticeWindow(std::string title) : title_(std::move(title)) {}
    ~NoticeWindow() override { close(); }

    void setText(std::string_view text) override {
        close();
        show(text);
    }
    void setValue(int) override {}
    void close() override { xmessage_.stop(); }

private:
    // A notice that can't be shown costs nothing: the terminal has the same lines.
    void show(std::string_view text) {
        auto pipe = openPipe();
        auto devNull = openNullDevice();
        if (!pipe || !devNull) return;
        auto [readEnd, writeEnd] = std::move(*pipe);
        auto xmessage = spawnChild(
            "xmessage", {"xmessage", "-title", title_, "-buttons", "", "-center", "-file", "-"},
            {.in = readEnd.get(), .out = devNull->get(), .err = devNull->get(), .searchPath = true});
        if (!xmessage) return;
        xmessage_ = std::move(*xmessage);
        readEnd.reset();
        // The text goes through standard input, where nothing in it is an option.
        (void)writeToPipe(writeEnd,
                          wrapLines(std::string(text) + "\n\nThis window closes by itself.", kXmessageColumns));
    }

    std::string title_;
    Process xmessage_;
};

}  // namespace

std::unique_ptr<Dialogs::Handle> xmessageNotice(std::string_view title) {
    return std::make_unique<NoticeWindow>(std::string(title));
}

Result<> xmessageError(std::string_view title, std::string_view text) {
    // The text goes through standard input, where nothing in it is an option.
    const ExitStatus status = TRY(runHelper({"xmessage", "-title", std::string(title), "-buttons", "OK:0", "-default",
                                             "OK", "-center", "-file", "-"},
                                            wrapLines(text, kXmessageColumns)));
    if (status.succeeded()) return {};
    return fail("the error box was not confirmed");
}

}  // namespace quillhaven
