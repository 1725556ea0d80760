#include "client/exporter_metrics.h"

#include <charconv>

namespace ombrix::exporter {

namespace {

// The shortest text that reads back as the same double.
std::string number(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc{} ? std::string(text, end) : "NaN";
}

Family& familyOf(Exposition& e, const MetricInfo& m) {
  for (Family& f : e.families) {
    if (std::string_view(f.info.name) == m.name) return f;
  }
  return e.families.emplace_back(Family{m, {}});
}

const char* typeName(MetricType t) { return t == MetricType::kCounter ? "counter" : "gauge"; }

}  // namespace

std::string label(const char* name, std::string_view value) {
  std::string text = std::string(name) + "=\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text + "\"";
}

std::string label(const char* name, std::uint64_t value) { return label(name, std::to_string(value)); }

void expositionAdd(Exposition& e, const MetricInfo& m, const std::string& labels, double value) {
  if (std::isnan(value)) return;
  Family& f = familyOf(e, m);
  f.samples += m.name;
  if (!labels.empty()) f.samples += "{" + labels + "}";
  f.samples += " " + number(value) + "\n";
}

void expositionMerge(Exposition& into, const Exposition& from) {
  for (const Family& f : from.families) familyOf(into, f.info).samples += f.samples;
}

std::string expositionText(const Exposition& e) {
  std::string text;
  for (const Family& f : e.families) {
    text += std::string("# HELP ") + f.info.name + " " + f.info.help + "\n";
    text += std::string("# TYPE ") + f.info.name + " " + typeName(f.info.type) + "\n";
    text += f.samples;
  }
  return text;
}

}  // namespace ombrix::exporter
