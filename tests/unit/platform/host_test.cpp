/*
 * Checks how host names and socket addresses turn into text, using fixed inputs with known
 * results. Numeric hosts go through getHostIpAddress, while socketAddress builds the binary
 * addresses that the two formatting functions then print with or without a port. In both paths an
 * IPv4-mapped IPv6 address must come out as plain IPv4. The getHost functions report failure by a
 * nonzero code; the formatting ones show it in the string, which ends up empty or cut.
 */
#include "agent/platform/host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ombrix {
namespace {

TEST(HostIpAddress, NumericAddressesAsText) {
  const struct {
    const char* host;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    // The marker makes a call that returns 0 without writing anything fail the string comparison.
    char buffer[64] = "unchanged";
    EXPECT_EQ(getHostIpAddress(c.host, buffer, sizeof buffer), 0) << c.host;
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(HostIpAddress, FailuresLeaveTheBufferAlone) {
  char buffer[64] = "unchanged";
  const int rc = getHostIpAddress("bad..name", buffer, sizeof buffer);
  // The resolver's own code; in glibc "not known" (EAI_NONAME) is -2 as well.
  EXPECT_TRUE(rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_AGAIN) << rc;
  EXPECT_STREQ(buffer, "unchanged");

  // "127.0.0.1" needs 10 bytes with its NUL.
  EXPECT_EQ(getHostIpAddress("127.0.0.1", buffer, 9), -2);
  // The 9 characters would fit without their NUL, yet a refused buffer is not even partly filled.
  EXPECT_STREQ(buffer, "unchanged");
  EXPECT_EQ(getHostIpAddress("127.0.0.1", buffer, 10), 0);
  EXPECT_STREQ(buffer, "127.0.0.1");
}

sockaddr_storage socketAddress(const char* text, unsigned short port) {
  sockaddr_storage ss{};
  sockaddr_in in{};
  sockaddr_in6 in6{};
  // inet_pton accepts only text of the family asked for, so trying both tells them apart. Text of
  // neither family leaves the result all zero.
  if (inet_pton(AF_INET, text, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&ss, &in, sizeof in);
  } else if (inet_pton(AF_INET6, text, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&ss, &in6, sizeof in6);
  }
  return ss;
}

TEST(AddressText, WithAndWithoutPort) {
  const struct {
    const char* address;
    unsigned short port;
    const char* text;
    // Port 0 drops the colon and the number, but an IPv6 address keeps its brackets.
    const char* withPort;
  } cases[] = {
      {"192.0.2.7", 1500, "192.0.2.7", "192.0.2.7:1500"},
      {"192.0.2.7", 0, "192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", 1500, "2001:db8::1", "[2001:db8::1]:1500"},
      {"2001:db8::1", 0, "2001:db8::1", "[2001:db8::1]"},
      {"::ffff:192.0.2.7", 1500, "192.0.2.7", "192.0.2.7:1500"},
      {"::ffff:192.0.2.7", 0, "192.0.2.7", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    const sockaddr_storage ss = socketAddress(c.address, c.port);
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    char buffer[64];
    EXPECT_EQ(ipAddressString(sa, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(ipAddressAndPortString(sa, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.withPort);
  }
}

TEST(AddressText, OtherFamiliesAndShortBuffers) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  char buffer[64] = "unchanged";
  EXPECT_STREQ(ipAddressString(reinterpret_cast<const sockaddr*>(&un), buffer, sizeof buffer), "");
  // The call before emptied the buffer, so without a new marker the next check would pass even if
  // nothing were written.
  std::strcpy(buffer, "unchanged");
  EXPECT_STREQ(ipAddressAndPortString(reinterpret_cast<const sockaddr*>(&un), buffer, sizeof buffer), "");
  EXPECT_STREQ(ipAddressString(nullptr, buffer, sizeof buffer), "");

  const sockaddr_storage ss = socketAddress("2001:db8::1", 1500);
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  // Lengths include the NUL. The bracketed address has 13 characters, so 13 bytes lose the closing
  // bracket, 14 just hold it, and 16 leave room for ":1" out of ":1500".
  const struct {
    std::size_t length;
    const char* expected;
  } cuts[] = {{13, "[2001:db8::1"}, {14, "[2001:db8::1]"}, {16, "[2001:db8::1]:1"}, {1, ""}};
  for (const auto& c : cuts) {
    // Removes the old terminator, so that the comparison depends on the NUL written by this call.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_STREQ(ipAddressAndPortString(sa, buffer, c.length), c.expected) << c.length;
  }
}

TEST(HostName, FitsOrFails) {
  char buffer[256] = {};
  EXPECT_EQ(getHostName(buffer, sizeof buffer), 0);
  EXPECT_GT(std::strlen(buffer), 0u);
  // One byte holds only the NUL, so a name of any length must fail instead of being cut.
  EXPECT_EQ(getHostName(buffer, 1), -1);
  EXPECT_EQ(getHostName(nullptr, 16), -1);
}

}  // namespace
}  // namespace ombrix
