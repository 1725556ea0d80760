// Samplers' passes against the simulated machine: the message log and the
// trace of HvLogTest, no 24x7 catalog read yet, the sample store, and the
// simulator's live clock again at the end.
#pragma once

#include "agent/h24x7/h24x7_catalog.h"
#include "agent/samplers/sample_store.h"
#include "sim/sim_engine.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {

class SamplerStoreTest : public HvLogTest {
 protected:
  void SetUp() override {
    HvLogTest::SetUp();
    H24x7Catalog_discard();
    ASSERT_TRUE(allocateSampleStore());
  }
  void TearDown() override {
    sim::simSetClock(0);
    freeSampleStore();
    H24x7Catalog_discard();
    HvLogTest::TearDown();
  }
};

}  // namespace ombrix::test
