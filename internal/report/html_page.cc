/*
 * Builds the opening of an HTML page, with its policy and style sheet, and escapes text for use in
 * it. PageStart joins three fixed pieces around the title and the caller's extra styles, then
 * leaves the body open for content. The caller appends that content and kPageEnd. The class names
 * and the data-label attribute in the style sheet are a contract with the code that writes the
 * rows, so a rename must be made on both sides.
 */
#include "internal/report/html_page.h"

namespace report {
namespace {

// Nothing outside the page is loaded and no script runs, whatever a stored
// text holds: the policy backs up the escaping.
constexpr std::string_view kHeadStart = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="referrer" content="no-referrer">
<title>)";
// Between the title and the end of the style sheet.
constexpr std::string_view kHeadMiddle = R"(</title>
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
)";
// Closes the style sheet, so the caller's styles must come before it. The main and body elements
// stay open for the content.
constexpr std::string_view kHeadEnd = R"(</style>
</head>
<body>
<main>
)";

}  // namespace

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again: "<b>"
// becomes "&lt;b&gt;". Escaping the result once more would show the entities to the reader, so
// each text must pass through exactly once. Both kinds of quote are replaced, which makes the
// result fit for quoted attributes as well as for element text. Bytes of multi-byte UTF-8 letters
// pass through unchanged.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  // A lower bound only: each replaced character makes the result longer than the input.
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

// The title is escaped, but css goes in as it is and must not be built from stored text. It
// follows the shared rules, so on equal specificity the caller's rules win.
std::string PageStart(std::string_view title, std::string_view css) {
  std::string out(kHeadStart);
  out.append(EscapeHTML(title)).append(kHeadMiddle).append(css).append(kHeadEnd);
  return out;
}

}  // namespace report
