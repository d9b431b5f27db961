/*
 * Formats log lines and sends them to the current log file and standard output, or to standard
 * error without a file. The file and the open-line flag are shared by the whole process;
 * setLogFile must come before lines can reach a file.
 */
#include "launcher/platform/log.h"

#include <atomic>

namespace quillhaven {

namespace {

constexpr int64_t kLogLimit = 1 << 20;
Fd logFile;
std::atomic<bool> outputLineOpen{false};

}  // namespace

Result<Fd> openLog(const std::string& path, bool continuation) {
    auto info = fileInfo(path);
    return openForAppending(path, !continuation || (info && info->size > kLogLimit));
}

void setLogFile(Fd file) { logFile = std::move(file); }

void closeLog() { logFile.reset(); }

// One write per line: concurrent launchers appending to the same file never
// interleave inside a line.
void logLine(std::string_view message) {
    const std::tm local = localTime(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    if (!logFile) {
        (void)writeToError(line);
        return;
    }
    // The exchange clears the flag as it reads it, so only the first line after an open progress
    // line gets the extra break.
    if (writeAll(logFile.get(), line, "log")) (void)writeToOutput(outputLineOpen.exchange(false) ? "\n" + line : line);
}

void setOutputLineOpen(bool open) { outputLineOpen = open; }

}  // namespace quillhaven
