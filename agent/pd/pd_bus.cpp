/*
 * Holds the helpers that the bus polling objects share: the check and report of counters that ran
 * backwards, the filling of eye catchers, and the printing of hypervisor bus elements for the
 * trace. A poll passes each pair of counts through pdForward(), which keeps the first offender in
 * a PdBackwards record, and pdReportBackwards() can later turn that record into a warning. The
 * decoders only read the element and write text.
 */
#include "agent/pd/pd_bus.h"

#include "common/pd_msg.h"

namespace ombrix {

namespace {

// Gives the type that the %lX formats expect.
unsigned long ul(const Be64& v) { return static_cast<unsigned long>(v.load()); }

}  // namespace

// Dereferences the message, so call it only for a record whose message is not null.
void pdReportBackwards(const PdBackwards& backwards) {
  char stamp[32];
  reportWarning(Where{backwards.source}, *backwards.message, timestamp(stamp), backwards.counter,
                static_cast<unsigned>(backwards.position), static_cast<unsigned long>(backwards.prior),
                static_cast<unsigned long>(backwards.latest));
}

// An unchanged counter passes: 500 after 500 is forward, 499 after 500 is not.
bool pdForward(PdBackwards& backwards, const MessageDef& message, const char* source, const char* counter,
               std::uint32_t position, std::uint64_t prior, std::uint64_t latest) {
  if (latest >= prior) return true;
  // A set message marks the record as taken, so later offenders do not replace the first; the
  // caller has to clear it before each poll. Only pointers are kept, so the message and both texts
  // must outlive the record.
  if (backwards.message == nullptr) backwards = PdBackwards{&message, source, counter, position, prior, latest};
  return false;
}

void pdSetEyeCatcher(char (&field)[kPdEyeCatcherSize], const char* text) {
  // Zeroes the whole field first, so a shorter text is padded and no old bytes remain.
  std::memset(field, 0, sizeof field);
  // strnlen caps the copy at the field's size, which cuts a longer text instead of overrunning.
  std::memcpy(field, text, strnlen(text, sizeof field));
}

void decodeBusABCLinksByChip(PrintBuffer& pb, const BusABCLinksByChipTypeData& e) {
  pb.printf("  HW Chip Id ............. 0x%08X\n", e.hwChipId.load());
  pb.printf("  Total Link Cycles ...... 0x%016lX\n", ul(e.totalLinkCycles));
  // Same order as the letters "ABC" below, which label the values by index.
  const Be64* idle[] = {&e.idleCyclesA, &e.idleCyclesB, &e.idleCyclesC};
  for (int l = 0; l < 3; ++l) {
    pb.printf("  Idle Cycles %c .......... 0x%016lX%s", "ABC"[l], ul(*idle[l]),
              idle[l] -> load() == kLinkUntrained ? " *UNTRAINED*\n" : "\n");
  }
}

void decodeBusWXYZLinksByChip(PrintBuffer& pb, const BusWXYZLinksByChipTypeData& e) {
  pb.printf("  HW Chip Id ............. 0x%08X\n", e.hwChipId.load());
  pb.printf("  Total Link Cycles ...... 0x%016lX\n", ul(e.totalLinkCycles));
  const Be64* idle[] = {&e.idleCyclesW, &e.idleCyclesX, &e.idleCyclesY, &e.idleCyclesZ};
  for (int l = 0; l < 4; ++l) {
    pb.printf("  Idle Cycles %c .......... 0x%016lX%s", "WXYZ"[l], ul(*idle[l]),
              idle[l] -> load() == kLinkUntrained ? " *UNTRAINED*\n" : "\n");
  }
}

void decodeBusMCLinksByChip(PrintBuffer& pb, const BusMCLinksByChipTypeData& e) {
  pb.printf("  HW Chip Id ................ 0x%08X\n", e.hwChipId.load());
  for (int k = 0; k < kPdControllerCount; ++k) {
    const BusMCCounters& mc = e.mc[k];
    // A controller with no total cycles is taken as absent, and its other counters are not
    // printed.
    if (mc.totalCycles.load() == 0) {
      pb.printf("  MC%d ....................... Not Configured\n", k);
      continue;
    }
    pb.printf("  MC%d Frames ................ 0x%016lX\n", k, ul(mc.frames));
    pb.printf("  MC%d Reads ................. 0x%016lX\n", k, ul(mc.reads));
    pb.printf("  MC%d Writes ................ 0x%016lX\n", k, ul(mc.writes));
    pb.printf("  MC%d Total Cycles .......... 0x%016lX\n", k, ul(mc.totalCycles));
  }
}

void decodeBusGXLinksByChip(PrintBuffer& pb, const BusGXLinksByChipTypeData& e) {
  pb.printf("  HW Chip Id ................ 0x%08X\n", e.hwChipId.load());
  for (int k = 0; k < kPdControllerCount; ++k) {
    const BusGXCounters& gx = e.gx[k];
    // Both directions must be without cycles; if only one has counted, the controller is printed
    // in full, zeros included.
    if (gx.inTotalCycles.load() == 0 && gx.outTotalCycles.load() == 0) {
      pb.printf("  GX%d ....................... Not Configured\n", k);
      continue;
    }
    pb.printf("  GX%d In  Addr Cycles ....... 0x%016lX\n", k, ul(gx.inAddrCycles));
    pb.printf("  GX%d In  Data Cycles ....... 0x%016lX\n", k, ul(gx.inDataCycles));
    pb.printf("  GX%d In  Retries ........... 0x%016lX\n", k, ul(gx.inRetries));
    pb.printf("  GX%d In  Bus Cycles ........ 0x%016lX\n", k, ul(gx.inBusCycles));
    pb.printf("  GX%d In  Total Cycles ...... 0x%016lX\n", k, ul(gx.inTotalCycles));
    pb.printf("  GX%d Out Addr Cycles ....... 0x%016lX\n", k, ul(gx.outAddrCycles));
    pb.printf("  GX%d Out Data Cycles ....... 0x%016lX\n", k, ul(gx.outDataCycles));
    pb.printf("  GX%d Out Retries ........... 0x%016lX\n", k, ul(gx.outRetries));
    pb.printf("  GX%d Out Bus Cycles ........ 0x%016lX\n", k, ul(gx.outBusCycles));
    pb.printf("  GX%d Out Total Cycles ...... 0x%016lX\n", k, ul(gx.outTotalCycles));
  }
}

}  // namespace ombrix
