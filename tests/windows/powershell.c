// A stand-in powershell.exe for the tests, first on the search path: records
// how it was started (QH_POWERSHELL_RECORD), prints QH_POWERSHELL_OUTPUT and
// exits with the status in QH_POWERSHELL_EXIT, 0 by default.
#include "record.h"

int wmain(void) {
    writeRecord(L"QH_POWERSHELL_RECORD");
    const wchar_t* output = _wgetenv(L"QH_POWERSHELL_OUTPUT");
    if (output) fputws(output, stdout);
    const wchar_t* status = _wgetenv(L"QH_POWERSHELL_EXIT");
    return status ? _wtoi(status) : 0;
}
