#include "common/casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

// Pairs that match ignoring case, in Latin, Greek, Cyrillic and the
// characters whose folding lands in ASCII, and pairs that must not.
TEST(EqualFoldTest, FoldsLettersOfEveryScript) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"confidence_score", "CONFIDENCE_SCORE", true},
      {"\u017Fummary", "summary", true},                               // long s
      {"\u212Aey", "key", true},                                       // Kelvin sign
      {"\u00C5ngstr\u00F6m", "\u212Bngstr\u00D6M", true},              // Angstrom sign
      {"\u039A\u0391\u039B\u0397", "\u03BA\u03B1\u03BB\u03B7", true},  // Greek
      {"\u03C3", "\u03C2", true},                                      // final sigma
      {"\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442", true},
      {"Stra\u00DFe", "STRASSE", false},  // full folding only: not simple
      {"summary", "summar", false},
      {"\xff"
       "a",
       "\xff"
       "A",
       true},
      {"\xff", "\xfe", false},
      {"\xc3", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
  EXPECT_EQ(SimpleFold(U'\u1E9E'), U'\u00DF');  // capital sharp s
  EXPECT_EQ(SimpleFold(U'a'), U'a');
  EXPECT_EQ(SimpleFold(U'\U0001E900'), U'\U0001E922');  // Adlam
}

}  // namespace
}  // namespace common
