// The tests' Windows game: records how it was started (QH_GAME_RECORD) and
// exits with the status in QH_GAME_EXIT, 0 by default.
#include "record.h"

int wmain(void) {
    writeRecord(L"QH_GAME_RECORD");
    const wchar_t* status = _wgetenv(L"QH_GAME_EXIT");
    return status ? _wtoi(status) : 0;
}
