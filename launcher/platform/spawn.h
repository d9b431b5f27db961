// Child processes: started with default signal dispositions, an empty signal
// mask and no descriptors but the three standard ones.
#pragma once

#include <chrono>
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
    // The status a process that ends as the child did should end with: its
    // exit status, or 128 plus the signal's number, as a shell has it.
    int passedOn() const { return exited ? code : 128 + code; }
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
    // The same for at most limit; none when the child still runs then, and
    // the handle stays.
    Result<std::optional<ExitStatus>> waitFor(std::chrono::milliseconds limit);
    // Waits for the child to end, passing on to it the first SIGINT, SIGTERM
    // or SIGHUP this process gets meanwhile, which a StopSignals living
    // around the wait notes (stopSignal). On Windows the console's events
    // reach the child themselves: this is wait.
    Result<ExitStatus> waitPassingStops();
    // Asks the child to end and waits for it.
    void stop();
    // Ends the child at once, whatever it does, and waits for it.
    void kill();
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

// Whether a launcher that ended so can't run here, as opposed to one that ran
// and failed (1), or was stopped (130): the system's loader ends a program it
// can't load (a missing library, a newer C library, a broken executable) with
// 126 or 127, or on Windows with a loader status; a processor that can't run
// its instructions, or a file cut short, ends it by a signal (or on Windows
// an exception status) that a launcher never ends by of its own accord.
bool couldNotRun(const ExitStatus& status);

// The launcher's own environment variable; none when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

// Marks every open descriptor from first up close-on-exec: how the start keeps
// them from the child where the C library can't close them in it.
Result<> markCloseOnExecFrom(int first);

}  // namespace quillhaven
