// Child processes: started with default signal dispositions, an empty signal
// mask and no descriptors but the three standard ones.
#pragma once

#include <sys/types.h>

#include <string>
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

// Starts program with argv (argv[0] included). Exec failures, and a working
// folder that can't be entered, come back as the error.
Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& argv,
                         const ChildSetup& setup = {}, SpawnMethod method = SpawnMethod::automatic);

// Marks every open descriptor from first up close-on-exec: how the start keeps
// them from the child where the C library can't close them in it.
Result<> markCloseOnExecFrom(int first);

// Waits for the child to end, retrying on EINTR; returns its wait status.
Result<int> waitChild(pid_t pid);

}  // namespace quillhaven
