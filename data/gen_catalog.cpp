// Writes the gencat source of the message catalog from the message tables
// compiled into the programs, so that the catalog and the built-in texts
// can never disagree. Two texts of one set and number fail the build.
#include <cstdio>
#include <span>
#include <string>

#include "agent/h24x7/h24x7_messages.h"
#include "agent/hv/gpci_messages.h"
#include "agent/hv/processor_messages.h"
#include "agent/partition/partition_messages.h"
#include "agent/pd/pd_bus_messages.h"
#include "agent/registry/registry_messages.h"
#include "agent/samplers/buz_messages.h"
#include "agent/system/system_messages.h"
#include "agent/samplers/sampler_messages.h"
#include "common/messages.h"
#include "data/catalog_source.h"

int main() {
  const std::span<const ombrix::MessageDef> tables[] = {
      ombrix::msg::kCoreMessages,
      ombrix::msg::kGpciMessages,
      ombrix::msg::kH24x7Messages,
      ombrix::msg::kProcessorMessages,
      ombrix::msg::kPdBusMessages,
      ombrix::msg::kBuzMessages,
      ombrix::msg::kSystemMessages,
      ombrix::msg::kSamplerMessages,
      ombrix::msg::kPartitionMessages,
      ombrix::msg::kRegistryMessages,
  };
  std::string source;
  std::string error;
  if (ombrix::catalogSource(tables, source, error) != 0) {
    std::fprintf(stderr, "ombrix_catalog_gen: %s\n", error.c_str());
    return 1;
  }
  std::fputs(source.c_str(), stdout);
  return 0;
}
