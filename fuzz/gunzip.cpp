// untar on any bytes, taken as the gzip file itself, so that mutations reach
// the gzip header, member and trailer handling. Whatever the file holds,
// nothing may be written outside the destination.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/scratch.h"
#include "launcher/archive/untar.h"

using namespace quillhaven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Scratch& scratch = Scratch::get();
    scratch.reset();
    const std::string archive = scratch.archive(".tar.gz");
    FILE* out = fopen(archive.c_str(), "wb");
    if (!out || (size > 0 && fwrite(data, 1, size, out) != size) || fclose(out) != 0) abort();
    (void)untar(archive, scratch.dest(), Afterwards::removed);
    scratch.checkContained();
    return 0;
}
