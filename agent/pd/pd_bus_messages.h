// Messages of the bus polling objects: catalog set 5 (memory and I/O
// controllers) and set 7 (fabric links).
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_PD_BUS_MESSAGES(X) \
  X(kMcValidationError,     5, 1, "Object validation error") \
  X(kMcFramesDeltaZero,     5, 2, "pdMcPoll- frames delta on chip=%d controller=%d is 0.") \
  X(kMcCounterBackwards,    5, 3, "%s - pdMcPoll- Assert! %s chip [0x%04X] prior count [%016lX] is larger than the latest count [%016lX].\n") \
  X(kIoCounterBackwards,    5, 4, "%s - _pdIoPollGpci- Assert! %s chip [0x%04X] prior count [%016lX] is larger than the latest count [%016lX].\n") \
  X(kAbcTotalBackwards,     7, 1, "%s - pdAbcwxyzPoll- Assert! %s chip [0x%04X] prior total cycle count [%016lX] is larger than the latest total cycle count [%016lX].\n") \
  X(kAbcLinkBackwards,      7, 2, "%s - pdAbcwxyzPoll- Assert! %s chip [0x%04X] prior link count [%016lX] is larger than the latest link count [%016lX].\n") \
  X(kAbcChipCountsDiffer,   7, 3, "pdAbcwxyzPoll- The ABC and WXYZ link data kept listing different numbers of chips.")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_PD_BUS_MESSAGES, kPdBusMessages)

}  // namespace ombrix::msg
