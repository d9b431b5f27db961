/*
 * Groundwork shared by the dialog helpers: it runs a helper to its end, finds out whether an icon
 * or a session bus can be used, and reshapes text for what each helper does to it. The text
 * functions depend on their arguments alone. The one piece of shared state is the icon's path,
 * which useWindowIcon must set before windowIcon can return anything but "".
 */
#include "launcher/ui/dialogs.h"

#include "launcher/base/text.h"
#include "launcher/platform/files.h"
#include "launcher/platform/spawn.h"

namespace quillhaven {

namespace {

std::string iconPath;

// The bytes of the character that s starts with; an invalid byte is one.
size_t runeLength(std::string_view s) {
    size_t len = 1;
    (void)decodeRune(s, &len);
    // The loops that step through text by this length end only because it is at least 1.
    return len;
}

size_t characters(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += runeLength(s.substr(i))) ++n;
    return n;
}

}  // namespace

void useWindowIcon(std::string path) { iconPath = std::move(path); }

std::string windowIcon() {
    // Tested at each call, so an icon file that appears or vanishes later is noticed.
    if (iconPath.empty() || !canRead(iconPath)) return "";
    return iconPath;
}

bool haveSessionBus() {
    if (!environmentVariable("DBUS_SESSION_BUS_ADDRESS").value_or("").empty()) return true;
    // Where the bus library looks when the variable is not set.
    const std::string runtime = environmentVariable("XDG_RUNTIME_DIR").value_or("");
    if (runtime.empty()) return false;
    auto bus = fileInfo(joinPath(runtime, "bus"));
    return bus && bus->kind == FileKind::socket;
}

Result<ExitStatus> runHelper(const std::vector<std::string>& argv, std::string_view input) {
    auto [readEnd, writeEnd] = TRY(openPipe());
    Fd devNull = TRY(openNullDevice());
    // argv must hold at least the program's name.
    Process helper = TRY(spawnChild(argv[0], argv, {.in = readEnd.get(), .out = devNull.get(), .err = devNull.get(),
                                                     .searchPath = true}));
    // While this process kept a read end, a helper that quit early wouldn't break the pipe, and
    // writing more than the pipe holds would block for good.
    readEnd.reset();
    // A helper that ignores its input may have gone already: that's its business.
    (void)writeToPipe(writeEnd, input);
    // This is the helper's end of input. It has to come before the wait, or a helper that reads to
    // the end and this process would wait for each other.
    writeEnd.reset();
    return helper.wait();
}

bool helperMissing(const Error& e) { return e.is(std::errc::no_such_file_or_directory); }

std::string zenityLine(std::string_view text) {
    std::string line;
    for (char c : text) {
        if (c == '\\')
            line += "\\\\";
        else
            line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return line;
}

// With width 5, "ab cde fg" becomes "ab\ncde\nfg": at the "e" the line is full, so the space after
// "ab" turns into the break. "abcdefg" has no space to use and becomes "abcde\nfg".
std::string wrapLines(std::string_view text, size_t width) {
    std::string out;
    size_t columns = 0;  // characters on the output's last line
    size_t lastSpace = std::string::npos;  // the last line's latest space in out
    for (size_t i = 0; i < text.size();) {
        const std::string_view c = text.substr(i, runeLength(text.substr(i)));
        i += c.size();
        if (c == "\n") {
            out += c;
            columns = 0;
            lastSpace = std::string::npos;
            continue;
        }
        if (columns == width) {
            if (c == " ") {  // the break falls on this space, which it takes
                out += '\n';
                columns = 0;
                lastSpace = std::string::npos;
                continue;
            }
            if (lastSpace != std::string::npos) {
                out[lastSpace] = '\n';
                // What followed the space now starts the new line, so it is counted again, in
                // characters rather than bytes.
                columns = characters(std::string_view(out).substr(lastSpace + 1));
            } else {
                out += '\n';
                columns = 0;
            }
            lastSpace = std::string::npos;
        }
        // Taken before the append, so it is the byte index of the space itself.
        if (c == " ") lastSpace = out.size();
        out += c;
        ++columns;
    }
    return out;
}

// Going byte by byte is enough, since no byte of a multi-byte UTF-8 character equals one of the
// four escaped here. The pre-wrap style keeps line breaks and runs of spaces, which rich text
// would otherwise collapse.
std::string qtPlainText(std::string_view text) {
    std::string out = "<qt><p style=\"white-space:pre-wrap\">";
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\\': out += "&#92;"; break;
            default: out += c;
        }
    }
    return out + "</p></qt>";
}

}  // namespace quillhaven
