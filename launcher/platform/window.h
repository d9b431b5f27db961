// The system's own windows, where the system has them (Windows): a progress
// window and an error box, each carrying the icon the executable holds as
// its resource 1.
#pragma once

#include <memory>
#include <string_view>

#include "launcher/base/error.h"

namespace quillhaven {

// A window with a title, one line of text and a bar, without Cancel. It runs
// its own thread, so it stays responsive while the launcher works; each call
// returns once the window has taken it, or at once when it has gone. The
// bar moves on its own until the first value. The player can't close it; a
// close asked by the system (the session ending, a task manager) notes a
// stop as Ctrl-C does.
class NativeProgress {
public:
    // An error when no window can be shown.
    static Result<std::unique_ptr<NativeProgress>> open(std::string_view title);
    virtual ~NativeProgress() = default;
    virtual void setText(std::string_view text) = 0;
    // 0 to 100.
    virtual void setValue(int percent) = 0;
    // Returns once the window has gone.
    virtual void close() = 0;
};

// An error box with an OK button; an error when none could be shown.
Result<> showNativeError(std::string_view title, std::string_view text);

}  // namespace quillhaven
