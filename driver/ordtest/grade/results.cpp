/*
 * Writes the verdicts and extras out in every form the output folder holds, and reads the
 * tab-separated records back in. recordLine and parseRecord, like extraLine and parseExtra, are
 * two halves of one format, so a change to one needs the same change in the other. writeOutputs
 * writes the class's tables first, then a folder for each submission, then the page, and stops at
 * the first failure. The grouping joins only neighbouring results, so sortResults has to come
 * before it. Free text passes through the escaper of the format it goes into.
 */
#include "ordtest/grade/results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ordtest/core/output.h"
#include "ordtest/core/output_file.h"
#include "ordtest/run/component_output.h"

namespace ordtest {
namespace grade {

namespace {

// The record's escapes: \t, \n, \\ and \r.
std::string escaped(std::string_view text) {
  // No raw tab or line break is left in a field, which is what lets the readers split a file into
  // lines and a line at its tabs. The backslash is escaped as well, or a text holding a backslash
  // and a t would come back as a tab.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    // An unknown escape gives the character itself, which also covers the doubled backslash.
    // Taking both characters at once matters: two backslashes and an n give a backslash and an n,
    // not a line break.
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Six significant digits, so 1.23456789 is kept as 1.23457; a time read back from a record has
// lost the rest.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Writes text to path through a file beside it, renamed over it once whole.
bool writeWhole(const std::string& path, const std::string& text, std::string& why) {
  // The qualifier is needed, since the function of the same name here hides the outer one. An
  // empty answer means success, and why is overwritten either way.
  why = ordtest::writeWhole(path, text, true, 0644);
  return why.empty();
}

bool makeFolder(const std::string& path, std::string& why) {
  struct stat info {};
  // A folder that exists already is fine, so a second run can write to the same place. lstat does
  // not follow links, so a symbolic link to a folder is refused as not a folder.
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    why = path + ": not a folder";
    return false;
  }
  // Makes the last level only; the folder above must exist.
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  why = path + ": " + std::strerror(errno);
  return false;
}

const char* visibility(const PairResult& r) { return r.visible ? "visible" : "hidden"; }

// The results of one submission, in order.
struct Group {
  std::string submission;
  // Points into the caller's results, so that vector must outlive the group and must not grow or
  // be sorted meanwhile.
  std::vector<const PairResult*> results;
  // One point for each AC and nothing for any other verdict, however many checks passed.
  size_t score() const {
    return static_cast<size_t>(std::count_if(
        results.begin(), results.end(), [](const auto* r) { return r->verdict == Verdict::kAC; }));
  }
  double cpuSeconds() const {
    double total = 0;
    for (const PairResult* r : results) total += r->cpu_seconds;
    return total;
  }
};

// A new group starts whenever the name changes. Unsorted input such as A, B, A would give A two
// groups, and the files of the second would replace those of the first.
std::vector<Group> groupsOf(const std::vector<PairResult>& results) {
  std::vector<Group> groups;
  for (const PairResult& r : results) {
    if (groups.empty() || groups.back().submission != r.submission)
      groups.push_back({r.submission, {}});
    groups.back().results.push_back(&r);
  }
  return groups;
}

std::string csvOf(const std::vector<PairResult>& results) {
  // The names must stay in the order in which the loop writes the fields.
  std::string text =
      "submission,case,visibility,verdict,checks,passed,cpu_seconds,peak_kib,detail\n";
  for (const PairResult& r : results) {
    // Only the free text goes through csvField; the verdict and the visibility are fixed words
    // without a comma or a quote.
    text += csvField(r.submission) + ',' + csvField(r.case_name) + ',' + visibility(r) + ',' +
            verdictName(r.verdict) + ',' + std::to_string(r.checks) + ',' +
            std::to_string(r.passed) + ',' + number(r.cpu_seconds) + ',' +
            std::to_string(r.peak_kib) + ',' + csvField(r.detail) + '\n';
  }
  return text;
}

// The visibility and the verdict are fixed words and can go between quotes as they are; the other
// strings need jsonString, which adds its own quotes.
std::string jsonRow(const PairResult& r) {
  return "{\"submission\":" + jsonString(r.submission) + ",\"case\":" + jsonString(r.case_name) +
         ",\"visibility\":\"" + visibility(r) + "\",\"verdict\":\"" + verdictName(r.verdict) +
         "\",\"checks\":" + std::to_string(r.checks) + ",\"passed\":" + std::to_string(r.passed) +
         ",\"cpu_seconds\":" + number(r.cpu_seconds) +
         ",\"peak_kib\":" + std::to_string(r.peak_kib) + ",\"detail\":" + jsonString(r.detail) +
         "}";
}

std::string jsonOf(const std::vector<PairResult>& results) {
  std::string text = "[\n";
  for (size_t i = 0; i < results.size(); ++i) {
    // JSON allows no comma after the last element. With no results the text is still a valid empty
    // array.
    text += "  " + jsonRow(results[i]) + (i + 1 < results.size() ? ",\n" : "\n");
  }
  return text + "]\n";
}

std::string junitOf(const std::vector<Group>& groups) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  for (const Group& g : groups) {
    size_t failures = 0;
    double seconds = 0;
    // A pass of its own, because the suite's opening tag carries the totals and comes before its
    // cases. Every verdict but AC counts as a failure, CE included.
    for (const PairResult* r : g.results) {
      failures += r->verdict != Verdict::kAC ? 1 : 0;
      seconds += r->cpu_seconds;
    }
    text += "  <testsuite name=\"" + xmlText(g.submission) + "\" tests=\"" +
            std::to_string(g.results.size()) + "\" failures=\"" + std::to_string(failures) +
            "\" time=\"" + number(seconds) + "\">\n";
    for (const PairResult* r : g.results) {
      text += "    <testcase classname=\"" + xmlText(g.submission) + "\" name=\"" +
              xmlText(r->case_name) + "\" time=\"" + number(r->cpu_seconds) + "\"";
      if (r->verdict == Verdict::kAC) {
        text += "/>\n";
        continue;
      }
      text += ">\n      <failure type=\"" + std::string(verdictName(r->verdict)) + "\" message=\"" +
              xmlText(r->detail) + "\"/>\n    </testcase>\n";
    }
    text += "  </testsuite>\n";
  }
  return text + "</testsuites>\n";
}

// What a student is told of one case: all of a visible one, the verdict of
// a hidden one.
std::string studentOutput(const PairResult& r) {
  std::string text = verdictName(r.verdict);
  // A CE is told in full even for a hidden case, since its detail is a compile error and not a
  // check of the case. A visible failure may read "WA (9 of 10 checks passed, 0.25 s, 2048 KiB):
  // ..." where a hidden one reads just "WA".
  if (r.visible || r.verdict == Verdict::kCE) {
    text += " (" + std::to_string(r.passed) + " of " + std::to_string(r.checks) +
            " checks passed, " + number(r.cpu_seconds) + " s, " + std::to_string(r.peak_kib) +
            " KiB)";
    if (!r.detail.empty()) text += ": " + r.detail;
  }
  return text;
}

// The extras of one submission, of one kind.
std::vector<const Extra*> extrasOf(const std::vector<Extra>& extras, const std::string& submission,
                                   const std::string& kind) {
  // The pointers are into extras, in its order, and hold only as long as it is left unchanged.
  std::vector<const Extra*> found;
  for (const Extra& e : extras) {
    if (e.submission == submission && e.kind == kind) found.push_back(&e);
  }
  return found;
}

// An extra that is missing and one with an empty value both give "", and the callers print nothing
// for either.
std::string extraValue(const std::vector<Extra>& extras, const std::string& submission,
                       const std::string& kind, const std::string& name) {
  for (const Extra* e : extrasOf(extras, submission, kind)) {
    if (e->name == name) return e->value;
  }
  return "";
}

// What the student is told of the extras: the growth classes beside the
// trusted ones, and the hunt's end and the case it kept.
std::string extrasText(const std::vector<Extra>& extras, const std::string& submission) {
  std::string text;
  const auto growth = extrasOf(extras, submission, "growth");
  if (!growth.empty()) {
    text += "\nHow each operation's cost grows:\n";
    for (const Extra* e : growth) {
      // Looked up by the same operation name; the bracket is left out when the trusted component
      // has no growth for it.
      const std::string trusted = extraValue(extras, kTrustedName, "growth", e->name);
      text += "  " + e->name + ": " + e->value +
              (trusted.empty() ? "" : " (the trusted component: " + trusted + ")") + "\n";
    }
  }
  // Each part depends on the one before it: no case is told without a status, and no answers
  // without a case.
  const std::string hunt = extraValue(extras, submission, "hunt", "status");
  if (!hunt.empty()) {
    text += "\nHunt against the trusted component: " + hunt + "\n";
    const std::string kept = extraValue(extras, submission, "hunt", "case");
    if (!kept.empty()) {
      text += "The case it kept (a check after every search):\n" + kept;
      const std::string answers = extraValue(extras, submission, "hunt", "answers");
      if (!answers.empty()) text += "Its answers, from the trusted component:\n" + answers;
    }
  }
  return text;
}

std::string studentJsonOf(const Group& g) {
  // Every case is worth one point, so three AC out of four give a score of 3 and a max_score of 4.
  std::string text = "{\"score\":" + std::to_string(g.score()) +
                     ",\"max_score\":" + std::to_string(g.results.size()) + ",\"tests\":[";
  for (size_t i = 0; i < g.results.size(); ++i) {
    const PairResult& r = *g.results[i];
    const bool passed = r.verdict == Verdict::kAC;
    // The output must come from studentOutput and not from the detail, or the student would read
    // what failed in a hidden case.
    text += std::string(i > 0 ? "," : "") + "\n  {\"name\":" + jsonString(r.case_name) +
            ",\"score\":" + (passed ? "1" : "0") + ",\"max_score\":1,\"status\":\"" +
            (passed ? "passed" : "failed") + "\",\"output\":" + jsonString(studentOutput(r)) +
            ",\"visibility\":\"" + (r.visible ? "visible" : "hidden") + "\"}";
  }
  return text + "\n]}\n";
}

std::string reportOf(const Group& g, const std::vector<Extra>& extras) {
  std::string text = "Submission " + plainText(g.submission) + ": " + std::to_string(g.score()) +
                     " of " + std::to_string(g.results.size()) + " cases passed\n\n";
  // plainText turns a line break inside a detail into \x0a, so each case keeps to one line. The
  // extras are added without it, because a kept case is meant to span several lines.
  for (const PairResult* r : g.results) {
    text += std::string(r->visible ? "visible " : "hidden  ") + plainText(r->case_name) + ": " +
            plainText(studentOutput(*r)) + "\n";
  }
  return text + extrasText(extras, g.submission);
}

}  // namespace

// Quotes a field only when it has to: a,b becomes "a,b", a quote inside is doubled, and =1+2
// becomes "'=1+2". A plain negative number gets the extra quote as well, since it starts with a
// minus. The test for an empty field must come before strchr, which would find the string's own
// end mark and take the field for a formula.
std::string csvField(std::string_view text) {
  std::string out = escapeControls(text);  // no line breaks left
  // A field a spreadsheet would take for a formula starts with a quote.
  const bool formula = !out.empty() && std::strchr("=+-@", out[0]) != nullptr;
  if (!formula && out.find_first_of(",\"") == std::string::npos) return out;
  std::string field = formula ? "\"'" : "\"";
  for (const char c : out) {
    if (c == '"') field += '"';
    field += c;
  }
  return field + "\"";
}

// Shows each control byte as \x and two hex digits, so a line break becomes \x0a and the result is
// always one line. A backslash in the text is not doubled, so this is for reading and cannot be
// undone.
std::string plainText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would pass for control
    // bytes; as unsigned they are 0x80 or more and go through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string htmlText(std::string_view text) {
  std::string out;
  // The control bytes are made visible first, then the markup is escaped. Both kinds of quote are
  // covered, so the result fits inside an attribute as well as between tags.
  for (const char c : plainText(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The HTML escapes serve here because XML knows the four names used and the numeric form of the
// apostrophe. The control characters that XML 1.0 forbids are gone already, through plainText.
std::string xmlText(std::string_view text) { return htmlText(text); }

std::string jsonString(std::string_view text) {
  std::ostringstream stream;
  {
    // As with any writer onto a stream, out ends before the stream's text is taken.
    Output out(stream);
    out.json(text);
  }
  return stream.str();
}

std::string recordLine(const PairResult& r) {
  // parseRecord reads these nine fields by position. Only the free text is escaped; the numbers
  // and fixed words hold no tab.
  return escaped(r.submission) + '\t' + escaped(r.case_name) + '\t' + visibility(r) + '\t' +
         verdictName(r.verdict) + '\t' + std::to_string(r.checks) + '\t' +
         std::to_string(r.passed) + '\t' + number(r.cpu_seconds) + '\t' +
         std::to_string(r.peak_kib) + '\t' + escaped(r.detail);
}

// Gives nothing unless the whole line is sound, so no half-filled result gets out.
std::optional<PairResult> parseRecord(std::string_view line) {
  std::vector<std::string_view> fields;
  // The cut comes before the unescaping, or a tab inside a name would split its field. The text
  // after the last tab counts even when empty: an AC has no detail, so its line ends in a tab and
  // still has nine fields.
  for (size_t at = 0;;) {
    const size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (fields.size() != 9) return std::nullopt;
  PairResult r;
  r.submission = unescaped(fields[0]);
  r.case_name = unescaped(fields[1]);
  if (fields[2] != "visible" && fields[2] != "hidden") return std::nullopt;
  r.visible = fields[2] == "visible";
  if (!verdictOf(fields[3], r.verdict)) return std::nullopt;
  // The copy gives strtoull the end mark that a string_view lacks. The number must reach to the
  // end of the field, so "12x" and an empty field are refused.
  const auto whole = [](std::string_view text, uint64_t& value) {
    const std::string s(text);
    char* end = nullptr;
    value = std::strtoull(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0';
  };
  if (!whole(fields[4], r.checks) || !whole(fields[5], r.passed) || !whole(fields[7], r.peak_kib))
    return std::nullopt;
  // The time has a fraction, so it is read apart from the three counts, under the same rule that
  // nothing may follow the number.
  const std::string cpu(fields[6]);
  char* end = nullptr;
  r.cpu_seconds = std::strtod(cpu.c_str(), &end);
  if (cpu.empty() || *end != '\0') return std::nullopt;
  r.detail = unescaped(fields[8]);
  return r;
}

std::string extraLine(const Extra& e) {
  return escaped(e.submission) + '\t' + escaped(e.kind) + '\t' + escaped(e.name) + '\t' +
         escaped(e.value);
}

std::optional<Extra> parseExtra(std::string_view line) {
  std::vector<std::string> fields;
  for (size_t at = 0;;) {
    const size_t tab = line.find('\t', at);
    // Each field is unescaped after it is cut out, so a value of many lines, such as a kept case,
    // comes back whole from its one line.
    fields.push_back(unescaped(line.substr(at, tab == std::string_view::npos ? tab : tab - at)));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (fields.size() != 4) return std::nullopt;
  return Extra{fields[0], fields[1], fields[2], fields[3]};
}

// Lines that do not parse are passed over, and a file that cannot be opened gives an empty list,
// so the caller cannot tell it from an empty file.
std::vector<Extra> readExtras(const std::string& path) {
  std::vector<Extra> extras;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto e = parseExtra(line)) extras.push_back(std::move(*e));
  }
  return extras;
}

std::vector<PairResult> readRecords(const std::string& path) {
  std::vector<PairResult> results;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // One damaged line costs only its own result; those before and after it are kept.
    if (auto r = parseRecord(line)) results.push_back(std::move(*r));
  }
  return results;
}

// Submission first, then visible before hidden, then the case name. The writers rely on the first
// key, which brings a submission's results together. Names compare byte by byte, so "B" comes
// before "a".
void sortResults(std::vector<PairResult>& results) {
  std::sort(results.begin(), results.end(), [](const PairResult& a, const PairResult& b) {
    if (a.submission != b.submission) return a.submission < b.submission;
    if (a.visible != b.visible) return a.visible;
    return a.case_name < b.case_name;
  });
}

std::string folderName(const std::string& submission) {
  // These three names would not give a folder inside students: "" and "." mean students itself,
  // and ".." the output folder, where the student's results.json would replace the class's. They
  // become "_", "_." and "_..".
  if (submission.empty() || submission == "." || submission == "..") return "_" + submission;
  return submission;
}

bool writeOutputs(const std::string& folder, const std::vector<PairResult>& results,
                  const std::vector<Extra>& extras, std::string& why) {
  std::string records;
  for (const PairResult& r : results) records += recordLine(r) + '\n';
  std::string extra_lines;
  for (const Extra& e : extras) extra_lines += extraLine(e) + '\n';
  const std::vector<Group> groups = groupsOf(results);
  // The first failure skips the rest and leaves its reason in why; what was written before it
  // stays. The output folder must exist already, as only students and the folders in it are made
  // here.
  if (!writeWhole(folder + "/pairs.tsv", records, why) ||
      !writeWhole(folder + "/extras.tsv", extra_lines, why) ||
      !writeWhole(folder + "/results.csv", csvOf(results), why) ||
      !writeWhole(folder + "/results.json", jsonOf(results), why) ||
      !writeWhole(folder + "/junit.xml", junitOf(groups), why) ||
      !makeFolder(folder + "/students", why)) {
    return false;
  }
  for (const Group& g : groups) {
    const std::string own = folder + "/students/" + folderName(g.submission);
    // The folder has to be made before the two files that go into it.
    if (!makeFolder(own, why) || !writeWhole(own + "/results.json", studentJsonOf(g), why) ||
        !writeWhole(own + "/report.txt", reportOf(g, extras), why)) {
      return false;
    }
  }
  // Comes last, so a new page appears only once all the other files are in place.
  return writeWhole(folder + "/index.html", pageOf(results, extras), why);
}

}  // namespace grade
}  // namespace ordtest
