// `ifconfig` output of either form through the search for Ethernet
// interfaces: each name found is a non-empty word of the output, fits its
// field, carries no ':' (no alias) and comes once; the output is rewound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pd/pd_entstat.h"
#include "fuzz/text_fuzz.h"

using namespace ombrix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::traceIntoNothing(kTraceEntstat);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxText) return -1;
  const std::string_view text = fuzz::textOf(data, size);
  fuzz::FuzzOutput output(text);
  const std::vector<std::string> names = _pdEntstatEthernetNames(output.get());
  if (output.get().readPosition != 0) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty() || name.size() >= kPdDeviceNameSize) std::abort();
    if (name.find_first_of(std::string_view(": \t\r\n\v\f\0", 8)) != std::string::npos) std::abort();
    if (text.find(name) == std::string_view::npos) std::abort();
    for (std::size_t j = 0; j < i; ++j) {
      if (names[j] == name) std::abort();
    }
  }
  return 0;
}
