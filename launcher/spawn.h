// Child processes: started with default signal dispositions, an empty signal
// mask and no descriptors but the three standard ones.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "launcher/error.h"

// The child's standard streams: a descriptor of ours, or -1 to pass on the
// launcher's own.
struct ChildStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts program with argv (argv[0] included). With searchPath the program
// is looked up in PATH. Exec failures come back as the error.
Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& argv,
                         const ChildStreams& streams = {}, bool searchPath = false);

// Waits for the child to end, retrying on EINTR; returns its wait status.
Result<int> waitChild(pid_t pid);
