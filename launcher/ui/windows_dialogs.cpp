// The toolkit on Windows: the system's own progress window and error box.
#include "launcher/platform/window.h"
#include "launcher/ui/ui.h"

namespace quillhaven {

namespace {

class NativeHandle : public Dialogs::Handle {
public:
    explicit NativeHandle(std::unique_ptr<NativeProgress> window) : window_(std::move(window)) {}
    void setText(std::string_view text) override { window_->setText(text); }
    void setValue(int percent) override { window_->setValue(percent); }
    void close() override { window_->close(); }

private:
    std::unique_ptr<NativeProgress> window_;
};

class NativeToolkit : public Dialogs {
public:
    Result<std::unique_ptr<Handle>> openProgress(std::string_view title) override {
        return std::unique_ptr<Handle>(std::make_unique<NativeHandle>(TRY(NativeProgress::open(title))));
    }

    // Where the progress window can't be shown, no other window can.
    Result<std::unique_ptr<Handle>> openNotice(std::string_view) override {
        return fail("no window can be shown here");
    }

    Result<> showError(std::string_view title, std::string_view text) override {
        return showNativeError(title, text);
    }
};

}  // namespace

Dialogs& desktopDialogs() {
    static NativeToolkit dialogs;
    return dialogs;
}

}  // namespace quillhaven
