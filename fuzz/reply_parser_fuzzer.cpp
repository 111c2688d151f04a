// Fuzzes the parser of what a component server sends, the one parser of
// bytes from a process the tool does not trust. The input's first byte sets
// how many bytes arrive at a time; the rest is the reply stream. Every
// reply the parser accepts must be a frame of the protocol's table, within
// its bounds, and written back through the table it must give exactly the
// bytes it was read from; the bytes not yet parsed must be the rest.
// AddressSanitizer checks that nothing is read outside what arrived.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ordtest/server/protocol.h"

using namespace ordtest::protocol;

namespace {

void putWordTo(std::string& to, uint32_t v) {
  char bytes[4];
  putBytes(bytes, v);
  to.append(bytes, 4);
}

// The bytes of reply, laid out as its frame says.
std::string encode(const Reply& reply, const std::vector<uint32_t>& values, const Frame& frame) {
  std::string bytes;
  putWordTo(bytes, reply.tag);
  switch (frame.tail) {
    case Tail::kNone:
      if (frame.words >= 1) putWordTo(bytes, reply.a);
      if (reply.tag == kTime) {
        putWordTo(bytes, static_cast<uint32_t>(reply.nanoseconds));
        putWordTo(bytes, static_cast<uint32_t>(reply.nanoseconds >> 32));
      } else if (frame.words >= 2) {
        putWordTo(bytes, reply.b);
      }
      break;
    case Tail::kName:
      putWordTo(bytes, reply.a);
      putWordTo(bytes, reply.b);
      putWordTo(bytes, static_cast<uint32_t>(reply.text.size()));
      bytes += reply.text;
      break;
    case Tail::kValues:
      putWordTo(bytes, reply.a);
      putWordTo(bytes, static_cast<uint32_t>(values.size()));
      for (const uint32_t v : values) putWordTo(bytes, v);
      break;
    case Tail::kTwoTexts:
      putWordTo(bytes, reply.a);
      putWordTo(bytes, reply.b);
      putWordTo(bytes, static_cast<uint32_t>(reply.text.size()));
      bytes += reply.text;
      putWordTo(bytes, static_cast<uint32_t>(reply.detail.size()));
      bytes += reply.detail;
      break;
    case Tail::kTimes:
      putWordTo(bytes, reply.a);
      putWordTo(bytes, reply.b);
      for (const uint32_t v : values) putWordTo(bytes, v);
      break;
  }
  return bytes;
}

bool withinBounds(const Reply& reply, const std::vector<uint32_t>& values, const Frame& frame) {
  switch (frame.tail) {
    case Tail::kNone:
      return true;
    case Tail::kName:
      return reply.text.size() <= kMaxNameBytes;
    case Tail::kValues:
      return values.size() <= kMaxListValues;
    case Tail::kTwoTexts:
      return reply.text.size() <= kMaxMessageBytes && reply.detail.size() <= kMaxMessageBytes;
    case Tail::kTimes:
      return reply.b <= kMaxBlockTimes && values.size() == size_t{reply.b} * 2;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  ReplyParser parser;
  Reply reply;
  std::vector<uint32_t> values;
  size_t fed = 0;
  size_t parsed = 0;
  while (fed < stream.size()) {
    const size_t n = std::min(piece, stream.size() - fed);
    parser.feed(stream.data() + fed, n);
    fed += n;
    for (;;) {
      const ReplyParser::Status status = parser.next(reply, values);
      if (status == ReplyParser::Status::kMore) break;
      if (status == ReplyParser::Status::kMalformed) {
        if (parser.why().empty()) std::abort();
        return 0;
      }
      const Frame* frame = frameOf(reply.tag);
      if (frame == nullptr || !withinBounds(reply, values, *frame)) std::abort();
      const std::string bytes = encode(reply, values, *frame);
      if (stream.compare(parsed, bytes.size(), bytes) != 0) std::abort();
      parsed += bytes.size();
      if (parser.pending() != fed - parsed) std::abort();
    }
  }
  return 0;
}
