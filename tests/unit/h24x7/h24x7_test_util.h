// The 24x7 tests' fixture: the hypervisor tests' one, with the agent's
// catalog copy discarded before and after every test, and a fake device
// that serves a hand-made catalog and answers data calls through a
// function of the test's own.
#pragma once

#include <functional>
#include <vector>

#include "agent/h24x7/h24x7_catalog.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {

class H24x7Test : public HvTest {
 protected:
  void SetUp() override {
    HvTest::SetUp();
    H24x7Catalog_discard();
  }
  void TearDown() override {
    H24x7Catalog_discard();
    HvTest::TearDown();
  }

  // Answers one data call: the request buffer in, the result buffer (4096
  // bytes, zeroed) out; returns the device's return code.
  using DataAnswer = std::function<std::int64_t(const std::uint8_t* request, std::uint8_t* result)>;

  void fakeDevice(std::vector<std::uint8_t> catalog, DataAnswer answer = nullptr) {
    catalog_ = std::move(catalog);
    answer_ = std::move(answer);
    deviceHooks().fake = [this](KEXCMD& cmd) {
      auto* buffer = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.buffer.load()));
      if (cmd.command.load() == kKexCmd24x7CatalogPage) {
        const std::size_t page = cmd.catalogPage.load();
        if ((page + 1) * kCatalogPageSize > catalog_.size()) {
          cmd.rc.store(0xFFFFFFFC00000002ULL);
          return;
        }
        std::memcpy(buffer, catalog_.data() + page * kCatalogPageSize, kCatalogPageSize);
        cmd.rc.store(0);
        return;
      }
      ++dataCalls;
      const auto* request = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(cmd.request.load()));
      requests.emplace_back(request, request + (cmd.requestLength.load() & kKexRequestLengthMask));
      std::memset(buffer, 0, cmd.length.load());
      cmd.rc.store(static_cast<std::uint64_t>(answer_ ? answer_(request, buffer) : 0));
    };
  }

  int dataCalls = 0;
  std::vector<std::vector<std::uint8_t>> requests;  // every data call's request buffer

 private:
  std::vector<std::uint8_t> catalog_;
  DataAnswer answer_;
};

}  // namespace ombrix::test
