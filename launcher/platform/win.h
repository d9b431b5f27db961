// What the platform's Windows files share, and what only they may use.
// Paths are UTF-8 with "/" inside the launcher and UTF-16 at every call to
// the system.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/platform/files.h"

namespace quillhaven {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// A path the system gave: "\" turned into "/", and the "\\?\" prefix of a
// long or final path dropped.
std::string fromSystemPath(std::wstring_view path);

// The errno that best names a Win32 error, so that the cause stays
// recognisable (a full disk, a denied access) however it is wrapped.
int errnoFor(DWORD code);
// "<op> <path>: <reason>" for GetLastError() or the given code.
Error winError(std::string_view op, std::string_view path, DWORD code = GetLastError());

// The system handle behind a descriptor.
HANDLE osHandle(const Fd& fd);
HANDLE osHandle(int fd);

// Opens with _wopen, not inherited and binary; errors read "open <path>: <reason>".
Result<Fd> openFile(const std::string& path, int flags, int mode = 0);

// Notes a stop as a console event or the window's close does: the first one wins.
void noteStopEvent(int event);

}  // namespace quillhaven
