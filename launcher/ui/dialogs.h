// The desktop's dialog helpers behind desktopDialogs(): zenity first, kdialog
// where a KDE desktop has no zenity, xmessage for the error box as the last
// resort and for the notice. Each runs as a child process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform/spawn.h"
#include "launcher/ui/ui.h"

namespace quillhaven {

// The icon for the dialogs' windows, "" when the file is not there.
std::string windowIcon();

// A session bus for kdialog's progress window to be driven through.
bool haveSessionBus();

// Runs a helper found through PATH with input on its standard input and the
// other streams discarded; returns how it ended. Starting it fails with a
// "no such file" cause when the helper is not installed.
Result<ExitStatus> runHelper(const std::vector<std::string>& argv, std::string_view input = {});

// Whether the error says the helper isn't installed.
bool helperMissing(const Error& e);

Result<std::unique_ptr<Dialogs::Handle>> zenityProgress(std::string_view title);
Result<> zenityError(std::string_view title, std::string_view text);

Result<std::unique_ptr<Dialogs::Handle>> kdialogProgress(std::string_view title);
Result<> kdialogError(std::string_view title, std::string_view text);

Result<> xmessageError(std::string_view title, std::string_view text);
// The notice window; nothing is started before its first text.
std::unique_ptr<Dialogs::Handle> xmessageNotice(std::string_view title);

// A line for zenity's progress dialog, which decodes backslash escapes:
// backslashes doubled, line breaks as spaces.
std::string zenityLine(std::string_view text);
// Text for xmessage, which shows every line whole however wide: each line
// broken at spaces into lines of at most width characters, and a word longer
// than that split between two characters.
std::string wrapLines(std::string_view text, size_t width);
// Text that Qt and kdialog show exactly as written: as escaped rich text,
// which neither decodes "\n" nor guesses at markup.
std::string qtPlainText(std::string_view text);

}  // namespace quillhaven
