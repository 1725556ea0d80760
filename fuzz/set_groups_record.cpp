// Command 207 as a session serves it, fed the fuzzer's request records over
// a socket pair, against a counter-group object made from a small group
// file. Checks every answer, that a taken request adds exactly its names in
// order after the groups measured already, and that a refused one changes
// nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/hv/gpci_processor.h"
#include "agent/partition/tcount.h"
#include "common/paths.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wire_fuzz.h"

using namespace ombrix;

namespace {

constexpr std::uint32_t kMaxRequests = 16;
constexpr std::size_t kNamesAt = offsetof(P_SETGROUPS, names);

std::unique_ptr<fuzz::ScratchDir> root;

// The group file: the default groups and a few more, one of them with the
// longest name a request can carry.
std::string groupFile() {
  std::vector<std::string> names(std::begin(DEFAULT_GROUP_LIST), std::end(DEFAULT_GROUP_LIST));
  for (const char* extra : {"pm_utilization", "pm_branch1", "b"}) names.emplace_back(extra);
  names.emplace_back("pm_" + std::string(kSetGroupsNameSize - 4, 'x'));
  std::string text = "1\n0 EV r1\n" + std::to_string(names.size()) + "\n";
  for (std::size_t i = 0; i < names.size(); ++i) text += std::to_string(i) + " " + names[i] + " 0 0 0 0 0 0\n";
  return text;
}

std::vector<std::string> groupsOf(const PD_TCOUNT& object) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < object.groupCount; ++i) {
    names.emplace_back(object.groupList[i], strnlen(object.groupList[i], kTcountGroupNameSize));
  }
  return names;
}

// How many bytes of the client's, from `left`, one request takes: its
// length word, then what the word announces, at most a whole P_SETGROUPS (a
// length below the record's fixed part is dropped whole).
std::size_t requestBytes(std::uint32_t length, std::size_t left) {
  if (left < 4) return left;
  if (length < kNamesAt) return std::max<std::size_t>(4, length);
  return std::min<std::size_t>(length, sizeof(P_SETGROUPS));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietAgent();
  root = std::make_unique<fuzz::ScratchDir>();
  const std::string file = std::string(kCounterGroupDir).substr(1) + kGroupFile;
  std::filesystem::create_directories((std::filesystem::path(root->path()) / file).parent_path());
  const std::string text = groupFile();
  root->put(file, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  setenv("OMBRIX_ROOT", root->path().c_str(), 1);
  // A Marlo+ processor: the default group list without a device.
  gpciProcVersionReg = kPvrMarloPlus;
  gpciPvrAlreadyRead = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxWireInput) return -1;
  const std::span<const std::uint8_t> input(data, size);
  PD_TCOUNT* object = nullptr;
  if (pdTcountNew(&object) != 0) std::abort();
  pdTcount = object;
  const fuzz::WirePair pair(input);
  std::size_t at = 0;
  for (std::uint32_t tag = 0; tag < kMaxRequests && at < size; ++tag) {
    const std::vector<std::string> before = groupsOf(*object);
    part_setgroups(pair.agent, tag);
    const std::int32_t rc = pair.response(kCmdPartSetGroups, tag).rc.load();
    const std::vector<std::string> after = groupsOf(*object);
    const std::uint32_t length = fuzz::wordAt(input, at);
    const std::size_t taken = requestBytes(length, size - at);
    if (rc == 0) {
      // A whole request whose names all came after the groups measured.
      const std::uint32_t count = fuzz::wordAt(input, at + 4);
      if (taken > size - at || length < kNamesAt || length > sizeof(P_SETGROUPS)) std::abort();
      if (after.size() != before.size() + count || !std::equal(before.begin(), before.end(), after.begin())) {
        std::abort();
      }
      for (std::uint32_t i = 0; i < count; ++i) {
        if (kNamesAt + (i + 1) * kSetGroupsNameSize > length) std::abort();
        const char* sent = reinterpret_cast<const char*>(data + at + kNamesAt + i * kSetGroupsNameSize);
        const std::size_t sentLength = strnlen(sent, kSetGroupsNameSize);
        if (sentLength == kSetGroupsNameSize || after[before.size() + i] != std::string(sent, sentLength)) std::abort();
      }
    } else if ((rc != kRcUnknownOrMalformed && rc != static_cast<std::int32_t>(kTcountRefused) &&
                rc != static_cast<std::int32_t>(kTcountFailed)) ||
               after != before) {
      std::abort();
    }
    at += taken;
  }
  pdTcount = nullptr;
  pdTcountDelete(object);
  return 0;
}
