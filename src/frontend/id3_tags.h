// ID3 tags around the MPEG stream: an ID3v2.3 tag in front (text frames,
// a comment, and the gapless data as the "iTunSMPB" comment that Apple's
// players and ExoPlayer read) and, on request, an ID3v1.1 tag at the end.
// Texts come from the command line as UTF-8; ID3v2 stores ASCII as
// ISO-8859-1 and anything else as UTF-16 with a byte-order mark; ID3v1 holds
// ISO-8859-1 only (other characters become '?') in fields of fixed length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velqa/velqa.h"

namespace velqa::frontend {

struct TextTags {
  std::string title;
  std::string artist;
  std::string album;
  std::string year;     // digits, at most four
  std::string track;    // "N" or "N/M"
  std::string genre;    // a name (a number 0..125 is taken as that genre's name)
  std::string comment;  // the comment without a description, language "eng"
  bool id3v1 = false;   // an ID3v1.1 tag at the end as well

  bool any_text() const;
};

// The genre names of ID3v1 (numbers 0..125), and the number of `name`
// (compared without regard to case), or 255 (no genre) when it has none.
std::string_view id3v1_genre_name(int number);
int id3v1_genre_number(std::string_view name);
// `genre` as the tags store it: a number 0..125 becomes that genre's name.
std::string genre_text(const std::string& genre);

// The iTunSMPB text of a tagged stream: " 00000000", the decoded samples
// before the music, after it and the music's samples in hexadecimal, then
// eight more zero fields.
std::string gapless_comment(const GaplessInfo& info);

// The ID3v2.3 tag of `tags` and, when `gapless` is not null, its iTunSMPB
// comment (fixed length: the tag keeps its size when it is written again
// with the final counts). Empty when there is nothing to hold.
std::vector<uint8_t> render_id3v2(const TextTags& tags, const GaplessInfo* gapless);

// The 128-byte ID3v1.1 tag of `tags` (the track number 0 when it has none).
std::vector<uint8_t> render_id3v1(const TextTags& tags);

}  // namespace velqa::frontend
