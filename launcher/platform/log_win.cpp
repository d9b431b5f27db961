// Temporary: stands in for the Windows log until it is merged.
#include "launcher/platform/log.h"

namespace quillhaven {

Result<Fd> openLog(const std::string&, bool) { return fail("not available on Windows yet"); }
void setLogFile(Fd) {}
void closeLog() {}
void logLine(std::string_view message) { (void)writeToError(std::string(message) + "\n"); }

}  // namespace quillhaven
