#include "launcher/platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "launcher/platform/win.h"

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
    int flags = _O_WRONLY | _O_APPEND | _O_CREAT;
    if (!continuation || (info && info->size > kLogLimit)) flags |= _O_TRUNC;
    return openFile(path, flags, _S_IREAD | _S_IWRITE);
}

void setLogFile(Fd file) { logFile = std::move(file); }

void closeLog() { logFile.reset(); }

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    if (!logFile) {
        writeLine(2, line);
        return;
    }
    if (writeLine(logFile.get(), line)) writeLine(1, line);
}

}  // namespace quillhaven
