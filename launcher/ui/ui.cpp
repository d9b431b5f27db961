/*
 * Shows progress in a dialog or on the terminal, and a fatal error in a box. newWindow picks the
 * sink once, falling back from a progress window to the terminal with a notice, then to the
 * terminal alone, and pairs it with an action that closes what was opened. Sink and action share
 * the dialog's handle, so it lives until both are gone.
 */
#include "launcher/ui/ui.h"

#include <algorithm>

#include "launcher/platform/files.h"
#include "launcher/platform/log.h"
#include "launcher/ui/advice.h"

namespace quillhaven {

namespace {

constexpr int64_t kMB = 1 << 20;

// done × 100 ÷ total in signed 64-bit arithmetic, wrapping instead of
// overflowing for absurd byte counts.
int64_t percent(int64_t done, int64_t total) {
    int64_t scaled;
    __builtin_mul_overflow(done, int64_t{100}, &scaled);
    // total must not be 0, which both callers ensure by returning early when it is below 1.
    return scaled / total;
}

// The words before the count: what the bytes are being put through.
std::string_view doing(Work work) {
    switch (work) {
    case Work::download: return "Downloading...";
    case Work::write: return "Writing...";
    case Work::check: return "Checking...";
    }
    return "";
}

}  // namespace

void Window::status(std::string_view text) { dlg->setText(text); }

void Window::fraction(int64_t done, int64_t total, Work work) {
    if (total < 1) return;
    // The bar's scale is 0 to 100, whatever a server claims.
    int64_t value = std::clamp<int64_t>(percent(done, total), 0, 100);
    dlg->setValue(static_cast<int>(value));
    // Megabytes are rounded down: 1.5 MB of 3 MB sets the bar to 50 and reads "1 of 3 MB".
    dlg->setText(std::string(doing(work)) + " " + std::to_string(done >> 20) + " of " + std::to_string(total / kMB) + " MB");
}

void Console::status(std::string_view text) {
    (void)writeToOutput(std::string(text) + "\n");
    setOutputLineOpen(false);
}

void Console::fraction(int64_t done, int64_t total, Work work) {
    if (total < 1) return;
    // The carriage return goes back to the start of the line, so each report overwrites the one
    // before.
    std::string line = "\r" + std::string(doing(work)) + " " + std::to_string(percent(done, total)) + "% (" +
                       std::to_string(done >> 20) + " of " + std::to_string(total / kMB) + " MB)";
    if (done == total) line += "\n";
    (void)writeToOutput(line);
    // The line stays open until the report that completes the work has ended it with a line break.
    setOutputLineOpen(done != total);
}

void ConsoleWithNotice::status(std::string_view text) {
    // Byte counts stay on the terminal, because fraction is inherited from Console unchanged.
    Console::status(text);
    notice->setText(text);
}

ProgressWindow newWindow(std::string_view title, Dialogs& dialogs) {
    if (auto dlg = dialogs.openProgress(title)) {
        // The sink and the close action each hold the handle, so neither depends on the other
        // still existing.
        std::shared_ptr<Dialogs::Handle> handle = std::move(*dlg);
        return {std::make_unique<Window>(handle), [handle] { handle->close(); }};
    }
    auto notice = dialogs.openNotice(title);
    if (!notice) return {std::make_unique<Console>(), [] {}};
    std::shared_ptr<Dialogs::Handle> handle = std::move(*notice);
    return {std::make_unique<ConsoleWithNotice>(handle), [handle] { handle->close(); }};
}

void complain(const Error& error, Dialogs& dialogs) {
    // The advice appears in the box only; standard error gets the error's own text.
    if (!dialogs.showError("Quillhaven", errorBoxText(error))) (void)writeToError(error.text() + "\n");
}

}  // namespace quillhaven
