// untar on any tar stream. The input is the tar data itself, gzipped here,
// so that mutations reach the tar reader instead of breaking the deflate
// stream. Whatever it holds, nothing may be written outside the destination.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz/scratch.h"
#include "launcher/archive/untar.h"

using namespace quillhaven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Scratch& scratch = Scratch::get();
    scratch.reset();
    const std::string archive = scratch.archive(".tar.gz");
    gzFile out = gzopen(archive.c_str(), "wb1");
    if (!out || (size > 0 && gzwrite(out, data, unsigned(size)) != int(size)) || gzclose(out) != Z_OK) abort();
    (void)untar(archive, scratch.dest(), Afterwards::removed);
    scratch.checkContained();
    return 0;
}
