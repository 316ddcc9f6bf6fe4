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
      // Spaces other than the ASCII blank, format characters, private-use
      // and unassigned code points can't be seen either.
      {"a\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80" "b",
       R"("a\u00a0\u1680\u2000\u200a\u202f\u205f\u3000b")"},
      {"\xc2\xad\xef\xbb\xbf\xee\x80\x80\xcd\xb8", R"("\u00ad\ufeff\ue000\u0378")"},
      {"\xf3\xb0\x80\x80\xf4\x8f\xbf\xbf\xf3\xa0\x82\x80", R"("\U000f0000\U0010ffff\U000e0080")"},
      // Letters, marks, numbers, punctuation and symbols stay, in every plane.
      {"e\xcc\x81 \xe4\xb8\x80\xea\xb0\x80\xe2\x85\xa7\xe2\x80\x94\xf0\x9f\x98\x80\xf0\xa0\x80\x80",
       "\"e\xcc\x81 "
       "\xe4\xb8\x80\xea\xb0\x80\xe2\x85\xa7\xe2\x80\x94\xf0\x9f\x98\x80\xf0\xa0\x80\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common
