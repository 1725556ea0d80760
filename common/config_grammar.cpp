/*
 * Checks configuration statements one at a time and reports the first problem found in each. A
 * caller splits a line with configTokens, passes it to configCheck with the tally of the
 * statements before it, and then adds it with configCount. The order matters: limits are tested
 * against the earlier statements only, so counting first would refuse the last one allowed. A
 * ConfigProblem without a message means that the statement is acceptable.
 */
#include "common/config_grammar.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "common/messages.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kDelimiters = " \t\r\n";
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxHostLabel = 63;
constexpr std::uint32_t kMaxPort = 65535;

// A run of delimiters counts as one, and those at either end are skipped, so no token is empty:
// "Listen  * 9080" gives three. A blank line gives none, which callers must rule out before using
// t[0].
ConfigTokens split(std::string_view text, const char* delimiters) {
  ConfigTokens out;
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(delimiters, pos);
    if (pos == std::string_view::npos) break;
    const std::size_t end = text.find_first_of(delimiters, pos);
    out.emplace_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return out;
}

// The result keeps a pointer to the message definition, so that must outlive it. The overloads add
// at most one argument, a text or a number, for shown to fill in.
ConfigProblem problem(const MessageDef& message) { return ConfigProblem{&message, std::nullopt, std::nullopt}; }
ConfigProblem problem(const MessageDef& message, std::string text) {
  return ConfigProblem{&message, std::move(text), std::nullopt};
}
ConfigProblem problem(const MessageDef& message, int number) {
  return ConfigProblem{&message, std::nullopt, number};
}

bool labelValid(std::string_view label) {
  if (label.empty() || label.size() > kMaxHostLabel || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    // isalnum is undefined for negative values, so a plain char above 127 must be cast first.
    // Underscores are accepted as well.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
}

ConfigProblem sampleInterval(const ConfigTokens& t) {
  if (t.size() < 2) return problem(msg::kSampleIntervalMissing);
  // Both ends are allowed, so 1 and 120 pass while 0 and 121 do not. Further tokens are ignored.
  if (!configNumber(t[1], 1, 120)) return problem(msg::kSampleIntervalInvalid, t[1]);
  return {};
}

ConfigProblem listen(const ConfigTokens& t, const ConfigTally& before, ListenAddress* out) {
  if (before.listeners >= kMaxListeners) return problem(msg::kTooManyListen);
  if (t.size() < 3) return problem(msg::kListenMissing);
  if (t.size() > 3 && t[3] != "ssl") return problem(msg::kListenBadOption, t[3]);
  const bool every = t[1] == "*";
  // AI_PASSIVE with a null host asks for the wildcard address, and AI_ADDRCONFIG leaves out
  // families the machine has no address for. The port goes to getaddrinfo as text, so a service
  // name works too.
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(every ? nullptr : t[1].c_str(), t[2].c_str(), &hints, &result);
  // Takes the list over before the first return below, so every path frees it; a null result is
  // not passed to freeaddrinfo.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(result, freeaddrinfo);
  if (rc != 0 || result == nullptr) return problem(msg::kListenInvalid, rc);
  const addrinfo* chosen = result;
  // "*" should listen on both families: the IPv6 wildcard takes IPv4 too.
  if (every && result->ai_family == AF_INET && result->ai_next != nullptr && result->ai_next->ai_family == AF_INET6) {
    chosen = result->ai_next;
  }
  // Guards the copy into the fixed-size storage below.
  if (chosen->ai_addrlen > sizeof(sockaddr_storage)) return problem(msg::kListenInvalid, EAI_FAMILY);
  // A null out asks for the check alone. On any problem, out is left untouched.
  if (out != nullptr) {
    out->address = sockaddr_storage{};
    std::memcpy(&out->address, chosen->ai_addr, chosen->ai_addrlen);
    out->length = chosen->ai_addrlen;
    out->ssl = t.size() > 3;
  }
  return {};
}

ConfigProblem systemLevelAgent(const ConfigTokens& t, const ConfigTally& before) {
  // Without a host the statement only leaves partition mode.
  if (t.size() < 2) return {};
  // Comes after the test for a missing host, so a bare statement passes even when the limit is
  // reached; configCount does not count it either.
  if (before.systemLevelAgents >= kMaxPrimaryMorveks) return problem(msg::kTooManySla);
  if (t.size() > 3 && t[3] != "ssl") return problem(msg::kSlaBadOption, t[3]);
  if (!configHostValid(t[1])) return problem(msg::kSlaHostInvalid, t[1]);
  // The port may be left out, but when given it must be a plain number; unlike Listen, nothing is
  // looked up here.
  if (t.size() > 2 && !configNumber(t[2], 1, kMaxPort)) return problem(msg::kSlaPortInvalid, t[2]);
  return {};
}

ConfigProblem oneOf(const ConfigTokens& t, const MessageDef& missing, const MessageDef& invalid,
                    std::string_view first, std::string_view second) {
  if (t.size() < 2) return problem(missing);
  if (t[1] != first && t[1] != second) return problem(invalid, t[1]);
  return {};
}

ConfigProblem cipherList(const ConfigTokens& t, std::string_view line, std::size_t length) {
  for (const auto& spec : configCipherSpecs(t[0], line)) {
    // Specs of repeated statements add up, since length starts from what earlier ones took. Joined
    // with one separator, specs of 5 and 4 characters make 5 + 1 + 4 = 10. length is a copy here;
    // the tally grows only in configCount, which must keep the same sum.
    if (length + spec.size() + 1 > kCipherListSize - 1) return problem(msg::kTooManyCiphers, t[0]);
    length += (length != 0 ? 1 : 0) + spec.size();
  }
  return {};
}

}  // namespace

std::string ConfigProblem::shown() const {
  // No message means no problem, so the text is empty.
  if (message == nullptr) return {};
  if (text) return messageText(*message, text->c_str());
  if (number) return messageText(*message, *number);
  return catalogText(*message);
}

ConfigTokens configTokens(std::string_view line) { return split(line, kDelimiters); }

ConfigKeyword configKeyword(std::string_view name) {
  static constexpr std::pair<std::string_view, ConfigKeyword> kKeywords[] = {
      {"SampleInterval", ConfigKeyword::kSampleInterval},
      {"Listen", ConfigKeyword::kListen},
      {"SystemLevelAgent", ConfigKeyword::kSystemLevelAgent},
      {"ClientAuthentication", ConfigKeyword::kClientAuthentication},
      {"PartitionData", ConfigKeyword::kPartitionData},
      {"KeyringFile", ConfigKeyword::kKeyringFile},
      {"KeyringPassword", ConfigKeyword::kKeyringPassword},
      {"StashFile", ConfigKeyword::kStashFile},
      {"CertificateLabel", ConfigKeyword::kCertificateLabel},
      {"TLSV10", ConfigKeyword::kTlsV10},
      {"TLSV11", ConfigKeyword::kTlsV11},
      {"TLSV12", ConfigKeyword::kTlsV12},
  };
  // The match is exact and case-sensitive: "listen" is unknown.
  for (const auto& [text, keyword] : kKeywords) {
    if (text == name) return keyword;
  }
  return ConfigKeyword::kUnknown;
}

std::optional<std::uint32_t> configNumber(std::string_view text, std::uint32_t low, std::uint32_t high) {
  // Digits only, so signs, blanks and hexadecimal are refused; leading zeros pass, and "007" is 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value is at most a 32-bit number before it is multiplied again
    // and cannot overflow, however long the text is.
    if (value > high) return std::nullopt;
  }
  if (value < low) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Reads the raw line because a label may contain blanks, which the tokens would lose:
// "CertificateLabel my label" gives "my label".
std::string_view configCertificateLabel(std::string_view line) {
  constexpr std::string_view kKeyword = "CertificateLabel";
  const std::size_t keyword = line.find(kKeyword);
  if (keyword == std::string_view::npos) return {};
  std::string_view rest = line.substr(keyword + kKeyword.size());
  // Drops exactly one separator; further spaces become part of the label. If that one is the
  // newline, the label is empty and configCheck reports it missing.
  if (!rest.empty()) rest.remove_prefix(1);
  return rest.substr(0, rest.find_first_of("\t\r\n"));
}

ConfigTokens configCipherSpecs(std::string_view keyword, std::string_view line) {
  // The specs start after the keyword and may be parted by commas, blanks or both, so "A, B,C"
  // gives three.
  const std::size_t at = line.find(keyword);
  if (at == std::string_view::npos) return {};
  return split(line.substr(at + keyword.size()), ", \t\r\n");
}

bool configHostValid(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) return true;
  std::string_view name = host;
  // One closing dot, as in a fully qualified name, is allowed and does not count towards the
  // length.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxHostName) return false;
  std::string_view last;
  while (true) {
    // Without a dot, substr takes the whole rest as the last label. Two dots in a row give an
    // empty label, which labelValid refuses.
    const std::size_t dot = name.find('.');
    last = name.substr(0, dot);
    if (!labelValid(last)) return false;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // A name of digits alone is no host name: "9080" is a port given where a
  // host belongs, and "10.1" an address cut short.
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

void configCount(const ConfigTokens& t, std::string_view line, ConfigTally& tally) {
  // Adds to the tally in place, with a separator before each spec except the very first, so
  // several statements for one protocol count as one list.
  const auto join = [&](std::size_t& length) {
    for (const auto& spec : configCipherSpecs(t[0], line)) length += (length != 0 ? 1 : 0) + spec.size();
  };
  switch (configKeyword(t[0])) {
    case ConfigKeyword::kListen:
      ++tally.listeners;
      break;
    case ConfigKeyword::kSystemLevelAgent:
      if (t.size() > 1) ++tally.systemLevelAgents;
      break;
    case ConfigKeyword::kTlsV10:
      join(tally.cipherLength[0]);
      break;
    case ConfigKeyword::kTlsV11:
      join(tally.cipherLength[1]);
      break;
    case ConfigKeyword::kTlsV12:
      join(tally.cipherLength[2]);
      break;
    default:
      break;
  }
}

ConfigProblem configCheck(const ConfigTokens& t, std::string_view line, const ConfigTally& before,
                          ListenAddress* listenOut) {
  // Needs at least one token. Keywords that take a single value only test that it is there;
  // whether a file exists or a password fits is not looked at.
  switch (configKeyword(t[0])) {
    case ConfigKeyword::kSampleInterval:
      return sampleInterval(t);
    case ConfigKeyword::kListen:
      return listen(t, before, listenOut);
    case ConfigKeyword::kSystemLevelAgent:
      return systemLevelAgent(t, before);
    case ConfigKeyword::kClientAuthentication:
      return oneOf(t, msg::kClientAuthMissing, msg::kClientAuthInvalid, "system", "partition");
    case ConfigKeyword::kPartitionData:
      return oneOf(t, msg::kPartitionDataMissing, msg::kPartitionDataInvalid, "kernel", "commands");
    case ConfigKeyword::kKeyringFile:
      return t.size() < 2 ? problem(msg::kKeyringFileMissing) : ConfigProblem{};
    case ConfigKeyword::kKeyringPassword:
      return t.size() < 2 ? problem(msg::kKeyringPasswordMissing) : ConfigProblem{};
    case ConfigKeyword::kStashFile:
      return t.size() < 2 ? problem(msg::kStashFileMissing) : ConfigProblem{};
    case ConfigKeyword::kCertificateLabel:
      // Uses the line rather than the token count, so the test agrees with the label that
      // configCertificateLabel would return.
      return configCertificateLabel(line).empty() ? problem(msg::kCertLabelMissing) : ConfigProblem{};
    case ConfigKeyword::kTlsV10:
      return cipherList(t, line, before.cipherLength[0]);
    case ConfigKeyword::kTlsV11:
      return cipherList(t, line, before.cipherLength[1]);
    case ConfigKeyword::kTlsV12:
      return cipherList(t, line, before.cipherLength[2]);
    case ConfigKeyword::kUnknown:
      break;
  }
  // Reached for an unknown keyword, which is named in the message.
  return problem(msg::kBadStatement, t[0]);
}

}  // namespace ombrix
