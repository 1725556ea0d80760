// The listener thread: accepts connections on every configured address and
// starts a session thread for each.
#pragma once

namespace ombrix {

// The argument points at the two descriptors of a local socket pair; the
// listener watches the first and stops when the main thread closes the
// second.
void* thread_listener(void* argument);

}  // namespace ombrix
