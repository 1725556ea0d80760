/*
 * Lets the first warning of a burst through and folds its repeats into one summary line. An offer
 * first ends the bursts whose time is over, then looks up its message and peer: a hit is counted
 * and held back, a miss starts a burst. No timer runs here, so a summary waits for the next offer
 * or expire call.
 */
#include "common/report_limit.h"

#include <algorithm>

#include "common/messages.h"

namespace ombrix {

bool ReportLimiter::offer(const MessageDef& m, std::string_view peer, const std::string& text, const Where& at,
                          Clock::time_point now, std::vector<std::string>& lines, std::string_view name) {
  expire(now, false, lines);
  Key key{&m, std::string(peer), false};
  auto it = bursts_.find(key);
  // The count is of bursts, so one peer with two messages takes two of the 64 places. A burst
  // already open is still found above, and warnings without a peer keep their own.
  if (it == bursts_.end() && !peer.empty() && peers_ >= kMostPeers) {
    key = Key{&m, std::string(), true};
    it = bursts_.find(key);
  }
  if (it != bursts_.end()) {
    Burst& burst = it->second;
    ++burst.heldBack;
    burst.text = text;
    burst.at = at;
    std::string held(name);
    if (key.shared) held = name.empty() ? std::string(peer) : held + " from " + std::string(peer);
    if (!held.empty() && std::find(burst.names.begin(), burst.names.end(), held) == burst.names.end()) {
      if (burst.names.size() < kMostNames) {
        burst.names.push_back(std::move(held));
      } else {
        burst.namesLeftOut = true;
      }
    }
    return false;
  }
  if (!key.shared && !peer.empty()) ++peers_;
  bursts_.emplace(std::move(key), Burst{now, 0, std::string(), at, {}, false});
  return true;
}

void ReportLimiter::expire(Clock::time_point now, bool all, std::vector<std::string>& lines) {
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    const auto& [key, burst] = *it;
    // Repeats don't move the start, so a steady stream is still summed up once per kBurst.
    if (!all && now - burst.start < kBurst) {
      ++it;
      continue;
    }
    if (burst.heldBack != 0) lines.push_back(summary(key, burst));
    // Mirrors the test in offer, and comes before the erase because key refers into the entry.
    if (!key.shared && !key.peer.empty()) --peers_;
    it = bursts_.erase(it);
  }
}

std::string ReportLimiter::summary(const Key& key, const Burst& burst) const {
  std::string told;
  std::string names;
  for (const auto& held : burst.names) names += (names.empty() ? "" : ", ") + held;
  if (burst.namesLeftOut) names += ", ...";
  if (key.shared && !names.empty()) {
    told = formatText(catalogText(msg::kWarningHeldBackOthersNamed), burst.heldBack, names.c_str());
  } else if (key.shared) {
    told = formatText(catalogText(msg::kWarningHeldBackOthers), burst.heldBack);
  } else if (!key.peer.empty() && !names.empty()) {
    told = formatText(catalogText(msg::kWarningHeldBackNamed), burst.heldBack, key.peer.c_str(), names.c_str());
  } else if (key.peer.empty()) {
    told = formatText(catalogText(msg::kWarningRepeated), burst.heldBack);
  } else {
    told = formatText(catalogText(msg::kWarningHeldBack), burst.heldBack, key.peer.c_str());
  }
  return buildReport(msg::kWarningPrefix, burst.text + told, burst.at);
}

}  // namespace ombrix
