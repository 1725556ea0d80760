// The bursts of the limited warnings (reportWarningLimited): warnings that
// peers can cause at will are kept apart per message and peer address, so
// that a count held back is told about the peer that caused it, and a
// burst's count is logged when the burst ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/pd_msg.h"

namespace ombrix {

// Not locked: its user serialises the calls. Time is given by the caller.
class ReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kBurst = std::chrono::seconds(kReportBurstSeconds);
  // Bursts about this many peers are kept apart at once; while that many
  // last, the warnings about further peers share one burst per message.
  static constexpr std::size_t kMostPeers = 64;

  // Names a burst keeps of those it held back; further ones are only
  // counted in the summary's "...".
  static constexpr std::size_t kMostNames = 16;

  // Offers a warning (its message text, without prefix or place, and the
  // name it is about, if any): true when it starts a burst and is to be
  // logged. First appends to `lines` the summaries of the bursts that have
  // ended by now.
  bool offer(const MessageDef& m, std::string_view peer, const std::string& text, const Where& at,
             Clock::time_point now, std::vector<std::string>& lines, std::string_view name = {});

  // Appends the summaries of the bursts that have ended by now (of every
  // burst when `all`) and forgets those bursts.
  void expire(Clock::time_point now, bool all, std::vector<std::string>& lines);

  bool empty() const { return bursts_.empty(); }
  void clear() { bursts_.clear(); }

 private:
  struct Key {
    const MessageDef* message;
    std::string peer;
    bool shared;  // the burst of the peers beyond kMostPeers
    bool operator<(const Key& other) const {
      return std::tie(message, peer, shared) < std::tie(other.message, other.peer, other.shared);
    }
  };
  struct Burst {
    Clock::time_point start;
    unsigned heldBack = 0;
    // The last warning held back, repeated in the summary.
    std::string text;
    Where at;
    // The distinct names held back (in a shared burst, each with its
    // address), and whether more were left out.
    std::vector<std::string> names;
    bool namesLeftOut = false;
  };

  std::string summary(const Key& key, const Burst& burst) const;

  std::map<Key, Burst> bursts_;
  std::size_t peers_ = 0;  // bursts that are not shared
};

}  // namespace ombrix
