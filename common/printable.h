// Outside text made safe for the trace and the message log: what a peer, a
// user or a file hands over is shown, never obeyed, so a line end or
// another control byte in it cannot forge a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// The text with every byte outside printable ASCII, and the backslash,
// written as an escape: "\n", "\r", "\t", "\\" or "\xNN".
std::string printableText(std::string_view text);

// True when the text holds a control byte (below 0x20, or 0x7F).
bool hasControlBytes(std::string_view text);

}  // namespace ombrix
