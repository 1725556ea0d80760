// The counter group file's text through the tables and the measured list:
// a group the tables keep names events within the event list, its event
// list is their codes joined with ",", its name finds it (or an earlier
// namesake), a group left out is all zero; every group kept can be added
// to an object, whose group data then names the same groups and events.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/hv/gpci_processor.h"
#include "agent/pd/pd_tcount.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/text_fuzz.h"

using namespace ombrix;

namespace {

using Names = std::vector<std::array<char, kTcountGroupNameSize>>;

bool terminated(const char* field, std::size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// The tables' groups, each name once, in table order, as many as a list
// holds.
Names checkTables() {
  for (std::int32_t i = 0; i < numberOfEvents; ++i) {
    const PdTcountEvent& e = gTcountEvents[i];
    if (!terminated(e.name, sizeof e.name) || !terminated(e.code, sizeof e.code)) std::abort();
  }
  Names names;
  for (std::int32_t i = 0; i < numberOfGroups; ++i) {
    const PdTcountGroupInfo& g = gTcountGroups[i];
    if (!terminated(g.name, sizeof g.name) || !terminated(g.eventList, sizeof g.eventList)) std::abort();
    if (g.name[0] == '\0') {
      static const PdTcountGroupInfo kNone{};
      if (std::memcmp(&g, &kNone, sizeof g) != 0) std::abort();
      continue;
    }
    if (g.number >= static_cast<std::uint32_t>(numberOfGroups)) std::abort();
    std::string list;
    for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) {
      if (g.events[k] >= numberOfEvents) std::abort();
      list += (k == 0 ? "" : ",") + std::string(gTcountEvents[g.events[k]].code);
    }
    if (list != g.eventList) std::abort();
    const PdTcountGroupInfo* found = _pdTcountGetGroupInfoByName(g.name);
    if (found == nullptr || found > &g || std::strcmp(found->name, g.name) != 0) std::abort();
    if (found == &g && names.size() < kTcountMaxGroups) {
      names.emplace_back();
      std::memcpy(names.back().data(), g.name, sizeof g.name);
    }
  }
  if (pdTcountRefusedGroups.count > static_cast<std::uint32_t>(numberOfGroups) ||
      !terminated(pdTcountRefusedGroups.first, sizeof pdTcountRefusedGroups.first)) {
    std::abort();
  }
  return names;
}

void checkGroupData(PD_TCOUNT* object, const Names& names) {
  const PdTcountLock held(object);
  const PD_TCOUNT_GUTS* guts = object->guts;
  if (_pdTcountGroupInit(object, object->guts) != 0 || guts->groupDataCount != names.size()) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const PdTcountGroupData& data = guts->groupData[i];
    const PdTcountGroupInfo* info = _pdTcountGetGroupInfoByName(names[i].data());
    if (std::strcmp(data.name, names[i].data()) != 0 || data.number != info->number) std::abort();
    for (std::uint32_t k = 0; k < kTcountCountersPerGroup; ++k) {
      const PdTcountEvent& event = gTcountEvents[info->events[k]];
      if (data.slots[k].eventNumber != event.number || std::strcmp(data.slots[k].eventName, event.name) != 0) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::traceIntoNothing(kTraceTcount);
  // A root without group files: the object comes without tables, which
  // each input then brings. The processor is known, as after start-up.
  static const fuzz::ScratchDir root;
  ::setenv("OMBRIX_ROOT", root.path().c_str(), 1);
  gpciProcVersionReg = kPvrMarlo;
  gpciPvrAlreadyRead = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxText) return -1;
  PD_TCOUNT* object = nullptr;
  if (pdTcountNew(&object) != kTcountRefused || object == nullptr) std::abort();
  const std::uint64_t rc = _pdTcountParseGroupInfo(fuzz::textOf(data, size));
  if (rc != 0) {
    if (rc != kTcountRefused || numberOfEvents != 0 || numberOfGroups != 0) std::abort();
  } else {
    const Names names = checkTables();
    const int count = static_cast<int>(names.size());
    const auto* list = reinterpret_cast<const char(*)[kTcountGroupNameSize]>(names.data());
    if (pdTcountSetGroups(object, count, list) != 0 || object->groupCount != names.size()) std::abort();
    checkGroupData(object, names);
  }
  if (pdTcountDelete(object) != 0 || numberOfEvents != 0 || numberOfGroups != 0) std::abort();
  return 0;
}
