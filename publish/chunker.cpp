#include "publish/chunker.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quillhaven {

namespace {

// The gear table: 256 random-looking words, made by SplitMix64 from a fixed
// seed while compiling. Every index ever published depends on it: changing
// it changes every cut, and the next build uploads all its chunks again.
constexpr std::array<uint64_t, 256> makeGear() {
    std::array<uint64_t, 256> gear{};
    uint64_t state = 0x5175696c6c686176;  // "Quillhav"
    for (uint64_t& g : gear) {
        state += 0x9e3779b97f4a7c15;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        g = z ^ (z >> 31);
    }
    return gear;
}
constexpr std::array<uint64_t, 256> kGear = makeGear();

// The hash shifts left, so its top bits depend on the last 64 bytes only.
// Below the average size a cut needs 19 zero bits, past it 15: chunk sizes
// gather near the average (normalized chunking).
constexpr uint64_t kHardMask = ~uint64_t(0) << (64 - 19);
constexpr uint64_t kEasyMask = ~uint64_t(0) << (64 - 15);

}  // namespace

size_t nextCut(std::string_view data) {
    const size_t n = std::min(data.size(), kLargestCut);
    if (n <= kSmallestChunk) return n;
    const size_t normal = std::min(n, kAverageChunk);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    uint64_t hash = 0;
    size_t i = kSmallestChunk;
    for (; i < normal; ++i) {
        hash = (hash << 1) + kGear[bytes[i]];
        if ((hash & kHardMask) == 0) return i + 1;
    }
    for (; i < n; ++i) {
        hash = (hash << 1) + kGear[bytes[i]];
        if ((hash & kEasyMask) == 0) return i + 1;
    }
    return n;
}

}  // namespace quillhaven
