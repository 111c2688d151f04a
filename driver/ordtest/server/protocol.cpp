/*
 * Turns the bytes a ReplyParser has buffered into one reply per call of next(). Replies with
 * counted words and single times are first tried on a short path; whatever that path can't finish
 * goes through the frame table, which tells a reply still arriving from a malformed one. The read
 * position at_ moves only once a reply is complete, so after kMore the caller feeds more bytes and
 * calls again, and parsing restarts at the same tag.
 */
#include "ordtest/server/protocol.h"

#include <string>

#include "ordtest/core/summary.h"

namespace ordtest::protocol {

namespace {

// Takes the low byte first, the order the bytes have in the stream. Printable ASCII stays as it is
// and other bytes become hex escapes: 0x0a gives \x0a, from the digits 0 and 10.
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

// Replaces values with the n words at p.
void takeWords(std::vector<uint32_t>& values, const char* p, size_t n) {
  values.resize(n);
  // An empty vector's data() may be null, which memcpy must not be given even for no bytes.
  if (n > 0) std::memcpy(values.data(), p, n * 4);
  if constexpr (std::endian::native == std::endian::big) {
    for (uint32_t& v : values) v = getWord(reinterpret_cast<const char*>(&v));
  }
}

}  // namespace

ReplyParser::Status ReplyParser::next(Reply& reply, std::vector<uint32_t>& values) {
  const char* p = bytes_.data() + at_;
  const size_t left = end_ - at_;
  if (left < 4) return Status::kMore;
  const uint32_t tag = getWord(p);
  // The replies of nearly every command, whole in the buffer, without the
  // frame table: a search's result and a block of times (a sequence, a
  // count and that many items of words_each words), a call's time.
  const auto counted = [&](uint32_t most, size_t words_each) {
    const uint32_t count = getWord(p + 8);
    const size_t bytes = size_t{count} * words_each * 4;
    // The callers have checked that left is at least 12, so the subtraction can't wrap. False
    // leaves reply, values and at_ untouched, and the table path below decides between kMore and
    // kMalformed.
    if (count > most || left - 12 < bytes) return false;
    takeWords(values, p + 12, size_t{count} * words_each);
    reply.tag = tag;
    reply.a = getWord(p + 4);
    reply.b = count;
    reply.nanoseconds = 0;
    at_ += 12 + bytes;
    return true;
  };
  if (tag == kResult && left >= 12) {
    if (counted(kMaxListValues, 1)) return Status::kReply;
  } else if (tag == kTimeBlock && left >= 12) {
    if (counted(kMaxBlockTimes, 2)) return Status::kReply;
  } else if (tag == kTime && left >= 16) {
    reply.tag = tag;
    reply.a = getWord(p + 4);
    reply.b = getWord(p + 8);
    // With a low word of 5 and a high word of 1 this is 4294967301.
    reply.nanoseconds = reply.b | uint64_t{getWord(p + 12)} << 32;
    at_ += 16;
    return Status::kReply;
  }
  const Frame* frame = frameOf(tag);
  if (frame == nullptr) return malformed("an unknown reply \"" + tagText(tag) + "\"");
  size_t size = 4 + size_t{frame->words} * 4;
  // Whether n more bytes of the reply have arrived.
  const auto have = [&](size_t n) { return left >= size + n; };
  if (!have(0)) return Status::kMore;
  // Zeroed because words[0] and words[1] are read at the end even for a frame that has no words.
  uint32_t words[kMostWords] = {};
  for (size_t i = 0; i < frame->words; ++i) words[i] = getWord(p + 4 + 4 * i);
  const uint32_t length = frame->words > 0 ? words[frame->words - 1] : 0;
  switch (frame->tail) {
    case Tail::kNone:
      break;
    case Tail::kName:
      // The bound comes before the wait for the bytes, so an oversized length is refused at once
      // rather than buffered for.
      if (length > kMaxNameBytes) {
        return malformed("a hello whose name is " + std::to_string(length) +
                         " bytes long (at most " + std::to_string(kMaxNameBytes) + ")");
      }
      if (!have(length)) return Status::kMore;
      reply.text.assign(p + size, length);
      reply.detail.clear();
      size += length;
      break;
    case Tail::kValues:
      if (length > kMaxListValues) {
        return malformed("a result of " + groupedNumber(length) + " values, more than the " +
                             groupedNumber(kMaxListValues) + " allowed",
                         words[0]);
      }
      if (!have(size_t{length} * 4)) return Status::kMore;
      takeWords(values, p + size, length);
      size += size_t{length} * 4;
      break;
    case Tail::kTimes:
      if (length > kMaxBlockTimes) {
        return malformed("a block of " + groupedNumber(length) + " times, more than the " +
                         groupedNumber(kMaxBlockTimes) + " allowed");
      }
      if (!have(size_t{length} * 8)) return Status::kMore;
      takeWords(values, p + size, size_t{length} * 2);
      size += size_t{length} * 8;
      break;
    case Tail::kTwoTexts: {
      if (length > kMaxMessageBytes) {
        return malformed("an exception type of " + std::to_string(length) + " bytes");
      }
      // The message's length lies behind the type, so it can be read only when the type and four
      // more bytes are in. A type of 3 bytes and a message of 5 make 16 + 3 + 4 + 5 = 28 bytes in
      // all.
      if (!have(size_t{length} + 4)) return Status::kMore;
      const uint32_t second = getWord(p + size + length);
      if (second > kMaxMessageBytes) {
        return malformed("an exception message of " + std::to_string(second) + " bytes");
      }
      if (!have(size_t{length} + 4 + second)) return Status::kMore;
      reply.text.assign(p + size, length);
      reply.detail.assign(p + size + length + 4, second);
      size += size_t{length} + 4 + second;
      break;
    }
  }
  reply.tag = tag;
  reply.a = words[0];
  reply.b = words[1];
  reply.nanoseconds = tag == kTime ? words[1] | uint64_t{words[2]} << 32 : 0;
  at_ += size;
  return Status::kReply;
}

}  // namespace ordtest::protocol
