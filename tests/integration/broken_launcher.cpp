// A new launcher as the self-update may get it: an x86-64 executable that
// breaks as QH_BROKEN says. "trap" and "segfault" end by a signal at once,
// "silent" ends with status 0 having printed nothing, and "after-version"
// answers --version as launcher 3 does, then ends by a signal when started
// with --updated.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// A crash the tests ask for leaves no core file behind.
void noCoreFile() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

[[noreturn]] void trap() {
    noCoreFile();
    __builtin_trap();
}

void segfault() {
    noCoreFile();
    // Read from memory, so the compiler can't tell the address is null.
    volatile uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
}

bool given(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* how = std::getenv("QH_BROKEN");
    const std::string_view broken = how ? how : "";
    if (broken == "trap") trap();
    if (broken == "segfault") segfault();
    if (broken == "after-version") {
        if (given(argc, argv, "--version")) return std::puts("3") < 0;
        if (given(argc, argv, "--updated")) trap();
    }
    return 0;
}
