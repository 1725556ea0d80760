/*
 * Drives the pdNew, pdReread, pdValidate and pdDelete templates through a small probe type, then
 * the untyped _pdObjectValidate and _pdObjectDelete through objects built by hand. The templates
 * call back into the probe's static functions, so its read counter and its failReads switch show
 * which steps ran. Return codes are compared whole: the type's 0xC8 stands above a low byte that
 * tells a null pointer (0x14) from a damaged eye catcher (0x16). The fixture points the global
 * traceFile at a capture for the length of one test, so the trace text can be compared too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/pd/pd_object.h"
#include "tests/support/capture_file.h"

namespace ombrix {
namespace {

// A small object type laid out as the partition objects are.
struct PD_PROBE_GUTS {
  char eyeCatcher[kPdPartitionGutsEyeCatcherSize];
  // Stays 1 after a reading that failed, because read() clears it only on success.
  std::uint32_t firstRead;
  float tbFrequency;
  // Owned by this struct: init() allocates it and release() frees it.
  int* buffer;
};

struct PD_PROBE {
  static constexpr PdTypeInfo kInfo{"PD_PROBE", "PD_PROBE_GUTS", "Probe", 0xC8, kTraceVmstat, true};
  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;
  std::int64_t errorNumber;
  std::uint64_t createTb;
  std::uint64_t lastReadTb;
  std::uint64_t readTimeTb;
  float readSeconds;
  PD_PROBE_GUTS* guts;
  // Goes up on entry to read(), before a failure is decided, so an unchanged count proves that a
  // refused call never got that far.
  int reads;

  // Shared by all probes, hence the reset in SetUp().
  static inline bool failReads = false;
  static std::uint64_t init(PD_PROBE*, PD_PROBE_GUTS* g) {
    g->buffer = static_cast<int*>(std::calloc(16, sizeof(int)));
    return g->buffer == nullptr ? pdCode(kInfo, kPdNoMemory) : 0;
  }
  static std::uint64_t read(PD_PROBE* o, PD_PROBE_GUTS* g) {
    ++o->reads;
    if (failReads) {
      o->msg = "probe failed";
      return pdCode(kInfo, kPdParseFailed);
    }
    g->firstRead = 0;
    return 0;
  }
  static void release(PD_PROBE_GUTS* g) { std::free(g->buffer); }
  static void dump(PrintBuffer& pb, const char* title, const PD_PROBE* o) { pdDumpObject(pb, title, o); }
};

class PdObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PD_PROBE::failReads = false;
    // TearDown() puts this stream back before trace_ is destroyed; otherwise the global would
    // outlive the capture it points at.
    saved_ = traceFile;
    traceFile = trace_.file();
  }
  void TearDown() override {
    traceFile = saved_;
    argDebug = 0;
  }
  std::string trace() { return trace_.text(); }
  test::CaptureFile trace_;
  FILE* saved_ = nullptr;
};

TEST_F(PdObjectTest, NewLinksBothPartsAndTakesTheFirstReading) {
  PD_PROBE* probe = nullptr;
  ASSERT_EQ(pdNew(&probe), 0u);
  ASSERT_NE(probe, nullptr);
  EXPECT_STREQ(probe->eyeCatcher, "PD_PROBE");
  EXPECT_STREQ(probe->guts->eyeCatcher, "PD_PROBE_GUTS");
  EXPECT_EQ(probe->guts->firstRead, 0u);
  EXPECT_FLOAT_EQ(probe->guts->tbFrequency, getBaseTimebaseFrequency());
  EXPECT_EQ(probe->reads, 1);
  EXPECT_NE(probe->createTb, 0u);
  EXPECT_GE(probe->lastReadTb, probe->createTb);

  const std::uint64_t before = probe->readTimeTb;
  ASSERT_EQ(pdReread(probe), 0u);
  EXPECT_EQ(probe->reads, 2);
  // Not a strict comparison, since a short reading may add no tick.
  EXPECT_GE(probe->readTimeTb, before);
  EXPECT_FLOAT_EQ(probe->readSeconds, static_cast<float>(probe->readTimeTb) / probe->guts->tbFrequency);
  EXPECT_EQ(pdDelete(probe), 0u);
}

TEST_F(PdObjectTest, NullAndCorruptObjectsAreRefused) {
  // A bare nullptr gives the compiler no type to deduce, so the probe type is named.
  EXPECT_EQ(pdNew<PD_PROBE>(nullptr), 0xC814u);
  EXPECT_EQ(pdDelete<PD_PROBE>(nullptr), 0xC814u);
  EXPECT_EQ(pdReread<PD_PROBE>(nullptr), 0xC814u);

  PD_PROBE* probe = nullptr;
  ASSERT_EQ(pdNew(&probe), 0u);
  // The name becomes "PD_XROBE". It has to be mended below, or the last pdDelete would refuse the
  // object and leak it.
  probe->eyeCatcher[3] = 'X';
  EXPECT_EQ(pdDelete(probe), 0xC816u);  // frees nothing: the object is still ours below
  EXPECT_EQ(probe->reads, 1);
  probe->eyeCatcher[3] = 'P';

  // The templates answer 0x16 for damaged guts as well, where the shared functions answer 0x17.
  probe->guts->eyeCatcher[0] = 'x';
  EXPECT_EQ(pdReread(probe), 0xC816u);
  EXPECT_EQ(probe->reads, 1);
  probe->guts->eyeCatcher[0] = 'P';

  // This copy is the only way back to the guts while the member is null.
  PD_PROBE_GUTS* guts = probe->guts;
  probe->guts = nullptr;
  EXPECT_EQ(pdValidate(probe), 0xC814u);
  probe->guts = guts;
  EXPECT_EQ(pdDelete(probe), 0u);
}

TEST_F(PdObjectTest, FailedFirstReadingLeavesADeletableObject) {
  // Set before pdNew, which takes the first reading itself. The error code still comes with an
  // object, and the caller has to delete it.
  PD_PROBE::failReads = true;
  PD_PROBE* probe = nullptr;
  EXPECT_EQ(pdNew(&probe), 0xC820u);
  ASSERT_NE(probe, nullptr);
  EXPECT_STREQ(probe->msg, "probe failed");
  EXPECT_EQ(probe->guts->firstRead, 1u);
  EXPECT_EQ(pdDelete(probe), 0u);
}

TEST_F(PdObjectTest, TracesUnderTheTypesBitOnly) {
  PD_PROBE* probe = nullptr;
  ASSERT_EQ(pdNew(&probe), 0u);
  EXPECT_EQ(trace(), "");

  argDebug = kTraceVmstat;
  ASSERT_EQ(pdReread(probe), 0u);
  probe->eyeCatcher[0] = 'Q';
  EXPECT_EQ(pdReread(probe), 0xC816u);
  probe->eyeCatcher[0] = 'P';
  EXPECT_EQ(pdNew<PD_PROBE>(nullptr), 0xC814u);
  ASSERT_EQ(pdDelete(probe), 0u);

  const std::string text = trace();
  // Each fragment is searched for on its own, so their order in the trace is not checked.
  for (const char* expected : {
           "debug- pdProbeReread\n",
           "debug- _pdProbeValidate\n",
           "\npdProbeReread- PD_PROBE (input)\n\nPD_PROBE=\n00000000  50445F50 524F4245",
           "\n_pdProbeReread- PD_PROBE (output)\n",
           "debug- _pdProbeValidate- Caller's 'this' pointer appears to be corrupted [QD_PROBE]\n",
           "debug- pdProbeNew- Caller passed a NULL 'PD_PROBE' reference pointer\n",
           "debug- pdProbeDelete\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

// The shared functions serve objects laid out as PdObjectHeader.
struct SharedGuts {
  char eyeCatcher[kPdPartitionGutsEyeCatcherSize];
};

// The caller owns the result until _pdObjectDelete accepts it and frees both parts.
PdObjectHeader* makeShared() {
  auto* object = static_cast<PdObjectHeader*>(std::calloc(1, sizeof(PdObjectHeader)));
  auto* guts = static_cast<SharedGuts*>(std::calloc(1, sizeof(SharedGuts)));
  std::snprintf(object->eyeCatcher, sizeof object->eyeCatcher, "PD_TCOUNT");
  std::snprintf(guts->eyeCatcher, sizeof guts->eyeCatcher, "PD_TCOUNT_GUTS");
  object->guts = guts;
  return object;
}

TEST_F(PdObjectTest, SharedValidateAndDelete) {
  EXPECT_EQ(_pdObjectValidate(nullptr, "PD_TCOUNT", "PD_TCOUNT_GUTS"), 0xCF14u);
  EXPECT_EQ(_pdObjectDelete(nullptr, "PD_TCOUNT", "PD_TCOUNT_GUTS"), 0xCF14u);

  PdObjectHeader* object = makeShared();
  EXPECT_EQ(_pdObjectValidate(object, "PD_TCOUNT", "PD_TCOUNT_GUTS"), 0u);
  // The code begins with 0xCF whichever type name is passed.
  EXPECT_EQ(_pdObjectValidate(object, "PD_VMSTAT", "PD_TCOUNT_GUTS"), 0xCF16u);
  EXPECT_EQ(_pdObjectDelete(object, "PD_VMSTAT", "PD_TCOUNT_GUTS"), 0xCF16u);  // nothing freed

  void* guts = object->guts;
  object->guts = nullptr;
  EXPECT_EQ(_pdObjectValidate(object, "PD_TCOUNT", "PD_TCOUNT_GUTS"), 0xCF14u);
  object->guts = guts;

  // A damaged private part is still freed with the object (the leak check
  // of the sanitizer build would see it otherwise).
  static_cast<SharedGuts*>(guts)->eyeCatcher[1] = '?';
  EXPECT_EQ(_pdObjectValidate(object, "PD_TCOUNT", "PD_TCOUNT_GUTS"), 0xCF17u);
  EXPECT_EQ(_pdObjectDelete(object, "PD_TCOUNT", "PD_TCOUNT_GUTS"), 0u);
}

}  // namespace
}  // namespace ombrix
