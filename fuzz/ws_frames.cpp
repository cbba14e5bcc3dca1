// A WebSocket client's bytes, however its frames are cut by the network: the meter that counts a
// message's framing follows them without crashing, gives the same verdict whatever pieces they
// come in, and once it has found a message past its bound never takes it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pkg/http/detail/frame_meter.hpp"
#include "pkg/limits/limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte sets a message's data bound (in KiB), the second the size of each piece.
  const std::uint64_t data_bound = (std::uint64_t{data[0]} + 1) << 10;
  const std::uint64_t wire_bound = kuvo::limits::FramedBodyBytes(data_bound);
  const std::size_t piece = 1 + data[1];
  const unsigned char* in = data + 2;
  const std::size_t n = size - 2;

  kuvo::http::detail::FrameMeter whole(data_bound, wire_bound);
  const bool whole_ok = whole.Feed(in, n);
  kuvo::http::detail::FrameMeter pieces(data_bound, wire_bound);
  bool pieces_ok = true;
  for (std::size_t at = 0; at < n; at += piece) {
    const bool ok = pieces.Feed(in + at, piece < n - at ? piece : n - at);
    if (!pieces_ok && ok) std::abort();  // a verdict is for good
    pieces_ok = ok;
  }
  if (whole_ok != pieces_ok || whole.Passed() != pieces.Passed()) std::abort();
  return 0;
}
