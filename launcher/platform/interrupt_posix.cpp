#include "launcher/platform/interrupt.h"

#include <signal.h>

#include <atomic>
#include <iterator>
#include <string>

namespace quillhaven {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Lock-free, so the handler may touch it.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

void noteStop(int signal) {
    int none = 0;
    requested.compare_exchange_strong(none, signal);
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
    }
}

}  // namespace

struct StopSignals::Previous {
    struct sigaction actions[std::size(kStopSignals)];
};

StopSignals::StopSignals() : previous_(std::make_unique<Previous>()) {
    struct sigaction action {};
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in progress returns, so the stop is seen sooner.
    action.sa_flags = 0;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        ::sigaction(kStopSignals[i], nullptr, &previous_->actions[i]);
        // A signal ignored by whoever started the launcher (nohup) stays ignored.
        if (previous_->actions[i].sa_handler != SIG_IGN) ::sigaction(kStopSignals[i], &action, nullptr);
    }
}

StopSignals::~StopSignals() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &previous_->actions[i], nullptr);
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

int stopSignal() { return requested.load(); }

Result<> checkStop() {
    if (const int signal = stopSignal()) return fail("stopped by " + signalName(signal));
    return {};
}

}  // namespace quillhaven
