// unzip on any bytes. Whatever the archive holds, nothing may be written
// outside the destination.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/scratch.h"
#include "launcher/archive/unzip.h"

using namespace quillhaven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Scratch& scratch = Scratch::get();
    scratch.reset();
    const std::string archive = scratch.archive(".zip");
    FILE* out = fopen(archive.c_str(), "wb");
    if (!out || (size > 0 && fwrite(data, 1, size, out) != size) || fclose(out) != 0) abort();
    // Removed afterwards, as the launcher treats its downloads: the read
    // parts are given back, so a later entry may only read what is still there.
    (void)unzip(archive, scratch.dest(), Afterwards::removed);
    scratch.checkContained();
    return 0;
}
