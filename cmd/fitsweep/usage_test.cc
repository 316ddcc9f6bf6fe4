#include "cmd/fitsweep/usage.h"

#include <gtest/gtest.h>

#include "common/file.h"

namespace fitsweep {
namespace {

// The man page is written by hand; it must not fall behind the usage text.
TEST(UsageTest, ManPageAndUsageTextNameEverySetting) {
  auto page = common::ReadFile(FITSWEEP_MAN_PAGE);
  ASSERT_TRUE(page) << page.error().message();
  const std::string usage = UsageText();
  for (const SettingDoc& s : Settings()) {
    EXPECT_NE(page->find(".BR " + std::string(s.name) + " \" (default: "), std::string::npos)
        << s.name << " is missing from the man page's SETTINGS";
    EXPECT_NE(usage.find("\n  " + std::string(s.name) + "=" + std::string(s.defaultValue) + "\n"),
              std::string::npos)
        << s.name;
  }
}

}  // namespace
}  // namespace fitsweep
