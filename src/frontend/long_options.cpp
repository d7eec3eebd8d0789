/*
 * Parses the command line that uses --name options, mixed with the classic letters, into a
 * ConventionalLine. parse_conventional walks the arguments once, sends each long option through
 * parse_long to the setter in its LONG_OPTIONS row, and collects the paths. Setters check one
 * value at a time; combinations are checked after the loop, when the order of the options no
 * longer matters. An empty string means success throughout, and the first error ends the parsing.
 */
#include "frontend/long_options.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "frontend/ascii_text.h"
#include "frontend/options.h"

#ifndef VELQA_BUILD_KIND
// Used when the build defines no kind; version_text then prints "(unknown build)".
#define VELQA_BUILD_KIND "unknown"
#endif

namespace velqa::frontend {
namespace {

std::string quote(std::string_view text) {
  std::string out(1, '\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

// Digits of a whole number in an option's value: without sign, at most nine.
constexpr size_t WHOLE_DIGITS = 9;

// Returns an empty string when no candidate is close, so callers can append the result to their
// message without a test.
std::string suggestion(std::string_view word, std::span<const std::string_view> candidates) {
  const std::string_view near = nearest_word(word, candidates);
  return near.empty() ? std::string() : "; did you mean " + quote(near) + "?";
}

// --- the options -----------------------------------------------------------

std::string set_help(ConventionalLine& line, std::string_view) {
  // The setters share one signature so that they fit the table; those of options without a value
  // ignore the second argument. They return the error text, without the "velqa: " prefix and
  // newline that parse_conventional adds.
  line.help = true;
  return {};
}

std::string set_version(ConventionalLine& line, std::string_view) {
  line.version = true;
  return {};
}

constexpr int32_t MIN_TOTAL_BITRATE = 8;
constexpr int32_t MAX_TOTAL_BITRATE = 448;

std::string set_bitrate(ConventionalLine& line, std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) digits.remove_suffix(1);
  const std::optional<int32_t> kbps = decimal_digits(digits, WHOLE_DIGITS);
  // Only the range is checked here. A value such as 100 passes, although no Layer lists it as a
  // standard bitrate.
  if (!kbps || *kbps < MIN_TOTAL_BITRATE || *kbps > MAX_TOTAL_BITRATE) {
    return "--bitrate: " + quote(value) + " is not a total bitrate in kbit/s (" +
           std::to_string(MIN_TOTAL_BITRATE) + " to " + std::to_string(MAX_TOTAL_BITRATE) +
           ", for example 128)";
  }
  // The total is kept apart from the config because the channel count is not known yet. Resetting
  // config.bitrate to -1 drops an earlier -B, just as a later -B clears total_bitrate in
  // parse_conventional.
  line.total_bitrate = *kbps;
  line.bitrate_given = true;
  line.config.bitrate = -1;
  return {};
}

// The position in the list is the mode number stored in the config, so the order matters. The
// first letters must stay distinct, since set_mode accepts them as short forms.
constexpr std::array<std::string_view, 4> MODE_NAMES = {"stereo", "joint", "dual", "mono"};

std::string set_mode(ConventionalLine& line, std::string_view value) {
  const std::string name = ascii_lower(value);
  for (size_t m = 0; m < MODE_NAMES.size(); ++m) {
    // "joint", "J" and "1" all select mode 1. A single letter is compared only when the value is
    // one character long, so "jo" is refused and gets a suggestion instead.
    if (name == MODE_NAMES[m] || (name.size() == 1 && name[0] == MODE_NAMES[m][0]) ||
        name == std::to_string(m)) {
      line.config.mode = static_cast<int32_t>(m);
      return {};
    }
  }
  return "--mode: " + quote(value) + " is not a mode (stereo, joint, dual or mono)" +
         suggestion(name, MODE_NAMES);
}

std::string set_layer(ConventionalLine& line, std::string_view value) {
  constexpr std::array<std::string_view, 3> ROMAN = {"i", "ii", "iii"};
  const std::string name = ascii_lower(value);
  for (int32_t layer = 1; layer <= 3; ++layer) {
    if (name == std::to_string(layer) || name == ROMAN[static_cast<size_t>(layer - 1)]) {
      line.config.layer = layer;
      return {};
    }
  }
  return "--layer: " + quote(value) + " is not a Layer (1, 2 or 3)";
}

// Ascending order decides ties in set_rate: min_element keeps the first of two equally near rates,
// which is the lower one.
constexpr std::array<int32_t, 6> CODED_RATES = {16000, 22050, 24000, 32000, 44100, 48000};

// Hz ("44100"), or kHz with a "k" or below 1000 ("44.1", "44.1k", "48k").
std::optional<int32_t> rate_in_hz(std::string_view text) {
  bool kilo = false;
  if (text.size() > 3 && ascii_lower(text.substr(text.size() - 3)) == "khz") {
    text.remove_suffix(3);
    kilo = true;
  } else if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    text.remove_suffix(1);
    kilo = true;
  }
  const size_t point = text.find('.');
  // Without a point, find returns npos and substr takes the whole text, so one call serves both
  // forms.
  const std::optional<int32_t> whole = decimal_digits(text.substr(0, point), WHOLE_DIGITS);
  if (!whole) return std::nullopt;
  int32_t fraction_thousandths = 0;
  if (point != std::string_view::npos) {
    const std::string_view fraction = text.substr(point + 1);
    const std::optional<int32_t> digits = decimal_digits(fraction, 3);
    if (!digits) return std::nullopt;
    fraction_thousandths = *digits;
    // Scales the digits to thousandths: in "44.1" the 1 becomes 100, giving 44 * 1000 + 100 =
    // 44100, and in "22.05" the 5 becomes 50, giving 22050.
    for (size_t i = fraction.size(); i < 3; ++i) fraction_thousandths *= 10;
    kilo = true;  // "44.1": a fraction only makes sense in kHz
  }
  if (!kilo && *whole >= 1000) return *whole;
  // Here the number is in kHz, and 1000 kHz or more is refused. That turns down "44100k" and also
  // keeps the multiplication below far from overflow.
  if (*whole >= 1000) return std::nullopt;
  return *whole * 1000 + fraction_thousandths;
}

std::string set_rate(ConventionalLine& line, std::string_view value) {
  const std::optional<int32_t> hz = rate_in_hz(value);
  if (hz && std::find(CODED_RATES.begin(), CODED_RATES.end(), *hz) != CODED_RATES.end()) {
    line.algor_select = *hz;
    return {};
  }
  std::string text = "--rate: " + quote(value) +
                     " is not a coded sample rate (16000, 22050, 24000, 32000, 44100 or "
                     "48000 Hz)";
  // The nearest rate is named only when the value could be read as a number: 40000 leads to 44100,
  // which is 4100 away, while 32000 is 8000 away.
  if (hz) {
    const int32_t nearest = *std::min_element(
        CODED_RATES.begin(), CODED_RATES.end(),
        [&](int32_t a, int32_t b) { return std::abs(a - *hz) < std::abs(b - *hz); });
    text += "; the nearest is " + std::to_string(nearest);
  }
  return text;
}

// --quality and --reference write the same field, so the later one on the line wins.
std::string set_quality(ConventionalLine& line, std::string_view) {
  line.config.quality = 1;
  return {};
}

std::string set_reference(ConventionalLine& line, std::string_view) {
  line.config.quality = 0;
  return {};
}

// A level from 0 to 9 with at most two decimals ("2", "2.5", "0.75").
std::optional<float> vbr_level(std::string_view text) {
  const size_t point = text.find('.');
  const std::optional<int32_t> whole = decimal_digits(text.substr(0, point), WHOLE_DIGITS);
  if (!whole || *whole > 9) return std::nullopt;
  float level = static_cast<float>(*whole);
  if (point != std::string_view::npos) {
    const std::string_view fraction = text.substr(point + 1);
    const std::optional<int32_t> digits = decimal_digits(fraction, 2);
    if (!digits) return std::nullopt;
    // The divisor follows the number of digits written, not their value: "2.5" adds 5/10, while
    // "2.05" also reads as 5 but adds 5/100.
    level += static_cast<float>(*digits) / (fraction.size() == 1 ? 10.0f : 100.0f);
  }
  // The whole part alone lets 9 through, so this second test is what refuses "9.5" and still
  // accepts "9.0".
  return level <= 9.0f ? std::optional<float>(level) : std::nullopt;
}

constexpr float DEFAULT_VBR_LEVEL = 4.0f;

std::string set_vbr(ConventionalLine& line, std::string_view value) {
  // An empty value means a bare --vbr, because parse_long refuses "--vbr=" before it gets here.
  if (value.empty()) {
    line.config.vbr_level = DEFAULT_VBR_LEVEL;
    return {};
  }
  const std::optional<float> level = vbr_level(value);
  if (!level)
    return "--vbr: " + quote(value) + " is not a level (0, best, to 9, smallest; for example 2)";
  line.config.vbr_level = *level;
  return {};
}

// A standard Layer III bitrate bound, total kbit/s (8 to 320).
template <int32_t EncodeConfig::*Field>
std::string set_vbr_bound(ConventionalLine& line, std::string_view value) {
  // The template argument selects both the field to set and the option name in the message.
  // Whether the lower bound exceeds the upper one is left to parse_conventional, as the other
  // bound may still follow.
  const std::optional<int32_t> kbps = decimal_digits(value, WHOLE_DIGITS);
  if (!kbps || *kbps < 8 || *kbps > 320) {
    return std::string(Field == &EncodeConfig::vbr_min_kbps ? "--vbr-min" : "--vbr-max") + ": " +
           quote(value) + " is not a bitrate in kbit/s (8 to 320)";
  }
  line.config.*Field = *kbps;
  return {};
}

std::string set_abr(ConventionalLine& line, std::string_view value) {
  const std::optional<int32_t> kbps = decimal_digits(value, WHOLE_DIGITS);
  if (!kbps || *kbps < 8 || *kbps > 320)
    return "--abr: " + quote(value) + " is not a mean bitrate in kbit/s (8 to 320)";
  line.config.abr_kbps = *kbps;
  return {};
}

// --quiet and --verbose share the verbosity field, so the last one given counts.
std::string set_quiet(ConventionalLine& line, std::string_view) {
  line.verbosity = Verbosity::kQuiet;
  return {};
}

std::string set_verbose(ConventionalLine& line, std::string_view) {
  line.verbosity = Verbosity::kVerbose;
  return {};
}

std::string set_crc(ConventionalLine& line, std::string_view) {
  line.config.crc = 1;
  return {};
}

std::string set_tag(ConventionalLine& line, std::string_view) {
  line.config.info_tag = 1;
  return {};
}

std::string set_no_tag(ConventionalLine& line, std::string_view) {
  line.config.info_tag = 0;
  return {};
}

// The text options: any text but an empty one.
template <std::string TextTags::*Field>
std::string set_text(ConventionalLine& line, std::string_view value) {
  // The member pointer in the table row picks the field, so one template serves the plain text
  // options. Repeating an option replaces the earlier text.
  line.tags.*Field = std::string(value);
  return {};
}

std::string set_year(ConventionalLine& line, std::string_view value) {
  if (!decimal_digits(value, 4))
    return "--year: " + quote(value) + " is not a year (up to four digits, for example 1997)";
  // The text is stored rather than the number, so leading zeros survive.
  line.tags.year = std::string(value);
  return {};
}

// "N" or "N/M", numbers from 1 to 255.
std::string set_track(ConventionalLine& line, std::string_view value) {
  const size_t slash = value.find('/');
  const auto in_range = [](std::string_view part) {
    const std::optional<int32_t> n = decimal_digits(part, WHOLE_DIGITS);
    // The upper limit of 255 lets the number fit the single track byte of an ID3v1.1 tag. The two
    // parts are checked separately, so a number above its total is accepted.
    return n && *n >= 1 && *n <= 255;
  };
  if (!in_range(value.substr(0, slash)) ||
      (slash != std::string_view::npos && !in_range(value.substr(slash + 1)))) {
    return "--track: " + quote(value) + " is not a track number (N or N/TOTAL, 1 to 255)";
  }
  line.tags.track = std::string(value);
  return {};
}

std::string set_id3v1(ConventionalLine& line, std::string_view) {
  line.tags.id3v1 = true;
  return {};
}

// Every long option. A new one is a new row here: the parser, the help
// text and the suggestions for a mistyped name all come from this table.
constexpr LongOption LONG_OPTIONS[] = {
    {"bitrate", "N", "total kbit/s, a standard bitrate (default 128, mono 64)", set_bitrate},
    {"mode", "MODE", "stereo, joint, dual or mono (default joint)", set_mode},
    {"layer", "L", "MPEG audio Layer 1, 2 or 3 (default 3)", set_layer},
    {"rate", "HZ", "coded sample rate in Hz (default: near the input's)", set_rate},
    {"quality", "", "the quality coder (the default)", set_quality},
    {"reference", "", "the reference coder of the classic command line", set_reference},
    {"vbr", "[=Q]", "variable bitrate at level Q, 0 best to 9 smallest (default 4)", set_vbr},
    {"vbr-min", "N", "with --vbr/--abr: no frame below N kbit/s",
     set_vbr_bound<&EncodeConfig::vbr_min_kbps>},
    {"vbr-max", "N", "with --vbr/--abr: no frame above N kbit/s",
     set_vbr_bound<&EncodeConfig::vbr_max_kbps>},
    {"abr", "N", "variable bitrate averaging N kbit/s", set_abr},
    {"crc", "", "a CRC-16 in every frame (16 bits of each frame's budget)", set_crc},
    {"tag", "", "Layer III gapless Info tag frame (default; --reference: off)", set_tag},
    {"no-tag", "", "no Info tag frame, no gapless data in the ID3v2 tag", set_no_tag},
    {"title", "TEXT", "ID3v2 title (UTF-16 when it is not ASCII)", set_text<&TextTags::title>},
    {"artist", "TEXT", "ID3v2 artist", set_text<&TextTags::artist>},
    {"album", "TEXT", "ID3v2 album", set_text<&TextTags::album>},
    {"year", "YEAR", "ID3v2 year, up to four digits", set_year},
    {"track", "N[/M]", "ID3v2 track number, or number and total", set_track},
    {"genre", "TEXT", "ID3v2 genre: a name, or an ID3v1 genre number", set_text<&TextTags::genre>},
    {"comment", "TEXT", "ID3v2 comment", set_text<&TextTags::comment>},
    {"id3v1", "", "an ID3v1 tag at the end too (fields cut to 30 characters)", set_id3v1},
    {"quiet", "", "no progress and no summary; errors only", set_quiet},
    {"verbose", "", "also the settings the encoder chose", set_verbose},
    {"help", "", "this text", set_help},
    {"version", "", "name, version and build", set_version},
};

// Matches the full name exactly and with regard to case. The pointer refers to the static table
// and stays valid for the whole run.
const LongOption* find_option(std::string_view name) {
  for (const LongOption& option : LONG_OPTIONS)
    if (option.name == name) return &option;
  return nullptr;
}

std::vector<std::string_view> option_names() {
  std::vector<std::string_view> names;
  for (const LongOption& option : LONG_OPTIONS) names.push_back(option.name);
  return names;
}

// Counts the insertions, deletions and replacements that turn one word into the other, keeping a
// single row of the usual table. "mdoe" and "mode" are 2 apart, since a swap of neighbours counts
// as two replacements.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is saved before it is overwritten, because the next column needs it as its
      // diagonal neighbour.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Parses one "--name[=value]" at args[i]; may take args[i + 1] as its value.
std::string parse_long(std::span<const char* const> args, size_t& i, ConventionalLine& line) {
  const std::string_view text(args[i]);
  const size_t equals = text.find('=');
  // The two dashes are known to be there. For "--vbr=2" the equals sign is at 5, so three
  // characters from position 2 give "vbr".
  const std::string_view name =
      text.substr(2, equals == std::string_view::npos ? text.npos : equals - 2);
  const LongOption* option = find_option(name);
  if (option == nullptr) {
    const std::vector<std::string_view> names = option_names();
    // Lower case is used only to find the suggestion: "--Bitrate" is still refused, but the
    // message points to '--bitrate'.
    const std::string_view near = nearest_word(ascii_lower(name), names);
    return "unknown option " + quote(text.substr(0, equals)) +
           (near.empty() ? " (see velqa --help)"
                         : "; did you mean " + quote("--" + std::string(near)) + "?");
  }
  const std::string dashed = "--" + std::string(option->name);
  // The value text of the table row decides the syntax: empty for none, a leading '[' for an
  // optional value, anything else for a required one.
  if (option->value.empty()) {
    if (equals != std::string_view::npos) return dashed + " takes no value";
    return option->apply(line, {});
  }
  // An optional value ("[=Q]") comes only after "=".
  if (option->value.front() == '[') {
    if (equals == std::string_view::npos) {
      // This is only noted, not refused, because the next word may well be the input path. In
      // "--vbr 2 in.wav out.mp3" the 2 becomes a third path, and parse_conventional then shows
      // this note as the error.
      if (i + 1 < args.size() && args[i + 1] != nullptr && args[i + 1][0] != '-')
        line.detached_optional = "'" + dashed + " " + args[i + 1] +
                                 "': the value goes after '=' (" + dashed + "=" + args[i + 1] +
                                 "); here '" + args[i + 1] + "' is a path";
      return option->apply(line, {});
    }
    if (equals + 1 == text.size()) return dashed + ": the value after '=' is missing";
    return option->apply(line, text.substr(equals + 1));
  }
  std::string_view value;
  if (equals != std::string_view::npos) {
    value = text.substr(equals + 1);
  } else if (i + 1 < args.size() && args[i + 1] != nullptr) {
    // `i` is the caller's loop index, so advancing it keeps the value from being parsed again as
    // an argument. The next word is taken even if it begins with a dash.
    value = args[++i];
  } else {
    return dashed + " needs a value (" + std::string(option->value) + ")";
  }
  return option->apply(line, value);
}

}  // namespace

std::span<const LongOption> long_options() { return LONG_OPTIONS; }

// A lone "--" is enough. The second character is read only after the first was a dash, so an empty
// argument is not read past its terminator.
bool is_conventional(std::span<const char* const> args) {
  for (const char* arg : args)
    if (arg != nullptr && arg[0] == '-' && arg[1] == '-') return true;
  return false;
}

std::string_view nearest_word(std::string_view word, std::span<const std::string_view> candidates) {
  if (word.size() >= 2) {
    // Prefixes win over spelling distance, and among several the first in the list is returned:
    // "ver" gives "verbose", which stands before "version" in the table. One letter is too little
    // to count as an abbreviation.
    for (const std::string_view c : candidates)
      if (c.substr(0, word.size()) == word) return c;  // an abbreviation
  }
  std::string_view best;
  // Words of up to eight letters may differ by two edits, and one of nine letters by three. The 1
  // is added because the comparison below is strict, which also makes the earlier candidate win a
  // tie.
  size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string_view c : candidates) {
    const size_t d = edit_distance(word, c);
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

ConventionalLine parse_conventional(std::span<const char* const> args) {
  ConventionalLine line;
  std::vector<std::string> paths;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == nullptr) continue;
    const std::string_view text(args[i]);
    std::string error;
    // A lone "-" is a path because it names a standard stream, and after "--" even words with a
    // leading dash are paths. What passes this test has at least two characters, which text[1] and
    // substr(2) below rely on.
    if (options_ended || text.empty() || text[0] != '-' || text == "-") {
      paths.emplace_back(text);
      continue;
    }
    if (text == "--") {
      options_ended = true;
      continue;
    }
    if (text[1] == '-') {
      error = parse_long(args, i, line);
    } else {
      const char letter = option_letter(text);
      // Looks at the following word before the letter is applied, so that a value separated from
      // its letter gets its own message instead of being taken for a path.
      if (i + 1 < args.size() && args[i + 1] != nullptr) {
        line.error = detached_value_error(text, args[i + 1]);
        if (!line.error.empty()) return line;
      }
      if (!apply_letter(letter, text_to_int(text.substr(2)), line.config, line.algor_select)) {
        error = "unknown option " + quote(text) +
                " (the letters are -A -B -F -H -L -M -N -P -S -T -Z; see velqa --help)";
      } else if (letter == 'H') {
        line.help = true;
      } else if (letter == 'B') {
        line.total_bitrate = 0;  // the later of -B and --bitrate wins
        line.bitrate_given = true;
      }
    }
    if (!error.empty()) {
      line.error = "velqa: " + error + "\n";
      return line;
    }
    if (line.help || line.version) return line;  // nothing behind them is looked at
  }
  // Comes before the general message about a third path, since the misplaced value is the likelier
  // cause and the note says how to write it.
  if (paths.size() > 2 && !line.detached_optional.empty()) {
    line.error = "velqa: " + line.detached_optional + "\n";
    return line;
  }
  if (paths.size() > 2) {
    line.error = "velqa: one input and one output only: " + quote(paths[2]) + " is a third path\n";
    return line;
  }
  if (paths.empty()) {
    line.error = "velqa: no input file (velqa IN.wav OUT.mp3; see velqa --help)\n";
    return line;
  }
  settle_mode(line.config, line.mono_downmix);
  // Tested here rather than in the setters, so that "--tag --layer 2" and "--layer 2 --tag" are
  // refused alike. Only an explicit --tag makes info_tag positive.
  if (line.config.info_tag > 0 && (line.config.layer == 1 || line.config.layer == 2)) {
    line.error = "velqa: --tag: the Info tag is Layer III's; Layers I and II have none\n";
    return line;
  }
  // Level 0 is a real level, the best one, so the test is for 0 or more and a negative level means
  // none. For a mean bitrate, 0 or less means not given.
  const bool variable = line.config.vbr_level >= 0.0f || line.config.abr_kbps > 0;
  if (variable && (line.config.layer == 1 || line.config.layer == 2)) {
    line.error =
        "velqa: --vbr/--abr: variable bitrate is for Layer III only; Layers I and II code a "
        "constant bitrate (use --bitrate)\n";
    return line;
  }
  if (variable && line.config.quality == 0) {
    line.error = "velqa: --vbr/--abr: variable bitrate is the quality coder's; drop --reference\n";
    return line;
  }
  // bitrate_given is set by -B as well as --bitrate, so either of them conflicts with a variable
  // bitrate.
  if (variable && line.bitrate_given) {
    line.error =
        "velqa: --bitrate and --vbr/--abr: choose a bitrate or a level, not both "
        "(--vbr-min/--vbr-max bound a variable one)\n";
    return line;
  }
  if ((line.config.vbr_min_kbps > 0 || line.config.vbr_max_kbps > 0) && !variable) {
    line.error = "velqa: --vbr-min/--vbr-max bound a variable bitrate: add --vbr or --abr\n";
    return line;
  }
  // The bounds are compared only when an upper one is set; --vbr-min alone would otherwise exceed
  // an unset maximum.
  if (line.config.vbr_max_kbps > 0 && line.config.vbr_min_kbps > line.config.vbr_max_kbps) {
    line.error = "velqa: --vbr-min is above --vbr-max\n";
    return line;
  }
  line.input_path = paths[0];
  if (paths.size() == 2) {
    line.output_path = paths[1];
  } else if (line.input_path == "-") {
    line.error = "velqa: name the output (a file, or - for standard output)\n";
  } else {
    line.output_path = derived_output_path(line.input_path, line.config.layer);
  }
  return line;
}

std::string derived_output_path(const std::string& input_path, int32_t layer) {
  const size_t slash = input_path.rfind('/');
  const size_t dot = input_path.rfind('.');
  // A dot counts only after the last slash and not directly behind it. "mix.d/talk" becomes
  // "mix.d/talk.mp3", and "a/.wav" keeps its name and becomes "a/.wav.mp3", while "a/b.wav"
  // becomes "a/b.mp3".
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = has_extension ? input_path.substr(0, dot) : input_path;
  // Any layer value other than 1 and 2, an unset one included, gets the Layer III extension.
  const char* extension = layer == 1 ? ".mp1" : layer == 2 ? ".mp2" : ".mp3";
  return stem + extension;
}

std::string conventional_help_text() {
  std::string text =
      "Usage: velqa [OPTION]... INPUT [OUTPUT]\n"
      "Encodes an audio file (WAV, FLAC, AIFF, W64, RF64, CAF, Ogg; 8- to 32-bit or\n"
      "float samples, any channels, any rate) into an MPEG audio stream: Layer III\n"
      "(.mp3) by default, Layer II (.mp2) or Layer I (.mp1).\n"
      "INPUT or OUTPUT '-' is standard input or output; without OUTPUT the input's\n"
      "name with the Layer's extension.\n"
      "\n"
      "Recommended:\n"
      "  velqa --bitrate 128 in.wav out.mp3            music: 128 kbit/s joint stereo\n"
      "  velqa --bitrate 192 in.wav out.mp3            music, higher quality\n"
      "  velqa --mode mono --bitrate 64 talk.wav       speech (talk.mp3)\n"
      "  velqa --layer 2 --bitrate 256 in.wav out.mp2  broadcast MP2\n"
      "  velqa --quality master24.flac out.mp3         FLAC, 24-bit, 96 kHz, 5.1\n"
      "  flac -dc in.flac | velqa --quality - out.mp3  from a pipe\n"
      "  velqa --quality in.wav - | mpg123 -           to a pipe\n"
      "  velqa --vbr=2 in.wav out.mp3                  variable bitrate, level 2\n"
      "\n"
      "Options (--name=value or --name value):\n";
  for (const LongOption& option : LONG_OPTIONS) {
    std::string left = "  --";
    left.append(option.name);
    if (!option.value.empty()) {
      if (option.value.front() != '[') left.push_back(' ');  // "--vbr[=Q]"
      left.append(option.value);
    }
    // Pads the left side so that the descriptions start in column 20; a longer one would still be
    // followed by two spaces.
    left.resize(std::max<size_t>(left.size() + 2, 20), ' ');
    text.append(left).append(option.help).push_back('\n');
  }
  text +=
      "\n"
      "The classic letters (the value right behind the letter):\n"
      "  -Llayer         1, 2 or 3\n"
      "  -Bbitrate       kbit/s per channel: -B64 is 128 kbit/s in stereo (any value;\n"
      "                  one off the standard list gives a free-format stream)\n"
      "  -Mmode          0 stereo, 1 joint, 2 dual, 3 mono\n"
      "  -Nnsbstereo     joint stereo: subbands coded in full stereo (4, 8, 12, 16)\n"
      "  -Sfilter        0 no input filter, 1 DC-blocking filter\n"
      "  -Pnpass         Layers I/II: model passes per frame, 0 to 2\n"
      "  -Aalgor_select  coded rate: 0 near the input's, 1 MPEG-1, 2 MPEG-2, or in Hz\n"
      "  -Fhz            upper audio frequency coded, in Hz\n"
      "  -Tlines         Layer III at 16-24 kHz: stereo lines pulled to their mean\n"
      "  -Zlines         FFT lines of the psychoacoustic model\n"
      "  -H              this text\n"
      "\n"
      "With any --option, messages go to standard error only, Ctrl-C ends the\n"
      "stream where it is (exit status 130), and the defaults are the ones above.\n"
      "A command line of letters only is the classic one: its console text on\n"
      "standard output, a key stops it, the reference coder and its defaults.\n"
      "Exit status: 0 done, 1 failed, 2 a command line or bitrate refused, 130 Ctrl-C.\n"
      "See man velqa.\n";
  return text;
}

std::string version_text() {
  return std::string("velqa ") + VELQA_VERSION_STRING + " (" + VELQA_BUILD_KIND + " build)\n";
}

}  // namespace velqa::frontend
