// What the launcher asks of the operating system beyond reading files, behind
// one interface that is passed in: the install's and the self-update's file
// changes, every process it starts, the environment and the HTTP client. The
// product has one implementation, OsSystem; tests put one recording stand-in
// in its place to fail any single call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/platform/files.h"
#include "launcher/platform/http.h"
#include "launcher/platform/spawn.h"

namespace quillhaven {

class System {
public:
    virtual ~System() = default;

    // Files. Errors name the call and the path, and keep errno as the cause.
    // Renames from to to, replacing a file (or an empty folder) at to.
    virtual Result<> rename(const std::string& from, const std::string& to) = 0;
    // Gives the file at from the second name to; an existing to is an error.
    virtual Result<> link(const std::string& from, const std::string& to) = 0;
    // Removes a file; a missing one is an error that says so.
    virtual Result<> removeFile(const std::string& path) = 0;
    // Removes a file or a whole tree; a missing path is not an error.
    virtual Result<> removeAll(const std::string& path) = 0;
    // Writes the file's content to disk; a folder's, its entries.
    virtual Result<> syncFile(const std::string& path) = 0;
    // Writes to disk everything written so far on the file system holding path.
    virtual Result<> syncFileSystem(const std::string& path) = 0;
    // Replaces path's content as a whole: readers see the old or the new one.
    virtual Result<> writeFileAtomic(const std::string& path, std::string_view data) = 0;
    // The same with content too large to hold whole: what source gives.
    virtual Result<> writeFileAtomic(const std::string& path, const WrittenPieces& source) = 0;
    // Whether path names a folder, or any file, following links.
    virtual bool isDir(const std::string& path) = 0;
    virtual bool exists(const std::string& path) = 0;

    // Processes.
    // Starts program without waiting for it; exec failures come back as the error.
    virtual Result<Process> spawn(const std::string& program, const std::vector<std::string>& argv,
                                  const ChildSetup& setup) = 0;
    // Starts another launcher with this one's folder and standard streams and
    // waits for it, passing on to it a SIGINT, SIGTERM or SIGHUP this one
    // gets meanwhile; the status this one should end with, the other one's
    // (ExitStatus::passedOn). An error when it could not be started, or
    // could not run here (couldNotRun) unless this one was asked to stop.
    virtual Result<int> startLauncher(const std::string& exe, const std::vector<std::string>& args) = 0;
    // Runs the launcher at exe with --version, for kVersionWait at most;
    // its answer, or an error as runForAnswer gives it.
    virtual Result<std::string> askVersion(const std::string& exe) = 0;
    // Runs the script with powershell.exe from PATH; an error unless it exits
    // 0, carrying the exit status and the trimmed output.
    virtual Result<> runPowerShell(const std::string& script) = 0;

    // The run's HTTP client, made when first asked for.
    virtual const HttpClient& http() = 0;
    // The process environment, "NAME=value" entries in order, and one
    // variable's value; none when it is not set.
    virtual std::vector<std::string> environment() = 0;
    virtual std::optional<std::string> variable(const std::string& name) = 0;
};

// How long a launcher may take to answer --version: a first start can take
// seconds, from a slow disk, or while anti-virus software reads the file.
inline constexpr std::chrono::seconds kVersionWait{30};

// Runs argv[0] with argv, its input and error output empty, and waits for it
// for limit at most and until a stop noted by a living StopSignals; what it
// wrote to standard output (up to 4 KiB of it) when it exited with status 0.
// Otherwise an error saying how it ended ("signal: Segmentation fault",
// "exit status 1", "no answer within 30 seconds", "stopped by SIGTERM"), or
// why it couldn't start; a child still running then is killed.
Result<std::string> runForAnswer(const std::vector<std::string>& argv, std::chrono::seconds limit);

// The real system.
class OsSystem : public System {
public:
    Result<> rename(const std::string& from, const std::string& to) override;
    Result<> link(const std::string& from, const std::string& to) override;
    Result<> removeFile(const std::string& path) override;
    Result<> removeAll(const std::string& path) override;
    Result<> syncFile(const std::string& path) override;
    Result<> syncFileSystem(const std::string& path) override;
    Result<> writeFileAtomic(const std::string& path, std::string_view data) override;
    Result<> writeFileAtomic(const std::string& path, const WrittenPieces& source) override;
    bool isDir(const std::string& path) override;
    bool exists(const std::string& path) override;
    Result<Process> spawn(const std::string& program, const std::vector<std::string>& argv,
                          const ChildSetup& setup) override;
    Result<int> startLauncher(const std::string& exe, const std::vector<std::string>& args) override;
    Result<std::string> askVersion(const std::string& exe) override;
    Result<> runPowerShell(const std::string& script) override;
    const HttpClient& http() override;
    std::vector<std::string> environment() override;
    std::optional<std::string> variable(const std::string& name) override;

private:
    std::optional<HttpClient> client_;
};

}  // namespace quillhaven
