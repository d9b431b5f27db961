// Child processes: started with default signal dispositions, an empty signal
// mask and no descriptors but the three standard ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/base/error.h"

namespace quillhaven {

// How the child starts. Standard streams are descriptors of ours, or -1 to
// pass on the launcher's own.
struct ChildSetup {
    int in = -1;
    int out = -1;
    int err = -1;
    bool searchPath = false;                        // look the program up in PATH
    std::string workDir;                            // empty: the launcher's own
    const std::vector<std::string>* env = nullptr;  // null: the launcher's own
};

// How the child is started. automatic takes posix_spawn where the C library
// can set the child's folder in it (glibc 2.29 and later) and forkExec
// otherwise: fork, chdir and execve, the same child in every respect. Tests
// choose forkExec to run that start where it would not be taken.
enum class SpawnMethod { automatic, forkExec };

// How a child ended: its exit status, or the signal that ended it.
struct ExitStatus {
    bool exited = false;
    int code = 0;  // the exit status, or the signal's number
    bool succeeded() const { return exited && code == 0; }
    // "exit status 3", "signal: Terminated".
    std::string text() const;
};

// A started child: its process id, or on Windows its process handle. One
// still running when its handle goes is ended and waited for, so no child is
// left behind unreaped; release lets one run on (the game outlives the
// launcher).
class Process {
public:
    Process() = default;
    explicit Process(intptr_t id) : id_(id) {}
    Process(Process&& o) noexcept : id_(std::exchange(o.id_, -1)) {}
    Process& operator=(Process&& o) noexcept {
        if (this != &o) { stop(); id_ = std::exchange(o.id_, -1); }
        return *this;
    }
    ~Process() { stop(); }
    explicit operator bool() const { return id_ >= 0; }
    // Waits for the child to end; the handle is empty afterwards.
    Result<ExitStatus> wait();
    // Asks the child to end and waits for it.
    void stop();
    void release();

private:
    intptr_t id_ = -1;
};

// Starts program with argv (argv[0] included). Exec failures, and a working
// folder that can't be entered, come back as the error.
Result<Process> spawnChild(const std::string& program, const std::vector<std::string>& argv,
                         const ChildSetup& setup = {}, SpawnMethod method = SpawnMethod::automatic);

// The launcher's own arguments after the program name, in UTF-8 (Windows
// hands main its arguments in the ANSI code page).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The launcher's environment, "NAME=value" entries in order.
std::vector<std::string> processEnvironment();

// Whether a child that ended so never ran: the system's loader ends a
// program it can't run (a missing library, a newer C library, a broken
// executable) with 126 or 127 on POSIX, with a loader status on Windows;
// a launcher never ends that way.
bool neverRan(const ExitStatus& status);

// The launcher's own environment variable; none when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

// Marks every open descriptor from first up close-on-exec: how the start keeps
// them from the child where the C library can't close them in it.
Result<> markCloseOnExecFrom(int first);

}  // namespace quillhaven
