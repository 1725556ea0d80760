/*
 * Validates and frees objects that begin with the fields of PdObjectHeader, without knowing their
 * full type. Deletion validates first and lets the resulting code decide whether anything may be
 * freed.
 */
#include "agent/pd/pd_object.h"

namespace ombrix {

namespace pd_detail {

// The prefix pd, the camel name Mc and the operation Poll give pdMcPoll.
std::string functionName(const PdTypeInfo& info, const char* prefix, const char* operation) {
  return std::string(prefix) + info.camel + operation;
}

}  // namespace pd_detail

namespace {

// The family goes above the reason byte: 0xCF and 0x14 give 0xCF14.
std::uint64_t objectCode(std::uint64_t reason) { return kPdObjectFamily << 8 | reason; }

}  // namespace

std::uint64_t _pdObjectValidate(void* object, const char* eyeCatcher, const char* gutsEyeCatcher) {
  traceIf(kTraceBase, "debug- %s\n", "_pdObjectValidate");
  auto* header = static_cast<PdObjectHeader*>(object);
  if (header == nullptr) {
    traceIf(kTraceBase, "debug- %s\n", "_pdObjectValidate- Caller passed a NULL 'this' pointer");
    return objectCode(kPdNullPointer);
  }
  // The comparison runs to the NUL or through all 16 bytes, so a name that merely begins like the
  // expected one is rejected.
  if (std::strncmp(header->eyeCatcher, eyeCatcher, sizeof header->eyeCatcher) != 0) {
    traceIf(kTraceBase, "debug- _pdObjectValidate- Caller's 'this' pointer appears to be corrupted [%.*s]\n",
            static_cast<int>(sizeof header->eyeCatcher), header->eyeCatcher);
    return objectCode(kPdBadEyeCatcher);
  }
  if (header->guts == nullptr) {
    traceIf(kTraceBase, "debug- %s\n", "_pdObjectValidate- Private data in caller's 'this' pointer is NULL");
    return objectCode(kPdNullPointer);
  }
  // The private part is read as plain characters, which requires its eye catcher to be its first
  // field.
  const char* guts = static_cast<const char*>(header->guts);
  if (std::strncmp(guts, gutsEyeCatcher, kPdPartitionGutsEyeCatcherSize) != 0) {
    traceIf(kTraceBase,
            "debug- _pdObjectValidate- Private data in caller's 'this' pointer appears to be corrupted [%.*s]\n",
            static_cast<int>(kPdPartitionGutsEyeCatcherSize), guts);
    return objectCode(kPdBadPrivateEyeCatcher);
  }
  return 0;
}

std::uint64_t _pdObjectDelete(void* object, const char* eyeCatcher, const char* gutsEyeCatcher) {
  traceIf(kTraceBase, "debug- %s\n", "_pdObjectDelete");
  const std::uint64_t rc = _pdObjectValidate(object, eyeCatcher, gutsEyeCatcher);
  if (rc == objectCode(kPdNullPointer) || rc == objectCode(kPdBadEyeCatcher)) {
    traceIf(kTraceBase, "debug- _pdObjectDelete- _pdObjectValidate failed, rc=[%016lX]\n",
            static_cast<unsigned long>(rc));
    return rc;
  }
  auto* header = static_cast<PdObjectHeader*>(object);
  // Just the two blocks themselves are freed here. Buffers they point to must be freed by the
  // caller beforehand, as pdTcountDelete does.
  std::free(header->guts);
  std::free(header);
  return 0;
}

}  // namespace ombrix
