#include "common/report_limit.h"

#include "common/messages.h"

namespace ombrix {

bool ReportLimiter::offer(const MessageDef& m, std::string_view peer, const std::string& text, const Where& at,
                          Clock::time_point now, std::vector<std::string>& lines) {
  expire(now, false, lines);
  Key key{&m, std::string(peer), false};
  auto it = bursts_.find(key);
  if (it == bursts_.end() && !peer.empty() && peers_ >= kMostPeers) {
    key = Key{&m, std::string(), true};
    it = bursts_.find(key);
  }
  if (it != bursts_.end()) {
    Burst& burst = it->second;
    ++burst.heldBack;
    burst.text = text;
    burst.at = at;
    return false;
  }
  if (!key.shared && !peer.empty()) ++peers_;
  bursts_.emplace(std::move(key), Burst{now, 0, std::string(), at});
  return true;
}

void ReportLimiter::expire(Clock::time_point now, bool all, std::vector<std::string>& lines) {
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    const auto& [key, burst] = *it;
    if (!all && now - burst.start < kBurst) {
      ++it;
      continue;
    }
    if (burst.heldBack != 0) lines.push_back(summary(key, burst));
    if (!key.shared && !key.peer.empty()) --peers_;
    it = bursts_.erase(it);
  }
}

std::string ReportLimiter::summary(const Key& key, const Burst& burst) const {
  std::string told;
  if (key.shared) {
    told = formatText(catalogText(msg::kWarningHeldBackOthers), burst.heldBack);
  } else if (key.peer.empty()) {
    told = formatText(catalogText(msg::kWarningRepeated), burst.heldBack);
  } else {
    told = formatText(catalogText(msg::kWarningHeldBack), burst.heldBack, key.peer.c_str());
  }
  return buildReport(msg::kWarningPrefix, burst.text + told, burst.at);
}

}  // namespace ombrix
