/*
 * Checks LoadEnvFile against the real process environment. A test writes bytes to test.env in its
 * own temporary directory, loads that file and reads the variables back with getenv. The
 * environment outlives a test, so teardown clears it; otherwise values from one test would count
 * as already held in the next.
 */
#include "infrastructure/envfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace infrastructure {
namespace {

using namespace std::string_literals;

// Every variable these tests touch starts with this prefix and is removed
// again after each test.
constexpr const char* kPrefix = "ENVFILE_TEST_";

std::string Var(const std::string& suffix) { return kPrefix + suffix; }

// Null means the variable is unset, which differs from one set to "".
const char* Get(const std::string& suffix) { return std::getenv(Var(suffix).c_str()); }

class LoadEnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "envfile_test.XXXXXX").string();
    // mkdtemp fills in the X's in this buffer, so dir_ is taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // A test that uses a new suffix must add it here.
    for (const char* suffix : {"A", "B", "C", "EMPTY", "HELD", "NUL"}) {
      unsetenv(Var(suffix).c_str());
    }
    std::filesystem::remove_all(dir_);
  }

  std::string WriteFile(const std::string& content) {
    const std::string path = (dir_ / "test.env").string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    // Writing by size keeps NUL bytes, which SkipsPairsTheEnvironmentRefuses needs.
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(LoadEnvFileTest, SetsNewVariables) {
  EXPECT_TRUE(LoadEnvFile(WriteFile(Var("A") + "=1\n" + Var("B") + "=\"x y\"\n")));
  ASSERT_NE(Get("A"), nullptr);
  EXPECT_STREQ(Get("A"), "1");
  EXPECT_STREQ(Get("B"), "x y");
}

TEST_F(LoadEnvFileTest, NeverOverwritesHeldVariablesEvenEmpty) {
  setenv(Var("EMPTY").c_str(), "", 1);
  setenv(Var("HELD").c_str(), "from env", 1);
  EXPECT_TRUE(LoadEnvFile(
      WriteFile(Var("EMPTY") + "=file\n" + Var("HELD") + "=file\n" + Var("A") + "=file\n")));
  EXPECT_STREQ(Get("EMPTY"), "");
  EXPECT_STREQ(Get("HELD"), "from env");
  EXPECT_STREQ(Get("A"), "file");
}

TEST_F(LoadEnvFileTest, RejectedFileAppliesNothing) {
  std::string skipped;
  // A stands before the bad line, so it would be set if pairs were applied during parsing.
  const std::string path = WriteFile(Var("A") + "=1\nBAD-NAME=2\n" + Var("B") + "=3\n");
  EXPECT_FALSE(LoadEnvFile(path, &skipped));
  EXPECT_EQ(Get("A"), nullptr);
  EXPECT_EQ(Get("B"), nullptr);
  EXPECT_EQ(skipped, path + " line 2: a name may not hold \"-\"");
}

TEST_F(LoadEnvFileTest, SkipsPairsTheEnvironmentRefuses) {
  // The last line has no separator, so it parses as an empty name whose value is B's full name,
  // and B stays unset. The s suffix keeps the literal from ending at its NUL.
  EXPECT_TRUE(LoadEnvFile(
      WriteFile("=empty name\n" + Var("NUL") + "=a\0b\n"s + Var("A") + "=1\n" + Var("B"))));
  EXPECT_EQ(Get("NUL"), nullptr);
  EXPECT_STREQ(Get("A"), "1");
  EXPECT_EQ(Get("B"), nullptr);
  EXPECT_EQ(std::getenv(""), nullptr);
}

TEST_F(LoadEnvFileTest, FailsWhenFileCannotBeRead) {
  // Only a file that is there but can't be used gives a reason.
  std::string skipped;
  // The path doesn't exist, so skipped is left untouched.
  EXPECT_FALSE(LoadEnvFile((dir_ / "missing.env").string(), &skipped));
  EXPECT_EQ(skipped, "");
  EXPECT_FALSE(LoadEnvFile(dir_.string(), &skipped));  // a directory opens, but can't be read
  EXPECT_NE(skipped.find(dir_.string()), std::string::npos) << skipped;
}

TEST_F(LoadEnvFileTest, EmptyFileLoads) { EXPECT_TRUE(LoadEnvFile(WriteFile(""))); }

}  // namespace
}  // namespace infrastructure
