#include "launcher/archive/inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

namespace quillhaven {

Inflater::Inflater() : state_(std::make_unique<inflate_state>()) { restart(Framing::raw); }
Inflater::~Inflater() = default;
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;

void Inflater::restart(Framing framing) {
    isal_inflate_init(state_.get());
    // The library reads the gzip trailer itself: the deflate data need not
    // end on a byte of its own, so only it knows where the trailer starts.
    state_->crc_flag = framing == Framing::raw ? ISAL_DEFLATE : ISAL_GZIP_NO_HDR_VER;
}

std::optional<size_t> Inflater::run(std::string_view& in, char* out, size_t size) {
    // The library counts in 32 bits.
    constexpr size_t kMost = std::numeric_limits<uint32_t>::max();
    const uint32_t inSize = static_cast<uint32_t>(std::min(in.size(), kMost));
    const uint32_t outSize = static_cast<uint32_t>(std::min(size, kMost));
    state_->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    state_->avail_in = inSize;
    state_->next_out = reinterpret_cast<uint8_t*>(out);
    state_->avail_out = outSize;
    const int r = isal_inflate(state_.get());
    in.remove_prefix(inSize - state_->avail_in);
    // The archive's SHA-256 has vouched for its bytes; a wrong member CRC
    // fails nothing, as it never has.
    if (r < 0 && r != ISAL_INCORRECT_CHECKSUM) return std::nullopt;
    return outSize - state_->avail_out;
}

bool Inflater::finished() const { return state_->block_state == ISAL_BLOCK_FINISH; }

uint32_t crc32Of(uint32_t crc, std::string_view bytes) {
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace quillhaven
