// A simulated machine for the bus utilisation sampler's tests: one Marlo+
// node whose chip 0 has links A and B steady at 99.6 % and 99.4 %, and
// whose chip 1 has link C untrained and neither MC1 nor GX0 configured.
#pragma once

#include <string>

namespace ombrix::test {

// extra: further top-level keys, each after a comma.
inline std::string busMachine(int chips, const std::string& extra = "") {
  return R"({"generation":"marloplus","seed":4,"topology":{"nodes":1,"chipsPerNode":)" + std::to_string(chips) +
         R"(,"coresPerChip":2},
    "chips":[{"id":0,"steadyLinks":["A","B"],"linkUtilisation":{"A":0.996,"B":0.994}},
             {"id":1,"untrainedLinks":["C"],"memoryControllers":[true,false],"ioControllers":[false,true]}],
    "partitions":[{"id":1,"entitlement":1}])" +
         extra + "}";
}

}  // namespace ombrix::test
