#include "launcher/platform/system.h"

#include <sys/wait.h>

#include "launcher/platform/files.h"

extern char** environ;

namespace quillhaven {

Result<> OsSystem::rename(const std::string& from, const std::string& to) { return renameFile(from, to); }

Result<> OsSystem::link(const std::string& from, const std::string& to) { return linkFile(from, to); }

Result<> OsSystem::removeFile(const std::string& path) { return quillhaven::removeFile(path); }

Result<> OsSystem::removeAll(const std::string& path) { return quillhaven::removeAll(path); }

Result<> OsSystem::syncFile(const std::string& path) { return quillhaven::syncFile(path); }

Result<> OsSystem::syncFileSystem(const std::string& path) { return quillhaven::syncFileSystem(path); }

Result<> OsSystem::writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    return quillhaven::writeFileAtomic(path, data, mode);
}

bool OsSystem::isDir(const std::string& path) { return quillhaven::isDir(path); }

Result<pid_t> OsSystem::spawn(const std::string& program, const std::vector<std::string>& argv,
                              const ChildSetup& setup) {
    return spawnChild(program, argv, setup);
}

Result<> OsSystem::startLauncher(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = TRY(spawnChild(exe, argv));
    // How the other launcher ended is its own business: it has logged it.
    // Only 126 and 127 say that it never ran: the system's loader ends a
    // program it can't run that way (a missing library, a newer C library),
    // and a launcher never does.
    auto status = waitChild(pid);
    if (status && WIFEXITED(*status) && (WEXITSTATUS(*status) == 126 || WEXITSTATUS(*status) == 127))
        return fail(exe + " couldn't run (it ended with status " + std::to_string(WEXITSTATUS(*status)) + ")");
    return {};
}

const HttpClient& OsSystem::http() {
    if (!client_) client_.emplace(defaultClient());
    return *client_;
}

std::vector<std::string> OsSystem::environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace quillhaven
