#include "launcher/platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "launcher/platform/files.h"
#include "launcher/platform/posix.h"

namespace quillhaven {

namespace {

constexpr int64_t kLogLimit = 1 << 20;
Fd logFile;

// One write per line: concurrent launchers appending to the same file never
// interleave inside a line.
bool writeLine(int fd, std::string_view line) { return writeAll(fd, line, "log").has_value(); }

}  // namespace

Result<Fd> openLog(const std::string& path, bool continuation) {
    auto info = fileInfo(path);
    int flags = O_WRONLY | O_APPEND | O_CREAT;
    if (!continuation || (info && info->size > kLogLimit)) flags |= O_TRUNC;
    return openFile(path, flags, 0644);
}

void setLogFile(Fd file) { logFile = std::move(file); }

void closeLog() { logFile.reset(); }

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    if (!logFile) {
        writeLine(STDERR_FILENO, line);
        return;
    }
    if (writeLine(logFile.get(), line)) writeLine(STDOUT_FILENO, line);
}

}  // namespace quillhaven
