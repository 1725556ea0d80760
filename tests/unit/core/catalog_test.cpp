#include <nl_types.h>

#include <span>
#include <string>

#include "agent/h24x7/h24x7_messages.h"
#include "agent/partition/partition_messages.h"
#include "agent/registry/registry_messages.h"
#include "common/messages.h"
#include "common/pd_msg.h"
#include "data/catalog_source.h"
#include "tests/support/temp_root.h"
#include <gtest/gtest.h>

namespace ombrix::test {
namespace {

TEST(Conversions, CompareTheArgumentsAFormatReads) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"x %s y %d", "%s and %d", true},
      {"%08X at %d", "%X at %3d", true},
      {"100%% %s", "%s", true},
      {"%s", "%s %s", false},
      {"%d", "%s", false},
      {"%lu", "%u", false},
      {"%s%", "%s", false},
      {"%-8.3s %*d", "%s %*d", true},
      // Parts out of printf's order end the directive where printf ends it:
      // "%1-lX" reads no argument, so the next %s would take the number.
      {"%s%1-lX%s", "%s%016lX%s", false},
      {"%5-d", "%d", false},
      {"%.5.3d", "%d", false},
      {"%5 d", "%d", false},
      // A field of a thousand characters or more would make every report
      // that long.
      {"%999s at %.999d", "%s at %d", true},
      {"%1000s", "%s", false},
      {"%.1000s", "%s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameConversions(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// The catalog built from the message tables answers through NLSPATH with
// every table text, each under its own set and number.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(std::string(OMBRIX_BINARY_DIR) + "/share/nls/%N"); }
  void TearDown() override { reopen("/nonexistent/%N"); }
  void reopen(const std::string& nlspath) {
    if (kivracat != reinterpret_cast<nl_catd>(-1)) catclose(kivracat);
    kivracat = reinterpret_cast<nl_catd>(-1);
    catOpen = 0;
    setenv("NLSPATH", nlspath.c_str(), 1);
  }
};

TEST_F(CatalogTest, BuiltCatalogHoldsEveryTableText) {
  ASSERT_NE(getCatalog(1, 1, nullptr), nullptr) << "catalog not found";
  for (const std::span<const MessageDef> table :
       {std::span<const MessageDef>(msg::kCoreMessages), std::span<const MessageDef>(msg::kPartitionMessages),
        std::span<const MessageDef>(msg::kRegistryMessages), std::span<const MessageDef>(msg::kH24x7Messages)}) {
    for (const MessageDef& m : table) {
      const char* fromCatalog = getCatalog(m.set, m.number, nullptr);
      ASSERT_NE(fromCatalog, nullptr) << m.set << " " << m.number;
      EXPECT_STREQ(fromCatalog, m.text);
    }
  }
}

// The generator refuses a set and number given to two texts, even the
// same text, and says which.
TEST(CatalogSource, OneTextPerSetAndNumber) {
  static constexpr MessageDef kFirst[] = {{1, 1, "Warning - "}, {2, 84, "Listener \"%s\" failed.\n"}};
  static constexpr MessageDef kUnique[] = {{2, 85, "other"}, {3, 84, "another set"}};
  static constexpr MessageDef kTwice[] = {{2, 84, "%s- poll failure."}};
  static constexpr MessageDef kSame[] = {{1, 1, "Warning - "}};
  std::string source;
  std::string error;
  const std::span<const MessageDef> unique[] = {kFirst, kUnique};
  ASSERT_EQ(catalogSource(unique, source, error), 0) << error;
  EXPECT_EQ(source,
            "$ Generated from the message tables; do not edit.\n$quote \"\n"
            "$set 1\n1 \"Warning - \"\n"
            "$set 2\n84 \"Listener \\\"%s\\\" failed.\\n\"\n85 \"other\"\n"
            "$set 3\n84 \"another set\"\n");
  const struct {
    std::span<const MessageDef> second;
    const char* error;
  } cases[] = {
      {kTwice, "set 2 number 84 is given twice: \"Listener \\\"%s\\\" failed.\\n\" and \"%s- poll failure.\""},
      {kSame, "set 1 number 1 is given twice: \"Warning - \" and \"Warning - \""},
  };
  for (const auto& c : cases) {
    const std::span<const MessageDef> tables[] = {kFirst, c.second};
    error.clear();
    EXPECT_EQ(catalogSource(tables, source, error), -1);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(CatalogTest, MissingCatalogGivesDefaults) {
  reopen("/nonexistent/%N");
  EXPECT_STREQ(getCatalog(2, 47, "fallback"), "fallback");
  EXPECT_STREQ(catalogText(msg::kUsage), msg::kUsage.text);
}

}  // namespace
}  // namespace ombrix::test
