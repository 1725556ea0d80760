/*
 * Passes commands to the kernel device by writing a command block to it and reading the outcome
 * back from that same block. Hypervisor calls and catalog page reads both build a block and go
 * through one function, which opens the device anew for each command. On top of this the catalog
 * reader fetches page 0, learns the page count and version from it, and reads the remaining pages
 * into one allocation.
 */
#include "agent/hv/kex_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/core/trace.h"
#include "agent/hv/hv_rc_names.h"
#include "agent/platform/scoped_fd.h"
#include "common/paths.h"
#include "common/pd_msg.h"
#include "device/hv_codes.h"

namespace ombrix {
namespace {

constexpr int kCatalogAttempts = 5;

void traceBlock(PrintBuffer& pb, const KEXCMD& cmd, const char* when) {
  pb.printf("\nkex_linux_cmd- KEXCMD %s call\n", when);
  printBufferAsHex(&cmd, 0, sizeof cmd, 0, kHexNoAddress, pb);
  // The block carries the data buffer's address as a number; a zero length or address means there
  // is nothing to dump.
  const std::uint64_t length = cmd.length.load();
  const std::uint64_t address = cmd.buffer.load();
  if (length != 0 && address != 0) {
    pb.printf("\nkex_linux_cmd- buffer %s call\n", when);
    printBufferAsHex(reinterpret_cast<const void*>(address), 0, length, 0, kHexNoAddress, pb);
  }
}

// Reads one catalog page into `page`; a failure reported by the block
// wins over the device operation's own code.
std::uint64_t readCatalogPage(std::uint8_t* page, std::uint64_t index, std::uint64_t version) {
  KEXCMD cmd{};
  cmd.command.store(kKexCmd24x7CatalogPage);
  cmd.token.store(kToken24x7CatalogPage);
  cmd.length.store(kCatalogPageSize);
  cmd.buffer.store(reinterpret_cast<std::uintptr_t>(page));
  cmd.catalogPage.store(index);
  cmd.catalogVersion.store(version);
  std::uint64_t rc = kex_linux_cmd(cmd);
  // A failed write returns its own value, yet the block may hold a more precise code. If the
  // device could not be opened, the block's rc is still 0 and the open failure is kept.
  if (rc != 0 && cmd.rc.load() != 0) rc = cmd.rc.load();
  return rc;
}

}  // namespace

std::uint64_t kex_linux_cmd(KEXCMD& cmd) {
  if (traceOn(kTraceKernel)) {
    PrintBuffer pb(traceFile);
    traceBlock(pb, cmd, "before");
  }
  const std::string path = resolvePath(kDevicePath);
  ssize_t written;
  {
    // The device descriptor of this one command.
    const ScopedFd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (device.get() < 0) {
      if (traceOn(kTraceKernel)) {
        // Saved before the print buffer is built, since that may change errno.
        const int error = errno;
        PrintBuffer pb(traceFile);
        pb.printf("debug- kex_tools- Error opening %s for O_RDRW. errno=%s.\n", path.c_str(), std::strerror(error));
      }
      return kKexOpenFailed;
    }
    written = ::write(device.get(), &cmd, sizeof cmd);
  }
  // The device's write gives 0 for success, not a byte count. A failing write returns -1, which
  // becomes 0xFFFFFFFFFFFFFFFF here.
  const auto result = static_cast<std::uint64_t>(written);
  if (traceOn(kTraceKernel)) {
    PrintBuffer pb(traceFile);
    if (result != 0) pb.printf("debug- khcall- write rc=[%016lX]\n", static_cast<unsigned long>(result));
    traceBlock(pb, cmd, "after");
  }
  if (result != 0) return result;
  // The write went through, but the command itself may have failed; that outcome is in the block.
  const std::uint64_t rc = cmd.rc.load();
  if (rc != 0 && traceOn(kTraceKernel)) {
    PrintBuffer pb(traceFile);
    pb.printf("debug- khcall- KEXCMD rc=[%016lX] [%s]\n", static_cast<unsigned long>(rc), decodeHvRc(rc));
  }
  return rc;
}

std::uint64_t khcall(std::uint64_t token, void* buffer, std::uint64_t length) {
  if (traceOn(kTraceKernel)) {
    char stamp[32];
    PrintBuffer pb(traceFile);
    pb.printf("debug- %s- khcall- token=[%016lX] p=[%016lX] size=[%lu/0x%04lX]\n", timestamp(stamp),
              static_cast<unsigned long>(token), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(buffer)),
              static_cast<unsigned long>(length), static_cast<unsigned long>(length));
  }
  KEXCMD cmd{};
  cmd.command.store(kKexCmdHcall);
  cmd.token.store(token);
  cmd.length.store(length);
  // The address is passed, not the contents, so the buffer must stay allocated until the call
  // returns; answers appear in it.
  cmd.buffer.store(reinterpret_cast<std::uintptr_t>(buffer));
  return kex_linux_cmd(cmd);
}

// On success the caller owns the buffer and releases it with free; on failure *catalog is left
// untouched.
std::uint64_t kget_24x7_catalog(std::uint8_t** catalog) {
  if (catalog == nullptr) return kKexCatalogNullPointer;
  std::uint8_t* whole = nullptr;  // the buffer of the latest attempt
  std::uint64_t rc = 0;
  for (int attempt = 0; attempt < kCatalogAttempts; ++attempt) {
    auto* page0 = static_cast<std::uint8_t*>(std::calloc(1, kCatalogPageSize));
    if (page0 == nullptr) {
      std::free(whole);
      return kKexCatalogPage0AllocFailed;
    }
    // Version 0 is passed because the real version is known only once this page has been read.
    rc = readCatalogPage(page0, 0, 0);
    if (rc != 0) {
      std::free(page0);
      std::free(whole);
      return rc;
    }
    // Big-endian fields of page 0: the page count at bytes 4 to 7, the version at bytes 8 to 15.
    const std::uint32_t pages = loadBe<std::uint32_t>(page0 + 4);
    // A count of 0 contradicts the page just read; the catalog's reader
    // relies on the count to know the buffer's size.
    if (pages == 0 || pages > kCatalogMaxPages) {
      std::free(page0);
      std::free(whole);
      return kKexCatalogTooManyPages;
    }
    const std::uint64_t version = loadBe<std::uint64_t>(page0 + 8);
    std::free(whole);
    // Extends page 0 in place or moves it, keeping its contents. On failure page0 is still
    // allocated and must be freed.
    whole = static_cast<std::uint8_t*>(std::realloc(page0, std::size_t{pages} * kCatalogPageSize));
    if (whole == nullptr) {
      std::free(page0);
      return kKexCatalogAllocFailed;
    }
    std::memset(whole + kCatalogPageSize, 0, std::size_t{pages - 1} * kCatalogPageSize);
    rc = 0;
    // Page 2 lands at 2 * kCatalogPageSize, and so on. The version from page 0 goes with each
    // request, so the pages belong to one catalog. A count of 1 skips the loop and succeeds.
    for (std::uint32_t index = 1; index < pages && rc == 0; ++index) {
      rc = readCatalogPage(whole + std::size_t{index} * kCatalogPageSize, index, version);
    }
    if (rc == 0) {
      *catalog = whole;
      return 0;
    }
    // Only this code leads to another attempt, which starts again from page 0 with a fresh count
    // and version; the buffer is freed there.
    if (rc != hv::ParmInvalidParm3) {
      std::free(whole);
      return rc;
    }
  }
  // Reached when all five attempts ended with ParmInvalidParm3, which is then returned.
  std::free(whole);
  return rc;
}

}  // namespace ombrix
