// The evaluation's formats. Text and HTML show the same sections, built
// once; CSV and JSON carry the figures as numbers.
#include "internal/report/evaluation_render.h"

#include <cstdio>

#include "common/json_writer.h"
#include "internal/report/cells.h"
#include "internal/report/html_page.h"
#include "internal/report/terminal.h"

namespace report {
namespace {

// The wording shared by all formats, for labels and verdicts alike. Verdicts come here through
// SaysApply, so a stored recommendation that is neither of these two words is shown as
// do_not_apply.
std::string_view decision(bool apply) { return apply ? "apply" : "do_not_apply"; }

// The format must take exactly one double. The result is cut at 63 characters, which the short
// formats used here do not reach for ordinary ratios, counts and costs.
std::string printf1(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string ratioText(const std::optional<double>& value) {
  return value ? printf1("%.2f", *value) : "n/a";
}

// An invalid score is shown as "n/a" and not by its stored value, as in the report's score cell.
std::string scoreText(const repo::ModelVerdict& v) {
  const auto score = ValidScore(v);
  return score ? std::to_string(*score) : "n/a";
}

// A posting on which two judgements differ.
struct Item {
  std::int64_t jobID = 0;
  std::string title{};
  std::string company{};
  std::string judgements{};          // "label apply, verdict do_not_apply, score 12"
  std::vector<std::string> notes{};  // summaries
};

// One model against the labels, or one pair of models.
struct Section {
  // Plain, unescaped text: the text format fits it to the screen and the HTML format escapes it,
  // so nothing put in here may hold markup.
  std::string heading{};
  std::vector<std::pair<std::string, std::string>> facts{};
  // The matrix's rows are the judgement measured, its columns the reference.
  std::string rowName{}, columnName{};
  Confusion confusion{};
  std::string itemsHeading{};
  std::vector<Item> items{};
};

// Turns one model's measures into display strings. The verdict is the matrix's row and the label
// its column, so a verdict of apply on a posting labelled do_not_apply is counted as a false
// positive.
Section modelSection(const ModelEvaluation& e) {
  const Measures& m = e.measures;
  const std::size_t n = m.confusion.Total();
  Section s{.heading = e.model + ": " + std::to_string(n) +
                       (n == 1 ? " labelled posting assessed" : " labelled postings assessed"),
            .rowName = "verdict",
            .columnName = "label",
            .confusion = m.confusion,
            .itemsHeading = "Disagreements, worst first"};
  // The agreement is a fraction shown as a percentage beside its counts: 0.6667 over 12 postings,
  // 8 of them agreed, reads "67% (8 of 12)". A ratio that has no value reads "n/a", while tokens
  // and cost read "unknown", because there it is the input that was not recorded.
  s.facts = {
      {"Agreement", printf1("%.0f%%", 100 * m.agreement) + " (" +
                        std::to_string(m.confusion.Agreed()) + " of " + std::to_string(n) + ")"},
      {"Precision of apply", ratioText(m.accuracy.precision)},
      {"Recall of apply", ratioText(m.accuracy.recall)},
      {"F1 of apply", ratioText(m.accuracy.f1)},
      {"ROC AUC of the score", ratioText(m.rocAUC)},
      {"Best --min-score",
       m.best ? std::to_string(m.best->minScore) + ": F1 " + ratioText(m.best->accuracy.f1) +
                    ", precision " + ratioText(m.best->accuracy.precision) + ", recall " +
                    ratioText(m.best->accuracy.recall)
              : "n/a"},
      {"Median tokens", e.medianTokens ? printf1("%.0f", *e.medianTokens) : "unknown"},
      {"Cost per posting", e.costPerPosting ? printf1("%.6g", *e.costPerPosting) : "unknown"},
  };
  for (const Disagreement& d : e.disagreements) {
    s.items.push_back({.jobID = d.verdict.jobID,
                       .title = d.verdict.title,
                       .company = d.verdict.company,
                       .judgements = "label " + std::string(decision(d.label)) + ", verdict " +
                                     std::string(decision(SaysApply(d.verdict))) + ", score " +
                                     scoreText(d.verdict),
                       .notes = {d.verdict.summary}});
  }
  return s;
}

// The second model is the row and the first the column, matching compare, which takes the first as
// the reference. Swapping them would exchange the false positives and false negatives on display.
Section pairSection(const PairComparison& p) {
  const std::size_t n = p.measures.confusion.Total();
  Section s{.heading = p.first + " and " + p.second + ": " + std::to_string(n) +
                       (n == 1 ? " posting assessed by both" : " postings assessed by both"),
            .rowName = p.second,
            .columnName = p.first,
            .confusion = p.measures.confusion,
            .itemsHeading = "Disagreements, widest apart first"};
  s.facts = {
      {"Agreement", printf1("%.0f%%", 100 * p.measures.agreement) + " (" +
                        std::to_string(p.measures.confusion.Agreed()) + " of " +
                        std::to_string(n) + ")"},
      {"Score correlation", ratioText(p.scoreCorrelation)},
  };
  for (const PairDisagreement& d : p.disagreements) {
    // Gives each side as model, decision and score, so an item's judgements read like "a apply 80,
    // b do_not_apply 20".
    const auto says = [](const repo::ModelVerdict& v) {
      return v.model + " " + std::string(decision(SaysApply(v))) + " " + scoreText(v);
    };
    // Both verdicts are on the same posting, so its id, title and company are taken from the
    // first. The notes name their model because two summaries follow each other.
    s.items.push_back({.jobID = d.first.jobID,
                       .title = d.first.title,
                       .company = d.first.company,
                       .judgements = says(d.first) + ", " + says(d.second),
                       .notes = {d.first.model + ": " + d.first.summary,
                                 d.second.model + ": " + d.second.summary}});
  }
  return s;
}

// Models come before pairs, each in the order the findings hold them. An empty result is what
// makes the text and HTML formats say that nothing matched.
std::vector<Section> sections(const Findings& f) {
  std::vector<Section> out;
  for (const ModelEvaluation& e : f.models) out.push_back(modelSection(e));
  for (const PairComparison& p : f.pairs) out.push_back(pairSection(p));
  return out;
}

// The four cells of the matrix by row (measured apply, do_not_apply) and
// column (reference apply, do_not_apply).
std::size_t cellOf(const Confusion& c, bool rowApply, bool columnApply) {
  // Row apply with column do_not_apply is a false positive; row do_not_apply with column apply is
  // a false negative. Text and HTML both read the matrix through this function, so their cells
  // cannot drift apart.
  if (rowApply) return columnApply ? c.truePositive : c.falsePositive;
  return columnApply ? c.falseNegative : c.trueNegative;
}

constexpr std::string_view kNothing = "No assessed postings match.\n";

}  // namespace

// Gives an empty string when there is nothing to report, which callers can use to leave the note
// out. The count covers all the ids but at most ten are listed: 12 ids give "12 labelled postings
// have no stored assessment: ", the first ten and then ", ...".
std::string DescribeUnassessed(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return "";
  std::string text = std::to_string(ids.size()) +
                     (ids.size() == 1 ? " labelled posting has" : " labelled postings have") +
                     " no stored assessment: ";
  for (std::size_t i = 0; i < ids.size() && i < 10; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  }
  return text + (ids.size() > 10 ? ", ..." : "");
}

// Lays the sections out for a terminal of `width` columns. A width of 0 means no limit: lines are
// neither cut nor wrapped. Headings, facts and matrix rows are cut at the edge, whereas the
// summaries are wrapped so that they can be read whole.
std::string RenderFindingsText(const Findings& findings, std::size_t width) {
  const std::vector<Section> all = sections(findings);
  if (all.empty()) return std::string(kNothing);
  // Signed, because the indent is subtracted from it below and an unsigned difference would wrap
  // round on a very narrow screen.
  const int screen = static_cast<int>(width);
  // A line cut at the terminal's edge; a paragraph wrapped under `indent`.
  const auto line = [&](const std::string& text) {
    // The width is measured in terminal columns and not in bytes, which differ for text outside
    // ASCII. Fit is used only on a line that is too wide; others go through Shown unchanged in
    // length.
    const auto glyphs = Glyphs(text);
    return (screen > 0 && ColumnsOf(glyphs) > screen ? Fit(glyphs, screen) : Shown(glyphs)) + "\n";
  };
  const auto paragraph = [&](const std::string& text, int indent) {
    std::string out;
    // At least one column is left for the text: a screen of 4 with an indent of 6 would otherwise
    // give -2. The 0 stands for no wrapping, so a computed width must not reach it.
    for (const std::string& l : Wrap(Glyphs(text), screen > 0 ? std::max(screen - indent, 1) : 0)) {
      out += std::string(indent, ' ') + l + "\n";
    }
    return out;
  };
  std::string out;
  for (const Section& s : all) {
    if (!out.empty()) out += "\n";
    out += line(s.heading);
    // The names are brought to 22 columns so that the values line up; the longest, "ROC AUC of the
    // score", takes 20. The matrix below uses the same 22 for its row names.
    for (const auto& [name, value] : s.facts) out += line("  " + Fit(Glyphs(name), 22) + value);
    // The matrix: rows and columns named after what they count.
    const std::string columns[] = {s.columnName + " apply", s.columnName + " do_not_apply"};
    // Two spaces of margin and 22 blank columns put the headings over the cells, past the row
    // names.
    std::string head = "  " + std::string(22, ' ');
    for (const std::string& c : columns) head += "  " + Shown(Glyphs(c));
    out += line(head);
    for (bool row : {true, false}) {
      std::string text = "  " + Fit(Glyphs(s.rowName + " " + std::string(decision(row))), 22);
      for (int c = 0; c < 2; ++c) {
        // Each figure is set to the right within the width of its own column heading, so the
        // columns stay aligned whatever the length of the model's name.
        const int room = ColumnsOf(Glyphs(columns[c]));
        text += "  " + Fit(Glyphs(std::to_string(cellOf(s.confusion, row, c == 0))), room,
                           /*right=*/true);
      }
      out += line(text);
    }
    // With no disagreements the section ends at the matrix, without a heading over an empty list.
    if (s.items.empty()) continue;
    out += line("  " + s.itemsHeading + ":");
    for (const Item& item : s.items) {
      out += line("  " + std::to_string(item.jobID) + "  " + item.judgements);
      out += line("      " + item.title + (item.company.empty() ? "" : " — " + item.company));
      for (const std::string& note : item.notes) out += paragraph(note, 6);
    }
  }
  return out;
}

// Writes two tables into one text: the figures, then the disagreements. The loops meet both at
// once, so figures go straight to `out` while disagreements gather in `items`, which is joined on
// at the end.
std::string RenderFindingsCSV(const Findings& findings) {
  std::string out;
  // An unknown figure is an empty field, so that it can't be taken for zero.
  const auto number = [](const std::optional<double>& v) {
    return v ? printf1("%.6g", *v) : std::string();
  };
  const auto confusion = [&](const Confusion& c) {
    // The order of the four counts is that of the column names in both headers below.
    for (std::size_t n : {c.truePositive, c.falsePositive, c.falseNegative, c.trueNegative}) {
      AppendCSVField(out, std::to_string(n));
    }
  };
  std::string items =
      "model,job_id,title,company,reference,reference_score,verdict,score,summary\r\n";
  // The reference is either a label, which has no score and so leaves that field empty, or the
  // first model's decision with its score if valid. One set of columns thus serves both kinds of
  // findings.
  const auto item = [&](std::string_view model, std::string_view reference,
                        const std::string& referenceScore, const repo::ModelVerdict& v) {
    AppendCSVField(items, GuardFormula(model));
    AppendCSVField(items, std::to_string(v.jobID));
    AppendCSVField(items, GuardFormula(v.title));
    AppendCSVField(items, GuardFormula(v.company));
    AppendCSVField(items, reference);
    AppendCSVField(items, referenceScore);
    AppendCSVField(items, decision(SaysApply(v)));
    AppendCSVField(items, ValidScore(v) ? std::to_string(*ValidScore(v)) : "");
    AppendCSVField(items, GuardFormula(v.summary), /*last=*/true);
  };
  // With neither models nor pairs this header is still written, so an empty result has its column
  // names.
  if (!findings.models.empty() || findings.pairs.empty()) {
    out +=
        "model,postings,agreement,true_positive,false_positive,false_negative,true_negative,"
        "precision,recall,f1,roc_auc,best_min_score,best_f1,median_tokens,cost_per_posting\r\n";
  }
  for (const ModelEvaluation& e : findings.models) {
    const Measures& m = e.measures;
    AppendCSVField(out, GuardFormula(e.model));
    AppendCSVField(out, std::to_string(m.confusion.Total()));
    AppendCSVField(out, number(m.agreement));
    confusion(m.confusion);
    for (const auto& v : {m.accuracy.precision, m.accuracy.recall, m.accuracy.f1, m.rocAUC}) {
      AppendCSVField(out, number(v));
    }
    AppendCSVField(out, m.best ? std::to_string(m.best->minScore) : "");
    // The best threshold may be missing, and its F1 may have no value either; both cases end as an
    // empty field.
    AppendCSVField(out, number(m.best ? m.best->accuracy.f1 : std::nullopt));
    AppendCSVField(out, number(e.medianTokens));
    AppendCSVField(out, number(e.costPerPosting), /*last=*/true);
    for (const Disagreement& d : e.disagreements) item(e.model, decision(d.label), "", d.verdict);
  }
  if (!findings.pairs.empty()) {
    out +=
        "model,reference_model,postings,agreement,true_positive,false_positive,false_negative,"
        "true_negative,score_correlation\r\n";
  }
  for (const PairComparison& p : findings.pairs) {
    // The measured model comes first and the reference second, the reverse of their order in the
    // pair, to match the header and the confusion counts that follow.
    AppendCSVField(out, GuardFormula(p.second));
    AppendCSVField(out, GuardFormula(p.first));
    AppendCSVField(out, std::to_string(p.measures.confusion.Total()));
    AppendCSVField(out, number(p.measures.agreement));
    confusion(p.measures.confusion);
    AppendCSVField(out, number(p.scoreCorrelation), /*last=*/true);
    for (const PairDisagreement& d : p.disagreements) {
      const auto score = ValidScore(d.first);
      item(p.second, decision(SaysApply(d.first)), score ? std::to_string(*score) : "", d.second);
    }
  }
  // The empty line parts the two tables. The second one's header is there even when no row follows
  // it.
  return out + "\r\n" + items;
}

// Writes the findings through one writer that the helpers below share. They add keys to whichever
// object is open at the time, so each must be called between that object's BeginObject and
// EndObject.
std::string RenderFindingsJSON(const Findings& findings) {
  common::json::Writer w;
  // The key is written even when there is no value, as null, so objects of one kind have the same
  // keys throughout.
  const auto optional = [&w](const char* key, const std::optional<double>& v) {
    w.Key(key);
    v ? w.Double(*v) : w.Null();
  };
  const auto confusion = [&w](const Confusion& c) {
    w.Key("confusion").BeginObject();
    w.Key("true_positive").Int(static_cast<std::int64_t>(c.truePositive));
    w.Key("false_positive").Int(static_cast<std::int64_t>(c.falsePositive));
    w.Key("false_negative").Int(static_cast<std::int64_t>(c.falseNegative));
    w.Key("true_negative").Int(static_cast<std::int64_t>(c.trueNegative));
    w.EndObject();
  };
  const auto verdict = [&w](const repo::ModelVerdict& v) {
    w.Key("verdict").String(decision(SaysApply(v)));
    w.Key("score");
    // An invalid score becomes null here; its stored value does not appear.
    ValidScore(v) ? w.Int(*ValidScore(v)) : w.Null();
    w.Key("summary").String(v.summary);
  };
  const auto posting = [&w](const repo::ModelVerdict& v) {
    w.Key("job_id").Int(v.jobID);
    w.Key("title").String(v.title);
    w.Key("company").String(v.company);
  };
  w.BeginObject();
  // Both loops below fill this one array, whose key depends on whether there are pairs. Empty
  // findings give an empty "models" array.
  w.Key(findings.pairs.empty() ? "models" : "pairs").BeginArray();
  for (const ModelEvaluation& e : findings.models) {
    const Measures& m = e.measures;
    w.BeginObject();
    w.Key("model").String(e.model);
    w.Key("postings").Int(static_cast<std::int64_t>(m.confusion.Total()));
    w.Key("agreement").Double(m.agreement);
    confusion(m.confusion);
    optional("precision", m.accuracy.precision);
    optional("recall", m.accuracy.recall);
    optional("f1", m.accuracy.f1);
    optional("roc_auc", m.rocAUC);
    w.Key("best_min_score");
    if (m.best) {
      // The nested object is open from here to its EndObject, so the three ratios land in it and
      // not among the model's own, which have the same keys.
      w.BeginObject().Key("min_score").Int(m.best->minScore);
      optional("f1", m.best->accuracy.f1);
      optional("precision", m.best->accuracy.precision);
      optional("recall", m.best->accuracy.recall);
      w.EndObject();
    } else {
      w.Null();
    }
    optional("median_tokens", e.medianTokens);
    optional("cost_per_posting", e.costPerPosting);
    w.Key("disagreements").BeginArray();
    for (const Disagreement& d : e.disagreements) {
      w.BeginObject();
      posting(d.verdict);
      w.Key("label").String(decision(d.label));
      verdict(d.verdict);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  for (const PairComparison& p : findings.pairs) {
    w.BeginObject();
    w.Key("models").BeginArray().String(p.first).String(p.second).EndArray();
    w.Key("postings").Int(static_cast<std::int64_t>(p.measures.confusion.Total()));
    w.Key("agreement").Double(p.measures.agreement);
    confusion(p.measures.confusion);
    optional("score_correlation", p.scoreCorrelation);
    w.Key("disagreements").BeginArray();
    for (const PairDisagreement& d : p.disagreements) {
      w.BeginObject();
      // The posting's fields are written once, from the first verdict, as both verdicts are on the
      // same posting.
      posting(d.first);
      w.Key("verdicts").BeginArray();
      // Pointers avoid copying the verdicts with their texts. Their order is that of the names in
      // the pair's "models" array.
      for (const repo::ModelVerdict* v : {&d.first, &d.second}) {
        w.BeginObject().Key("model").String(v->model);
        verdict(*v);
        w.EndObject();
      }
      w.EndArray().EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

namespace {

// The evaluation page's own rules, after the report's: a small matrix that
// stays a table on a phone, and cards.
constexpr std::string_view kCSS =
    "section { margin: 0 0 28px; }\n"
    "h2 { margin: 0 0 8px; font-size: 18px; }\n"
    "h3 { margin: 0 0 4px; font-size: 15px; }\n"
    "dl.facts { display: grid; grid-template-columns: max-content auto; gap: 2px 16px; "
    "margin: 0 0 12px; }\n"
    "dl.facts dt { color: var(--muted); }\n"
    "dl.facts dd { margin: 0; }\n"
    "table.matrix { width: auto; margin: 0 0 12px; }\n"
    "table.matrix td { text-align: right; }\n"
    "article.card { margin: 0 0 10px; padding: 10px 12px; background: #fff; "
    "border: 1px solid var(--line); border-radius: 8px; }\n"
    "article.card p { margin: 4px 0 0; }\n"
    "@media (max-width: 720px) {\n"
    "  table.matrix { display: table; }\n"
    "  table.matrix thead { display: table-header-group; }\n"
    "  table.matrix tbody { display: table-row-group; }\n"
    "  table.matrix tr { display: table-row; padding: 0; border: 0; }\n"
    "  table.matrix th, table.matrix td { display: table-cell; padding: 6px; }\n"
    "  table.matrix td::before { content: none; }\n"
    "}\n";

// Builds one section of the page. `index` must differ between the sections of a page, because the
// id made from it ("s1") ties the section to its heading through aria-labelledby, and a repeated
// id would name the wrong one.
std::string htmlSection(const Section& s, std::size_t index) {
  const std::string id = "s" + std::to_string(index);
  std::string out = "<section aria-labelledby=\"" + id + "\">\n<h2 id=\"" + id + "\">" +
                    EscapeHTML(s.heading) + "</h2>\n<dl class=\"facts\">\n";
  // Values are escaped as well as names: headings, titles, companies, summaries and model names
  // come from stored data and may hold characters that mean markup.
  for (const auto& [name, value] : s.facts) {
    out += "<dt>" + EscapeHTML(name) + "</dt><dd>" + EscapeHTML(value) + "</dd>\n";
  }
  out += "</dl>\n<table class=\"matrix\">\n<caption>Confusion matrix: " +
         EscapeHTML(s.rowName) + " by " + EscapeHTML(s.columnName) +
         "</caption>\n<thead><tr><td></td>";
  // Apply comes first here and in both loops below; the headings and the cells must go in the same
  // order for the figures to stand under the right names.
  for (bool column : {true, false}) {
    out += "<th scope=\"col\">" + EscapeHTML(s.columnName) + " " +
           std::string(decision(column)) + "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  for (bool row : {true, false}) {
    out += "<tr><th scope=\"row\">" + EscapeHTML(s.rowName) + " " + std::string(decision(row)) +
           "</th>";
    for (bool column : {true, false}) {
      out += "<td>" + std::to_string(cellOf(s.confusion, row, column)) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
  // This early return has to close the section itself, as the last line does for sections with
  // items.
  if (s.items.empty()) return out + "</section>\n";
  out += "<h3>" + EscapeHTML(s.itemsHeading) + "</h3>\n";
  for (const Item& item : s.items) {
    out += "<article class=\"card\"><h4>" + std::to_string(item.jobID) + " " +
           EscapeHTML(item.title.empty() ? "(untitled)" : item.title) +
           (item.company.empty() ? "" : " <span class=\"company\">" + EscapeHTML(item.company) +
                                            "</span>") +
           "</h4>\n<p>" + EscapeHTML(item.judgements) + "</p>\n";
    for (const std::string& note : item.notes) out += "<p>" + EscapeHTML(note) + "</p>\n";
    out += "</article>\n";
  }
  return out + "</section>\n";
}

}  // namespace

std::string RenderFindingsHTML(const Findings& findings,
                               const std::vector<std::int64_t>& unassessed,
                               domain::Timestamp generatedAt) {
  // Chooses the wording of the heading and the introduction. The sections themselves come from the
  // same builder in either case.
  const bool pairs = !findings.pairs.empty();
  std::string out = PageStart("fitsweep: is the model any good?", kCSS);
  out += std::string("<h1>") + (pairs ? "Models compared" : "Verdicts against your labels") +
         "</h1>\n<p class=\"meta\">" +
         (pairs ? "Each pair of models on the postings both assessed, the latest verdict of each."
                : "The latest verdict of each model on each labelled posting, apply being the "
                  "positive class.") +
         " Generated " + FormatShortTime(generatedAt) + " UTC.</p>\n";
  // The note is empty when each labelled posting was assessed, and then no paragraph is written.
  if (const std::string note = DescribeUnassessed(unassessed); !note.empty()) {
    out += "<p>" + EscapeHTML(note) + "</p>\n";
  }
  const std::vector<Section> all = sections(findings);
  if (all.empty()) out += "<p>No assessed postings match.</p>\n";
  // Numbering from 1 gives the ids s1, s2 and so on, in the order in which the text format shows
  // the same sections.
  for (std::size_t i = 0; i < all.size(); ++i) out += htmlSection(all[i], i + 1);
  return out.append(kPageEnd);
}

}  // namespace report
