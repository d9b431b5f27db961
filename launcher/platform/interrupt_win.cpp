#include "launcher/platform/interrupt.h"

#include <atomic>
#include <string>

#include "launcher/platform/win.h"

namespace quillhaven {

namespace {

// The POSIX numbers, so that a stop ends the launcher with the same status
// (128 plus the number) and the same words on both systems.
constexpr int kInterrupt = 2;   // Ctrl-C, Ctrl-Break
constexpr int kHangUp = 1;      // the console window closed
constexpr int kTerminate = 15;  // logoff, shutdown, a close asked of the window

std::atomic<int> requested{0};
// Whether a StopSignals lives: outside an update a close changes nothing here.
std::atomic<bool> listening{false};
// Set while no update runs, so that a console handler waiting for the
// update's cleanup goes on.
HANDLE settled = CreateEventW(nullptr, TRUE, TRUE, nullptr);

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: noteStopEvent(kInterrupt); return TRUE;
    case CTRL_CLOSE_EVENT: noteStopEvent(kHangUp); break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: noteStopEvent(kTerminate); break;
    default: return FALSE;
    }
    // The process ends as soon as this returns: the update gets the few
    // seconds the system allows to clean up and end on its own.
    WaitForSingleObject(settled, INFINITE);
    return FALSE;
}

std::string signalName(int signal) {
    switch (signal) {
    case kInterrupt: return "SIGINT";
    case kTerminate: return "SIGTERM";
    case kHangUp: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
    }
}

}  // namespace

void noteStopEvent(int event) {
    if (!listening) return;
    int none = 0;
    requested.compare_exchange_strong(none, event);
}

struct StopSignals::Previous {};

StopSignals::StopSignals() {
    ResetEvent(settled);
    listening = true;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    listening = false;
    SetEvent(settled);
}

// Writes to a pipe whose reader has gone fail on Windows; nothing to ignore.
void ignoreBrokenPipes() {}

int stopSignal() { return requested.load(); }

Result<> checkStop() {
    if (const int signal = stopSignal()) return fail("stopped by " + signalName(signal));
    return {};
}

}  // namespace quillhaven
