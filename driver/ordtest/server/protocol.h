// The component server's protocol: the frames a tool and a server exchange
// over two pipes. The server is the only program that holds the component;
// the tool sends it commands and reads back what the component returned.
//
// Every integer is a 32-bit little-endian word. The tool writes requests to
// the server's descriptor 3, each three words: an op and two operands. The
// server writes replies to its descriptor 4, each a tag word and a payload
// whose size the tag and its own words fix. Descriptor 5, when present, is a
// page of shared memory (BlamePage) where a server that says so in its hello
// notes the call it is in; the tool reads it only after the server has died,
// and only as a hint that it checks against what it sent.
//
// The exchange:
//   server: HELLO
//   tool:   START ... commands ... SYNC ... commands ... SYNC ... FINISH BYE
//   server:       CONSTRUCTED  RESULT/TIME ...  SYNCED  ...  DESTROYED
// Commands are numbered from 1 after each START (their sequence number); a
// search answers with a RESULT, every command with a time when START asked
// for timing (a TIME of its own, or one of a TIMS block of the calls since
// the last reply that was not a RESULT), and SYNC with SYNCED once
// everything before it is carried out, then the server writes out what it
// has buffered. An exception that escapes the component is sent as
// EXCEPTION, after which the server exits.
// Nothing else is sent: what the server writes is checked against what the
// tool asked for, and anything else ends the run as a protocol failure.
//
// A server whose hello says kForks keeps running from one run to the next
// (the fork sub-protocol): START with kForkComponent is carried out in a
// child the server forks for it, which sets its death signal (SIGKILL with
// the server), takes START's second word, when not 0, as its RLIMIT_CPU in
// seconds, and serves the run up to FINISH and DESTROYED, then ends; the
// server waits for it and reads the next START. A child that ends any other
// way (a crash, an exit, an exception) ends the server the same way:
//   tool:   START(fork) ... FINISH             START(fork) ... FINISH   BYE
//   child:       CONSTRUCTED ... DESTROYED, ends
//   child':                                         CONSTRUCTED ... DESTROYED, ends
// The tool sends nothing after START before CONSTRUCTED, and nothing after
// FINISH before DESTROYED.
//
// A forking server whose hello says kSnapshots keeps snapshots of a run's
// component (the snapshot sub-protocol): SNAPSHOT id, between two commands
// of a forked run, makes a copy of the child as it stands (a holder, which
// waits) and answers SNAPPED id, ok. Between runs, RESUME id, limit (in
// place of START) makes a child of holder id that goes on from where the
// snapshot was taken: it answers CONSTRUCTED, numbers its commands from 1
// again, takes limit as its RLIMIT_CPU as START's child does, and serves
// the run up to FINISH and DESTROYED; a holder that is gone answers GONE id
// instead, and the server waits for the next START. DROP id ends holder id
// (no answer). A holder stays until it is dropped or the server ends; it
// may serve any number of runs, one at a time, each from the same state:
//   tool:   START(fork) ... SNAPSHOT 1 ... FINISH     RESUME 1 ... FINISH
//   child:       CONSTRUCTED ... SNAPPED 1 ... DESTROYED
//   copy of the child at SNAPSHOT 1:                CONSTRUCTED ... DESTROYED
//
// The replies' layouts are the table kFrames below: the server writes each
// through it (ServerPipes::reply) and the tool's ReplyParser reads each
// through it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ordtest::protocol {

inline constexpr uint32_t kVersion = 1;

// The descriptors of the server.
inline constexpr int kRequestFd = 3;
inline constexpr int kReplyFd = 4;
inline constexpr int kBlameFd = 5;

// Bounds of what a server may send.
inline constexpr uint32_t kMaxNameBytes = 256;
inline constexpr uint32_t kMaxMessageBytes = 4096;
inline constexpr uint32_t kMaxListValues = uint32_t{1} << 26;

constexpr uint32_t tag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// Requests, each three words: op, first, second.
enum Op : uint32_t {
  kAddOrder = 1,
  kDeleteOrders = 2,
  kSearchByDate = 3,
  kSearchByDateOrdering = 4,
  kStart = 16,     // first: kTimeCalls, kForkComponent; second: a CPU limit (see below)
  kFinish = 17,    // destroy the component
  kSync = 18,      // answer SYNCED, write out what is buffered
  kBye = 19,       // exit with status 0
  kSnapshot = 20,  // first: the snapshot's id (the tool's, not 0); answered by SNAPPED
  kResume = 21,    // first: a snapshot's id; second: a CPU limit (as START's)
  kDrop = 22,      // first: a snapshot's id; no answer
};
// A call of the component: one of the four keywords' ops.
constexpr bool isCall(uint32_t op) { return op >= kAddOrder && op <= kSearchByDateOrdering; }
// A call that answers with a RESULT.
constexpr bool isSearch(uint32_t op) { return op == kSearchByDate || op == kSearchByDateOrdering; }
// START's flags.
inline constexpr uint32_t kTimeCalls = 1;
inline constexpr uint32_t kForkComponent = 2;  // START in a child (the fork sub-protocol, above)
inline constexpr size_t kRequestBytes = 12;

// Replies: a tag, then the words and the tail that kFrames gives it.
inline constexpr uint32_t kHello = tag("HELO");
inline constexpr uint32_t kConstructed = tag("CTED");
inline constexpr uint32_t kResult = tag("RSLT");
inline constexpr uint32_t kTime = tag("TIME");
inline constexpr uint32_t kTimeBlock = tag("TIMS");
inline constexpr uint32_t kSynced = tag("SYNC");
inline constexpr uint32_t kException = tag("EXCP");
inline constexpr uint32_t kDestroyed = tag("DTED");
inline constexpr uint32_t kSnapped = tag("SNAP");
inline constexpr uint32_t kGone = tag("GONE");

// What follows a reply's words; its last word says how long it is.
enum class Tail : uint8_t {
  kNone,
  kName,      // that many bytes, at most kMaxNameBytes
  kValues,    // that many words, at most kMaxListValues
  kTwoTexts,  // that many bytes (at most kMaxMessageBytes), a length word, that many bytes
  kTimes,     // that many times, each two words (at most kMaxBlockTimes)
};

// One reply's layout.
struct Frame {
  uint32_t tag;
  uint8_t words;  // after the tag
  Tail tail;
};

inline constexpr Frame kFrames[] = {
    {kHello, 3, Tail::kName},          // version, flags, name length; the name
    {kConstructed, 0, Tail::kNone},    //
    {kResult, 2, Tail::kValues},       // sequence, count; the values
    {kTime, 3, Tail::kNone},           // sequence, nanoseconds low, high
    {kTimeBlock, 2, Tail::kTimes},     // the first's sequence, count; nanoseconds low, high each
    {kSynced, 2, Tail::kNone},         // commands carried out, low, high
    {kException, 3, Tail::kTwoTexts},  // sequence, flags (kStandardException), type
                                       // length; the type, message length, message
    {kDestroyed, 0, Tail::kNone},      //
    {kSnapped, 2, Tail::kNone},        // the snapshot's id, 1 when it was made (else 0)
    {kGone, 1, Tail::kNone},           // the snapshot's id
};
inline constexpr size_t kMostWords = 3;

// The place of tag's layout in kFrames, or -1 for a tag no reply has.
constexpr int frameIndex(uint32_t tag) {
  for (size_t i = 0; i < std::size(kFrames); ++i) {
    if (kFrames[i].tag == tag) return static_cast<int>(i);
  }
  return -1;
}
// The layout of tag, or null for a tag no reply has.
constexpr const Frame* frameOf(uint32_t tag) {
  const int i = frameIndex(tag);
  return i < 0 ? nullptr : &kFrames[i];
}

// Hello flags.
inline constexpr uint32_t kWritesBlame = 1;    // keeps the blame words up to date
inline constexpr uint32_t kTimes = 2;          // can time calls
inline constexpr uint32_t kSharedReplies = 4;  // keeps unwritten replies in the page
inline constexpr uint32_t kForks = 8;          // can START in a child (kForkComponent)
inline constexpr uint32_t kSharedTimes = 16;   // keeps the times of its open block in the page
inline constexpr uint32_t kSnapshots = 32;     // keeps snapshots (SNAPSHOT, RESUME, DROP)
// Exception flags.
inline constexpr uint32_t kStandardException = 1;

// The status a server exits with when its pipe to the tool fails (closed or
// replaced under it).
inline constexpr int kPipeLostStatus = 125;

// The shared memory of a server (descriptor 5, kSharedBytes long): the
// sequence number of the call it began and of the last it finished, each
// with its complement beside it (so that a stray write of any one byte value
// over the page is not taken for a place), whether a SIGSEGV it took lay
// where its stack grows (kStackOverflow), and its buffer of replies:
// [start, used) of the bytes after the first page are replies not yet
// written to the pipe, and the first of them is byte base + start of the
// reply stream (base counts the bytes written before the buffer's first),
// so that a reader who has read some of them from the pipe skips those.
// Then the times of calls not yet in a reply (a server with kSharedTimes
// sends them in a TIMS block): the sequence number of the first and their
// count, whose nanoseconds lie after the reply buffer, a 64-bit word each.
struct SharedPage {
  volatile uint64_t began;
  volatile uint64_t began_check;  // ~began
  volatile uint64_t finished;
  volatile uint64_t finished_check;  // ~finished
  volatile uint64_t stack_overflow;
  volatile uint64_t start;
  volatile uint64_t used;
  volatile uint64_t base;
  volatile uint64_t times_first;
  volatile uint64_t times_count;
  // A forked child's own CPU time in nanoseconds as it says DESTROYED (0
  // from its START on): its clock may be gone before the tool reads it.
  volatile uint64_t component_cpu_ns;
};
inline constexpr uint64_t kStackOverflow = 0x53544b4f56455246;  // "FREVOKTS"
inline constexpr size_t kPageBytes = 4096;
inline constexpr size_t kReplyBufferBytes = size_t{1} << 20;
inline constexpr uint32_t kMaxBlockTimes = uint32_t{1} << 16;
inline constexpr size_t kTimesBytes = size_t{kMaxBlockTimes} * 8;
inline constexpr size_t kSharedBytes = kPageBytes + kReplyBufferBytes + kTimesBytes;

inline void putBytes(char* to, uint32_t v) {
  to[0] = static_cast<char>(v);
  to[1] = static_cast<char>(v >> 8);
  to[2] = static_cast<char>(v >> 16);
  to[3] = static_cast<char>(v >> 24);
}

inline uint32_t getWord(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
         static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

// One reply as parsed.
struct Reply {
  uint32_t tag = 0;
  // Its first word: hello: version; result, time, times, exception: sequence (of
  // the first time of a block); synced: low.
  uint32_t a = 0;
  uint32_t b = 0;  // its second: hello, exception: flags; result, times: count; synced: high
  uint64_t nanoseconds = 0;  // time: the second and third words
  std::string text;          // hello: the name; exception: the type
  std::string detail;        // exception: the message
};

// Splits the reply stream into replies, checking every length against the
// bounds. A search result's values go to a list the caller gives, so that no
// copy is made of them.
class ReplyParser {
 public:
  enum class Status : uint8_t { kReply, kMore, kMalformed };

  // Adds bytes that arrived.
  void feed(const char* data, size_t n) {
    if (n == 0) return;  // data may be null then
    std::memcpy(room(n), data, n);
    added(n);
  }
  // Room for n bytes to arrive in, straight from a read; then added() says
  // how many did.
  char* room(size_t n) {
    if (at_ == end_) {
      at_ = end_ = 0;
    } else if (at_ > (size_t{1} << 20)) {
      std::memmove(bytes_.data(), bytes_.data() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    if (bytes_.size() < end_ + n) bytes_.resize(std::max(end_ + n, bytes_.size() * 2));
    return bytes_.data() + end_;
  }
  void added(size_t n) { end_ += n; }

  // The next reply into reply (values of a result, or a block's times as
  // pairs of words, into values); kMore when it has not arrived whole,
  // kMalformed with why() set.
  Status next(Reply& reply, std::vector<uint32_t>& values);

  const std::string& why() const { return why_; }
  // After kMalformed: the command a malformed reply named (a result's
  // search), 0 when none.
  uint32_t culprit() const { return culprit_; }
  // Bytes received and not yet parsed.
  size_t pending() const { return end_ - at_; }

 private:
  Status malformed(std::string why, uint32_t culprit = 0) {
    culprit_ = culprit;
    why_ = std::move(why);
    return Status::kMalformed;
  }

  std::vector<char> bytes_;
  size_t at_ = 0;   // the next reply's first byte
  size_t end_ = 0;  // the end of the bytes received
  uint32_t culprit_ = 0;
  std::string why_;
};

}  // namespace ordtest::protocol
