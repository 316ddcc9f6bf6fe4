// The report as one self-contained HTML page.
#include <cctype>
#include <cstdint>
#include <string_view>

#include "internal/report/cells.h"
#include "internal/report/html_page.h"
#include "internal/report/render.h"

namespace report {
namespace {

// The column order must match the order of the cell calls in RenderHTML. The table and its body
// stay open here and are closed after the last row.
constexpr std::string_view kTableHead =
    "<table>\n<thead><tr><th>Score</th><th>Recommendation</th><th>Posting</th>"
    "<th>Company</th><th>Location</th><th>Experience</th><th>Summary</th>"
    "<th>Matching skills</th><th>Missing skills</th></tr></thead>\n<tbody>\n";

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
  // Comes first because the lines below read the verdict. Only fixed names are returned, so stored
  // text never reaches the class attribute, which is written without escaping.
  if (!a.verdict) return "error";
  if (a.verdict->Recommendation == "apply") return "apply";
  if (a.verdict->Recommendation == "do_not_apply") return "do_not_apply";
  return "";
}

// Nothing is escaped here: callers pass finished HTML. The label is repeated on each cell because
// the narrow layout hides the table head and shows data-label instead.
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
  for (const std::string& item : items) out += "<li>" + EscapeHTML(item) + "</li>";
  return out + "</ul>";
}

// A number of seconds the way --since takes it: 7d, 12h, 30m, 90s.
std::string duration(std::int64_t seconds) {
  // Largest unit first, so the first that divides evenly gives the shortest form: 604800 becomes
  // 1w, 43200 becomes 12h and 5400 becomes 90m.
  const struct {
    std::int64_t size;
    char unit;
  } units[] = {{7 * 86400, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}};
  for (const auto& u : units) {
    // Zero divides by everything and would read "0w"; it is left to the seconds below.
    if (seconds != 0 && seconds % u.size == 0) return std::to_string(seconds / u.size) + u.unit;
  }
  return std::to_string(seconds) + "s";
}

}  // namespace

// With 3 of 40 shown under the default filter this gives "3 of 40 assessed postings: only apply;
// --all shows every one". The "3 of" part is dropped when the counts are equal.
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
  // The hint appears only when leaving out other recommendations is the sole limit; with a score
  // or time limit, --all alone would not show everything.
  if (!f.all && f.minScore <= 0 && !f.withinSeconds) text += "; --all shows every one";
  return text;
}

// Rows follow the order of entries; nothing is sorted here, so the "best first" in the heading
// relies on the caller.
std::string RenderHTML(const std::vector<ReportEntry>& entries, const Selection& selection,
                       domain::Timestamp generatedAt) {
  std::string out = PageStart("fitsweep: where to apply");
  out += "<h1>Where to apply</h1>\n<p class=\"meta\">" +
         EscapeHTML(DescribeSelection(entries.size(), selection)) +
         ". The latest assessment of each, best first. Generated " + FormatShortTime(generatedAt) +
         " UTC.</p>\n";
  if (entries.empty()) return out.append("<p>No assessed postings match.</p>\n").append(kPageEnd);

  out += kTableHead;
  for (const ReportEntry& e : entries) {
    const repo::Assessment& a = e.assessment;
    // Null for a failed assessment; the experience and skills cells are then empty but still
    // written, which keeps the columns aligned.
    const domain::JobAnalysisResult* v = a.verdict ? &*a.verdict : nullptr;
    out += "<tr";
    if (const std::string_view cls = rowClass(a); !cls.empty()) {
      out.append(" class=\"").append(cls).append("\"");
    }
    out += '>';
    // The fallback is already an HTML entity, so this cell is not escaped: escaping would show
    // "&ndash;" literally.
    cell(out, "Score", ScoreCell(a, "&ndash;"), "score");
    cell(out, "Recommendation", "<span class=\"rec\">" + EscapeHTML(RecommendationCell(a)) + "</span>");
    const std::string title = EscapeHTML(e.title.empty() ? "(untitled)" : e.title);
    // A link that may not be followed leaves the title as plain text. The title was escaped above,
    // the link is escaped here so that a quote in it can't end the attribute.
    cell(out, "Posting",
         followable(e.jobLink)
             ? "<a href=\"" + EscapeHTML(e.jobLink) + "\" rel=\"noopener noreferrer\">" + title + "</a>"
             : title,
         "posting long");
    cell(out, "Company", EscapeHTML(e.company), "company");
    cell(out, "Location", EscapeHTML(e.location), "place");
    cell(out, "Experience", v ? EscapeHTML(v->ExperienceMatch) : "");
    cell(out, "Summary", EscapeHTML(SummaryCell(a)), "summary long");
    cell(out, "Matching skills", v ? skills(v->MatchingSkills) : "", "skills long");
    cell(out, "Missing skills", v ? skills(v->MissingSkills) : "", "skills long");
    out += "</tr>\n";
  }
  return out.append("</tbody>\n</table>\n").append(kPageEnd);
}

}  // namespace report
