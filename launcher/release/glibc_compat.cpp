// For the release executable only, which is linked against glibc 2.31 yet
// runs on glibc 2.17 and later (CentOS 7, Ubuntu 18.04 and every later
// system). The toolchain's static libraries were built on a newer
// glibc and use some of its additions; these definitions stand in for them,
// correct on every glibc (on a newer one they are used in place of its own,
// which is as correct).
#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// glibc 2.32 sets this while a process has a single thread, so that
// libstdc++ may skip atomic operations, for example on shared_ptr counts.
// Always 0 says "maybe several threads": atomics are always used, which is
// correct whatever the process does and costs next to nothing here.
extern "C" {
char __libc_single_threaded = 0;
}

namespace {

struct Lookup {
    uintptr_t pc;
    dl_find_object* result;
    bool found;
};

// For the loaded object whose segments hold lookup->pc: the bounds of its
// mapping and its PT_GNU_EH_FRAME table, the two things the unwinder asks.
int findObject(dl_phdr_info* info, size_t, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    uintptr_t start = UINTPTR_MAX, end = 0;
    bool holds = false;
    const void* ehFrame = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        uintptr_t from = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD) {
            uintptr_t to = from + ph.p_memsz;
            if (from < start) start = from;
            if (to > end) end = to;
            if (lookup->pc >= from && lookup->pc < to) holds = true;
        } else if (ph.p_type == PT_GNU_EH_FRAME) {
            ehFrame = reinterpret_cast<const void*>(from);
        }
    }
    if (!holds) return 0;
    *lookup->result = {};
    lookup->result->dlfo_map_start = reinterpret_cast<void*>(start);
    lookup->result->dlfo_map_end = reinterpret_cast<void*>(end);
    lookup->result->dlfo_eh_frame = const_cast<void*>(ehFrame);
    lookup->found = true;
    return 1;
}

}  // namespace

// glibc 2.35's fast lookup of the object that holds an address. libgcc's
// unwinder calls it to find the frame tables while an exception is thrown,
// and then no longer falls back to dl_iterate_phdr itself, so this does.
// Returns 0 and fills result when an object holds pc, -1 otherwise, as
// glibc's does. The link map is left null: the unwinder doesn't read it.
extern "C" int _dl_find_object(void* pc, dl_find_object* result) {
    Lookup lookup{reinterpret_cast<uintptr_t>(pc), result, false};
    dl_iterate_phdr(findObject, &lookup);
    return lookup.found ? 0 : -1;
}

// glibc 2.25's getentropy, which libstdc++'s std::random_device and
// OpenSSL's seeding call: up to 256 bytes from the kernel's generator, or -1
// and errno (ENOSYS before Linux 3.17, where OpenSSL reads /dev/urandom
// instead). Hidden, so that it serves only this executable: exported, it
// would stand in for glibc's in every library the process loads.
extern "C" [[gnu::visibility("hidden")]] int getentropy(void* buffer, size_t length) {
    if (length > 256) {
        errno = EIO;
        return -1;
    }
    auto* at = static_cast<unsigned char*>(buffer);
    const auto* end = at + length;
    while (at < end) {
        const long got = ::syscall(SYS_getrandom, at, size_t(end - at), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) {
            errno = EIO;
            return -1;
        }
        at += got;
    }
    return 0;
}
