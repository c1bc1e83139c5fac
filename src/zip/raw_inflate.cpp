#include "zip/raw_inflate.h"

#include <cstdint>

#include <isa-l/igzip_lib.h>

namespace quastel::unzipparts {

struct RawInflater::State {
  inflate_state s;
};

RawInflater::RawInflater() : state_(std::make_unique<State>()) { reset(); }
RawInflater::~RawInflater() = default;

void RawInflater::reset() {
  isal_inflate_init(&state_->s);
  state_->s.crc_flag = ISAL_DEFLATE;  // raw deflate: no wrapper, no checksum of its own
}

void RawInflater::feed(const unsigned char* data, size_t n) {
  state_->s.next_in = const_cast<uint8_t*>(data);
  state_->s.avail_in = static_cast<uint32_t>(n);
}

size_t RawInflater::pending() const {
  const inflate_state& s = state_->s;
  if (s.block_state != ISAL_BLOCK_FINISH) return s.avail_in;
  // igzip reads up to 8 bytes ahead into its bit buffer and keeps a block
  // header that straddles two pieces of input apart; past the final block
  // both hold bytes after the stream's end.
  return s.avail_in + static_cast<size_t>(s.read_in_length / 8) + static_cast<size_t>(s.tmp_in_size);
}

RawInflater::Step RawInflater::run(unsigned char* out, size_t room, size_t& made) {
  inflate_state& s = state_->s;
  s.next_out = out;
  s.avail_out = static_cast<uint32_t>(room);
  const int rc = isal_inflate(&s);
  made = room - s.avail_out;
  if (rc < 0) return Step::broken;
  return s.block_state == ISAL_BLOCK_FINISH ? Step::ended : Step::going;
}

}  // namespace quastel::unzipparts
