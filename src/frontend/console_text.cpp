#include "frontend/console_text.h"

#include <cstdio>

namespace velqa::frontend {

void print_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_banner() {
  print_text(BANNER_TITLE);
  print_text(BANNER_NOTICE);
  print_text(BANNER_USAGE);
}

void print_help() { print_text(HELP_TEXT); }

}  // namespace velqa::frontend
