// morvek-query against an agent that sends what it likes: a text field that
// is not UTF-8 still gives a valid JSON document, and a damaged record ends
// the program with status 8 and a reason, never a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "client/decode_partition.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"
#include "tests/unit/client/scripted_agent.h"

namespace ombrix::test {
namespace {

// A disk record of one disk named `name`, its entry's type word `type`.
Bytes diskRecord(const char* name, std::uint32_t type = kIostatEntryType) {
  const std::size_t length = offsetof(P_IOSTAT, entry) + sizeof(P_IOSTAT_ENTRY);
  Bytes bytes(length, 0);
  auto& head = *reinterpret_cast<SampleHead*>(bytes.data());
  head.length.store(static_cast<std::uint32_t>(length));
  head.count.store(1);
  auto& disk = *reinterpret_cast<P_IOSTAT_ENTRY*>(bytes.data() + offsetof(P_IOSTAT, entry));
  disk.length.store(sizeof disk);
  disk.type.store(type);
  disk.kbps.store(12.5F);
  std::memcpy(disk.name, name, std::strlen(name));
  return bytes;
}

TEST(QueryOutput, TextsThatAreNotUtf8AndDamagedRecords) {
  struct Case {
    const char* what;
    Bytes record;
    int status;
    const char* name;     // the disk's name in the JSON document, with status 0
    const char* problem;  // on standard error otherwise
  };
  const Case cases[] = {
      {"a name of UTF-8", diskRecord("nvme0n1-\xc3\xa9t\xc3\xa9"), 0, "nvme0n1-\xc3\xa9t\xc3\xa9", nullptr},
      {"a name with bytes that are not UTF-8", diskRecord("sd\xff\xfe-\xc3"), 0,
       "sd\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbd", nullptr},
      {"a disk entry of another type", diskRecord("sda", kEntstatEntryType), 8, nullptr, "entry 0 is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScriptedAgent agent(answerWith(kCmdPartIostat, c.record), {});
    ASSERT_FALSE(agent.port().empty());
    const TempRoot out;
    Process query({program("morvek-query"), "--host", "127.0.0.1", "--port", agent.port(), "--json", "iostat"},
                  childEnvironment({}), out.path());
    const auto status = query.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << query.stderrText();
    const auto document = nlohmann::json::parse(query.stdoutText(), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << query.stdoutText();
    if (c.name != nullptr) {
      EXPECT_EQ(document["results"][0]["iostat"]["disks"][0]["name"], c.name);
    } else {
      EXPECT_NE(query.stderrText().find(c.problem), std::string::npos) << query.stderrText();
      EXPECT_NE(document["error"].get<std::string>().find(c.problem), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ombrix::test
