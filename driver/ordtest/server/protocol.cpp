#include "ordtest/server/protocol.h"

#include <string>

#include "ordtest/core/summary.h"

namespace ordtest::protocol {

namespace {

std::string tagText(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(tag >> (8 * i));
    if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

}  // namespace

ReplyParser::Status ReplyParser::next(Reply& reply, std::vector<uint32_t>& values) {
  const char* p = bytes_.data() + at_;
  const size_t left = end_ - at_;
  if (left < 4) return Status::kMore;
  reply.tag = getWord(p);
  reply.a = reply.b = 0;
  size_t size = 4;
  // Needs n more bytes of the reply whole before it can go on.
  const auto have = [&](size_t n) { return left >= size + n; };
  switch (reply.tag) {
    case kHello: {
      if (!have(12)) return Status::kMore;
      reply.a = getWord(p + 4);
      reply.b = getWord(p + 8);
      const uint32_t length = getWord(p + 12);
      if (length > kMaxNameBytes) {
        return malformed("a hello whose name is " + std::to_string(length) +
                         " bytes long (at most " + std::to_string(kMaxNameBytes) + ")");
      }
      size = 16;
      if (!have(length)) return Status::kMore;
      reply.text.assign(p + size, length);
      reply.detail.clear();
      size += length;
      break;
    }
    case kConstructed:
    case kDestroyed:
      break;
    case kResult: {
      if (!have(8)) return Status::kMore;
      reply.a = getWord(p + 4);
      const uint32_t count = getWord(p + 8);
      if (count > kMaxListValues) {
        return malformed("a result of " + groupedNumber(count) + " values, more than the " +
                             groupedNumber(kMaxListValues) + " allowed",
                         reply.a);
      }
      size = 12;
      if (!have(size_t{count} * 4)) return Status::kMore;
      values.resize(count);
      if (count > 0) std::memcpy(values.data(), p + size, size_t{count} * 4);
      if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t& v : values) v = getWord(reinterpret_cast<const char*>(&v));
      }
      size += size_t{count} * 4;
      break;
    }
    case kTime:
      if (!have(12)) return Status::kMore;
      reply.a = getWord(p + 4);
      reply.nanoseconds = getWord(p + 8) | uint64_t{getWord(p + 12)} << 32;
      size = 16;
      break;
    case kSynced:
      if (!have(8)) return Status::kMore;
      reply.a = getWord(p + 4);
      reply.b = getWord(p + 8);
      size = 12;
      break;
    case kException: {
      if (!have(12)) return Status::kMore;
      reply.a = getWord(p + 4);
      reply.b = getWord(p + 8);
      const uint32_t type_length = getWord(p + 12);
      if (type_length > kMaxMessageBytes) {
        return malformed("an exception type of " + std::to_string(type_length) + " bytes");
      }
      size = 16;
      if (!have(size_t{type_length} + 4)) return Status::kMore;
      reply.text.assign(p + size, type_length);
      size += type_length;
      const uint32_t message_length = getWord(p + size);
      if (message_length > kMaxMessageBytes) {
        return malformed("an exception message of " + std::to_string(message_length) + " bytes");
      }
      size += 4;
      if (!have(message_length)) return Status::kMore;
      reply.detail.assign(p + size, message_length);
      size += message_length;
      break;
    }
    default:
      return malformed("an unknown reply \"" + tagText(reply.tag) + "\"");
  }
  at_ += size;
  return Status::kReply;
}

}  // namespace ordtest::protocol
