// Messages of catalog sets 1 and 2: the severity prefixes and the texts of
// the agent's core and of the configuration editor.
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_CORE_MESSAGES(X) \
  X(kWarningPrefix,          1,  1, "Warning - ") \
  X(kErrorPrefix,            1,  2, "Error - ") \
  X(kUsage,                  2,  1, "Usage: morvek [-conf file]") \
  X(kBadDebugValue,          2,  2, "morvek- Unrecognized -debug value [%s].") \
  X(kBadThreadValue,         2, 110, "morvek- Unrecognized %s value [%s]") \
  X(kDebugListMissing,       2,  4, "morvek- Debug list string missing for the -debug parameter.") \
  X(kThreadListMissing,      2,  8, "morvek- Thread list missing for the %s parameter.") \
  X(kBadOption,              2,  9, "morvek- Unrecognized command line option [%s].") \
  X(kNoFreeThreadSlot,       2, 10, "morvek- Unable to find a free slot for new thread.") \
  X(kThreadAlreadyInArray,   2, 11, "morvek- Thread %08X was already in the thread array at slot %d.") \
  X(kThreadNotInArray,       2, 13, "morvek- Thread %08X was not found in the thread array.") \
  X(kThreadCancelFailed,     2, 15, "morvek- Error ending thread %08X, rc=%d.") \
  X(kCommandReadFailed,      2, 17, "Error reading command packet from %s: %s (%d).") \
  X(kTopologyFailed,         2, 18, "morvek- Error retrieving system topology, rc=%04X") \
  X(kSignalBlockFailed,      2, 29, "morvek- Error blocking or unblocking signals, %s.") \
  X(kSigwaitFailed,          2, 30, "morvek- Error on SIGWAIT, %s.") \
  X(kApiFailed,              2, 37, "morvek- Error on %s API. rc=%016lX msg=%s.") \
  X(kUnsupportedProcessor,   2, 47, "morvek- System must have a Marlo+ or Quenby processor.") \
  X(kInterfaceCheckFailed,   2, 48, "morvek- %s.") \
  X(kConfigUnreadable,       2, 49, "Configration file \"%s\" cannot be read: %s.") \
  X(kConfigReadError,        2, 50, "Error reading configuration file \"%s\": %s.") \
  X(kSampleIntervalMissing,  2, 51, "Missing SampleInterval configuration value.") \
  X(kSampleIntervalInvalid,  2, 52, "SampleInterval not valid: %s.") \
  X(kTooManyListen,          2, 53, "Too many Listen statements.") \
  X(kListenInvalid,          2, 54, "Listen address or port not valid (%d).") \
  X(kListenBadOption,        2, 55, "Unrecognized Listen option: %s.") \
  X(kListenMissing,          2, 56, "Missing Listen address or port.") \
  X(kSlaBadOption,           2, 58, "Unrecognized SystemLevelAgent option: %s.") \
  X(kClientAuthMissing,      2, 59, "Missing ClientAuthentication configuration value.") \
  X(kClientAuthInvalid,      2, 60, "ClientAuthentication not valid: %s.") \
  X(kKeyringFileMissing,     2, 61, "Missing KeyringFile file name.") \
  X(kKeyringPasswordMissing, 2, 62, "Missing KeyringPassword configuration value.") \
  X(kPasswordAfterStash,     2, 63, "Both KeyringPassword and StashFile statements found.") \
  X(kStashFileMissing,       2, 64, "Missing StashFile file name.") \
  X(kStashAfterPassword,     2, 65, "Both KeyringPassword and StashFile statements found.") \
  X(kCertLabelMissing,       2, 66, "Missing CertificateLabel configuration value.") \
  X(kTooManyCiphers,         2, 67, "Too many %s cipher specifications.") \
  X(kBadStatement,           2, 68, "Unrecognized statement: %s.") \
  X(kConfigError,            2, 69, "Error in configuration file \"%s\", line %d.") \
  X(kConfFileNameMissing,    2, 70, "Configuration file name required for -conf option.") \
  X(kAuthKeyFailed,          2, 71, "genAuthenticationKey- unable to generate LPAR authentication key (%d).") \
  X(kHandshakeFailed,        2, 75, "Error on SSL handshake with %s: %s (%d)") \
  X(kTooManyAcceptErrors,    2, 76, "Too many accept() errors.") \
  X(kSslEnvFailed,           2, 77, "Error initializing SSL environment: %s (%d).") \
  X(kListenFailed,           2, 78, "Error creating a socket server on %s: %s (%d).") \
  X(kStorageAllocFailed,     2, 79, "morvek- storage allocation failed.") \
  X(kSystemWideMode,         2, 81, "%s - running in system-wide server mode.") \
  X(kPartitionMode,          2, 82, "%s - running in partition server mode.") \
  X(kServerRunning,          2, 83, "Server running, waiting for clients to request data.") \
  X(kListenerPollFailed,     2, 84, "Listener poll() failure: %s (%d).") \
  X(kListenRequired,         2, 86, "At least one Listen statement is required.") \
  X(kKeyringFileRequired,    2, 87, "KeyringFile statement is required for SSL connections.") \
  X(kKeyringPasswordRequired,2, 88, "Either KeyringPassword or StashFile statement is required for SSL connections.") \
  X(kTooManySla,             2, 96, "Too many SystemLevelAgent statements.") \
  X(kPartitionDataMissing,   2, 130, "Missing PartitionData configuration value.") \
  X(kPartitionDataInvalid,   2, 131, "PartitionData not valid: %s.") \
  X(kKernelDataUnavailable,  2, 132, "morvek- The %s figures cannot be read from the kernel (%s); the commands give them instead.") \
  X(kEdConfigUnreadable,     2, 111, "Configuration file \"%s\" cannot be read: %s.") \
  X(kEdConfigReadError,      2, 112, "Error reading configuration file \"%s\": %s.") \
  X(kEdTempCreateFailed,     2, 91, "Output configuration file cannot be created: %s.") \
  X(kEdWriteFailed,          2, 92, "Error writing configuration file \"%s\": %s.") \
  X(kEdDeleteFailed,         2, 93, "Cannot delete current configuration file \"%s\": %s.") \
  X(kEdRenameFailed,         2, 94, "Cannot rename temporary configuration file \"%s\": %s.") \
  X(kEdArgumentRefused,      2, 105, "Argument \"%s\" holds a line end or another control character: %s.") \
  X(kWarningRepeated,        2, 100, " ... repeated %u times.") \
  X(kAcceptPaused,           2, 101, "Connections are not accepted for now: %s (%d).") \
  X(kSessionLimit,           2, 102, "Connection from %s closed: %d sessions are open.") \
  X(kLogonFailed,            2, 103, "Logon failed for user %s from %s (rc %d).") \
  X(kSessionEnded,           2, 104, "Session with %s ended: %s.") \
  X(kDescriptorLimitLow,     2, 126, "morvek- The hard limit of open files (%lu) is below the %lu that %d sessions at once need; connections beyond it wait (LimitNOFILE in the unit).") \
  X(kWarningHeldBack,        2, 120, " ... %u more like this from %s were held back.") \
  X(kWarningHeldBackOthers,  2, 121, " ... %u more like this from other addresses were held back.") \
  X(kWarningHeldBackNamed,   2, 147, " ... %u more like this from %s were held back (%s).") \
  X(kWarningHeldBackOthersNamed, 2, 148, " ... %u more like this from other addresses were held back (%s).") \
  X(kSlaHostInvalid,         2, 140, "SystemLevelAgent host not valid: %s.") \
  X(kSlaPortInvalid,         2, 141, "SystemLevelAgent port not valid: %s.") \
  X(kLogonSucceeded,         2, 142, "User %s logged on from %s.") \
  X(kLogonWrongMethod,       2, 143, "Logon from %s refused: this agent takes %s from partition clients (ClientAuthentication %s).") \
  X(kConfigProblemAt,        2, 144, "Configuration file \"%s\", line %d: %s") \
  X(kConfigValid,            2, 145, "Configuration file \"%s\" is valid.") \
  X(kEdStatementRefused,     2, 146, "Statement \"%s\" is refused: %s")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_CORE_MESSAGES, kCoreMessages)

}  // namespace ombrix::msg
