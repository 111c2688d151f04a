// What a grading writes: the record of each pair (one line, the form the
// cache and the shards keep), and from the records of a class every output
// in the output folder: the table (results.csv, results.json), junit.xml,
// and per submission the student's files (<name>/results.json in the form
// course platforms' autograders read, <name>/report.txt), and index.html.
//
// A student's files hold the full detail of visible cases only: of a hidden
// case, its name and verdict, never its commands or answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/grade/judge.h"

namespace ordtest {
namespace grade {

// What a grading finds of a submission beyond its cases: with --scale, its
// growth class per keyword (and the trusted component's, under the
// submission name kTrustedName) and its drawing; with --hunt, how the hunt
// against the trusted component ended and the case it kept.
struct Extra {
  std::string submission;
  std::string
      kind;  // "growth" (name: the keyword), "drawing", "hunt" (name: "status", "case", "answers")
  std::string name;
  std::string value;
};
inline constexpr const char* kTrustedName = "(trusted)";

std::string extraLine(const Extra& extra);
std::optional<Extra> parseExtra(std::string_view line);
std::vector<Extra> readExtras(const std::string& path);

// One pair as one line (tab-separated, its text escaped), and back; none
// for a line that is not one.
std::string recordLine(const PairResult& result);
std::optional<PairResult> parseRecord(std::string_view line);

// The records of a file of them (pairs.tsv), in order; the lines that are
// none are skipped.
std::vector<PairResult> readRecords(const std::string& path);

// Orders results by submission, then visible cases before hidden, then case.
void sortResults(std::vector<PairResult>& results);

// Writes every output of results (sorted) into folder, which exists; false
// with why when a file cannot be written.
bool writeOutputs(const std::string& folder, const std::vector<PairResult>& results,
                  const std::vector<Extra>& extras, std::string& why);

// index.html's text.
std::string pageOf(const std::vector<PairResult>& results, const std::vector<Extra>& extras);

// The file name a submission's files go under: its name, unless that is
// no name for a folder ("", ".", "..").
std::string folderName(const std::string& submission);

// Escapes for each format; plainText escapes the control characters alone
// (\xNN), for a text file.
std::string plainText(std::string_view text);
std::string csvField(std::string_view text);
std::string htmlText(std::string_view text);
std::string xmlText(std::string_view text);
std::string jsonString(std::string_view text);

}  // namespace grade
}  // namespace ordtest
