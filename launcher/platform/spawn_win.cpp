#include "launcher/platform/spawn.h"

// The system's own headers need windows.h first.
#include "launcher/platform/win.h"

#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>

#include "launcher/base/text.h"

namespace quillhaven {

namespace {

// The system's copy of a standard stream: one of ours, or the launcher's own.
HANDLE standardHandle(int fd, DWORD own) {
    return fd >= 0 ? osHandle(fd) : GetStdHandle(own);
}

// An inheritable duplicate for the child, closed again once it has started.
struct Inherited {
    HANDLE h = nullptr;
    Inherited() = default;
    Inherited(const Inherited&) = delete;
    Inherited& operator=(const Inherited&) = delete;
    ~Inherited() {
        if (h) CloseHandle(h);
    }
};

// The attribute list that limits inheritance to the listed handles.
struct AttributeList {
    std::unique_ptr<char[]> bytes;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (list) DeleteProcThreadAttributeList(list);
    }
};

std::wstring commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) line += ' ';
        line += winQuote(argv[i]);
    }
    return wide(line);
}

// "NAME=value" entries, each ended by a NUL, and one more NUL at the end.
std::wstring environmentBlock(const std::vector<std::string>& env) {
    std::wstring block;
    for (const std::string& e : env) {
        block += wide(e);
        block += L'\0';
    }
    block += L'\0';
    return block;
}

Result<std::wstring> findProgram(const std::string& program, bool searchPath) {
    if (!searchPath || program.find_first_of("/\\:") != std::string::npos) return wide(program);
    const std::wstring name = wide(program);
    wchar_t found[MAX_PATH + 1];
    const DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH + 1, found, nullptr);
    if (n == 0 || n > MAX_PATH) return fail(Error::sys("start", program, ENOENT));
    return std::wstring(found, n);
}

}  // namespace

Result<Process> spawnChild(const std::string& program, const std::vector<std::string>& argv, const ChildSetup& child,
                           SpawnMethod) {
    const std::wstring exe = TRY(findProgram(program, child.searchPath));
    const int sources[] = {child.in, child.out, child.err};
    const DWORD own[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    Inherited streams[3];
    HANDLE list[3];
    DWORD listed = 0;
    for (int i = 0; i < 3; ++i) {
        const HANDLE h = standardHandle(sources[i], own[i]);
        // A launcher without a console has no standard streams to pass on.
        if (!h || h == INVALID_HANDLE_VALUE) continue;
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &streams[i].h, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
            return fail(winError("start", program));
        list[listed++] = streams[i].h;
    }

    AttributeList attributes;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.bytes = std::make_unique<char[]>(size);
    auto* const list0 = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.bytes.get());
    if (!InitializeProcThreadAttributeList(list0, 1, 0, &size)) return fail(winError("start", program));
    attributes.list = list0;
    // Only the three standard streams reach the child, whatever else the
    // launcher's libraries left inheritable.
    if (listed > 0 && !UpdateProcThreadAttribute(attributes.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                                 listed * sizeof(HANDLE), nullptr, nullptr))
        return fail(winError("start", program));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0].h;
    startup.StartupInfo.hStdOutput = streams[1].h;
    startup.StartupInfo.hStdError = streams[2].h;
    startup.lpAttributeList = attributes.list;

    std::wstring line = commandLine(argv);
    std::wstring block;
    if (child.env) block = environmentBlock(*child.env);
    const std::wstring workDir = wide(child.workDir);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, listed > 0,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                        child.env ? block.data() : nullptr, workDir.empty() ? nullptr : workDir.c_str(),
                        &startup.StartupInfo, &started))
        return fail(winError("start", program));
    CloseHandle(started.hThread);
    return Process(reinterpret_cast<intptr_t>(started.hProcess));
}

std::vector<std::string> processEnvironment() {
    std::vector<std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return env;
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
        // Entries for the drives' working folders ("=C:=C:\games") are the
        // system's own.
        if (*e != L'=') env.push_back(narrow(e));
    }
    FreeEnvironmentStringsW(block);
    return env;
}

bool couldNotRun(const ExitStatus& status) {
    // The system ends a process with an error status of its own: the
    // loader's (0xC0000135 a missing DLL, 0xC000007B a bad image) and the
    // exceptions nothing caught (0xC000001D an illegal instruction,
    // 0xC0000005 an access violation, 0xC0000409 a fast fail). Only a
    // Ctrl-C's among them is the player's doing, not the launcher's fault.
    constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT
    constexpr DWORD kBreakpoint = 0x80000003;    // STATUS_BREAKPOINT: an int3 left in
    const DWORD code = DWORD(status.code);
    return (code >= 0xC0000000 && code != kControlCExit) || code == kBreakpoint;
}

std::optional<std::string> environmentVariable(const std::string& name) {
    const std::wstring key = wide(name);
    const DWORD n = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(key.c_str(), value.data(), n);
    value.resize(got < n ? got : 0);
    return narrow(value);
}

std::vector<std::string> commandLineArguments(int, char**) {
    // The C runtime's argv is in the ANSI code page, which can't hold every
    // path; the wide command line can.
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    if (!argv) return args;
    for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
    LocalFree(argv);
    return args;
}

// Descriptors are never inherited here: each is opened with _O_NOINHERIT
// and the start passes the standard streams alone.
Result<> markCloseOnExecFrom(int) { return {}; }

Result<ExitStatus> Process::wait() {
    auto ended = TRY(waitFor(std::chrono::milliseconds(INFINITE)));
    return *ended;
}

Result<std::optional<ExitStatus>> Process::waitFor(std::chrono::milliseconds limit) {
    const HANDLE h = reinterpret_cast<HANDLE>(id_);
    const DWORD waited = WaitForSingleObject(h, DWORD(std::clamp<int64_t>(limit.count(), 0, INFINITE)));
    if (waited == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
    const DWORD err = GetLastError();
    CloseHandle(h);
    id_ = -1;
    if (!ended) return fail(winError("wait", "child", err));
    return ExitStatus{.exited = true, .code = int(code)};
}

// Ctrl-C, Ctrl-Break and the console's close reach every process attached
// to the console, the child's too: there is nothing to pass on, and the
// StopSignals living around the wait keeps this process waiting for the
// child through a Ctrl-C.
Result<ExitStatus> Process::waitPassingStops() { return wait(); }

void Process::release() {
    if (id_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(id_, -1)));
}

void Process::stop() {
    if (id_ < 0) return;
    TerminateProcess(reinterpret_cast<HANDLE>(id_), 1);
    (void)wait();
}

// Windows has no gentler end to ask for than stop's.
void Process::kill() { stop(); }

// Windows ends a process that crashed with its exception's code, which
// reads best in hexadecimal, as the system's documents give it.
std::string ExitStatus::text() const {
    if (DWORD(code) >= 0xC0000000) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(DWORD(code)));
        return std::string("exit status ") + hex;
    }
    return "exit status " + std::to_string(code);
}

}  // namespace quillhaven
