// The C++ runtime's per-thread exception state, for the release executable
// only. Debian's static libstdc++ is compiled -fPIC, so its own copy of these
// two functions reaches its thread-local through __tls_get_addr. The linker
// rewrites that call into a direct access in an executable, yet still leaves
// an unused import of __tls_get_addr, which only ld.so defines, and so names
// ld-linux-x86-64.so.2 as a library the launcher needs. Defined here, the
// archive's member is never linked, and the variable, compiled into the
// executable, is reached without any call.
//
// The layout and the two functions are those of the Itanium C++ ABI
// (__cxa_eh_globals: the stack of caught exceptions and the count of those
// thrown but not yet caught), which is what libstdc++ itself implements on
// x86-64 when the target has thread-local storage.
#include <cxxabi.h>

namespace {

struct EhGlobals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};

thread_local EhGlobals ehGlobals;

}  // namespace

namespace __cxxabiv1 {

extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept {
    return reinterpret_cast<__cxa_eh_globals*>(&ehGlobals);
}

extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
    return reinterpret_cast<__cxa_eh_globals*>(&ehGlobals);
}

}  // namespace __cxxabiv1
