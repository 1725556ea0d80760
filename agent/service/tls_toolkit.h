// The TLS toolkit interface the connection layer is written against,
// implemented over OpenSSL 3: environments built from attributes, secure
// sockets on existing descriptors, reads and writes with a time-out.
//
// Every call returns 0 on success, kZrkIoError with errno set when the
// failure was a system error (a time-out is kZrkIoError with errno 62), or
// another positive code: an OpenSSL error code (library and reason), whose
// text zrk_strerror gives.
#pragma once

#include <cstddef>

namespace ombrix {

inline constexpr int kZrkIoError = 406;

// Attribute numbers.
enum ZrkAttribute : int {
  ZRK_KEYRING_FILE = 201,
  ZRK_KEYRING_PW = 202,
  ZRK_KEYRING_LABEL = 203,
  ZRK_KEYRING_STASH_FILE = 204,
  ZRK_NEGOTIATED_PROTOCOL = 208,
  ZRK_TLSV10_CIPHER_SPECS_EX = 241,
  ZRK_TLSV11_CIPHER_SPECS_EX = 242,
  ZRK_TLSV12_CIPHER_SPECS_EX = 243,
  ZRK_NEGOTIATED_CIPHER = 244,
  ZRK_FD = 300,
  ZRK_SKIO_TIMEOUT = 310,
  ZRK_SESSION_TYPE = 402,
  ZRK_PROTOCOL_SSLV2 = 403,
  ZRK_PROTOCOL_SSLV3 = 404,
  ZRK_ENVIRONMENT_CLOSE_OPTIONS = 411,
  ZRK_PROTOCOL_TLSV10 = 436,
  ZRK_PROTOCOL_TLSV11 = 437,
  ZRK_PROTOCOL_TLSV12 = 438,
  ZRK_SSLV2HELLO_ENABLE = 439,
};

// Enumeration values.
enum ZrkEnum : int {
  ZRK_PROTOCOL_OFF = 0,
  ZRK_CLIENT_SESSION = 507,
  ZRK_SERVER_SESSION = 508,
  ZRK_PROTOCOL_SSLV2_OFF = 511,
  ZRK_PROTOCOL_SSLV3_OFF = 513,
  ZRK_DELAYED_CLOSE = 536,
};

using zrk_handle = void*;

int zrk_environment_open(zrk_handle* environment);
int zrk_attribute_set_enum(zrk_handle handle, int attribute, int value);
// value: a NUL-terminated string when length is 0.
int zrk_attribute_set_buffer(zrk_handle handle, int attribute, const char* value, int length);
int zrk_environment_init(zrk_handle environment);
int zrk_environment_close(zrk_handle* environment);

int zrk_secure_soc_open(zrk_handle environment, zrk_handle* secureSocket);
int zrk_attribute_set_numeric_value(zrk_handle secureSocket, int attribute, long value);
// Client side: the certificate must name host (a DNS name or an address).
int zrk_secure_soc_set_peer_name(zrk_handle secureSocket, const char* host);
int zrk_secure_soc_init(zrk_handle secureSocket);
// The text of a negotiated value (protocol or cipher), valid while the
// secure socket lives.
int zrk_attribute_get_buffer(zrk_handle secureSocket, int attribute, const char** value, int* length);
int zrk_secure_soc_read(zrk_handle secureSocket, void* buffer, int length, int* count);
int zrk_secure_soc_write(zrk_handle secureSocket, const void* buffer, int length, int* count);
int zrk_secure_soc_close(zrk_handle* secureSocket);
const char* zrk_strerror(int code);

}  // namespace ombrix
