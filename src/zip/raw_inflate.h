// Streaming inflate of raw deflate data (a ZIP entry's), one call at a time
// into a caller's buffer, so the library under it can change without the
// extraction's loop: ISA-L's igzip, which inflates the large entries the
// whole-entry path leaves to it in half the time zlib's stream takes.
// Internal to src/install.
#pragma once

#include <cstddef>
#include <memory>

namespace quastel::unzipparts {

class RawInflater {
 public:
  RawInflater();
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Starts a new stream (an inflater is made once and reused per entry).
  void reset();
  // Hands on the next piece of input; only once the last is all taken
  // (`pending()` is 0). The bytes must stay until then.
  void feed(const unsigned char* data, size_t n);
  // Input bytes not yet taken; once the stream has ended, those past its end.
  size_t pending() const;

  enum class Step {
    going,   // give more input or room (or it made no progress: see pending())
    ended,   // the final block is complete
    broken,  // the data is no deflate stream
  };
  // Inflates into `out` (up to `room` bytes); `made` is set to the bytes
  // written there.
  Step run(unsigned char* out, size_t room, size_t& made);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quastel::unzipparts
