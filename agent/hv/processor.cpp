#include "agent/hv/processor.h"

#include "agent/hv/gpci_decode.h"
#include "agent/hv/gpci_processor.h"
#include "agent/hv/gpci_tools.h"
#include "agent/hv/processor_messages.h"
#include "common/pd_msg.h"

namespace ombrix {
namespace {

constexpr const char* kSource = "pd_tools";
constexpr float kIoBusRate = 8000000000.0f;

}  // namespace

float getBaseCpuFrequency() {
  ScopedGpci request;
  request->startIndex = 0xFFFFFFFF;
  if (gpciProcessorFrequency(request.get()) != 0) return 0.0f;
  const GpciElements<ProcessorFrequencyTypeData> cores(request.get());
  for (std::uint32_t i = 0; i < cores.size(); ++i) {
    // 0 means not reported (a processor that is not installed, for one).
    const std::uint32_t mhz = cores[i].nominalFrequency.load();
    if (mhz != 0) return static_cast<float>(mhz) * 1000000.0f;
  }
  return 0.0f;
}

std::int32_t getSmt() {
  if (gpciIsMarloOrMarloPlus()) return 4;
  if (gpciIsQuenby()) return 6;
  reportWarning(Where{kSource}, msg::kSmtUnknownFamily);
  return 2;
}

float getIoBusRate() {
  // The same rate on every processor generation.
  return kIoBusRate;
}

}  // namespace ombrix
