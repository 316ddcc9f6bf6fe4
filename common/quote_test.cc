#include "common/quote.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(QuoteTest, EscapesWhatCantBePrinted) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"PRECONDITION_FAILED - inequivalent arg", R"("PRECONDITION_FAILED - inequivalent arg")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85|\xe2\x80\xa8", R"("\u0085|\u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common
