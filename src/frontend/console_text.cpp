/*
 * Sends the fixed console texts to a chosen stream through one unformatted write.
 */
#include "frontend/console_text.h"

#include <cstdio>

namespace velqa::frontend {

void print_text(std::string_view text, std::FILE* to) {
  // Written by length, so `text` needs no terminating zero.
  std::fwrite(text.data(), 1, text.size(), to);
}

void print_banner_to(std::FILE* to) {
  print_text(BANNER_TITLE, to);
  print_text(BANNER_NOTICE, to);
  print_text(BANNER_USAGE, to);
}

void print_help_to(std::FILE* to) { print_text(HELP_TEXT, to); }

}  // namespace velqa::frontend
