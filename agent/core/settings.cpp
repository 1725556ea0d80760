/*
 * Holds the settings as plain globals without a lock. The defaults stand twice, in the definitions
 * and in resetSettings, so a changed default has to be changed in both places.
 */
#include "agent/core/settings.h"

#include "agent/core/trace.h"

namespace ombrix {

std::uint32_t argSamplePeriodSecs = 1;
std::int32_t argListeners = 0;
sockaddr_storage argListen[kMaxListeners] = {};
std::uint32_t argListenLength[kMaxListeners] = {};
std::int32_t argListenSsl[kMaxListeners] = {};
std::int32_t argPartitionMode = 0;
std::uint32_t argPrimaryMorveks = 0;
PrimaryMorvek argPrimaryMorvek[kMaxPrimaryMorveks];
std::int32_t argLparClientAuthentication = 0;
PartitionData argPartitionData = PartitionData::kKernel;
MorvekSslConfig argSslConfig;
std::uint32_t argThreadListMask = 0xFFFFFFFF;
std::int32_t argVerbose = 0;

static_assert(sizeof(sockaddr_storage) == 128);

void clearPrimaryMorveks() {
  for (auto& entry : argPrimaryMorvek) entry = PrimaryMorvek{};
  argPrimaryMorveks = 0;
}

void resetSettings() {
  argSamplePeriodSecs = 1;
  argListeners = 0;
  // Covers the whole arrays, since argListeners is already 0 and no longer tells how many slots
  // were used.
  for (int i = 0; i < kMaxListeners; ++i) {
    argListen[i] = sockaddr_storage{};
    argListenLength[i] = 0;
    argListenSsl[i] = 0;
  }
  argPartitionMode = 0;
  clearPrimaryMorveks();
  argLparClientAuthentication = 0;
  argPartitionData = PartitionData::kKernel;
  argSslConfig = MorvekSslConfig{};
  argThreadListMask = 0xFFFFFFFF;
  argVerbose = 0;
  // Defined elsewhere, but set by the same command line, so it is reset here too.
  argDebug = 0;
}

}  // namespace ombrix
