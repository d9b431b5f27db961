// decodeKeyList on any text, as the publisher reads it from a launcher file's
// settings record. An accepted list holds 1 to 8 keys, one for each of its
// comma-separated items and in their order, none twice.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/base/settings_record.h"
#include "launcher/manifest/signing.h"

using namespace quillhaven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto keys = decodeKeyList(text);
    if (!keys) return 0;
    if (keys->empty() || keys->size() > kMostManifestKeys) abort();
    if (size_t(std::count(text.begin(), text.end(), ',')) + 1 != keys->size()) abort();
    size_t start = 0;
    for (size_t i = 0; i < keys->size(); ++i) {
        const size_t comma = std::min(text.find(',', start), text.size());
        if (decodeKey(text.substr(start, comma - start)) != (*keys)[i]) abort();
        if (std::find(keys->begin(), keys->begin() + i, (*keys)[i]) != keys->begin() + i) abort();
        start = comma + 1;
    }
    return 0;
}
