#include "pkg/http/detail/frame_meter.hpp"

#include <algorithm>

namespace kuvo::http::detail {
namespace {

// The length of a frame's header once its first two bytes are known: the extended length (2 or
// 8 bytes) and the mask (4 bytes) follow them.
std::size_t HeadBytes(unsigned char second) {
  const unsigned len7 = second & 0x7F;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((second & 0x80) != 0 ? 4 : 0);
}

std::uint64_t PayloadBytes(const unsigned char* head) {
  const unsigned len7 = head[1] & 0x7F;
  if (len7 < 126) return len7;
  const int bytes = len7 == 126 ? 2 : 8;
  std::uint64_t len = 0;
  for (int i = 0; i < bytes; ++i) len = (len << 8) | head[2 + i];
  return len;
}

}  // namespace

bool FrameMeter::Feed(const unsigned char* data, std::size_t n) {
  while (n > 0 && !passed_ && !left_to_layer_) {
    if (payload_left_ > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
      payload_left_ -= k;
      data += k;
      n -= k;
      continue;
    }
    head_[head_len_++] = *data++;
    --n;
    if (head_len_ < 2 || head_len_ < HeadBytes(head_[1])) continue;
    const std::uint64_t payload = PayloadBytes(head_);
    const bool fin = (head_[0] & 0x80) != 0;
    const bool data_frame = (head_[0] & 0x08) == 0;  // opcodes 0-7; control frames are 8-15
    if (data_frame && !in_message_) {
      in_message_ = true;
      data_ = 0;
      message_ = 0;
    }
    if (in_message_) {
      // Compared before they are added, so that no length announced can wrap a count.
      if (data_frame && (payload > data_bound_ || data_ + payload > data_bound_)) {
        left_to_layer_ = true;
        break;
      }
      if (payload > wire_bound_ || message_ + head_len_ + payload > wire_bound_) {
        passed_ = true;
        break;
      }
      message_ += head_len_ + payload;
      if (data_frame) data_ += payload;
    }
    if (data_frame && fin) in_message_ = false;
    payload_left_ = payload;
    head_len_ = 0;
  }
  return !passed_;
}

}  // namespace kuvo::http::detail
