/*
 * Splits a line into its words, which are views into the caller's text and stay valid only as long
 * as it does; an empty or all-blank line gives none.
 */
#include "agent/pd/pd_text.h"

namespace ombrix {

std::vector<std::string_view> pdWords(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  std::vector<std::string_view> words;
  std::size_t at = line.find_first_not_of(kBlanks);
  while (at != std::string_view::npos) {
    const std::size_t end = line.find_first_of(kBlanks, at);
    words.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : line.find_first_not_of(kBlanks, end);
  }
  return words;
}

}  // namespace ombrix
