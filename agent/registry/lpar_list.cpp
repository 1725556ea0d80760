#include "agent/registry/lpar_list.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/core/run_state.h"
#include "agent/core/trace.h"
#include "agent/platform/host.h"
#include "agent/registry/registry_messages.h"
#include "agent/registry/thread_reg.h"
#include "agent/service/morvek_tools.h"
#include "common/pd_msg.h"
#include "common/printable.h"
#include "common/scoped_lock.h"
#include "common/text_field.h"
#include "protocol/wire_records.h"

namespace ombrix {

S_LPARLIST* lpar_list = nullptr;
pthread_mutex_t lparlist_lock = PTHREAD_MUTEX_INITIALIZER;
S_LPARREG gLparSelf{};

namespace {

constexpr const char* kSource = "morvek";

// The peer address each entry was registered from (empty for entries made
// by this agent itself), under lparlist_lock.
char lparOrigin[kLparListSlots][kIpAddrSize];

// The connection that holds an entry's live registration: the one it was
// entered over, while that connection lasts. Its session lets it go before
// closing it, so the descriptor kept here is that connection's as long as
// the entry names it.
struct LiveRegistration {
  const MorvekSocket* connection = nullptr;
  int socket = -1;
};
// Under lparlist_lock, like what follows.
LiveRegistration lparLive[kLparListSlots];
// The partition id each connection registered: one connection registers
// one partition, again and again if it likes, but no other. Entries go
// when their connections end.
std::unordered_map<const MorvekSocket*, std::uint32_t> lparConnectionIds;

// Where a registration command came from: its connection and its address
// as text (empty when it has none, as over a local socket).
struct Peer {
  const MorvekSocket* connection;
  char address[kIpAddrSize];
};

// A host name as the log and the trace show it: a peer chose its bytes.
std::string nameOf(const char (&field)[kLparHostNameSize]) { return printableText(fieldText(field)); }

// A copy of a list that goes out on the wire; its keys are overwritten when
// it is freed.
struct ListFree {
  void operator()(S_LPARLIST* list) const {
    OPENSSL_cleanse(list, sizeof *list);
    std::free(list);
  }
};
using ListCopy = std::unique_ptr<S_LPARLIST, ListFree>;

S_LPARLIST* allocateList() { return static_cast<S_LPARLIST*>(std::calloc(1, sizeof(S_LPARLIST))); }

// A slot's fields, from a registration record or into a list entry; of the
// address the first addressBytes.
void copyEntry(S_LPARREG& to, const S_LPARREG& from, std::size_t addressBytes) {
  to.partitionId = from.partitionId;
  to.version = from.version;
  to.os = from.os;
  to.type = from.type;
  to.proc = from.proc;
  to.authentication = from.authentication;
  std::memcpy(to.key, from.key, kLparKeySize);
  std::memcpy(to.hostName, from.hostName, kLparHostNameSize);
  std::memcpy(to.address, from.address, addressBytes);
}

void freeSlot(S_LPARREG& slot, char (&origin)[kIpAddrSize]) {
  OPENSSL_cleanse(&slot, sizeof slot);
  slot.partitionId.store(kLparFreeSlot);
  origin[0] = '\0';
}

// Forgets every connection; under lparlist_lock.
void forgetConnections() {
  for (LiveRegistration& live : lparLive) live = {};
  lparConnectionIds.clear();
}

// The live registration of `id` is no more, as `by` changed the entry: the
// connection that held it is ended, unless it is by's own. This agent's own
// changes (by nullptr) end no connection. Under lparlist_lock.
void endLive(std::uint32_t id, const Peer* by) {
  LiveRegistration& live = lparLive[id];
  // The session thread that owns the connection sees the end of the stream
  // and closes it; the descriptor stays open until that thread has let go.
  if (by != nullptr && live.connection != nullptr && live.connection != by->connection) {
    ::shutdown(live.socket, SHUT_RDWR);
  }
  live = {};
}

// Why a peer's registration of `id` is not taken, or nullptr when it is.
// Under lparlist_lock.
const char* refusal(std::uint32_t id, const Peer& peer) {
  const auto registered = lparConnectionIds.find(peer.connection);
  if (registered != lparConnectionIds.end() && registered->second != id) {
    return "its connection registered another partition";
  }
  // This agent's own entry (no origin) lasts as long as the agent does.
  if (lpar_list->entry[id].partitionId.load() != kLparFreeSlot && lparOrigin[id][0] == '\0') {
    return "it is this agent's own entry";
  }
  const LiveRegistration& live = lparLive[id];
  if (live.connection != nullptr && live.connection != peer.connection &&
      std::strcmp(peer.address, lparOrigin[id]) != 0) {
    return "a live registration from another address holds it";
  }
  return nullptr;
}

// Enters a registration record from a peer, or from this agent itself
// (peer nullptr).
std::uint32_t lparEnter(const S_LPARREG& record, const Peer* peer) {
  traceIf(kTraceBase, "debug- %s\n", "lpar_add-");
  const std::uint32_t id = record.partitionId.load();
  const std::string name = nameOf(record.hostName);
  // Warnings about this agent's own entry are about no peer.
  const std::string_view from = peer != nullptr ? peer->address : "";
  if (id >= kLparListSlots) {
    reportWarningLimited(Where{kSource}, from, msg::kLparIdTooLarge, id, kLparListSlots);
    return kLparFreeSlot;
  }
  std::string replaced;
  {
    ScopedLock lock(lparlist_lock);
    const char* refused = peer != nullptr ? refusal(id, *peer) : nullptr;
    if (refused != nullptr) {
      if (traceOn(kTraceBase)) {
        PrintBuffer pb(traceFile);
        pb.printf("debug- lpar_add- Partition[%u] from [%s] refused: %s.\n", id, peer->address, refused);
      }
      return kLparFreeSlot;
    }
    S_LPARREG& slot = lpar_list->entry[id];
    if (slot.partitionId.load() != kLparFreeSlot) {
      if (std::memcmp(slot.hostName, record.hostName, kLparHostNameSize) != 0) replaced = nameOf(slot.hostName);
    } else {
      lpar_list->head.nlpars.store(lpar_list->head.nlpars.load() + 1);
    }
    copyEntry(slot, record, kLparAddressSize);
    copyTextField(lparOrigin[id], from);
    endLive(id, peer);
    if (peer != nullptr) {
      lparLive[id] = {peer->connection, peer->connection->socket};
      lparConnectionIds.emplace(peer->connection, id);
    }
  }
  if (!replaced.empty()) {
    reportWarningLimited(Where{kSource}, from, msg::kLparIdReplaced, id, name.c_str(), replaced.c_str());
  }
  traceIf(kTraceBase, "debug- lpar_add- Adding part_id=[%u] lpar hostname=[%s]\n", id, name.c_str());
  return 0;
}

// Removes the entry of that id and host name; for a peer, only when the
// entry was registered from its address.
int lparLeave(const char (&hostName)[kLparHostNameSize], std::uint32_t id, const Peer* peer) {
  traceIf(kTraceBase, "debug- %s\n", "lpar_remove-");
  if (id >= kLparListSlots) return -1;
  std::string refusedFrom;
  int result = -1;
  {
    ScopedLock lock(lparlist_lock);
    S_LPARREG& slot = lpar_list->entry[id];
    if (slot.partitionId.load() != id || std::memcmp(slot.hostName, hostName, kLparHostNameSize) != 0) return -1;
    if (peer != nullptr && (peer->address[0] == '\0' || std::strcmp(peer->address, lparOrigin[id]) != 0)) {
      refusedFrom = lparOrigin[id];
    } else {
      traceIf(kTraceBase, "debug- lpar_remove- Removing slot[%u] partition[%u]: %s\n", id, id, nameOf(hostName).c_str());
      freeSlot(slot, lparOrigin[id]);
      endLive(id, peer);
      const std::uint32_t count = lpar_list->head.nlpars.load();
      if (count != 0) lpar_list->head.nlpars.store(count - 1);
      result = 0;
    }
  }
  if (result != 0 && traceOn(kTraceBase)) {
    PrintBuffer pb(traceFile);
    pb.printf("debug- lpar_remove- Partition[%u] was registered from [%s], not from [%s]: it stays.\n", id,
              refusedFrom.c_str(), peer->address);
  }
  return result;
}

// A registration or deregistration this agent takes: a readable record of
// an agent of this interface version and processor generation that is not
// system-wide itself, sent to a system-wide agent.
bool acceptable(int readRc, const S_LPARREG& record) {
  return readRc == 0 && record.version.load() == gLparSelf.version.load() && record.proc == gLparSelf.proc &&
         record.type != 0 && gLparSelf.type == 0;
}

// Reads the record of command 27 or 28 and answers it with the rc of
// `apply` (-1 for a record not taken); that rc.
template <typename Apply>
std::int32_t registrationCommand(const MorvekSocket& s, std::uint32_t command, std::uint32_t tag, const char* name,
                                 const char* label, Apply apply) {
  traceIf(kTraceBase, "debug- %s\n", name);
  MorvekHeader response = makeHeader(command, tag, kRcUnknownOrMalformed);
  S_LPARREG record{};
  const int rc = socket_read(s, &record, sizeof record, Dump::kNo);
  if (acceptable(rc, record)) {
    // What a peer sent after a name's NUL is no part of it: the list keeps,
    // compares and hands out the text alone.
    clearAfterText(record.hostName);
    clearAfterText(record.address);
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    Peer peer{&s, {}};
    if (getpeername(s.socket, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0) {
      ipAddressString(reinterpret_cast<const sockaddr*>(&address), peer.address, sizeof peer.address);
    }
    response.rc.store(apply(record, peer));
  }
  OPENSSL_cleanse(&record, sizeof record);
  socket_write(s, &response, sizeof response, label);
  return response.rc.load();
}

}  // namespace

void lpar_init_list() {
  traceIf(kTraceBase, "debug- %s\n", "lpar_init_list-");
  S_LPARLIST* list = allocateList();
  if (list == nullptr) reportFatal(Where{kSource}, msg::kStorageAllocFailed);
  ScopedLock lock(lparlist_lock);
  for (std::uint32_t i = 0; i < kLparListSlots; ++i) freeSlot(list->entry[i], lparOrigin[i]);
  forgetConnections();
  lpar_list = list;
}

void lpar_free_list() {
  ScopedLock lock(lparlist_lock);
  if (lpar_list != nullptr) ListFree{}(lpar_list);
  lpar_list = nullptr;
  forgetConnections();
}

void lparConnectionEnds(const MorvekSocket& s) {
  ScopedLock lock(lparlist_lock);
  const auto registered = lparConnectionIds.find(&s);
  if (registered == lparConnectionIds.end()) return;
  LiveRegistration& live = lparLive[registered->second];
  if (live.connection == &s) live = {};
  lparConnectionIds.erase(registered);
}

std::uint32_t lpar_add(const char* hostName, std::uint32_t partitionId, std::uint32_t version, std::uint8_t os,
                       std::uint8_t type, std::uint8_t proc, std::uint8_t authentication, const unsigned char* key,
                       const char* address) {
  S_LPARREG record{};
  copyTextField(record.hostName, {hostName, strnlen(hostName, kLparHostNameSize)});
  record.partitionId.store(partitionId);
  record.version.store(version);
  record.os = os;
  record.type = type;
  record.proc = proc;
  record.authentication = authentication;
  std::memcpy(record.key, key, kLparKeySize);
  copyTextField(record.address, {address, strnlen(address, kLparAddressSize)});
  const std::uint32_t rc = lparEnter(record, nullptr);
  OPENSSL_cleanse(record.key, kLparKeySize);
  return rc;
}

int lpar_remove(const char* hostName, std::uint32_t partitionId) {
  char name[kLparHostNameSize];
  copyTextField(name, {hostName, strnlen(hostName, kLparHostNameSize)});
  return lparLeave(name, partitionId, nullptr);
}

void lparAddSelf() {
  lpar_add(gLparSelf.hostName, gLparSelf.partitionId.load(), gLparSelf.version.load(), gLparSelf.os, gLparSelf.type,
           gLparSelf.proc, gLparSelf.authentication, gLparSelf.key, gLparSelf.address);
}

std::int32_t sys_register(const MorvekSocket& s, std::uint32_t tag) {
  const std::int32_t rc =
      registrationCommand(s, kCmdSysRegister, tag, "sys_register", "sys_register_response",
                          [](const S_LPARREG& record, const Peer& peer) -> std::int32_t {
                            // Clients connect to the address as it stands: it must be one,
                            // not a name, nor anything a shell or a resolver would read.
                            if (!isNumericAddress(record.address)) {
                              traceIf(kTraceBase, "debug- sys_register- Address [%s] refused.\n",
                                      printableText(fieldText(record.address)).c_str());
                              return -1;
                            }
                            return static_cast<std::int32_t>(lparEnter(record, &peer));
                          });
  if (rc == kRcOk) {
    const int watch = regWatchPeer(s.socket);
    if (watch != 0) traceIf(kTraceBase, "debug- sys_register- No keepalive watch: %s (%d).\n", std::strerror(watch), watch);
  }
  return rc;
}

std::int32_t sys_unregister(const MorvekSocket& s, std::uint32_t tag) {
  return registrationCommand(s, kCmdSysUnregister, tag, "sys_unregister", "sys_unregister_response",
                             [](const S_LPARREG& record, const Peer& peer) {
                               return lparLeave(record.hostName, record.partitionId.load(), &peer);
                             });
}

void sys_lparlist(const MorvekSocket& s, std::uint32_t tag) {
  traceIf(kTraceClient, "debug- %s\n", "sys_lparlist");
  const MorvekHeader response = makeHeader(kCmdSysLparList, tag);
  const ListCopy copy(allocateList());
  if (!copy) reportFatal(Where{kSource}, msg::kStorageAllocFailed);
  std::uint32_t copied = 0;
  std::uint32_t number = 0;
  {
    ScopedLock lock(lparlist_lock);
    for (std::uint32_t i = 0; i < kLparListSlots; ++i) {
      const S_LPARREG& slot = lpar_list->entry[i];
      if (slot.partitionId.load() == kLparFreeSlot) continue;
      S_LPARREG& e = copy->entry[copied++];
      e.length.store(sizeof(S_LPARREG));
      copyEntry(e, slot, kLparListAddressCopy);
    }
    number = lpar_list->head.nlpars.load();
  }
  if (copied != number) {
    reportWarningLimited(Where{kSource}, kNoPeer, msg::kLparCountMismatch, static_cast<int>(copied),
                         static_cast<int>(number));
  }
  copy->head.nlpars.store(copied);
  copy->head.length.store(lparListLength(copied));
  socket_write2(s, &response, sizeof response, "syslparlist_response", copy.get(), lparListLength(copied),
                "syslparlist", Dump::kNo);
  if (traceOn(kTraceClient)) dump_lparlist(copy.get());
}

void dump_lparlist(const S_LPARLIST* list) {
  PrintBuffer pb(traceFile);
  const std::uint32_t nlpars = list->head.nlpars.load();
  pb.printf("dump_lparlist- nlpars=[%u]\n", nlpars);
  for (std::uint32_t i = 0; i < nlpars && i < kLparListSlots; ++i) {
    pb.printf("dump_lparlist-    Partition[%u]: %s\n", list->entry[i].partitionId.load(),
              nameOf(list->entry[i].hostName).c_str());
  }
}

}  // namespace ombrix
