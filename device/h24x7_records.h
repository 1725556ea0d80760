// 24x7 counter facility: the catalog's page-0 header, group and event
// entries, and the request and result buffers of the data call. All fields
// are big-endian memory images as the hypervisor writes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

namespace ombrix {

// Page 0 of the catalog starts with this header; the rest of the page is
// carried but not interpreted.
struct H24x7CatalogHeader {
  std::uint8_t rsvd0[4];
  Be32 pageCount;
  Be64 catalogVersion;
  std::uint8_t rsvd16[56];
  Be16 eventPage;
  std::uint8_t rsvd74[2];
  Be16 catalogEventCount;
  std::uint8_t rsvd78[2];
  Be16 groupPage;
  std::uint8_t rsvd82[2];
  Be16 catalogGroupCount;
  std::uint8_t rsvd86[2];
};
static_assert(sizeof(H24x7CatalogHeader) == 88);
static_assert(offsetof(H24x7CatalogHeader, pageCount) == 4);
static_assert(offsetof(H24x7CatalogHeader, catalogVersion) == 8);
static_assert(offsetof(H24x7CatalogHeader, eventPage) == 72);
static_assert(offsetof(H24x7CatalogHeader, catalogEventCount) == 76);
static_assert(offsetof(H24x7CatalogHeader, groupPage) == 80);
static_assert(offsetof(H24x7CatalogHeader, catalogGroupCount) == 84);

inline constexpr std::uint8_t k24x7CatalogDomainChip = 1;  // any other value: core

// A group entry: this fixed part, then the name (groupNameLength − 2 bytes),
// then u16 descriptionLength + text and u16 detailedLength + text (each
// length counts its own two bytes).
struct H24x7CatalogGroup {
  Be16 length;
  std::uint8_t rsvd2[2];
  Be32 mask;
  std::uint8_t domain;
  std::uint8_t rsvd9;
  Be16 dataOffs;
  Be16 dataSize;
  std::uint8_t groupSchema;
  std::uint8_t eventCount;
  Be16 eventIndexes[16];
  Be16 groupNameLength;
};
static_assert(sizeof(H24x7CatalogGroup) == 50);
static_assert(offsetof(H24x7CatalogGroup, mask) == 4);
static_assert(offsetof(H24x7CatalogGroup, domain) == 8);
static_assert(offsetof(H24x7CatalogGroup, dataOffs) == 10);
static_assert(offsetof(H24x7CatalogGroup, dataSize) == 12);
static_assert(offsetof(H24x7CatalogGroup, groupSchema) == 14);
static_assert(offsetof(H24x7CatalogGroup, eventCount) == 15);
static_assert(offsetof(H24x7CatalogGroup, eventIndexes) == 16);
static_assert(offsetof(H24x7CatalogGroup, groupNameLength) == 48);

// An event entry: this fixed part, then the name and the two descriptions
// as in the group entry.
struct H24x7CatalogEvent {
  Be16 length;
  std::uint8_t rsvd2[2];
  std::uint8_t domain;
  std::uint8_t rsvd5;
  Be16 dataOffs;
  Be16 dataSize;
  Be16 eventOffs;
  Be32 mask;
  Be16 primaryGroup;
  Be16 groupCount;
  Be16 eventNameLength;
};
static_assert(sizeof(H24x7CatalogEvent) == 22);
static_assert(offsetof(H24x7CatalogEvent, domain) == 4);
static_assert(offsetof(H24x7CatalogEvent, dataOffs) == 6);
static_assert(offsetof(H24x7CatalogEvent, dataSize) == 8);
static_assert(offsetof(H24x7CatalogEvent, eventOffs) == 10);
static_assert(offsetof(H24x7CatalogEvent, mask) == 12);
static_assert(offsetof(H24x7CatalogEvent, primaryGroup) == 16);
static_assert(offsetof(H24x7CatalogEvent, groupCount) == 18);
static_assert(offsetof(H24x7CatalogEvent, eventNameLength) == 20);

// Performance domains of a data request.
enum class H24x7Domain : std::uint8_t {
  PhysicalChip = 1,
  PhysicalCore = 2,
  VirtualHomeCore = 3,
  VirtualHomeChip = 4,
  VirtualHomeNode = 5,
  VirtualRemoteNode = 6,
};

inline constexpr std::uint16_t k24x7All = 0xFFFF;  // lparCount / chipOrCoreCount: all

// Header of the request buffer; numRequests H24x7Request records follow.
struct H24x7RequestBuffer {
  std::uint8_t interfaceVersion;
  std::uint8_t numRequests;
  std::uint8_t rsvd2[14];
};
static_assert(sizeof(H24x7RequestBuffer) == 16);

inline constexpr std::uint8_t k24x7InterfaceVersion = 1;

struct H24x7Request {
  std::uint8_t performanceDomain;
  std::uint8_t rsvd1;
  Be16 dataSize;
  Be32 dataOffset;
  Be16 firstLpar;
  Be16 lparCount;
  Be16 firstChipOrCore;
  Be16 chipOrCoreCount;
};
static_assert(sizeof(H24x7Request) == 16);
static_assert(offsetof(H24x7Request, dataSize) == 2);
static_assert(offsetof(H24x7Request, dataOffset) == 4);
static_assert(offsetof(H24x7Request, firstLpar) == 8);
static_assert(offsetof(H24x7Request, lparCount) == 10);
static_assert(offsetof(H24x7Request, firstChipOrCore) == 12);
static_assert(offsetof(H24x7Request, chipOrCoreCount) == 14);

// Header of the result buffer; numResults H24x7Result blocks follow.
struct H24x7ResultBuffer {
  std::uint8_t interfaceVersion;
  std::uint8_t numResults;
  std::uint8_t rsvd2;
  std::uint8_t failingReqIndex;
  Be32 detailedRc;
  Be64 cecConfigInstanceId;
  Be64 catalogVersionNumber;
  Be64 reserved18;
};
static_assert(sizeof(H24x7ResultBuffer) == 32);
static_assert(offsetof(H24x7ResultBuffer, failingReqIndex) == 3);
static_assert(offsetof(H24x7ResultBuffer, detailedRc) == 4);
static_assert(offsetof(H24x7ResultBuffer, cecConfigInstanceId) == 8);
static_assert(offsetof(H24x7ResultBuffer, catalogVersionNumber) == 16);
static_assert(offsetof(H24x7ResultBuffer, reserved18) == 24);

// A result: this header, then numElementsReturned elements of
// 8 + elementDataSize bytes each.
struct H24x7Result {
  std::uint8_t resultIndex;
  std::uint8_t resultCompleteFlag;  // 0: more elements remain
  Be16 numElementsReturned;
  Be16 elementDataSize;
  Be16 reserved06;
};
static_assert(sizeof(H24x7Result) == 8);
static_assert(offsetof(H24x7Result, numElementsReturned) == 2);
static_assert(offsetof(H24x7Result, elementDataSize) == 4);

// An element: this header, then elementDataSize bytes of 64-bit counters.
struct H24x7ResultElement {
  Be16 lpIndex;
  Be16 chipOrCoreIndex;
  Be32 lparConfigInstanceId;
};
static_assert(sizeof(H24x7ResultElement) == 8);
static_assert(offsetof(H24x7ResultElement, chipOrCoreIndex) == 2);
static_assert(offsetof(H24x7ResultElement, lparConfigInstanceId) == 4);

}  // namespace ombrix
