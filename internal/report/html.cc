// The report as one self-contained HTML page.
#include <cctype>
#include <cstdint>
#include <string_view>

#include "internal/report/cells.h"
#include "internal/report/render.h"

namespace report {
namespace {

// Nothing outside the page is loaded and no script runs, whatever a stored
// text holds: the policy backs up the escaping.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="referrer" content="no-referrer">
<title>fitsweep: where to apply</title>
<style>
:root { color-scheme: light; --line: #d9dde3; --muted: #5b6470; }
* { box-sizing: border-box; }
body { margin: 0; padding: 24px; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1d2430; background: #f6f7f9; }
h1 { margin: 0 0 4px; font-size: 22px; }
p.meta { margin: 0 0 16px; color: var(--muted); }
table { width: 100%; border-collapse: collapse; background: #fff; border: 1px solid var(--line); }
th, td { padding: 8px; text-align: left; vertical-align: top; border-bottom: 1px solid var(--line); }
th { font-size: 12px; text-transform: uppercase; letter-spacing: .02em; color: var(--muted); background: #eef0f3; }
td.score { font-weight: 700; font-size: 17px; text-align: right; white-space: nowrap; }
td.summary { min-width: 16em; width: 30%; }
td.posting { min-width: 9em; }
td.company, td.place { min-width: 7em; }
td.skills { min-width: 9em; width: 13%; }
a { color: #0b57d0; }
.rec { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 13px; white-space: nowrap; background: #eef0f3; }
tr.apply .rec { background: #d7f2df; color: #0f5132; }
tr.do_not_apply .rec { background: #f3e3d3; color: #6a3d0c; }
tr.error .rec { background: #f8d7da; color: #842029; }
ul.skills { margin: 0; padding: 0; list-style: none; }
ul.skills li { display: inline-block; margin: 0 4px 4px 0; padding: 0 6px; border: 1px solid var(--line); border-radius: 4px; font-size: 13px; }
.company { color: var(--muted); }
@media (max-width: 720px) {
  body { padding: 12px; }
  table, thead, tbody, tr, td { display: block; width: 100%; }
  table { border: 0; background: none; }
  thead { display: none; }
  tr { margin: 0 0 12px; padding: 10px 12px; background: #fff; border: 1px solid var(--line); border-radius: 8px; }
  td { padding: 4px 0; border: 0; text-align: left; }
  td.score { text-align: left; }
  td.summary, td.posting, td.company, td.place, td.skills { min-width: 0; width: 100%; }
  td::before { content: attr(data-label); display: inline-block; min-width: 9.5em; padding-right: 10px; font-size: 11px; text-transform: uppercase; letter-spacing: .04em; color: var(--muted); }
  td.long::before { display: block; }
  td.score { font-size: 15px; }
}
</style>
</head>
<body>
<main>
)";

constexpr std::string_view kEnd = "</main>\n</body>\n</html>\n";

constexpr std::string_view kTableHead =
    "<table>\n<thead><tr><th>Score</th><th>Recommendation</th><th>Posting</th>"
    "<th>Company</th><th>Location</th><th>Experience</th><th>Summary</th>"
    "<th>Matching skills</th><th>Missing skills</th></tr></thead>\n<tbody>\n";

// `text` with the five characters that HTML gives a meaning escaped, fit
// for element content and quoted attribute values alike.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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

// Whether `link` may be followed: only web addresses, so that a stored
// "javascript:" or "data:" link never becomes one.
bool followable(std::string_view link) {
  const auto startsWith = [&](std::string_view scheme) {
    if (link.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(link[i])) != scheme[i]) return false;
    }
    return true;
  };
  return startsWith("https://") || startsWith("http://");
}

// The class of a row: its recommendation when it is one of the two asked
// for, "error" for a failed assessment, otherwise none.
std::string_view rowClass(const repo::Assessment& a) {
  if (!a.verdict) return "error";
  if (a.verdict->Recommendation == "apply") return "apply";
  if (a.verdict->Recommendation == "do_not_apply") return "do_not_apply";
  return "";
}

void cell(std::string& out, std::string_view label, std::string_view html,
          std::string_view cls = "") {
  out += "<td data-label=\"";
  out += label;
  out += '"';
  if (!cls.empty()) out.append(" class=\"").append(cls).append("\"");
  out += '>';
  out += html;
  out += "</td>";
}

std::string skills(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = "<ul class=\"skills\">";
  for (const std::string& item : items) out += "<li>" + escape(item) + "</li>";
  return out + "</ul>";
}

// A number of seconds the way --since takes it: 7d, 12h, 30m, 90s.
std::string duration(std::int64_t seconds) {
  const struct {
    std::int64_t size;
    char unit;
  } units[] = {{7 * 86400, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}};
  for (const auto& u : units) {
    if (seconds != 0 && seconds % u.size == 0) return std::to_string(seconds / u.size) + u.unit;
  }
  return std::to_string(seconds) + "s";
}

}  // namespace

std::string DescribeSelection(std::size_t shown, const Selection& selection) {
  const ReportFilter& f = selection.filter;
  std::string text = shown == selection.assessed ? "" : std::to_string(shown) + " of ";
  text += std::to_string(selection.assessed) +
          (selection.assessed == 1 ? " assessed posting" : " assessed postings");
  std::string limits;
  auto limit = [&](const std::string& what) { limits += (limits.empty() ? "" : ", ") + what; };
  if (!f.all) limit("only apply");
  if (f.minScore > 0) limit("score " + std::to_string(f.minScore) + " or more");
  if (f.withinSeconds) limit("assessed in the last " + duration(*f.withinSeconds));
  if (limits.empty()) return text;
  text += ": " + limits;
  if (!f.all && f.minScore <= 0 && !f.withinSeconds) text += "; --all shows every one";
  return text;
}

std::string RenderHTML(const std::vector<ReportEntry>& entries, const Selection& selection,
                       domain::Timestamp generatedAt) {
  std::string out(kHead);
  out += "<h1>Where to apply</h1>\n<p class=\"meta\">" +
         escape(DescribeSelection(entries.size(), selection)) +
         ". The latest assessment of each, best first. Generated " + FormatShortTime(generatedAt) +
         " UTC.</p>\n";
  if (entries.empty()) return out.append("<p>No assessed postings match.</p>\n").append(kEnd);

  out += kTableHead;
  for (const ReportEntry& e : entries) {
    const repo::Assessment& a = e.assessment;
    const domain::JobAnalysisResult* v = a.verdict ? &*a.verdict : nullptr;
    out += "<tr";
    if (const std::string_view cls = rowClass(a); !cls.empty()) {
      out.append(" class=\"").append(cls).append("\"");
    }
    out += '>';
    cell(out, "Score", ScoreCell(a, "&ndash;"), "score");
    cell(out, "Recommendation", "<span class=\"rec\">" + escape(RecommendationCell(a)) + "</span>");
    const std::string title = escape(e.title.empty() ? "(untitled)" : e.title);
    cell(out, "Posting",
         followable(e.jobLink)
             ? "<a href=\"" + escape(e.jobLink) + "\" rel=\"noopener noreferrer\">" + title + "</a>"
             : title,
         "posting long");
    cell(out, "Company", escape(e.company), "company");
    cell(out, "Location", escape(e.location), "place");
    cell(out, "Experience", v ? escape(v->ExperienceMatch) : "");
    cell(out, "Summary", escape(SummaryCell(a)), "summary long");
    cell(out, "Matching skills", v ? skills(v->MatchingSkills) : "", "skills long");
    cell(out, "Missing skills", v ? skills(v->MissingSkills) : "", "skills long");
    out += "</tr>\n";
  }
  return out.append("</tbody>\n</table>\n").append(kEnd);
}

}  // namespace report
