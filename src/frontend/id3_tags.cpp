/*
 * Builds ID3 tags as byte vectors in memory; writing them is left to the caller. render_id3v2
 * turns each text that is not empty into a frame, choosing the encoding per frame, and puts the
 * tag header in front once the total size is known. render_id3v1 lays the same texts out in fixed
 * fields. Both pass the genre through genre_text first, so a number and its name give the same
 * tag. No state is kept between calls.
 */
#include "frontend/id3_tags.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "frontend/ascii_text.h"

namespace velqa::frontend {
namespace {

// ID3v1's genres 0..79 and their common extension 80..125.
constexpr std::array<std::string_view, 126> GENRES = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz+Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "AlternRock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychedelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk-Rock",
    "National Folk",
    "Swing",
    "Fast Fusion",
    "Bebop",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avantgarde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "A Cappella",
    "Euro-House",
    "Dance Hall",
};
// The genre table ends at 125, so 255 cannot be mistaken for an entry, and it still fits the one
// genre byte of an ID3v1 tag.
constexpr int NO_GENRE = 255;

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The code points of UTF-8 `text`; nothing when it is not valid UTF-8.
std::optional<std::vector<uint32_t>> code_points(std::string_view text) {
  // The decoding is strict, because the callers use failure as the sign that the bytes are in some
  // other encoding. One bad sequence therefore rejects the whole text, not just a character.
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int extra = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1Fu, extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0Fu, extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07u, extra = 3;
    } else {
      return std::nullopt;
    }
    // The last continuation byte sits at i + extra and must lie inside the text. This keeps the
    // loop below from reading past the end when a sequence is cut off.
    if (i + static_cast<size_t>(extra) >= text.size() && extra > 0) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // The smallest code point that each sequence length may carry. The bytes C0 80 decode to 0
    // with one extra byte, and 0 is below 0x80, so this overlong form is refused. Surrogates are
    // refused too, since encode_text makes its own pairs.
    constexpr std::array<uint32_t, 4> LEAST = {0, 0x80, 0x800, 0x10000};
    if (cp < LEAST[static_cast<size_t>(extra)] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// Frame sizes in ID3v2.3 are plain 32-bit numbers, most significant byte first, unlike the tag's
// own size, which render_id3v2 writes in seven-bit groups.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A text in a frame: ISO-8859-1 for ASCII (and for bytes that are not
// UTF-8, passed as they are), else UTF-16 little-endian behind its
// byte-order mark. `terminated` ends it with the encoding's zero.
struct FrameText {
  uint8_t encoding = 0;  // 0 ISO-8859-1, 1 UTF-16
  std::vector<uint8_t> bytes;
};

// One-byte text results when `utf16` is false and also when the text turns out not to be UTF-8, so
// the caller has to take the encoding from the result or know that the conversion succeeds.
FrameText encode_text(std::string_view text, bool utf16, bool terminated) {
  FrameText t;
  const std::optional<std::vector<uint32_t>> cps = utf16 ? code_points(text) : std::nullopt;
  if (!cps) {
    t.bytes.assign(text.begin(), text.end());
    if (terminated) t.bytes.push_back(0);
    return t;
  }
  t.encoding = 1;
  t.bytes = {0xFF, 0xFE};
  const auto unit = [&t](uint32_t u) {
    t.bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    t.bytes.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (const uint32_t cp : *cps) {
    if (cp >= 0x10000) {
      // Code points above the 16-bit range become a surrogate pair. For U+1F600 the offset is
      // 0xF600: its upper bits 0x3D give 0xD83D, and its lower ten bits 0x200 give 0xDE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  if (terminated) unit(0);
  return t;
}

// Whether a text needs UTF-16: it is not ASCII and it is UTF-8.
bool wants_utf16(std::string_view text) { return !is_ascii(text) && code_points(text); }

// Appends only the ten-byte frame header; the caller must append `body` right after it. The size
// counts the body alone, and the copy stops before the terminating zero of `id`.
void add_frame(std::vector<uint8_t>& out, const char (&id)[5], const std::vector<uint8_t>& body) {
  out.insert(out.end(), id, id + 4);
  put_be32(out, static_cast<uint32_t>(body.size()));
  out.push_back(0);  // flags
  out.push_back(0);
}

void add_text_frame(std::vector<uint8_t>& out, const char (&id)[5], const std::string& text) {
  if (text.empty()) return;
  const FrameText t = encode_text(text, wants_utf16(text), false);
  // The encoding byte belongs to the body and counts in the frame size, so the ASCII title "Abc"
  // makes a body of four bytes.
  std::vector<uint8_t> body{t.encoding};
  body.insert(body.end(), t.bytes.begin(), t.bytes.end());
  add_frame(out, id, body);
  out.insert(out.end(), body.begin(), body.end());
}

// COMM: encoding, language, the description ended by the encoding's zero,
// the text; both in the one encoding the frame names.
void add_comment_frame(std::vector<uint8_t>& out, const std::string& description,
                       const std::string& text) {
  // One encoding byte covers both strings, so if either needs UTF-16 both are converted. The
  // descriptions used in render_id3v2 are plain ASCII, which converts without fail, so they follow
  // the text.
  const bool utf16 = wants_utf16(description) || wants_utf16(text);
  const FrameText d = encode_text(description, utf16, true);
  const FrameText t = encode_text(text, utf16, false);
  std::vector<uint8_t> body{static_cast<uint8_t>(utf16 ? 1 : 0), 'e', 'n', 'g'};
  body.insert(body.end(), d.bytes.begin(), d.bytes.end());
  body.insert(body.end(), t.bytes.begin(), t.bytes.end());
  add_frame(out, "COMM", body);
  out.insert(out.end(), body.begin(), body.end());
}

// ISO-8859-1 of UTF-8 `text` ('?' for what it cannot hold; bytes that are
// not UTF-8 as they are), cut or zero-filled to `size` bytes.
void put_latin1(std::vector<uint8_t>& out, std::string_view text, size_t size) {
  std::vector<uint8_t> bytes;
  if (const std::optional<std::vector<uint32_t>> cps = code_points(text)) {
    // The first 256 code points equal the ISO-8859-1 byte values, so the cast is the whole
    // conversion.
    for (const uint32_t cp : *cps) bytes.push_back(cp < 0x100 ? static_cast<uint8_t>(cp) : '?');
  } else {
    bytes.assign(text.begin(), text.end());
  }
  // Cutting after the conversion counts characters rather than UTF-8 bytes: thirty accented
  // letters fill a 30-byte field exactly, though they took sixty bytes as input.
  bytes.resize(size, 0);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Genre and track numbers: at most three digits.
constexpr size_t SMALL_DIGITS = 3;

}  // namespace

// The id3v1 flag is not looked at: asking for the tag is not a text.
bool TextTags::any_text() const {
  return !title.empty() || !artist.empty() || !album.empty() || !year.empty() || !track.empty() ||
         !genre.empty() || !comment.empty();
}

std::string_view id3v1_genre_name(int number) {
  return number >= 0 && number < static_cast<int>(GENRES.size())
             ? GENRES[static_cast<size_t>(number)]
             : std::string_view();
}

int id3v1_genre_number(std::string_view name) {
  for (size_t i = 0; i < GENRES.size(); ++i)
    if (same_name(GENRES[i], name)) return static_cast<int>(i);
  return NO_GENRE;
}

// "17" becomes "Rock", while "126" lies beyond the table and stays as it is. In the ID3v1 tag such
// a text matches no name and ends up as 255.
std::string genre_text(const std::string& genre) {
  const std::optional<int> n = decimal_digits(genre, SMALL_DIGITS);
  if (n && *n < static_cast<int>(GENRES.size()))
    return std::string(GENRES[static_cast<size_t>(*n)]);
  return genre;
}

std::string gapless_comment(const GaplessInfo& info) {
  char text[160];
  // Fixed field widths keep the text at 116 characters whatever the counts are, which is what lets
  // the tag be rewritten in place. A leading count of 1105 prints as 00000451. Negative counts are
  // raised to 0, as the unsigned casts would turn them into huge values.
  std::snprintf(text, sizeof text, " 00000000 %08" PRIX32 " %08" PRIX32 " %016" PRIX64,
                static_cast<uint32_t>(std::max(info.leading, 0)),
                static_cast<uint32_t>(std::max(info.trailing, 0)),
                static_cast<uint64_t>(std::max<int64_t>(info.music_samples, 0)));
  std::string out = text;
  for (int i = 0; i < 8; ++i) out += " 00000000";
  return out;
}

std::vector<uint8_t> render_id3v2(const TextTags& tags, const GaplessInfo* gapless) {
  std::vector<uint8_t> frames;
  add_text_frame(frames, "TIT2", tags.title);
  add_text_frame(frames, "TPE1", tags.artist);
  add_text_frame(frames, "TALB", tags.album);
  add_text_frame(frames, "TYER", tags.year);
  add_text_frame(frames, "TRCK", tags.track);
  add_text_frame(frames, "TCON", genre_text(tags.genre));
  if (!tags.comment.empty()) add_comment_frame(frames, "", tags.comment);
  if (gapless != nullptr) add_comment_frame(frames, "iTunSMPB", gapless_comment(*gapless));
  // A tag without frames is not written at all, not even its header.
  if (frames.empty()) return {};
  // Header: "ID3", version 3.0, no flags, the size of what follows in four
  // bytes of seven bits each.
  std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0};
  const auto size = static_cast<uint32_t>(frames.size());
  // The top bit of each size byte stays clear, so the four bytes hold 28 bits. A size of 300 is 2
  // * 128 + 44 and is stored as 0, 0, 2, 44.
  for (int shift = 21; shift >= 0; shift -= 7)
    tag.push_back(static_cast<uint8_t>((size >> shift) & 0x7F));
  tag.insert(tag.end(), frames.begin(), frames.end());
  return tag;
}

std::vector<uint8_t> render_id3v1(const TextTags& tags) {
  std::vector<uint8_t> tag = {'T', 'A', 'G'};
  put_latin1(tag, tags.title, 30);
  put_latin1(tag, tags.artist, 30);
  put_latin1(tag, tags.album, 30);
  put_latin1(tag, tags.year, 4);
  // The comment gives up two of its thirty bytes to the zero and the track number. The fields then
  // add up to 3 + 90 + 4 + 28 + 3 = 128 bytes.
  put_latin1(tag, tags.comment, 28);
  tag.push_back(0);  // ID3v1.1: a zero, then the track number
  // Only the part before a slash counts, so "3/12" stores 3. Without a slash find returns npos and
  // the whole text is taken.
  const std::optional<int> track =
      decimal_digits(tags.track.substr(0, tags.track.find('/')), SMALL_DIGITS);
  tag.push_back(static_cast<uint8_t>(track && *track < 256 ? *track : 0));
  tag.push_back(static_cast<uint8_t>(id3v1_genre_number(genre_text(tags.genre))));
  return tag;
}

}  // namespace velqa::frontend
