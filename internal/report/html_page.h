#ifndef FITSWEEP_INTERNAL_REPORT_HTML_PAGE_H_
#define FITSWEEP_INTERNAL_REPORT_HTML_PAGE_H_

// What every HTML page of fitsweep shares: the head with its style sheet
// and content security policy (no script, nothing loaded from outside),
// the end, and escaping.

#include <string>
#include <string_view>

namespace report {

// `text` with the five characters that HTML gives a meaning escaped, fit
// for element content and quoted attribute values alike.
std::string EscapeHTML(std::string_view text);

// The page up to and including the opening of its <main> landmark, titled
// `title`, with `css` added at the end of the shared style sheet.
std::string PageStart(std::string_view title, std::string_view css = "");

// The page after its <main> landmark's content.
inline constexpr std::string_view kPageEnd = "</main>\n</body>\n</html>\n";

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_HTML_PAGE_H_
