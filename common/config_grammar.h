// The configuration file's statements and what each of them can take: one
// definition for the agent, which reads the file, and for the editor, which
// writes statements into it, so that the editor never writes a statement
// the agent would refuse.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"

namespace ombrix {

inline constexpr int kMaxListeners = 8;
inline constexpr unsigned kMaxPrimaryMorveks = 2;
inline constexpr std::size_t kCipherListSize = 4096;

enum class ConfigKeyword {
  kSampleInterval,
  kListen,
  kSystemLevelAgent,
  kClientAuthentication,
  kPartitionData,
  kKeyringFile,
  kKeyringPassword,
  kStashFile,
  kCertificateLabel,
  kTlsV10,
  kTlsV11,
  kTlsV12,
  kUnknown,
};

using ConfigTokens = std::vector<std::string>;

// The statements that came before the one checked, as far as its limits
// depend on them.
struct ConfigTally {
  int listeners = 0;
  unsigned systemLevelAgents = 0;
  // The joined cipher lists of TLSV10, TLSV11 and TLSV12 so far.
  std::array<std::size_t, 3> cipherLength{};
};

// A statement the agent refuses: the message it warns with, and its one
// argument where it has one (text for "%s", number for "%d").
struct ConfigProblem {
  const MessageDef* message = nullptr;
  std::optional<std::string> text;
  std::optional<int> number;

  bool failed() const { return message != nullptr; }
  // The message formatted with its catalog text.
  std::string shown() const;
};

// A Listen statement's address as the agent binds it.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool ssl = false;
};

// The tokens of a line: split at blanks, tabs and line ends.
ConfigTokens configTokens(std::string_view line);

ConfigKeyword configKeyword(std::string_view name);

// The number that a text of decimal digits stands for, when it lies in
// [low, high]; digits only, so that nothing wraps (4294967301 is not 5).
std::optional<std::uint32_t> configNumber(std::string_view text, std::uint32_t low, std::uint32_t high);

// The label of a CertificateLabel line: the rest of the line after the
// keyword and one separator, up to a tab or the line end (it may hold
// blanks).
std::string_view configCertificateLabel(std::string_view line);

// The cipher specifications of a TLSV1x line: the tokens after the keyword,
// split at commas as well.
ConfigTokens configCipherSpecs(std::string_view keyword, std::string_view line);

// True for a host name (dot-separated labels of letters, digits and
// hyphens, the last not all digits) or an IPv4 or IPv6 address in text form.
bool configHostValid(std::string_view host);

// Advances the tally past a statement that configCheck took.
void configCount(const ConfigTokens& t, std::string_view line, ConfigTally& tally);

// Checks one statement line (its tokens t: not empty, not a comment)
// against what its statement can take after the statements before it. A
// Listen statement's address is resolved as the agent binds it; with
// `listen`, the result is stored there. Warnings that do not refuse the
// statement (KeyringPassword with StashFile) are the reader's.
ConfigProblem configCheck(const ConfigTokens& t, std::string_view line, const ConfigTally& before,
                          ListenAddress* listen = nullptr);

}  // namespace ombrix
