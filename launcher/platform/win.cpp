/*
 * Translates between the launcher's terms (UTF-8, errno, descriptors) and the system's (UTF-16,
 * Win32 codes, handles). Text is converted in two passes, one to measure and one to fill, and
 * openFile and fromSystemPath build on that. Win32 failures go through errnoFor on their way into
 * an Error.
 */
#include "launcher/platform/win.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

namespace quillhaven {

std::wstring wide(std::string_view utf8) {
    // The system call rejects a length of 0, so empty text is answered here.
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string fromSystemPath(std::wstring_view path) {
    // Tested before the shorter prefix, which would match too and leave "UNC" in the path.
    // "\\?\UNC\srv\maps" loses 8 characters and comes back as "//srv/maps".
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        path.remove_prefix(8);
        return "//" + fromSystemPath(path);
    }
    if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
    std::string out = narrow(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Several codes share one errno, so the exact Win32 code can't be had back from the result; a code
// not listed becomes EIO.
int errnoFor(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY: return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD: return EPERM;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return ENOEXEC;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOSYS;
    default: return EIO;
    }
}

Error winError(std::string_view op, std::string_view path, DWORD code) {
    return Error::sys(op, path, errnoFor(code));
}

// The descriptor still owns the handle: closing the descriptor closes it, so callers must not pass
// it to CloseHandle.
HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

HANDLE osHandle(const Fd& fd) { return osHandle(fd.get()); }

Result<Fd> openFile(const std::string& path, int flags, int mode) {
    // Without _O_BINARY the C runtime would translate line ends and change the bytes read or
    // written.
    const int fd = _wopen(wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
    if (fd < 0) {
        // The CRT says EACCES for a folder and for a denied file alike.
        const int err = errno == EACCES && isDir(path) ? EISDIR : errno;
        return fail(Error::sys("open", path, err));
    }
    return Fd(fd);
}

}  // namespace quillhaven
