// The host's name and address, and text forms of socket addresses.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace ombrix {

// The host name as gethostname gives it; 0, or -1 when it does not fit or an
// argument is missing.
int getHostName(char* buffer, std::size_t length);

// True for an IPv4 or IPv6 address in text form, as inet_pton reads it:
// no name, no zone index, nothing before or after it.
bool isNumericAddress(const char* text);

// Resolves a host name or numeric address and writes its first address as
// text (an IPv4-mapped IPv6 address as plain IPv4). Returns 0, -2 when the
// text does not fit, or the resolver's (negative) error code; the buffer is
// untouched on failure. glibc's EAI_NONAME is also -2: test for 0 only.
int getHostIpAddress(const char* host, char* buffer, std::size_t length);

// The address as text: IPv4 dotted, IPv6 in its text form, an IPv4-mapped
// IPv6 address as IPv4; empty for other families. Cut to fit the buffer.
// Returns buffer.
char* ipAddressString(const sockaddr* address, char* buffer, std::size_t length);

// As ipAddressString, with IPv6 addresses in brackets and ":port" added when
// the port is not 0, e.g. 192.0.2.7:1500 or [2001:db8::1]:1500. Cut to fit
// the buffer. Returns buffer.
char* ipAddressAndPortString(const sockaddr* address, char* buffer, std::size_t length);

}  // namespace ombrix
