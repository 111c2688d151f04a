/*
 * Keeps a bounded part of a component's output however much it writes, finds a failed run's output
 * again by its commands, and writes output as marked text or as a JSON field. Bytes fill the head
 * first and only the overflow reaches the tail window, which is cut to its last lines when asked
 * for. FailingOutputs guards its copies with a mutex; ComponentOutput has no lock of its own.
 */
#include "ordtest/run/component_output.h"

#include <algorithm>

#include "ordtest/core/summary.h"

namespace ordtest {

void ComponentOutput::add(std::string_view bytes) {
  if (bytes.empty()) return;
  bytes_ += bytes.size();
  lines_ += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  last_open_ = bytes.back() != '\n';
  const size_t room = kHeadBytes - head_.size();
  const size_t to_head = std::min(room, bytes.size());
  head_.append(bytes.data(), to_head);
  bytes.remove_prefix(to_head);
  if (bytes.empty()) return;
  // The window keeps at least kTailBytes of the latest bytes.
  if (bytes.size() >= kTailBytes) {
    tail_.assign(bytes.end() - kTailBytes, bytes.end());
    return;
  }
  tail_.append(bytes.data(), bytes.size());
  // Trimming only past twice kTailBytes saves moving the window at every small write: it may grow
  // to 32 KiB, and the write that passes this cuts it back to the latest 16 KiB.
  if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

std::string ComponentOutput::tail() const {
  std::string_view window(tail_);
  if (window.size() > kTailBytes) window.remove_prefix(window.size() - kTailBytes);
  // Back kTailLines line ends from the end (a last line without its end
  // counts as one).
  size_t at = window.size();
  size_t seen = 0;
  // The final newline ends the last line, so it is skipped, not counted. With a limit of one line,
  // "a\nb\n" would start the walk at 3 and stop at 2, giving "b\n".
  if (at > 0 && window[at - 1] == '\n') --at;
  while (at > 0) {
    if (window[at - 1] == '\n' && ++seen == kTailLines) break;
    --at;
  }
  return std::string(window.substr(at));
}

void FailingOutputs::add(const CaseCommands& commands, size_t position,
                         const ComponentOutput& output) {
  // The failing command belongs to the key: position 4 of 10 commands keeps the first 5. The min
  // keeps the cut inside the list when position is at or past its end.
  const size_t end = std::min(commands.size(), position + 1);
  CaseCommands ran(commands.begin(), commands.begin() + static_cast<long>(end));
  const std::lock_guard<std::mutex> lock(mutex_);
  runs_.emplace_back(std::move(ran), output);
  if (runs_.size() > keep_) runs_.pop_front();
}

bool FailingOutputs::find(const CaseCommands& commands, ComponentOutput& output) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Newest first, so that of several runs of the same commands the latest output is given.
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
    if (it->first == commands) {
      output = it->second;
      return true;
    }
  }
  return false;
}

std::string escapeControls(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that byte 0x80 gives the digits 8 and 0; a negative char would index outside
    // kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 0x20 && u < 0x7f && c != '<' && c != '>') || c == '\t') {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u == 0x1b) {
      out += "\\e";
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

namespace {

void writeLines(Output& out, std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out << "| " << escapeControls(line);
    out.endLine();
    // Leaves before npos + 1 wraps to 0, which would remove nothing and repeat the last line for
    // ever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

void writeComponentOutput(Output& out, const ComponentOutput& output) {
  if (output.empty()) return;
  const uint64_t lines = output.lines();
  out << "component output: " << groupedNumber(output.bytes())
      << (output.bytes() == 1 ? " byte in " : " bytes in ") << groupedNumber(lines)
      << (lines == 1 ? " line" : " lines");
  if (output.whole()) {
    out.endLine();
    writeLines(out, output.head());
    return;
  }
  out << "; the first 64 KiB and the last " << uint64_t{ComponentOutput::kTailLines}
      << " lines follow";
  out.endLine();
  writeLines(out, output.head());
  out << "...";
  out.endLine();
  writeLines(out, output.tail());
}

void addComponentOutput(JsonLine& line, const ComponentOutput& output) {
  if (output.empty()) return;
  line.beginObject("component_output")
      .field("bytes", output.bytes())
      .field("lines", output.lines())
      .field("head", output.head())
      .field("tail", output.whole() ? std::string() : output.tail())
      .endObject();
}

}  // namespace ordtest
