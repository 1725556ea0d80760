#include <nl_types.h>

#include <string>

#include "common/messages.h"
#include "common/pd_msg.h"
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

// The catalog built from the message tables answers through NLSPATH; a
// number that two programs fill with different texts is left to each
// program's own text.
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

TEST_F(CatalogTest, BuiltCatalogHoldsTheTableTexts) {
  ASSERT_NE(getCatalog(1, 1, nullptr), nullptr) << "catalog not found";
  for (const MessageDef* m : {&msg::kWarningPrefix, &msg::kUnsupportedProcessor, &msg::kConfigError}) {
    const char* fromCatalog = getCatalog(m->set, m->number, nullptr);
    ASSERT_NE(fromCatalog, nullptr);
    EXPECT_STREQ(fromCatalog, m->text);
  }
  EXPECT_EQ(getCatalog(2, 2, nullptr), nullptr);
  EXPECT_STREQ(catalogText(msg::kBadThreadValue), msg::kBadThreadValue.text);
  EXPECT_STREQ(catalogText(msg::kEdConfigUnreadable), msg::kEdConfigUnreadable.text);
}

TEST_F(CatalogTest, MissingCatalogGivesDefaults) {
  reopen("/nonexistent/%N");
  EXPECT_STREQ(getCatalog(2, 47, "fallback"), "fallback");
  EXPECT_STREQ(catalogText(msg::kUsage), msg::kUsage.text);
}

}  // namespace
}  // namespace ombrix::test
