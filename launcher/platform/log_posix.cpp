/*
 * Opens the log so that each write lands at the file's end, and breaks down local time with the
 * reentrant localtime_r.
 */
#include "launcher/platform/log.h"

#include <fcntl.h>

#include "launcher/platform/posix.h"

namespace quillhaven {

Result<Fd> openForAppending(const std::string& path, bool empty) {
    return openFile(path, O_WRONLY | O_APPEND | O_CREAT | (empty ? O_TRUNC : 0), 0644);
}

std::tm localTime(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

}  // namespace quillhaven
