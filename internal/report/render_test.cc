/*
 * Checks the CSV, JSON, HTML and text renderers and DescribeSelection on entries built in memory,
 * with no database. Entries() hands each test its own copy of three postings, which the test may
 * shorten or change before rendering. CSV is compared byte for byte, JSON after parsing, and HTML
 * and text by the fragments or lines that matter. The text tests measure lines with Columns,
 * because bytes, characters and terminal columns differ for the texts used.
 */
#include "internal/report/render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/utf8.h"
#include "testing/time.h"

namespace report {
namespace {

using fitsweep_testing::At;

// Three postings whose texts hold what each format must take care of:
// quotes, a comma, a line feed, markup, a terminal escape, wide characters,
// a link that is not a web address, and a failed assessment.
std::vector<ReportEntry> Entries() {
  // The second entry has a verdict but no usage, and the third has neither, so the formats must
  // tell an absent value from a zero or an empty list. Tests pick entries by position, so a new
  // one belongs at the end, and the counts of rows and lines below change with it.
  return {
      {.assessment = {.jobID = 1,
                      .assessedAt = At(2025, 10, 11, 8, 56, 45),
                      .model = "test/model",
                      .verdict =
                          domain::JobAnalysisResult{
                              .Recommendation = "apply",
                              .ConfidenceScore = 92,
                              .MatchingSkills = {"C++", "Post<gre>SQL"},
                              .MissingSkills = {},
                              .ExperienceMatch = "excellent",
                              .Summary = "<script>alert(\"x\")</script> & \x1b[31mmore",
                              .ImprovementSuggestions = {"Learn Rust"},
                          },
                      .usage = {.reported = 1,
                                .costed = 1,
                                .promptTokens = 700,
                                .completionTokens = 120,
                                .cost = 0.00123}},
       .title = "Senior C++ \"Core\", Engineer",
       .company = "Grüße GmbH",
       .location = "Zürich\nRemote",
       .jobLink = "https://jobs.example/1?a=1&b=2"},
      {.assessment = {.jobID = 2,
                      .assessedAt = At(2025, 10, 10, 7, 0, 0),
                      .model = "test/model",
                      .verdict =
                          domain::JobAnalysisResult{
                              .Recommendation = "do_not_apply",
                              .ConfidenceScore = 30,
                              .MissingSkills = {"Go"},
                              .ExperienceMatch = "poor",
                              .Summary = "Weak match",
                          },
                      .reusedFrom = 41},
       .title = "日本語のエンジニア",
       .company = "Acme",
       .location = "Tokyo",
       .jobLink = "javascript:alert(1)"},
      {.assessment = {.jobID = 3,
                      .assessedAt = At(2025, 10, 9, 6, 0, 0),
                      .model = "test/model",
                      .error = "failed to parse JSON response: invalid character '`' at offset 0"},
       .title = "Broken",
       .company = "Initech",
       .location = "Remote",
       .jobLink = "https://jobs.example/3"},
  };
}

// getline gives no extra empty line after a final line feed, so the size of the result is the
// number of lines shown.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Terminal columns of `line`: the CJK block takes two.
int Columns(std::string_view line) {
  int n = 0;
  while (!line.empty()) {
    const common::UTF8Step step = common::DecodeUTF8(line);
    // For example 日 (U+65E5) counts 2, while ü and … (U+2026) count 1. This covers the characters
    // used in these tests, not every wide one of Unicode.
    n += step.codePoint >= 0x3000 && step.codePoint <= 0x9FFF ? 2 : 1;
    // The loop ends only because each step takes at least one byte off the line.
    line.remove_prefix(step.length);
  }
  return n;
}

// The whole document is compared, so a moved, added or dropped column shows at once. The line feed
// in the first location stays a bare LF inside its quotes, while records end in CRLF. The second
// record has empty cells, not zeros, for its missing usage; the third has ten empty cells between
// its outcome and its error.
TEST(RenderCSVTest, QuotesOnlyWhatNeedsItAndEndsRecordsWithCRLF) {
  EXPECT_EQ(
      RenderCSV(Entries()),
      "job_id,title,company,location,job_link,assessed_at,model,outcome,recommendation,"
      "confidence_score,experience_match,summary,matching_skills,missing_skills,"
      "improvement_suggestions,prompt_tokens,completion_tokens,cost,error,reused_from\r\n"
      "1,\"Senior C++ \"\"Core\"\", Engineer\",Grüße GmbH,\"Zürich\nRemote\","
      "https://jobs.example/1?a=1&b=2,2025-10-11T08:56:45Z,test/model,analyzed,apply,92,"
      "excellent,\"<script>alert(\"\"x\"\")</script> & \x1b[31mmore\",C++; Post<gre>SQL,,"
      "Learn Rust,700,120,0.00123,,\r\n"
      "2,日本語のエンジニア,Acme,Tokyo,javascript:alert(1),2025-10-10T07:00:00Z,test/model,"
      "analyzed,do_not_apply,30,poor,Weak match,,Go,,,,,,41\r\n"
      "3,Broken,Initech,Remote,https://jobs.example/3,2025-10-09T06:00:00Z,test/model,"
      "error,,,,,,,,,,,failed to parse JSON response: invalid character '`' at offset 0,\r\n");
  // No entries give the header alone. The header holds no line feed of its own, so the first '\n'
  // is the end of its CRLF.
  EXPECT_EQ(RenderCSV({}), RenderCSV(Entries()).substr(0, RenderCSV(Entries()).find('\n') + 1));
}

// A text cell that a spreadsheet would run as a formula gets a quote
// before it; numbers stay numbers.
TEST(RenderCSVTest, TextCellsNeverStartAFormula) {
  // Only the first character decides: "Plain = fine" stays as it is. The added quote and CSV
  // quoting work independently: a leading tab gets just the apostrophe, while a leading CR gets
  // the apostrophe and is then quoted as well, because CR needs quoting.
  const struct {
    std::string text;
    std::string cell;
  } cases[] = {
      {"=HYPERLINK(\"http://evil\",\"c\")", "\"'=HYPERLINK(\"\"http://evil\"\",\"\"c\"\")\""},
      {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTabbed", "'\tTabbed"},
      {"\rReturn", "\"'\rReturn\""},
      {"Plain = fine", "Plain = fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto entries = Entries();
    entries.resize(1);
    entries[0].company = c.text;
    // The same text goes into a joined list too, since a list's cell is put together in another
    // way than a plain field but needs the same guard.
    entries[0].assessment.verdict->MatchingSkills = {c.text};
    // A negative count starts with '-' like a formula, yet must come out as -5 with no apostrophe,
    // because its cell is a number.
    entries[0].assessment.usage.promptTokens = -5;
    const std::string csv = RenderCSV(entries);
    // Skips the header: the first CRLF in the document ends it, whatever the case's text contains.
    const std::string record = csv.substr(csv.find("\r\n") + 2);
    EXPECT_TRUE(record.starts_with("1,\"Senior C++ \"\"Core\"\", Engineer\"," + c.cell + ","))
        << record;
    EXPECT_NE(record.find("excellent,\"<script>alert(\"\"x\"\")</script> & \x1b[31mmore\"," +
                          c.cell + ",,Learn Rust,-5,120,"),
              std::string::npos)
        << record;
  }
}

// A score outside 0 to 100 is shown as invalid in every format: no number
// that could rank it, and a note that keeps the stored value.
TEST(RenderTest, AScoreOutOfRangeIsShownAsInvalid) {
  auto entries = Entries();
  entries.resize(1);
  entries[0].assessment.verdict->ConfidenceScore = 999999;
  const std::string note = "invalid score 999999 (outside 0-100)";

  const std::string csv = RenderCSV(entries);
  // The two commas in a row are the empty score cell. The note goes to the error column instead,
  // followed by the empty reused_from that ends the record.
  EXPECT_NE(csv.find(",apply,,excellent,"), std::string::npos) << csv;
  EXPECT_TRUE(csv.ends_with(",700,120,0.00123," + note + ",\r\n")) << csv;

  const auto json = nlohmann::json::parse(RenderJSON(entries));
  EXPECT_EQ(json[0]["confidence_score"], nullptr);
  EXPECT_EQ(json[0]["error"], note);

  const auto text = Lines(RenderText(entries, 0));
  EXPECT_TRUE(text[1].starts_with("  n/a  apply")) << text[1];
  // The summary is kept after the note, on the line under the row, so the invalid score hides
  // nothing else of the verdict.
  EXPECT_TRUE(text[2].starts_with("       " + note + ": <script>")) << text[2];

  const std::string html = RenderHTML(entries, {.assessed = 1}, At(2025, 10, 12, 0, 0, 0));
  EXPECT_NE(html.find(">n/a</td>"), std::string::npos);
  EXPECT_NE(html.find(note + ": &lt;script&gt;"), std::string::npos);
  // The number may stand in the note, where " (outside" follows it, but not right before a tag, as
  // it would if it filled the score cell.
  EXPECT_EQ(html.find("999999<"), std::string::npos);
}

TEST(RenderJSONTest, OneArrayWithEveryStoredField) {
  // parse throws on malformed JSON, which fails the test. Comparing parsed values ignores the
  // order of keys and the blanks between them, so the layout of one object per line is not checked
  // here.
  const auto doc = nlohmann::json::parse(RenderJSON(Entries()));
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0], nlohmann::json::parse(R"({
      "job_id": 1, "title": "Senior C++ \"Core\", Engineer", "company": "Grüße GmbH",
      "location": "Zürich\nRemote", "job_link": "https://jobs.example/1?a=1&b=2",
      "assessed_at": "2025-10-11T08:56:45Z", "model": "test/model", "outcome": "analyzed",
      "recommendation": "apply", "confidence_score": 92, "experience_match": "excellent",
      "summary": "<script>alert(\"x\")</script> & \u001b[31mmore",
      "matching_skills": ["C++", "Post<gre>SQL"], "missing_skills": [],
      "improvement_suggestions": ["Learn Rust"], "prompt_tokens": 700,
      "completion_tokens": 120, "cost": 0.00123, "error": null, "reused_from": null})"));
  EXPECT_EQ(doc[1]["reused_from"], 41);
  // Whole objects are compared, so each absent field has to be present as null; leaving its key
  // out would fail. Lists differ by cause: the first entry's empty missing_skills is [], while a
  // failed assessment has null for all three lists.
  EXPECT_EQ(doc[2], nlohmann::json::parse(R"({
      "job_id": 3, "title": "Broken", "company": "Initech", "location": "Remote",
      "job_link": "https://jobs.example/3", "assessed_at": "2025-10-09T06:00:00Z",
      "model": "test/model", "outcome": "error", "recommendation": null,
      "confidence_score": null, "experience_match": null, "summary": null,
      "matching_skills": null, "missing_skills": null, "improvement_suggestions": null,
      "prompt_tokens": null, "completion_tokens": null, "cost": null,
      "error": "failed to parse JSON response: invalid character '`' at offset 0",
      "reused_from": null})"));
  EXPECT_EQ(nlohmann::json::parse(RenderJSON({})), nlohmann::json::array());
}

TEST(RenderHTMLTest, EscapesEveryTextAndLinksOnlyWebAddresses) {
  const std::string page = RenderHTML(Entries(), {.assessed = 5}, At(2025, 10, 11, 9, 0, 0));

  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; "),
            std::string::npos);
  // The & of the link is escaped inside the attribute too; a browser turns &amp; back into &
  // before it follows the link.
  EXPECT_NE(page.find("<a href=\"https://jobs.example/1?a=1&amp;b=2\" rel=\"noopener "
                      "noreferrer\">Senior C++ &quot;Core&quot;, Engineer</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<li>Post&lt;gre&gt;SQL</li>"), std::string::npos);
  // The javascript: link is no link, only its title shows.
  EXPECT_EQ(page.find("javascript:"), std::string::npos);
  // The title stands directly in its cell with no anchor around it, which is how a posting shows
  // when its link has another scheme than http or https.
  EXPECT_NE(page.find("<td data-label=\"Posting\" class=\"posting long\">日本語のエンジニア</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr class=\"error\"><td data-label=\"Score\" class=\"score\">&ndash;"),
            std::string::npos);
  // Self-contained: nothing to load from elsewhere.
  for (const char* outside : {"src=", "<link", "url(", "@import"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(page.find("Generated 2025-10-11 09:00 UTC"), std::string::npos);
  // The 5 comes from the Selection and the 3 from the number of entries, since the page can't know
  // by itself how many postings were left out.
  EXPECT_NE(page.find("<p class=\"meta\">3 of 5 assessed postings: only apply; --all shows every "
                      "one. The latest"),
            std::string::npos);
  EXPECT_NE(page.find("<body>\n<main>\n<h1>"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</table>\n</main>\n</body>\n</html>\n"));
  std::size_t rows = 0;
  // Stepping on by one after each hit finds the next row. Texts are escaped, so no posting's title
  // or summary can add a "<tr" to the count.
  for (std::size_t at = 0; (at = page.find("<tr", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 4u);  // the header and one per posting

  EXPECT_NE(RenderHTML({}, {}, At(2025, 1, 1)).find("No assessed postings match."),
            std::string::npos);
}

// The hint about --all appears only while the recommendation is the sole filter; with a least
// score or a time limit, --all alone would not show every posting. "of" goes when nothing is left
// out. A time is given in a larger unit only when it divides evenly: 604800 seconds are 1w, but 90
// seconds stay 90s and 36 hours stay 36h, being no whole number of minutes or days.
TEST(RenderHTMLTest, SaysWhatTheFilterLeftOut) {
  const struct {
    std::size_t shown;
    Selection selection;
    std::string want;
  } cases[] = {
      {4, {8, {}}, "4 of 8 assessed postings: only apply; --all shows every one"},
      {8, {8, {.all = true}}, "8 assessed postings"},
      {1, {1, {.all = true}}, "1 assessed posting"},
      {0, {0, {}}, "0 assessed postings: only apply; --all shows every one"},
      {2,
       {8, {.minScore = 70, .withinSeconds = 7 * 86400}},
       "2 of 8 assessed postings: only apply, score 70 or more, assessed in the last 1w"},
      {3,
       {8, {.withinSeconds = 90, .all = true}},
       "3 of 8 assessed postings: assessed in the last 90s"},
      {3,
       {8, {.withinSeconds = 36 * 3600, .all = true}},
       "3 of 8 assessed postings: assessed in the last 36h"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeSelection(c.shown, c.selection), c.want);
}

TEST(RenderTextTest, AlignedRowsWithSummaryAndLinkUnderEach) {
  const auto lines = Lines(RenderText(Entries(), 0));
  ASSERT_EQ(lines.size(), 1u + 3 + 3 + 3);
  EXPECT_TRUE(lines[0].starts_with("SCORE  VERDICT       TITLE")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("   92  apply         Senior C++ \"Core\", Engineer  "))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("  2025-10-11 08:56")) << lines[1];
  // A line feed in a cell is a blank; a terminal escape loses its ESC.
  EXPECT_NE(lines[1].find("Zürich Remote"), std::string::npos) << lines[1];
  // The summary has a blank before its ESC, and one blank is all that remains there: the removed
  // ESC adds none.
  EXPECT_EQ(lines[2], "       <script>alert(\"x\")</script> & [31mmore");
  EXPECT_EQ(lines[3], "       https://jobs.example/1?a=1&b=2");
  EXPECT_TRUE(lines[7].starts_with("    -  error         Broken ")) << lines[7];
  EXPECT_EQ(lines[8], "       failed to parse JSON response: invalid character '`' at offset 0");
  // Every row's columns start where the header's do.
  const std::size_t when = Columns(lines[0].substr(0, lines[0].find("ASSESSED")));
  // The time closes each row and is 16 columns wide, so a row's width less 16 is where it starts.
  // Columns are needed here: the title of row 4 has 9 characters, which take 27 bytes but 18
  // columns.
  for (int row : {1, 4, 7}) {
    EXPECT_EQ(Columns(lines[row]) - 16, static_cast<int>(when)) << lines[row];
  }

  EXPECT_EQ(RenderText({}, 0), "No assessed postings match.\n");
}

// The title gives up columns last; lines fit the width apart from links,
// and a long summary is wrapped at blanks.
TEST(RenderTextTest, FitsATerminalsWidth) {
  auto entries = Entries();
  entries[0].assessment.verdict->Summary =
      "A long summary that goes on about the posting and the CV for well over one line of a "
      "narrow terminal, so that it has to be wrapped at blanks.";
  for (int width : {70, 90}) {
    for (const std::string& line : Lines(RenderText(entries, width))) {
      // Skips lines with a web link, which may be wider than the terminal. The second entry's
      // javascript: link is still measured, and is short enough to fit.
      if (line.find("https://") != std::string::npos) continue;  // links are never cut
      EXPECT_LE(Columns(line), width) << line;
    }
  }
  const auto wide = Lines(RenderText(entries, 90));
  // The row fills the width exactly: 21 columns for score and verdict with their gaps, then 24 + 2
  // + 10 + 2 + 13 + 2 + 16 = 69, in all 90. Company and location are whole; the title gives up 3
  // of its 27 columns, its … included in the 24.
  EXPECT_EQ(wide[1],
            "   92  apply         Senior C++ \"Core\", Engi…  Grüße GmbH  Zürich Remote  "
            "2025-10-11 08:56");
  const auto narrow = Lines(RenderText(entries, 70));
  // At 70 the three texts share what is left after the fixed columns: 11 for the title and 8 each
  // for company and location, each counted with its ….
  EXPECT_EQ(narrow[1], "   92  apply         Senior C++…  Grüße G…  Zürich …  2025-10-11 08:56");
  // The indent of 7 leaves 63 columns. The line takes 60, and " well" would make it 65, so that
  // word starts the next line.
  EXPECT_EQ(narrow[2], "       A long summary that goes on about the posting and the CV for");
  EXPECT_EQ(narrow[3], "       well over one line of a narrow terminal, so that it has to be");
}

// However narrow the terminal, no line is wider: the columns shrink, then
// the row is cut at the edge; a word or a link longer than the room under a
// row is broken.
TEST(RenderTextTest, EveryLineFitsANarrowTerminal) {
  auto entries = Entries();
  entries[0].assessment.verdict->Summary =
      "Short words then Donaudampfschifffahrtsgesellschaftskapitänskajütenschlüssel end";
  // 12 is narrower than the score and verdict columns together, so even the fixed part of a row
  // has to be cut.
  for (int width : {60, 50, 30, 12}) {
    SCOPED_TRACE(width);
    const auto lines = Lines(RenderText(entries, width));
    for (const std::string& line : lines) EXPECT_LE(Columns(line), width) << line;
    std::string joined;
    // Drops the indent and glues the lines together, so a word or link broken over several lines
    // can be found in one piece. The min keeps substr from throwing on a line shorter than 7.
    for (const std::string& line : lines)
      joined += line.substr(std::min<std::size_t>(7, line.size()));
    // At 30 columns the indent leaves 23, while the link's fragment is 25 long, so it can be found
    // only across a break. At 12 just the widths are checked.
    if (width >= 30) {
      EXPECT_NE(joined.find("Donaudampfschifffahrts"), std::string::npos);
      EXPECT_NE(joined.find("https://jobs.example/1?a="), std::string::npos) << joined;
    }
  }
  const auto sixty = Lines(RenderText(entries, 60));
  // Again an exact fit: 21 for score and verdict, 5 for the title, 6 each for company and
  // location, 16 for the time, and three gaps of 2 make 60.
  EXPECT_EQ(sixty[1], "   92  apply         Seni…  Grüße…  Züric…  2025-10-11 08:56");
}

}  // namespace
}  // namespace report
