#pragma once

// Private to pkg/http: what a WebSocket client's frames cost, framing included.

#include <cstddef>
#include <cstdint>

namespace kuvo::http::detail {

// Follows the frames a WebSocket client sends, from their bytes as they arrive, and counts every
// byte of a message's frames from its first frame to its last: headers and masks with the data,
// and the control frames sent in its midst. The protocol layer bounds only a message's data, and
// takes a frame with none (6 bytes with its mask) without a word to its reader, so a message
// continued by empty frames would never end by its size. Between messages nothing is counted.
class FrameMeter {
 public:
  // data_bound: the data a message may hold, which the protocol layer refuses past itself (with
  // the same close); wire_bound: the bytes its frames may take.
  FrameMeter(std::uint64_t data_bound, std::uint64_t wire_bound)
      : data_bound_(data_bound), wire_bound_(wire_bound) {}

  // Takes the next bytes read; false once a message has passed the wire bound (for good: the
  // connection is to close).
  bool Feed(const unsigned char* data, std::size_t n);
  bool Passed() const { return passed_; }

 private:
  static constexpr std::size_t kMostHeadBytes = 14;

  const std::uint64_t data_bound_;
  const std::uint64_t wire_bound_;
  unsigned char head_[kMostHeadBytes] = {};
  std::size_t head_len_ = 0;
  std::uint64_t payload_left_ = 0;  // of the frame under way
  bool in_message_ = false;
  std::uint64_t data_ = 0;     // of the message under way
  std::uint64_t message_ = 0;  // bytes of the message under way, framing included
  bool passed_ = false;
  // A frame took the message past its data bound, which the layer refuses as it reads that
  // frame's header: what follows is the layer's to end, and goes by uncounted.
  bool left_to_layer_ = false;
};

}  // namespace kuvo::http::detail
