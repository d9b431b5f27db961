// Stopping an update on SIGINT, SIGTERM or SIGHUP. While a StopSignals
// object lives, those signals only note that a stop was asked for; the
// transfer and the unpacking check for it, clean up after themselves and
// return the stop as an error. Outside that time the signals keep their
// default effect.
#pragma once

#include <memory>

#include "launcher/base/error.h"

namespace quillhaven {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct Previous;  // the actions the signals had before
    std::unique_ptr<Previous> previous_;
};

// A reader that goes away (a closed dialog) makes writes to its pipe fail
// instead of ending the launcher.
void ignoreBrokenPipes();

// The first of those signals received while a StopSignals lived, 0 when none.
int stopSignal();
// "stopped by SIGTERM" once a stop was asked for; no error otherwise.
Result<> checkStop();

}  // namespace quillhaven
