// Matching console lines whose numbers vary: a pattern is literal text in
// which '#' stands for one or more characters of a number or a clock
// (digits, '.' and ':') and '*' for any text, also none. (Simpler than
// std::regex, which GCC warns about inside its own headers in sanitizer
// builds.)
#pragma once

#include <string>
#include <string_view>

namespace velqa::cli_test {

inline bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; }

// True when all of `text` matches `pattern`.
inline bool matches(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  const char p = pattern[0];
  if (p == '*') {
    for (size_t skip = 0; skip <= text.size(); ++skip)
      if (matches(text.substr(skip), pattern.substr(1))) return true;
    return false;
  }
  if (p == '#') {
    for (size_t n = 0; n < text.size() && is_number_char(text[n]); ++n)
      if (matches(text.substr(n + 1), pattern.substr(1))) return true;
    return false;
  }
  return !text.empty() && text[0] == p && matches(text.substr(1), pattern.substr(1));
}

// True when some part of `text` matches `pattern`.
inline bool contains_match(std::string_view text, std::string_view pattern) {
  for (size_t at = 0; at <= text.size(); ++at) {
    std::string candidate(pattern);
    candidate.push_back('*');
    if (matches(text.substr(at), candidate)) return true;
  }
  return false;
}

}  // namespace velqa::cli_test
