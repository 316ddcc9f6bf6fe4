// `fitsweep --report` run as a command against a seeded table of
// assessments, and its HTML page opened in a headless browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "testing/must.h"
#include "testing/process.h"
#include "tests/e2e/command_test.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using fitsweep_testing::Must;
using fitsweep_testing::RunResult;
using nlohmann::json;

constexpr char kChromium[] = "/usr/bin/chromium";
// Where the browser's screenshots are kept.
constexpr char kArtifacts[] = FITSWEEP_ARTIFACTS_DIR;

// `line` without the blanks at its end.
std::string TrimEnd(std::string line) {
  // For an empty or all-blank line the search gives npos, and adding 1 wraps it to 0, so the whole
  // line is erased.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// Seeds the same assessments before each test, so a test may alter or drop tables without touching
// what the next one expects to find. Report starts the command with the database's variables
// alone, and Titles builds on it to reduce a JSON report to the order of its titles.
class ReportTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    Seed();
  }

  // Six postings, the latest assessment of each:
  //   best:     apply 91, an hour ago (an older row said 10)
  //   markup:   apply 85, two hours ago; its texts hold markup and quotes
  //   tie:      apply 85, three days ago
  //   low:      apply 40, ten minutes ago
  //   no:       do_not_apply 70, ten minutes ago
  //   failed:   error, five minutes ago
  void Seed() {
    // The short title is also the key in ids_, and it stays the key for "markup" after the update
    // below gives that posting another title in the table.
    for (const char* title : {"best", "markup", "tie", "low", "no", "failed"}) {
      ids_[title] = Must(db_->AddJob(title, "Any", "NULL", 1));
    }
    // The new title and link hold an ampersand and double quotes, so one posting tests both the
    // CSV quoting and the HTML escaping.
    Must(db_->admin().Exec("UPDATE jobs SET title = " + db_->admin().Literal(kMarkupTitle) +
                           ", job_link = 'https://jobs.example/m?a=1&b=\"2\"' WHERE title = "
                           "'markup'"));
    // Builds one VALUES tuple, whose order must match the column list of the INSERT below.
    // `recommendation`, `score` and `error` are pasted as SQL, so callers pass NULL or bring their
    // own quotes; `ago` and `outcome` get their quotes here. The experience match, skills, tokens
    // and cost are the same in every row, the failed one included.
    const auto row = [&](const char* posting, const char* ago, const char* outcome,
                         const char* recommendation, const char* score, const std::string& summary,
                         const char* error = "NULL") {
      return "(" + std::to_string(ids_[posting]) + ", now() - interval '" + ago +
             "', 'test/model', '" + outcome + "', " + recommendation + ", " + score + ", 'good', " +
             db_->admin().Literal(summary) +
             ", '[\"C++\", \"SQL\"]', '[\"Go\"]', '[]', 700, 120, 0.00123, " + error + ")";
    };
    // now() has one value for the whole statement, so "low" and "no" get exactly the same time,
    // and the ages differ by just the intervals given.
    Must(db_->admin().Exec(
        "INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
        " confidence_score, experience_match, summary, matching_skills, missing_skills,"
        " improvement_suggestions, prompt_tokens, completion_tokens, cost, error) VALUES " +
        row("best", "2 days", "analyzed", "'apply'", "10", "Old verdict") + "," +
        row("best", "1 hour", "analyzed", "'apply'", "91", "Strong match, \"really\"") + "," +
        row("markup", "2 hours", "analyzed", "'apply'", "85", kMarkupSummary) + "," +
        row("tie", "3 days", "analyzed", "'apply'", "85", "Good") + "," +
        row("low", "10 minutes", "analyzed", "'apply'", "40", "Some overlap") + "," +
        row("no", "10 minutes", "analyzed", "'do_not_apply'", "70", "Needs Japanese") + "," +
        row("failed", "5 minutes", "error", "NULL", "NULL", "",
            "'failed to execute completion: down'")));
  }

  // The report's run: no broker and no chat service in its environment.
  RunResult Report(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"--report"};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(db_->Env(), args);
  }

  // The postings a JSON report shows, by title, in its order.
  std::vector<std::string> Titles(const std::vector<std::string>& flags) {
    std::vector<std::string> titles;
    const RunResult run = Report(flags);
    // EXPECT is used because the ASSERT macros work only in functions that return void.
    EXPECT_EQ(run.exitCode, 0) << testing::PrintToString(run.lines);
    for (const json& entry : json::parse(run.out)) titles.push_back(entry["title"]);
    return titles;
  }

  static constexpr char kMarkupTitle[] = "Dev <b>bold</b> & \"quoted\"";
  // The script and the image's error handler would each set data-ran on the body, so the browser
  // test can tell from one attribute whether either of them ran. The text after them is not ASCII.
  static constexpr char kMarkupSummary[] =
      "<script>document.body.setAttribute('data-ran','yes')</script>"
      "<img src=x onerror=\"document.body.setAttribute('data-ran','yes')\"> Zürich 日本";

  // Initialized while the fixture is constructed, before SetUp runs, so Seed can rely on it.
  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  std::map<std::string, long> ids_;
};

TEST_F(ReportTest, TextShowsTheLatestOfEachPostingBestFirst) {
  const RunResult run = Report({});

  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Messages(run), kNoEnvFiles);
  std::vector<std::string> rows;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    // Lines indented by seven blanks carry a posting's summary and link and are skipped; a score
    // line such as "   91  apply" has only three. Cutting at "  Acme" drops the company, the
    // location and the time, which changes with each run. The heading has no such text, so find
    // gives npos and substr keeps it whole.
    if (!line.starts_with("       ")) rows.push_back(TrimEnd(line.substr(0, line.find("  Acme"))));
  }
  // "no" and "failed" are absent because the report shows only apply verdicts unless --all is
  // given. The two postings with 85 are ordered by time: two hours ago comes before three days
  // ago.
  EXPECT_EQ(rows,
            (std::vector<std::string>{
                "SCORE  VERDICT  TITLE                       COMPANY  LOCATION  ASSESSED (UTC)",
                "   91  apply    best", "   85  apply    " + std::string(kMarkupTitle),
                "   85  apply    tie", "   40  apply    low"}));
  EXPECT_NE(run.out.find("       Strong match, \"really\"\n       https://jobs.example/best\n"),
            std::string::npos)
      << run.out;
  // This summary belongs to the two-day-old row of "best", which its row from an hour ago
  // replaces.
  EXPECT_EQ(run.out.find("Old verdict"), std::string::npos);
}

TEST_F(ReportTest, FiltersChooseByTheLatestAssessment) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> titles;
  };
  // The score limit includes its own value, so 85 keeps both postings with 85. With 3h, "tie"
  // drops out at three days old. With --all, the order is still by score, 91, 85, 85, 70, 40, and
  // "failed", which has no score, comes last; a limit of 60 then removes it along with "low". The
  // cases also cover both ways to pass a value, "--since 3h" and "--since=30m".
  const Case cases[] = {
      {{"--min-score", "85"}, {"best", kMarkupTitle, "tie"}},
      {{"--since", "3h"}, {"best", kMarkupTitle, "low"}},
      {{"--all"}, {"best", kMarkupTitle, "tie", "no", "low", "failed"}},
      {{"--all", "--since=30m"}, {"no", "low", "failed"}},
      {{"--all", "--min-score", "60"}, {"best", kMarkupTitle, "tie", "no"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--format", "json"});
    EXPECT_EQ(Titles(flags), c.titles) << testing::PrintToString(c.flags);
  }
  // The page counts what the filter left out of all six.
  const RunResult page = Report({"--format", "html", "--min-score", "85"});
  // The 6 counts postings, not stored rows: the table has seven, as "best" has two.
  EXPECT_NE(page.out.find("<p class=\"meta\">3 of 6 assessed postings: only apply, score 85 or "
                          "more. The latest"),
            std::string::npos)
      << page.out;
}

TEST_F(ReportTest, CSVAndJSONCarryEveryStoredField) {
  const RunResult csv = Report({"--format", "csv", "--all"});
  ASSERT_EQ(csv.exitCode, 0);
  EXPECT_TRUE(csv.out.starts_with("job_id,title,company,location,job_link,assessed_at,model,"))
      << csv.out;
  // A field that holds a double quote is wrapped in quotes and its inner quotes are doubled, so
  // b="2" in the link becomes b=""2"".
  EXPECT_NE(csv.out.find(std::to_string(ids_["markup"]) +
                         ",\"Dev <b>bold</b> & \"\"quoted\"\"\",Acme,Remote,"
                         "\"https://jobs.example/m?a=1&b=\"\"2\"\"\","),
            std::string::npos)
      << csv.out;
  // Skills are joined with "; ", so a list needs no quoting, and an empty list gives an empty
  // field. Rows end in a carriage return and a line feed.
  EXPECT_NE(csv.out.find(",analyzed,apply,91,good,\"Strong match, \"\"really\"\"\",C++; SQL,Go,,"
                         "700,120,0.00123,,\r\n"),
            std::string::npos)
      << csv.out;
  // The seeded row stores an experience match and skills, yet every field between the outcome and
  // the token counts must be blank: an error has no verdict to show. Its tokens and cost still
  // appear.
  EXPECT_NE(csv.out.find(",error,,,,,,,,700,120,0.00123,failed to execute completion: down,\r\n"),
            std::string::npos)
      << csv.out;

  const RunResult js = Report({"--format", "json", "--min-score", "91"});
  ASSERT_EQ(js.exitCode, 0);
  const json doc = json::parse(js.out);
  // Only "best" reaches 91, so the checks below can use the first entry.
  ASSERT_EQ(doc.size(), 1u);
  const json& best = doc[0];
  EXPECT_EQ(best["job_id"], ids_["best"]);
  EXPECT_EQ(best["summary"], "Strong match, \"really\"");
  // Two plain strings in braces make a JSON array here, not an object with a key and a value.
  EXPECT_EQ(best["matching_skills"], (json{"C++", "SQL"}));
  EXPECT_EQ(best["improvement_suggestions"], json::array());
  EXPECT_EQ(best["cost"], 0.00123);
  EXPECT_EQ(best["model"], "test/model");
  // The time depends on when the test ran, so only its form is checked: whole seconds with a Z for
  // UTC.
  EXPECT_TRUE(std::regex_match(best["assessed_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << best["assessed_at"];
  EXPECT_EQ(best["reused_from"], nullptr);
  // Fails when a field is added or removed, so this count must change together with the report's
  // JSON fields.
  EXPECT_EQ(best.size(), 20u);
}

// The report only reads: a role that may do nothing but read runs it.
TEST_F(ReportTest, ReadsWithoutWriting) {
  // Roles belong to the whole server and not to one database, so the database's name is part of
  // the role's name to keep tests from colliding.
  const std::string reader = "reader_" + db_->name();
  Must(db_->admin().Exec("CREATE ROLE " + reader +
                         " LOGIN; GRANT SELECT ON jobs, job_assessments TO " + reader));
  Env env = db_->Env();
  env["DB_USER"] = reader;
  const RunResult run = Run(env, {"--report", "--all", "--format", "html"});
  // PostgreSQL won't drop a role that still holds grants, so DROP OWNED removes them first. This
  // comes before the checks, so the role is removed whatever the run gave.
  Must(db_->admin().Exec("DROP OWNED BY " + reader + "; DROP ROLE " + reader));
  EXPECT_EQ(run.exitCode, 0) << testing::PrintToString(run.lines);
  EXPECT_NE(run.out.find("</html>"), std::string::npos);
}

TEST_F(ReportTest, BadFlagsAndAMissingTable) {
  struct Case {
    std::vector<std::string> flags;
    std::string line;
  };
  const Case cases[] = {
      {{"--min-score", "high"}, R"(fitsweep: --min-score: "high" is not a whole number)"},
      {{"--since", "3 days"},
       R"(fitsweep: --since: "3 days" is not a duration such as 30m, 12h or 7d)"},
      {{"--format", "xml"}, R"(fitsweep: --format: "xml" is not one of text, csv, json, html)"},
      {{"--format"}, "fitsweep: --format: a value is missing"},
      {{"--top", "5"}, R"(fitsweep: unknown argument "--top")"},
  };
  // Exit code 2 marks a wrong command line, while the missing table below gives 1. In both cases
  // standard output stays empty, so a caller that redirects it gets no partial report.
  for (const Case& c : cases) {
    const RunResult run = Report(c.flags);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.lines, (Lines{c.line, "Run 'fitsweep --help' for usage."}));
    EXPECT_EQ(run.out, "");
  }

  Must(db_->admin().Exec("DROP TABLE job_assessments"));
  const RunResult run = Report({});
  EXPECT_EQ(run.exitCode, 1);
  // The offset leaves out the two lines that precede the error here; a wrong flag is reported
  // without them.
  EXPECT_EQ(Lines(run.lines.begin() + 2, run.lines.end()),
            (Lines{"fitsweep: table job_assessments does not exist (runs store their assessments "
                   "there when FITSWEEP_STORE_VERDICTS is on)"}));
  EXPECT_EQ(run.out, "");
}

// The page as a browser renders it: one row per posting with its link, the
// stored markup shown as text, and no script run. Screenshots at a laptop's
// and a phone's width are kept beside the build.
TEST_F(ReportTest, HTMLPageInAHeadlessBrowser) {
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: run scripts/install-deps";
  const RunResult run = Report({"--format", "html", "--all"});
  ASSERT_EQ(run.exitCode, 0);
  const fs::path page = root_ / "report.html";
  WriteFile(page, run.out);

  // This is the document as the browser writes it back after parsing, not the bytes of the report.
  // In that form quotes become &quot; inside attributes but stay plain in text, which is why the
  // link and the title below are expected with different escapes.
  const std::string dom = Browse(page, "--dump-dom");

  // One main landmark holds the heading, the subtitle and the table.
  const std::size_t main = dom.find("<main>"), mainEnd = dom.find("</main>");
  ASSERT_NE(main, std::string::npos) << dom;
  EXPECT_EQ(dom.find("<main", main + 1), std::string::npos);
  // Offsets in the dump stand for document order, so these comparisons show that the heading and
  // the table lie inside the landmark.
  EXPECT_LT(main, dom.find("<h1>"));
  EXPECT_LT(dom.find("</table>"), mainEnd);
  EXPECT_NE(dom.find("<p class=\"meta\">6 assessed postings. The latest"), std::string::npos);

  // Starting at the table's body keeps the heading row out of the count.
  const std::string tbody = dom.substr(dom.find("<tbody>"));
  std::vector<std::string> rows, links;
  // The row pattern accepts a tag with or without attributes. The link pattern contains a
  // parenthesis followed by a quote, which would end a plain raw string, hence the `re` delimiter.
  const std::regex row(R"(<tr[ >])"), link(R"re(<a href="([^"]*)")re");
  for (auto it = std::sregex_iterator(tbody.begin(), tbody.end(), row);
       it != std::sregex_iterator(); ++it) {
    rows.push_back(it->str());
  }
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), link); it != std::sregex_iterator();
       ++it) {
    links.push_back((*it)[1]);
  }
  EXPECT_EQ(rows.size(), 6u) << dom;
  EXPECT_EQ(links,
            (std::vector<std::string>{"https://jobs.example/best",
                                      "https://jobs.example/m?a=1&amp;b=&quot;2&quot;",
                                      "https://jobs.example/tie", "https://jobs.example/no",
                                      "https://jobs.example/low", "https://jobs.example/failed"}));
  // An attribute set by a script would be written in this form. The stored text spells it
  // 'data-ran','yes', so showing that text can't match.
  EXPECT_EQ(dom.find("data-ran=\"yes\""), std::string::npos) << "a stored script ran";
  // The page has no script or image of its own, so one such tag would mean that stored markup had
  // become part of the page.
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_NE(dom.find("Dev &lt;b&gt;bold&lt;/b&gt; &amp; \"quoted\"</a>"), std::string::npos);
  EXPECT_NE(dom.find("&lt;script&gt;document.body.setAttribute('data-ran','yes')&lt;/script&gt;"),
            std::string::npos);

  Screenshots(page, kArtifacts, "report");
}

}  // namespace
}  // namespace e2e
