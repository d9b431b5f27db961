// The path texts: pure functions of their arguments, the same on every system.
#include <algorithm>
#include <cctype>
#include <vector>

#include "launcher/platform/files.h"

namespace quillhaven {

// Digits alone must follow the prefix, and at least one: with ".state-", the name ".state-42"
// matches, but ".state-" and ".state-4x" don't.
bool isTempName(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    name.remove_prefix(prefix.size());
    return name.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string atomicTempPrefix(std::string_view name) { return "." + std::string(name) + "-"; }

namespace {

// Windows takes "\" for "/"; inside the launcher paths hold "/" alone.
std::string slashes(std::string_view path, std::string_view os) {
    std::string out(path);
    if (os == "windows") std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The length of a Windows path's volume: a drive ("C:") or a share
// ("//host/share"); 0 for none.
size_t volumeLength(std::string_view path) {
    // The cast matters: isalpha is undefined for a negative char, which a UTF-8 byte can be.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return 2;
    if (!path.starts_with("//") || path.size() < 3 || path[2] == '/') return 0;
    size_t host = path.find('/', 2);
    // A share needs both names: "//host" and "//host//x" have no volume.
    if (host == std::string_view::npos || host + 1 == path.size() || path[host + 1] == '/') return 0;
    size_t share = path.find('/', host + 1);
    return share == std::string_view::npos ? path.size() : share;
}

}  // namespace

// Works on the text alone and never looks at the disk, so ".." after a symbolic link drops the
// link's name. "a/./b//../c" gives "a/c".
std::string cleanPath(std::string_view original, std::string_view os) {
    const std::string normal = slashes(original, os);
    std::string_view path = normal;
    const size_t volume = os == "windows" ? volumeLength(path) : 0;
    const std::string_view prefix = path.substr(0, volume);
    path.remove_prefix(volume);
    // A bare drive becomes "C:.", the current folder on that drive; a bare share stays as it is.
    // Size 2 tells them apart, as a share's prefix is longer.
    if (path.empty()) return prefix.empty() ? "." : std::string(prefix) + (prefix.size() == 2 ? "." : "");
    bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // Above a root there is nothing, so "/../x" gives "/x"; a relative path keeps its
            // leading "..", as in "../../x".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(elem);
            continue;
        }
        parts.push_back(elem);
    }
    std::string out(prefix);
    if (rooted) out += '/';
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // When every part cancelled out, "a/.." gives "." and "C:a/.." gives "C:.".
    return out.empty() || out == prefix ? out + "." : out;
}

// An empty side adds no slash, so joining "" and "a" gives "a", not "/a". Two empty sides give an
// empty text, where cleanPath would give ".".
std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string s(a);
    s += '/';
    s += b;
    return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
    return joinPath(joinPath(a, b), c);
}

std::string dirName(std::string_view original) {
    const std::string normal = slashes(original, kTargetOs);
    std::string_view path = normal;
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash is kept for the cut so that "/a" gives "/" and not "."; cleanPath drops it
    // elsewhere. "a/b/" gives "a/b".
    return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view original) {
    const std::string normal = slashes(original, kTargetOs);
    std::string_view path = normal;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    // A path of slashes alone has shrunk to "/" by now and is returned whole; "a/b/" gives "b".
    if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
    return path.empty() ? "." : std::string(path);
}

}  // namespace quillhaven
