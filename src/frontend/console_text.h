// Fixed console texts of the program: banner, usage, help, prompts and the
// failure messages. They are printed exactly as written here.
#pragma once

#include <cstdio>
#include <string_view>

namespace velqa::frontend {

inline constexpr std::string_view BANNER_TITLE =
    "\n  file-file MPEG Layer I/II/III audio encode v3.0/32\n";
// One line, starts with a blank, no newline at the end; it carries the
// program's version (the title line's is a fixed text).
inline constexpr std::string_view BANNER_NOTICE =
    " velqa " VELQA_VERSION_STRING
    ": WAV, FLAC, AIFF and other audio files to MPEG-1/2 Layer I, II or III";
inline constexpr std::string_view BANNER_USAGE =
    "\n\n useage: velqa wave_file mpeg_file  -Llayer -Bbitrate -Mmode\n"
    "            -Nnsbstereo -Sfilter_select -Pnpass -Aalgor_select -Help";

inline constexpr std::string_view HELP_TEXT =
    "\nlayer"
    "\n          layer = 1 for Layer I, = 2 for Layer II, default = Layer III"
    "\nbitrate"
    "\n          Per channel bitrate in kbits per second."
    "\n          Encoder will choose if -1. (default)"
    "\nmode"
    "\n          Select encoding mode:  stereo=0 joint=1 dual=2 mono=3."
    "\nnsbstereo"
    "\n          Applies to joint stereo mode only.  Number of subbands to"
    "\n          encode in true stereo.  Valid values are 4, 8, 12, and 16."
    "\n          The encoder limits choices to valid values.  The encoder"
    "\n          will make a default selection if nsbstereo = -1."
    "\nfilter_select (floating point velqa only)"
    "\n          Selects input filtering:  no filter = 0,  DC blocking"
    "\n          filter = 1."
    "\n          if filter = -1 the encoder will choose (default)"
    "\nnpass (floating point velqa only)"
    "\n          Number of times acoustic model is run per frame.  Valid"
    "\n          numbers are 0, 1, 2.  If npass = -1 encoder will choose."
    "\nalgor_select  0 = track input, 1=MPEG-1, 2=MPEG-2, xxxxx=sample_rate";

inline constexpr std::string_view STOP_KEY_PROMPT = "\n\n  <press any key to stop encoder>";

inline constexpr std::string_view MSG_CANNOT_ALLOCATE_BUFFER = "\n CANNOT ALLOCATE BUFFER";
inline constexpr std::string_view MSG_CANNOT_OPEN_INPUT_FILE = "\n CANNOT_OPEN_INPUT_FILE";
inline constexpr std::string_view MSG_UNRECOGNIZED_PCM_FILE_TYPE = "\n UNRECOGNIZED PCM FILE TYPE";
inline constexpr std::string_view MSG_UNSUPPORTED_PCM_FILE_TYPE = "\n UNSUPPORTED PCM FILE TYPE";
inline constexpr std::string_view MSG_CANNOT_CREATE_OUTPUT_FILE = "\n CANNOT CREATE OUTPUT FILE";
inline constexpr std::string_view MSG_DECODER_INIT_FAIL = "\n DECODER INIT FAIL";
inline constexpr std::string_view MSG_FILE_WRITE_ERROR = "\n FILE WRITE ERROR";
inline constexpr std::string_view MSG_FILE_READ_ERROR = "\n FILE READ ERROR";

// Writes `text` to `to` (standard output by default) as it is (no newline
// added).
void print_text(std::string_view text, std::FILE* to = stdout);
// The banner: title, notice and usage lines.
void print_banner_to(std::FILE* to);
inline void print_banner() { print_banner_to(stdout); }
// The help text of -H (no newline at its end).
void print_help_to(std::FILE* to);
inline void print_help() { print_help_to(stdout); }

}  // namespace velqa::frontend
