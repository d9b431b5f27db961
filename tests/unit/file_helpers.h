// The unit tests' file helpers: small files written and read back, modes and
// listings, failing the test (never crashing it) when the system refuses.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform/files.h"
#include "launcher/platform/posix.h"

namespace quillhaven {

// Writes text to path (created with mode, or truncated), making missing parents.
inline void writeText(const std::string& path, std::string_view text, mode_t mode = 0644) {
    ASSERT_TRUE(makeDirs(dirName(path)));
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_TRUE(writeAll(fd->get(), text, path));
    ::fchmod(fd->get(), mode);
}

// The file's content, or the error in angle brackets.
inline std::string readText(const std::string& path) {
    auto text = readFile(path);
    return text ? *text : "<" + text.error().text() + ">";
}

// The permission bits of path itself (a link is not followed); -1 when missing.
inline mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

inline bool isFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The folder's entry names, sorted; none when it can't be listed.
inline std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A folder that exists and holds nothing.
inline bool listingIsEmpty(const std::string& path) { return isFolder(path) && listDir(path).empty(); }

}  // namespace quillhaven
