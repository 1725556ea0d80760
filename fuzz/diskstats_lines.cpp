// /proc/diskstats text, line by line, through the reading of the kernel's
// disk counts: a taken line has at least the eleven counts of the oldest
// layout, its name is its third word, and the sectors read and written are
// its sixth and tenth words, and it was used when it counts completed
// reads, writes, discards or flushes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pd/pd_iostat.h"
#include "fuzz/text_fuzz.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxText) return -1;
  std::string_view text = fuzz::textOf(data, size);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    DiskstatsLine counts;
    if (!_pdIostatDiskstatsLine(line, counts)) continue;
    const std::vector<std::string_view> words = pdWords(line);
    if (words.size() < 14 || counts.name != words[2]) std::abort();
    const auto number = [&](std::size_t word) {
      std::uint64_t value = 0;
      if (word < words.size() && !pdUnsigned(words[word], value)) std::abort();
      return value;
    };
    if (number(5) != counts.sectorsRead || number(9) != counts.sectorsWritten) std::abort();
    // Used: reads, writes, discards or flushes completed.
    const bool used = number(3) != 0 || number(7) != 0 || number(14) != 0 || number(18) != 0;
    if (used != counts.used) std::abort();
  }
  return 0;
}
