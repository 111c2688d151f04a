// index.html: one self-contained page of a class's grading (no network, no
// outside script or font). It reads without JavaScript (the table in name
// order, every detail written out) and prints one page per submission; the
// script only sorts the table.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ordtest/grade/results.h"

namespace ordtest {
namespace grade {

namespace {

// The colour classes must be spelled as verdictName spells the verdicts, since the cells use that
// name as their class.
constexpr const char* kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #bbb; padding: 3px 8px; text-align: left; }
th { background: #eee; }
td.v { text-align: center; font-weight: bold; }
.AC { background: #c8ecc8; } .WA { background: #f6c4c4; } .TLE { background: #f9dea8; }
.MLE { background: #e6cff2; } .RE { background: #f2b8d8; } .CE { background: #d4d4d4; }
.detail { font-family: ui-monospace, monospace; font-size: 12px; word-break: break-all; }
.sort button { margin-right: 0.5em; }
@media print {
  .sort { display: none; }
  section.submission { break-before: page; }
}
)";

// Each button's data-sort key is also the name of a data attribute on the rows, so a new key needs
// a button, an attribute and a place in the hash pattern. Scores sort from high to low, times from
// low to high, and ties fall back to the name. Appending a row that is already in the table moves
// it, so no row is doubled.
constexpr const char* kScript = R"(
(function () {
  var bar = document.getElementById('sort');
  bar.hidden = false;
  var body = document.getElementById('rows');
  function sortBy(key) {
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      if (key === 'name') return a.dataset.name < b.dataset.name ? -1 : a.dataset.name > b.dataset.name ? 1 : 0;
      var d = parseFloat(b.dataset[key]) - parseFloat(a.dataset[key]);
      if (key === 'time') d = -d;
      return d !== 0 ? d : (a.dataset.name < b.dataset.name ? -1 : 1);
    });
    rows.forEach(function (row) { body.appendChild(row); });
    document.body.setAttribute('data-sorted', key);
  }
  bar.addEventListener('click', function (event) {
    var key = event.target.getAttribute('data-sort');
    if (key) sortBy(key);
  });
  // index.html#sort=score opens sorted.
  var asked = /^#sort=(name|score|time)$/.exec(location.hash);
  if (asked) sortBy(asked[1]);
})();
)";

// Text of several lines, each escaped, the line breaks kept.
std::string htmlLines(const std::string& text) {
  std::string out;
  // The text is cut at line breaks before it is escaped, because htmlText would turn a break into
  // the characters \x0a. The min makes a last line without a break end at the text's size. Both
  // "a\nb" and "a\nb\n" give two lines.
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    out += htmlText(std::string_view(text).substr(at, end - at)) + '\n';
    at = end + 1;
  }
  return out;
}

// Three significant digits: 0.01234 becomes 0.0123 and 1234.5 becomes 1.23e+03, which the script's
// parseFloat still reads. The table sorts by this rounded value.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

}  // namespace

std::string pageOf(const std::vector<PairResult>& results, const std::vector<Extra>& extras) {
  // Finds the first extra that fits, where an empty name fits any; the pointer is into extras and
  // is null when there is none.
  const auto extra = [&extras](const std::string& submission, const char* kind,
                               const std::string& name) -> const Extra* {
    for (const Extra& e : extras) {
      if (e.submission == submission && e.kind == kind && (name.empty() || e.name == name))
        return &e;
    }
    return nullptr;
  };
  // The cases in order (visible first), and each submission's results.
  std::vector<std::pair<bool, std::string>> cases;
  std::vector<std::string> submissions;
  std::map<std::pair<std::string, std::string>, const PairResult*> cell;
  for (const PairResult& r : results) {
    // The flag is stored negated because false sorts before true, which puts the visible cases
    // first; the loops below unpack it as hidden.
    const std::pair<bool, std::string> c{!r.visible, r.case_name};
    if (std::find(cases.begin(), cases.end(), c) == cases.end()) cases.push_back(c);
    // Compares with the last name only, so the results of one submission must stand together, as
    // sortResults leaves them. Otherwise it would get a second row and a second section.
    if (submissions.empty() || submissions.back() != r.submission)
      submissions.push_back(r.submission);
    // Points into results, which must not change while the page is built.
    cell[{r.submission, r.case_name}] = &r;
  }
  std::sort(cases.begin(), cases.end());
  // The policy refuses every load by default and lets in only inline style, inline script and
  // data: images, so a file of its own for the style or the script would not load.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">"
      "<title>Grading</title><style>";
  page += kStyle;
  page += "</style></head>\n<body>\n<h1>Grading: " + std::to_string(submissions.size()) +
          " submissions, " + std::to_string(cases.size()) + " cases</h1>\n";
  // Starts hidden and is shown by the script, so a reader without JavaScript sees no dead buttons.
  page +=
      "<p class=\"sort\" id=\"sort\" hidden>Sort by <button data-sort=\"name\">name</button>"
      "<button data-sort=\"score\">score</button><button data-sort=\"time\">time</button></p>\n";
  page += "<table id=\"table\"><thead><tr><th>submission</th><th>score</th><th>CPU s</th>";
  for (const auto& [hidden, name] : cases) {
    page += "<th title=\"" + std::string(hidden ? "hidden" : "visible") + "\">" + htmlText(name) +
            (hidden ? " (hidden)" : "") + "</th>";
  }
  page += "</tr></thead>\n<tbody id=\"rows\">\n";
  // Both run parallel to cases, one count for each column, for the table's last row.
  std::vector<size_t> passed(cases.size(), 0);
  std::vector<size_t> graded(cases.size(), 0);
  for (size_t s = 0; s < submissions.size(); ++s) {
    size_t score = 0;
    double seconds = 0;
    std::string cells;
    for (size_t c = 0; c < cases.size(); ++c) {
      const auto found = cell.find({submissions[s], cases[c].second});
      // A pair with no result shows a dash and stays out of the column's total: with four
      // submissions, one of them without a result, the foot can say "2 of 3".
      if (found == cell.end()) {
        cells += "<td class=\"v\" data-case=\"" + htmlText(cases[c].second) + "\">-</td>";
        continue;
      }
      const PairResult& r = *found->second;
      const char* verdict = verdictName(r.verdict);
      ++graded[c];
      if (r.verdict == Verdict::kAC) {
        ++score;
        ++passed[c];
      }
      // Failed cases count too, so the time is that of all the submission's results, not of its
      // passes.
      seconds += r.cpu_seconds;
      cells += "<td class=\"v " + std::string(verdict) + "\" data-case=\"" +
               htmlText(cases[c].second) + "\" title=\"" + htmlText(r.detail) + "\">" + verdict +
               "</td>";
    }
    // The link uses the submission's index and not its name, so the anchor needs no escaping. The
    // sections below are numbered by the same index and must keep the order of submissions.
    page += "<tr data-name=\"" + htmlText(submissions[s]) + "\" data-score=\"" +
            std::to_string(score) + "\" data-time=\"" + number(seconds) + "\"><th><a href=\"#s-" +
            std::to_string(s) + "\">" + htmlText(submissions[s]) + "</a></th><td class=\"score\">" +
            std::to_string(score) + "</td><td>" + number(seconds) + "</td>" + cells + "</tr>\n";
  }
  page += "</tbody>\n<tfoot><tr><th>passed</th><td></td><td></td>";
  for (size_t c = 0; c < cases.size(); ++c) {
    page += "<td class=\"v\">" + std::to_string(passed[c]) + " of " + std::to_string(graded[c]) +
            "</td>";
  }
  page += "</tr></tfoot></table>\n";
  for (size_t s = 0; s < submissions.size(); ++s) {
    page += "<section class=\"submission\" id=\"s-" + std::to_string(s) + "\"><h2>" +
            htmlText(submissions[s]) +
            "</h2>\n<table><thead><tr><th>case</th><th>verdict</th>"
            "<th>checks passed</th><th>CPU s</th><th>peak KiB</th><th>detail</th></tr></thead>"
            "<tbody>\n";
    for (const auto& [hidden, name] : cases) {
      const auto found = cell.find({submissions[s], name});
      // Here a pair without a result gets no row at all, unlike the dash in the table above.
      if (found == cell.end()) continue;
      const PairResult& r = *found->second;
      page += "<tr><td>" + htmlText(name) + (hidden ? " (hidden)" : "") + "</td><td class=\"v " +
              verdictName(r.verdict) + "\">" + verdictName(r.verdict) + "</td><td>" +
              std::to_string(r.passed) + " of " + std::to_string(r.checks) + "</td><td>" +
              number(r.cpu_seconds) + "</td><td>" + std::to_string(r.peak_kib) +
              "</td><td class=\"detail\">" + htmlText(r.detail) + "</td></tr>\n";
    }
    page += "</tbody></table>\n";
    // The growth classes beside the trusted ones, and the drawing.
    std::string growth;
    // One row for each operation, matched by name with the trusted component's own growth extra; a
    // dash stands where that has none.
    for (const Extra& e : extras) {
      if (e.submission != submissions[s] || e.kind != "growth") continue;
      const Extra* trusted = extra(kTrustedName, "growth", e.name);
      growth += "<tr><td>" + htmlText(e.name) + "</td><td>" + htmlText(e.value) + "</td><td>" +
                (trusted != nullptr ? htmlText(trusted->value) : std::string("-")) + "</td></tr>\n";
    }
    if (!growth.empty()) {
      page +=
          "<h3>Growth</h3><table class=\"growth\"><thead><tr><th>operation</th><th>this "
          "one</th><th>trusted</th></tr></thead><tbody>\n" +
          growth + "</tbody></table>\n";
    }
    // The drawing is scale's own, of numbers and keywords.
    if (const Extra* drawing = extra(submissions[s], "drawing", "")) {
      // rfind from position 0 can match only at the start, so this tests for a prefix. The value
      // goes in as markup, since escaped it would show as source text.
      if (drawing->value.rfind("<svg", 0) == 0)
        page += "<div class=\"drawing\">" + drawing->value + "</div>\n";
    }
    // The status decides whether there is a hunt to show; a kept case is looked up only after it.
    if (const Extra* hunt = extra(submissions[s], "hunt", "status")) {
      page += "<h3>Hunt</h3><p>" + htmlText(hunt->value) + "</p>\n";
      if (const Extra* kept = extra(submissions[s], "hunt", "case")) {
        // The kept case has several lines, so it goes through htmlLines and a pre element, which
        // both keep the breaks.
        page += "<pre class=\"detail\">" + htmlLines(kept->value) + "</pre>\n";
      }
    }
    page += "</section>\n";
  }
  // The script comes after the table because it looks up the bar and the rows as soon as it runs.
  page += "<script>";
  page += kScript;
  page += "</script>\n</body></html>\n";
  return page;
}

}  // namespace grade
}  // namespace ordtest
