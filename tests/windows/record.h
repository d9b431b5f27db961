// What the Windows test programs share: their arguments, working folder and
// environment written as one JSON object, through a temporary file and a
// rename, so a test never reads half a record.
#pragma once

#include <windows.h>

#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static void putUtf8(FILE* out, const wchar_t* text) {
    fputc('"', out);
    for (const wchar_t* p = text; *p; ++p) {
        wchar_t c = *p;
        if (c == L'"' || c == L'\\') {
            fputc('\\', out);
            fputc((int)c, out);
        } else if (c < 0x20) {
            fprintf(out, "\\u%04x", (unsigned)c);
        } else {
            char bytes[8];
            // A surrogate pair is written as one character.
            int units = (c >= 0xD800 && c <= 0xDBFF && p[1]) ? 2 : 1;
            int n = WideCharToMultiByte(CP_UTF8, 0, p, units, bytes, sizeof bytes, NULL, NULL);
            fwrite(bytes, 1, (size_t)n, out);
            p += units - 1;
        }
    }
    fputc('"', out);
}

// Writes {"argv": [...], "cwd": "...", "environ": [...]} to the file named
// by the variable recordVariable; false when it isn't set or can't be written.
static int writeRecord(const wchar_t* recordVariable) {
    const wchar_t* path = _wgetenv(recordVariable);
    if (!path || !*path) return 0;
    wchar_t temp[MAX_PATH + 8];
    _snwprintf(temp, MAX_PATH + 8, L"%ls.tmp", path);
    FILE* out = _wfopen(temp, L"wb");
    if (!out) return 0;

    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    fputs("{\"argv\": [", out);
    for (int i = 0; i < argc; ++i) {
        if (i) fputs(", ", out);
        putUtf8(out, argv[i]);
    }
    LocalFree(argv);

    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    fputs("], \"cwd\": ", out);
    putUtf8(out, cwd);

    fputs(", \"environ\": [", out);
    wchar_t* block = GetEnvironmentStringsW();
    int first = 1;
    for (wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        if (!first) fputs(", ", out);
        first = 0;
        putUtf8(out, entry);
    }
    FreeEnvironmentStringsW(block);
    fputs("]}\n", out);
    if (fclose(out) != 0) return 0;
    return MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING) != 0;
}
