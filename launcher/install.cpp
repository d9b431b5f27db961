#include "launcher/install.h"

#include <sys/stat.h>

#include "launcher/files.h"
#include "launcher/text.h"

std::string installed(const std::string& dir) {
    auto text = readFile(joinPath(dir, "current"), 1 << 20);
    if (!text) return "";
    std::string version(trimSpace(*text));
    if (version.empty() || !isDir(joinPath(dir, "versions", version))) return "";
    return version;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<> install(const HttpClient&, const std::string&, const std::string&, Progress&, const Build&) { return fail("not implemented"); }
void prune(const std::string&, const std::string&) {}
