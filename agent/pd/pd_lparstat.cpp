/*
 * Fills a PD_LPARSTAT with the host name and the partition's attributes from the lparcfg text.
 * PD_LPARSTAT::read gets the name, reads the file into a local buffer and passes it to
 * _pdLparstatParse, which looks up each key through _pdLparstatReadAttribute and stores the values
 * in the object. System call failures go through failed, which keeps errno in the object; missing
 * or unreadable attributes give a separate code.
 */
#include "agent/pd/pd_lparstat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "agent/platform/host.h"
#include "common/paths.h"

namespace ombrix {

namespace {

constexpr std::size_t kHostNameBuffer = 64;

// One attribute the reading looks for, and where its value goes.
struct Attribute {
  const char* key;
  std::int64_t PD_LPARSTAT::*field;
};

constexpr Attribute kAttributes[] = {
    {"partition_id=", &PD_LPARSTAT::partitionId},
    {"group=", &PD_LPARSTAT::group},
    {"partition_entitled_capacity=", &PD_LPARSTAT::entitledCapacity},
    {"partition_active_processors=", &PD_LPARSTAT::activeProcessors},
    {"partition_potential_processors=", &PD_LPARSTAT::potentialProcessors},
    {"MinProcs=", &PD_LPARSTAT::minProcs},
    {"CapInc=", &PD_LPARSTAT::capInc},
    {"entitled_memory=", &PD_LPARSTAT::entitledMemory},
};

std::uint64_t failed(PD_LPARSTAT* object, const char* what) {
  // Taken before anything else, since tracing may change errno. Callers must likewise call this
  // straight after the failing call.
  const int error = errno;
  object->errorNumber = error;
  traceIf(kTraceLparstat, "debug- _pdLparstatReread- There was an error %s! errno=[%d] [%s]\n", what, error,
          std::strerror(error));
  return kLparstatReadFailed;
}

// A decimal integer as "%ld" reads it, saturating instead of overflowing.
bool integer(const char* text, std::int64_t& value) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // Without digits nothing is stored and the conversion fails, while "12abc" gives 12. A number
  // too large for 64 bits gives the largest value, not an error.
  if (end == text) return false;
  value = v;
  return true;
}

}  // namespace

// Returns 0 when out was filled, else 1. The type letter alone decides how out is written, so it
// must match the variable: 'd' a 64-bit integer, 'w' a 32-bit one, 's' a character array, 'f' a
// float, 'x' an unsigned long. The key has to include its "=", as the value is read from the
// character right after it.
int _pdLparstatReadAttribute(const char* text, const char* key, char type, void* out) {
  const char* found = std::strstr(text, key);
  if (found == nullptr) {
    traceIf(kTraceLparstat, "debug- _pdLparstatReadAttribute- attribute [%s] not found in buffer\n", key);
    return 1;
  }
  const char* value = found + std::strlen(key);
  bool converted = false;
  switch (type) {
    case 'd':
      converted = integer(value, *static_cast<std::int64_t*>(out));
      break;
    case 'w': {
      std::int64_t wide = 0;
      converted = integer(value, wide);
      if (converted) {
        // Out-of-range values are clamped, not cut to their low bits: 3000000000 becomes
        // 2147483647.
        constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
        *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(wide < kMin ? kMin : wide > kMax ? kMax : wide);
      }
      break;
    }
    case 's':
      // Up to 32 characters and the terminator are written, so out needs room for 33. The text
      // ends at the first white space.
      converted = std::sscanf(value, "%32s", static_cast<char*>(out)) == 1;
      break;
    case 'f':
      converted = std::sscanf(value, "%f", static_cast<float*>(out)) == 1;
      break;
    case 'x':
      converted = std::sscanf(value, "%16lx", static_cast<unsigned long*>(out)) == 1;
      break;
    default:
      traceIf(kTraceLparstat, "debug- _pdLparstatReadAttribute- Unrecognized attribute type [%c]\n", type);
      return 1;
  }
  if (!converted) {
    traceIf(kTraceLparstat, "debug- _pdLparstatReadAttribute- Failure scanning for [%c] type attribute [%s]\n", type,
            key);
    return 1;
  }
  return 0;
}

std::uint64_t PD_LPARSTAT::read(PD_LPARSTAT* object, PD_LPARSTAT_GUTS*) {
  traceIf(kTraceLparstat, "debug- %s\n", "_pdLparstatReread-");
  char host[kHostNameBuffer] = {};
  if (getHostName(host, sizeof host) != 0) return failed(object, "determining the lpar hostname");
  // The first label of a longer name is cut to fit the name fields.
  const std::size_t length = std::min(std::strcspn(host, "."), kLparNameSize - 1);
  std::memcpy(object->hostName, host, length);
  object->hostName[length] = '\0';
  std::memcpy(object->partitionName, object->hostName, sizeof object->partitionName);

  const std::string path = resolvePath(kLparcfgPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(object, "opening os partition stats");
  // One byte longer than the read and zeroed, so the text stays terminated for the string searches
  // even when the read fills it.
  char text[kLparcfgReadSize + 1] = {};
  const ssize_t got = ::read(fd, text, kLparcfgReadSize);
  if (got <= 0) {
    // The code is made before the close, which could replace errno.
    const std::uint64_t rc = failed(object, "reading os partition stats");
    ::close(fd);
    return rc;
  }
  ::close(fd);
  if (traceOn(kTraceLparstat)) {
    PrintBuffer pb(traceFile);
    traceDump(pb, "debug- _pdLparstatReread- /proc/ppc64/lparcfg", text, static_cast<unsigned long>(got));
  }
  return _pdLparstatParse(object, text);
}

// Goes on after a missing attribute, so the values found are stored even when the result is
// kLparstatParseFailed, and fields not found keep what they held. The trace gives the number
// missing but names only the last.
std::uint64_t _pdLparstatParse(PD_LPARSTAT* object, const char* text) {
  int missing = 0;
  const char* lastMissing = "";
  for (const Attribute& a : kAttributes) {
    if (_pdLparstatReadAttribute(text, a.key, 'd', &(object->*a.field)) != 0) {
      ++missing;
      lastMissing = a.key;
    }
  }
  std::int64_t mode = 0;
  if (_pdLparstatReadAttribute(text, "shared_processor_mode=", 'd', &mode) == 0) {
    // Only the lowest bit counts: 1 and 3 give 1, while 0 and 2 give 0. The same holds for capped
    // below.
    object->shared = object->sharedCopy = static_cast<std::uint32_t>(mode & 1);
  } else {
    ++missing;
    lastMissing = "shared_processor_mode=";
  }
  std::int64_t capped = 0;
  if (_pdLparstatReadAttribute(text, "capped=", 'd', &capped) == 0) {
    object->capped = static_cast<std::uint32_t>(capped & 1);
  } else {
    ++missing;
    lastMissing = "capped=";
  }
  if (missing != 0) {
    traceIf(kTraceLparstat,
            "debug- _pdLparstatReread- There was an error parsing os partition stats! mising=[%d] last missing=[%s]\n",
            missing, lastMissing);
    return kLparstatParseFailed;
  }
  return 0;
}

std::uint64_t pdLparstatNew(PD_LPARSTAT** reference) { return pdNew(reference); }
std::uint64_t pdLparstatReread(PD_LPARSTAT* object) { return pdReread(object); }
std::uint64_t pdLparstatDelete(PD_LPARSTAT* object) { return pdDelete(object); }

}  // namespace ombrix
