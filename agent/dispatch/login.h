// Client login (command 21): the logon record, PAM authentication under the
// "ombrix" service, and the partition authentication key.
#pragma once

#include <security/pam_appl.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>

#include "agent/service/morvek_io.h"
#include "agent/service/morvek_tools.h"
#include "protocol/wire_records.h"

namespace ombrix {

// Made once at start-up when partition clients log in with the key; all
// zero otherwise.
extern unsigned char gAuthenticationKey[kAuthKeySize];

// Reads 16 bytes of the random device into gAuthenticationKey. On failure:
// warning 71, and partition clients must log in locally from then on.
void genAuthenticationKey();

// Decodes base64 text (RFC 4648 alphabet, "=" padding) into out, which
// must hold 3 * inLength / 4 + 1 bytes; the result is NUL-terminated.
// Returns the number of bytes decoded, 0 for an invalid character or a
// length that is not a multiple of four.
int base64Decode(unsigned char* out, const char* in, int inLength);

// The PAM result of checking the user's password with the "ombrix" service.
int authenticate(const char* user, const char* password);

// The PAM conversation: every message is answered with a copy of the
// password given as application data.
int conversation(int count, const pam_message** messages, pam_response** responses, void* password);

// The wire rc for a PAM result other than success.
std::int32_t loginRcForPam(int pamResult);

// What a logon did to the session.
inline constexpr int kLoginRefused = 0;
inline constexpr int kLoggedIn = 1;
// The record could not be read as its length word said: what follows it
// on the connection is not the next header, so the session must end.
inline constexpr int kLoginOutOfStep = -1;

// Reads the logon record of command 21 and checks its fields against its
// length word and the client type: kRcOk, or kRcUnknownOrMalformed when it
// cannot be read or is malformed (what follows it on the connection is then
// not the next header).
std::int32_t readLogonRecord(const MorvekSocket& s, ReadRecord& record, std::uint32_t clientType);

// Decodes the base64 user and password fields of a checked password logon
// record into user and password (room for each field's length + 1 bytes),
// NUL-terminated, trailing NULs dropped (never below one byte), and
// overwrites the encoded fields: kRcOk, or kRcLoginRefused for a field that
// is not base64 or too little room, with both outputs overwritten.
std::int32_t decodeCredentials(unsigned char* record, std::span<unsigned char> user, std::span<unsigned char> password);

// Reads the logon record, checks it, answers {24, 21, tag, rc, 0, 0} and
// returns kLoggedIn, kLoginRefused or kLoginOutOfStep. clientType is the
// session's (0 for a client of system-wide data); peer names the client in
// the message log, where failed logons are reported (rate-limited; the user
// name escaped, never the password). With a source address, the check
// waits for the address's logon penalty first, or is refused unchecked
// (admission.h), and its result counts for the address. With noRoom the
// record is read and refused unchecked: no further client may log in. With
// user, a logged-in user's name is stored there, escaped ("(key)" for a key
// logon). A logon refused for its method is logged (rate-limited) with the
// method this agent takes.
int sys_login(const MorvekSocket& s, std::uint32_t tag, std::uint32_t clientType, const char* peer = "",
              const sockaddr_storage* source = nullptr, bool noRoom = false, std::string* user = nullptr);

}  // namespace ombrix
