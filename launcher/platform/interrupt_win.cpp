// Temporary: stands in for the Windows stop handling until it is merged.
#include "launcher/platform/interrupt.h"

namespace quillhaven {

struct StopSignals::Previous {};
StopSignals::StopSignals() = default;
StopSignals::~StopSignals() = default;
void ignoreBrokenPipes() {}
int stopSignal() { return 0; }
Result<> checkStop() { return {}; }

}  // namespace quillhaven
