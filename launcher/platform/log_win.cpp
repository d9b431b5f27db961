/*
 * The same two steps through the Windows C runtime, whose localtime_s takes the result first and
 * the time second.
 */
#include "launcher/platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "launcher/platform/win.h"

namespace quillhaven {

Result<Fd> openForAppending(const std::string& path, bool empty) {
    return openFile(path, _O_WRONLY | _O_APPEND | _O_CREAT | (empty ? _O_TRUNC : 0), _S_IREAD | _S_IWRITE);
}

std::tm localTime(std::time_t now) {
    std::tm local{};
    localtime_s(&local, &now);
    return local;
}

}  // namespace quillhaven
