/*
 * Turns socket addresses into text and asks the system for the host's name and address. The helper
 * addressText does the conversion for getHostIpAddress and for both string functions, so an
 * IPv4-mapped address reads as plain IPv4 in all three. The string functions cut a text that is
 * too long, while getHostIpAddress writes the whole text or nothing.
 */
#include "agent/platform/host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ombrix {

namespace {

struct AddressText {
  char text[INET6_ADDRSTRLEN] = {};
  bool ipv6 = false;  // shown in IPv6 form (not IPv4-mapped)
  unsigned port = 0;
};

// Text of an IPv4 or IPv6 socket address; false for other families.
bool addressText(const sockaddr* address, AddressText& out) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    out.port = ntohs(in.sin_port);
    return inet_ntop(AF_INET, &in.sin_addr, out.text, sizeof out.text) != nullptr;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    out.port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      return inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], out.text, sizeof out.text) != nullptr;
    }
    out.ipv6 = true;
    return inet_ntop(AF_INET6, &in6.sin6_addr, out.text, sizeof out.text) != nullptr;
  }
  return false;
}

// Copies text into buffer, cut to length - 1 bytes.
char* copyCut(const char* text, char* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return buffer;
  std::snprintf(buffer, length, "%s", text);
  return buffer;
}

}  // namespace

bool isNumericAddress(const char* text) {
  unsigned char scratch[sizeof(in6_addr)];
  return inet_pton(AF_INET, text, scratch) == 1 || inet_pton(AF_INET6, text, scratch) == 1;
}

int getHostName(char* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return -1;
  if (gethostname(buffer, length) != 0) return -1;
  // gethostname need not terminate a name it had to truncate.
  buffer[length - 1] = '\0';
  return 0;
}

int getHostIpAddress(const char* host, char* buffer, std::size_t length) {
  if (host == nullptr) return EAI_NONAME;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  // AI_V4MAPPED with AI_ALL makes the AF_INET6 query return IPv4 addresses too, in mapped form;
  // AI_NUMERICHOST keeps a numeric address from causing a name lookup.
  hints.ai_flags = AI_V4MAPPED | AI_ALL | (isNumericAddress(host) ? AI_NUMERICHOST : AI_CANONNAME);
  addrinfo* results = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &results);
  if (rc != 0) return rc;
  AddressText text;
  const bool known = addressText(results->ai_addr, text);
  freeaddrinfo(results);
  if (!known) return EAI_FAMILY;
  if (buffer == nullptr || std::strlen(text.text) >= length) return -2;
  std::memcpy(buffer, text.text, std::strlen(text.text) + 1);
  return 0;
}

char* ipAddressString(const sockaddr* address, char* buffer, std::size_t length) {
  AddressText text;
  // The result can be ignored, as text stays empty for a null address or another family.
  addressText(address, text);
  return copyCut(text.text, buffer, length);
}

char* ipAddressAndPortString(const sockaddr* address, char* buffer, std::size_t length) {
  AddressText text;
  if (!addressText(address, text)) return copyCut("", buffer, length);
  // Bracket, address, bracket and port together never pass 56 bytes.
  char full[INET6_ADDRSTRLEN + 16];
  int used = std::snprintf(full, sizeof full, text.ipv6 ? "[%s]" : "%s", text.text);
  if (text.port != 0) std::snprintf(full + used, sizeof full - used, ":%u", text.port);
  return copyCut(full, buffer, length);
}

}  // namespace ombrix
