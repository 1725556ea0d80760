// Helpers for the simulator's tests: machine files in a private directory,
// and the device used as the agent uses it (open, one 72-byte write per
// command, close) through the engine's entry points.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "device/gpci_records.h"
#include "device/h24x7_records.h"
#include "device/hv_codes.h"
#include "device/kexcmd.h"
#include "sim/sim_engine.h"

namespace ombrix::sim::test {

inline std::string presetPath(const std::string& name) {
  return std::string(OMBRIX_SOURCE_DIR) + "/sim/machines/" + name + ".json";
}

// A file that cannot be opened reads as an empty string, with no exception, so callers that must
// tell the two apart check for existence themselves. Embedded NUL bytes are kept.
inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A machine file of the test's own, installed as OMBRIX_SIM_MACHINE.
class MachineFile {
 public:
  MachineFile() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ombrix-simtest-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/machine.json";
  }
  // The variable goes first, so that the reload no longer sees a path whose directory is about to
  // be deleted. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~MachineFile() {
    ::unsetenv("OMBRIX_SIM_MACHINE");
    simSetClock(0);
    simReload();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would share the directory, and the first of the two to be destroyed would delete it
  // under the other.
  MachineFile(const MachineFile&) = delete;
  MachineFile& operator=(const MachineFile&) = delete;

  // Replaces the file whole (write aside, rename) and makes the engine look.
  void write(const std::string& json) {
    const std::string tmp = path_ + ".new";
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // rename. Both names lie in one directory, which lets the rename replace the old file in a
    // single step.
    std::ofstream(tmp) << json;
    std::filesystem::rename(tmp, path_);
    ::setenv("OMBRIX_SIM_MACHINE", path_.c_str(), 1);
    std::string error;
    // A failed ASSERT returns from write() only. The calling test records the failure but carries
    // on unless it checks for it.
    ASSERT_EQ(simReload(&error), 0) << error;
  }
  void preset(const std::string& name) { write(readText(presetPath(name))); }

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
};

// One command through the device: open, write the block, close. Returns the
// device operation's result as the agent computes it.
inline std::uint64_t deviceCommand(KEXCMD& cmd) {
  // Three kinds of result share the return value: all ones if the path is not the device's,
  // kKexOpenFailed if the open fails, and otherwise the outcome of the write. The path is resolved
  // on each call, so a changed root takes effect at once.
  const std::string path = resolvePath(kDevicePath);
  if (!simIsDevicePath(path.c_str())) return ~0ULL;
  const int fd = simOpenDevice(O_RDWR);
  if (fd < 0) return kKexOpenFailed;
  const ssize_t n = simWriteDevice(fd, &cmd, sizeof cmd);
  // The engine has to drop the descriptor before close, since the system may hand the same number
  // to another file straight afterwards.
  simForgetDevice(fd);
  ::close(fd);
  // A non-zero write result wins over cmd.rc and is sign-extended, so -1 becomes
  // 0xFFFFFFFFFFFFFFFF.
  return n != 0 ? static_cast<std::uint64_t>(n) : cmd.rc.load();
}

inline std::uint64_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// One performance-counter-information call; returns the combined code.
struct GpciCall {
  alignas(8) std::uint8_t buffer[kHcallBufferSize] = {};
  PerformanceDataInfoParms& parms() { return *reinterpret_cast<PerformanceDataInfoParms*>(buffer); }
  std::uint8_t* data() { return buffer + sizeof(PerformanceDataInfoParms); }

  // Clears the buffer, header and data alike, so nothing from an earlier call can pass for an
  // answer. The combined code has the low half of the device result on top and the detailed code
  // below: a result of -3 with detail 0 gives 0xFFFFFFFD00000000.
  std::uint64_t call(std::uint32_t type, std::uint32_t start, std::uint16_t secondary = 0,
                     std::uint8_t version = kGpciPerfDataVersion) {
    std::memset(buffer, 0, sizeof buffer);
    parms().xInCounterRequest.store(type);
    parms().xInOutStartIndex.store(start);
    parms().xInOutSecondaryIndex.store(secondary);
    parms().xInPerfDataVersion = version;
    KEXCMD cmd{};
    cmd.command.store(kKexCmdHcall);
    cmd.token.store(kTokenPerfCounterInfo);
    cmd.length.store(kHcallBufferSize);
    cmd.buffer.store(addressOf(buffer));
    const std::uint64_t rc = deviceCommand(cmd);
    return rc << 32 | parms().xOutDetailedRc.load();
  }
  std::uint16_t returned() { return parms().xOutReturnedValues.load(); }
  std::uint8_t version() { return parms().xOutPerfDataVersion; }
};

// The whole answer of a request type, continued as the agent continues it.
struct Collected {
  // The code of the last call. After an error it stands beside the elements that earlier calls
  // brought in, so check it before relying on elements being the whole answer.
  std::uint64_t rc = 0;
  int calls = 0;
  std::vector<std::vector<std::uint8_t>> elements;
  // Elements returned by each call that was accepted; a final call that failed counts in calls but
  // has no entry here.
  std::vector<std::uint16_t> perCall;
};

inline std::size_t elementLength(std::uint32_t type, const std::uint8_t* e, std::uint8_t version) {
  // Above the fixed-layout versions a 0xB1 element has to be measured from its own bytes. Other
  // lengths come from the request table, so type must be one that the table knows.
  if (type == 0xB1 && version > kGpciFixedLayoutMaxVersion) return affinityByPartitionLength(e);
  return gpciRequestInfo(type)->elementLength;
}

// Repeats the request, each time starting just past the last element received, until the device
// reports success, an error or an empty answer, or maxCalls is reached. If the last element has
// index 19, the next call starts at 20.
inline Collected collect(std::uint32_t type, std::uint8_t version = kGpciPerfDataVersion, int maxCalls = 100) {
  Collected out;
  GpciCall c;
  std::uint32_t start = 0;
  std::uint16_t secondary = 0;
  const GpciRequestInfo* info = gpciRequestInfo(type);
  while (out.calls < maxCalls) {
    const std::uint64_t rc = c.call(type, start, secondary, version);
    ++out.calls;
    out.rc = rc;
    if (rc != hv::Success && rc != hv::PrivBufferTooSmall) return out;
    const std::uint8_t* p = c.data();
    const std::uint8_t* last = p;
    out.perCall.push_back(c.returned());
    for (unsigned i = 0; i < c.returned(); ++i) {
      const std::size_t len = elementLength(type, p, c.version());
      out.elements.emplace_back(p, p + len);
      last = p;
      p += len;
    }
    // An empty answer gives no element to continue from, and the same request would be repeated
    // until maxCalls.
    if (rc == hv::Success || c.returned() == 0) return out;
    const std::uint64_t index = gpciLoadIndex(last, info->index);
    // This type continues on two indexes. After (5, 7) the next call asks for (5, 8); after (5,
    // 0xFFFF) the secondary index is used up and it asks for (6, 0).
    if (type == 0xA0) {
      const std::uint64_t sec = gpciLoadIndex(last, info->secondary);
      if (sec == 0xFFFF) {
        start = static_cast<std::uint32_t>(index + 1);
        secondary = 0;
      } else {
        start = static_cast<std::uint32_t>(index);
        secondary = static_cast<std::uint16_t>(sec + 1);
      }
    } else {
      start = static_cast<std::uint32_t>(index + 1);
    }
  }
  return out;
}

// One catalog page read; returns the device result.
inline std::uint64_t readCatalogPage(std::uint8_t* page, std::uint64_t index, std::uint64_t version) {
  KEXCMD cmd{};
  cmd.command.store(kKexCmd24x7CatalogPage);
  cmd.token.store(kToken24x7CatalogPage);
  cmd.length.store(kCatalogPageSize);
  cmd.buffer.store(addressOf(page));
  cmd.catalogPage.store(index);
  cmd.catalogVersion.store(version);
  return deviceCommand(cmd);
}

// One 24x7 data call for one request; returns the combined code.
struct H24x7Call {
  alignas(8) std::uint8_t request[64] = {};
  alignas(8) std::uint8_t result[k24x7ResultBufferSize] = {};

  H24x7Request& req() { return *reinterpret_cast<H24x7Request*>(request + sizeof(H24x7RequestBuffer)); }
  H24x7ResultBuffer& head() { return *reinterpret_cast<H24x7ResultBuffer*>(result); }
  H24x7Result& first() { return *reinterpret_cast<H24x7Result*>(result + sizeof(H24x7ResultBuffer)); }
  // Elements are spaced by the data size the first result reports, so this is only meaningful
  // after call(). The pointer is to the element's header; its data follows.
  const std::uint8_t* element(unsigned i) {
    return result + sizeof(H24x7ResultBuffer) + sizeof(H24x7Result) +
           i * (sizeof(H24x7ResultElement) + first().elementDataSize.load());
  }

  // Call before call(), which clears the result but not the request, so one request can be sent
  // repeatedly. By default it covers all chips or cores from 0.
  void set(H24x7Domain domain, std::uint16_t offs, std::uint16_t size, std::uint16_t first = 0,
           std::uint16_t count = k24x7All) {
    std::memset(request, 0, sizeof request);
    request[0] = k24x7InterfaceVersion;
    request[1] = 1;
    req().performanceDomain = static_cast<std::uint8_t>(domain);
    req().dataOffset.store(offs);
    req().dataSize.store(size);
    req().firstChipOrCore.store(first);
    req().chipOrCoreCount.store(count);
  }

  std::uint64_t call() {
    std::memset(result, 0, sizeof result);
    KEXCMD cmd{};
    cmd.command.store(kKexCmd24x7Data);
    cmd.token.store(kToken24x7Data);
    cmd.length.store(sizeof result);
    cmd.buffer.store(addressOf(result));
    cmd.request.store(addressOf(request));
    cmd.requestLength.store(sizeof(H24x7RequestBuffer) + sizeof(H24x7Request));
    const std::uint64_t rc = deviceCommand(cmd);
    return rc << 32 | head().detailedRc.load();
  }
};

// The whole catalog, read page by page with the version of page 0.
inline std::vector<std::uint8_t> readCatalog() {
  std::vector<std::uint8_t> pages(kCatalogPageSize);
  if (readCatalogPage(pages.data(), 0, 0) != 0) return {};
  const auto* h = reinterpret_cast<const H24x7CatalogHeader*>(pages.data());
  // Both values are copied out before the resize, which may move the storage and leave h dangling.
  // With a count of 3, the loop then reads pages 1 and 2; a failure on either gives an empty
  // vector, not a partial catalog.
  const std::uint32_t count = h->pageCount.load();
  const std::uint64_t version = h->catalogVersion.load();
  pages.resize(count * kCatalogPageSize);
  for (std::uint32_t p = 1; p < count; ++p) {
    if (readCatalogPage(pages.data() + p * kCatalogPageSize, p, version) != 0) return {};
  }
  return pages;
}

// dataOffs and dataSize of a group found by name, or nullptr.
inline const H24x7CatalogGroup* findGroup(const std::vector<std::uint8_t>& catalog, std::string_view name) {
  // The catalog must not be empty, which is what readCatalog returns on failure. The result points
  // into the vector and lives no longer than its storage.
  const auto* h = reinterpret_cast<const H24x7CatalogHeader*>(catalog.data());
  const std::uint8_t* p = catalog.data() + h->groupPage.load() * kCatalogPageSize;
  for (unsigned i = 0; i < h->catalogGroupCount.load(); ++i) {
    const auto* g = reinterpret_cast<const H24x7CatalogGroup*>(p);
    const char* n = reinterpret_cast<const char*>(p + sizeof(H24x7CatalogGroup));
    // The stored length is reduced by 2, and strnlen then cuts the name at its first NUL: a stored
    // 18 compares at most 16 characters.
    if (std::string_view(n, strnlen(n, g->groupNameLength.load() - 2)) == name) return g;
    p += g->length.load();
  }
  return nullptr;
}

}  // namespace ombrix::sim::test
