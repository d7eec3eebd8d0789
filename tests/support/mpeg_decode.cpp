/*
 * Decodes MPEG audio with libmpg123 and, apart from that library, reads frame headers and checks
 * frame CRCs from the raw bytes, so tests can compare two views of one stream. Both decode
 * functions run the same feed-and-decode loop and differ in the sample type they request and in
 * where their callback puts the audio. The header functions work on fields that parse_frame_header
 * has filled, and return 0 for values they cannot resolve. The rest builds test input (sine, WAV
 * and raw PCM bytes), moves files, and scores decoded audio against a reference.
 */
#include "mpeg_decode.h"

#include <mpg123.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace velqa::test {

namespace {

// Decodes `stream` with libmpg123 in `encoding`, handing each frame's bytes
// to `take`; fills the fields of `out` but its samples.
template <typename Take>
void decode_with(const std::vector<uint8_t>& stream, long resync_limit, int encoding,
                 DecodedStream& out, Take take) {
  // A function-local static runs the library set-up once per process, however many streams are
  // decoded. On this and the other early returns `out.ok` keeps its default, false.
  static const bool initialised = [] { return mpg123_init() == MPG123_OK; }();
  if (!initialised) return;
  int err = 0;
  mpg123_handle* mh = mpg123_new(nullptr, &err);
  if (!mh) return;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // By default a lost sync is an error, not a search.
  mpg123_param(mh, MPG123_RESYNC_LIMIT, resync_limit, 0);
  // Clearing the format list and then admitting one encoding pins the output sample type. The
  // callbacks cast the raw bytes to that type, so a different encoding would be misread.
  mpg123_format_none(mh);
  for (long r : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
    mpg123_format(mh, r, MPG123_MONO | MPG123_STEREO, encoding);
  if (mpg123_open_feed(mh) != MPG123_OK) {
    mpg123_delete(mh);
    return;
  }
  // The whole stream is fed at once, so MPG123_NEED_MORE in the loop below means the input is used
  // up, not that more will follow.
  mpg123_feed(mh, stream.data(), stream.size());
  bool done = false;
  while (!done) {
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    int rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
    switch (rc) {
      // A format report comes ahead of the audio it describes. If the format changes mid-stream,
      // the later rate and channel count replace the earlier ones.
      case MPG123_NEW_FORMAT: {
        int enc = 0;
        mpg123_getformat(mh, &out.rate, &out.channels, &enc);
        break;
      }
      case MPG123_OK:
        ++out.frames;
        // The buffer belongs to the decoder handle and is reused, so `take` has to copy the bytes
        // before the next decode call.
        take(audio, bytes);
        break;
      case MPG123_NEED_MORE:
      case MPG123_DONE:
        done = true;
        break;
      default:
        ++out.errors;
        out.log += mpg123_strerror(mh);
        out.log += '\n';
        // Decoding goes on after an error to collect more log lines, but ends at the 17th so a
        // badly broken stream cannot flood the log.
        if (out.errors > 16) done = true;
        break;
    }
  }
  // Tells only that no error was counted; how much was decoded is in `frames`.
  out.ok = out.errors == 0;
  mpg123_delete(mh);
}

}  // namespace

DecodedStream decode_mpeg(const std::vector<uint8_t>& stream, long resync_limit) {
  DecodedStream out;
  decode_with(stream, resync_limit, MPG123_ENC_SIGNED_16, out,
              [&](const unsigned char* audio, size_t bytes) {
                const auto* samples = reinterpret_cast<const int16_t*>(audio);
                out.pcm.insert(out.pcm.end(), samples, samples + bytes / 2);
              });
  return out;
}

DecodedStream decode_mpeg_float(const std::vector<uint8_t>& stream, std::vector<float>& samples) {
  DecodedStream out;
  // Cleared before decoding, so samples of an earlier call never survive, even when the decoder
  // cannot be opened.
  samples.clear();
  decode_with(stream, 0, MPG123_ENC_FLOAT_32, out, [&](const unsigned char* audio, size_t bytes) {
    const auto* values = reinterpret_cast<const float*>(audio);
    samples.insert(samples.end(), values, values + bytes / sizeof(float));
  });
  return out;
}

bool parse_frame_header(const uint8_t* p, FrameHeader& h) {
  // Twelve set bits are required, which leaves the next bit free to be the id. The caller must
  // provide four readable bytes; `h` is untouched on failure.
  if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;
  h.id = (p[1] >> 3) & 1;
  // The field counts downwards: 3 is Layer I, 1 is Layer III. The reserved value 0 becomes layer
  // 4, which header_kbps turns into 0.
  h.layer = 4 - ((p[1] >> 1) & 3);
  h.protection_bit = p[1] & 1;
  h.bitrate_index = p[2] >> 4;
  h.sampling_frequency = (p[2] >> 2) & 3;
  h.padding = (p[2] >> 1) & 1;
  h.mode = p[3] >> 6;
  h.mode_extension = (p[3] >> 4) & 3;
  h.copyright = (p[3] >> 3) & 1;
  h.original = (p[3] >> 2) & 1;
  h.emphasis = p[3] & 3;
  return true;
}

int header_kbps(const FrameHeader& h) {
  static constexpr int KBPS[2][3][15] = {
      // MPEG-2 LSF (id 0): Layer I, Layer II, Layer III.
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
      // MPEG-1 (id 1).
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}};
  // Rejects index 15, which would read past the 15 columns; index 0 (free format) gets its 0 from
  // the table.
  if (h.layer < 1 || h.layer > 3 || h.bitrate_index > 14) return 0;
  return KBPS[h.id][h.layer - 1][h.bitrate_index];
}

int header_sample_rate(const FrameHeader& h) {
  static constexpr int RATES[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
  return h.sampling_frequency < 3 ? RATES[h.id][h.sampling_frequency] : 0;
}

size_t header_frame_bytes(const FrameHeader& h) {
  const int kbps = header_kbps(h);
  const int rate = header_sample_rate(h);
  if (kbps == 0 || rate == 0) return 0;
  if (h.layer == 1) return static_cast<size_t>((12000 * kbps / rate + h.padding) * 4);
  // A Layer III frame at the MPEG-2 rates holds one granule, 576 samples.
  const int per_slot = h.layer == 3 && h.id == 0 ? 72000 : 144000;
  // Multiplying before dividing keeps the fraction until the final cut. Layer III at 128 kbit/s
  // and 44100 Hz with id 1 gives 417 bytes, or 418 padded.
  return static_cast<size_t>(per_slot * kbps / rate + h.padding);
}

bool frame_crc_matches(const uint8_t* frame, size_t protected_bits) {
  uint32_t crc = 0xFFFF;
  const auto feed = [&crc](uint32_t bit) {
    const bool top = (((crc >> 15) ^ bit) & 1u) != 0;
    crc = (crc << 1) & 0xFFFFu;
    if (top) crc ^= 0x8005u;
  };
  const size_t end = 48 + protected_bits;
  // Positions are bits from the frame start. After bit 31, the header's last, the walk jumps to
  // 48, because bits 32 to 47 hold the stored CRC itself. The frame must be long enough to cover
  // `end` bits.
  for (size_t pos = 16; pos < end; pos = pos == 31 ? 48 : pos + 1)
    feed((frame[pos >> 3] >> (7 - (pos & 7))) & 1u);
  return crc == ((static_cast<uint32_t>(frame[4]) << 8) | frame[5]);
}

std::vector<uint8_t> read_file(const std::string& path) {
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {
void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(x & 0xFF);
  v.push_back((x >> 8) & 0xFF);
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
// The array of five takes a four-letter literal with its terminator, which is not written.
void put_id(std::vector<uint8_t>& v, const char (&id)[5]) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(id[i]));
}
std::vector<uint8_t> wav_header(uint32_t data_bytes, int channels, int rate, int bits) {
  std::vector<uint8_t> v;
  v.reserve(44);
  put_id(v, "RIFF");
  // The RIFF size leaves out its own eight-byte chunk start: 44 - 8 = 36 header bytes plus the
  // data.
  put32(v, 36 + data_bytes);
  put_id(v, "WAVE");
  put_id(v, "fmt ");
  put32(v, 16);
  put16(v, 1);
  put16(v, channels);
  put32(v, rate);
  // Bytes per second, then bytes per sample frame: 16-bit stereo at 44100 Hz gives 176400 and 4.
  put32(v, rate * channels * bits / 8);
  put16(v, channels * bits / 8);
  put16(v, bits);
  put_id(v, "data");
  put32(v, data_bytes);
  return v;
}
}  // namespace

std::vector<uint8_t> make_wav(const std::vector<int16_t>& samples, int channels, int rate) {
  auto v = wav_header(static_cast<uint32_t>(samples.size() * 2), channels, rate, 16);
  for (int16_t s : samples) put16(v, static_cast<uint16_t>(s));
  return v;
}

std::vector<uint8_t> make_wav8(const std::vector<uint8_t>& samples, int channels, int rate) {
  auto v = wav_header(static_cast<uint32_t>(samples.size()), channels, rate, 8);
  v.insert(v.end(), samples.begin(), samples.end());
  return v;
}

std::vector<int16_t> sine(double freq, double amplitude, int rate, size_t frames, int channels) {
  std::vector<int16_t> out(frames * channels);
  for (size_t n = 0; n < frames; ++n) {
    double v = amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(n) / rate);
    long s = std::lround(v);
    // Clamping makes an amplitude beyond the 16-bit range clip at the limits instead of wrapping
    // round in the cast below.
    s = std::max(-32768L, std::min(32767L, s));
    for (int c = 0; c < channels; ++c) out[n * channels + c] = static_cast<int16_t>(s);
  }
  return out;
}

std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> bytes;
  bytes.reserve(pcm.size() * 2);
  for (int16_t s : pcm) {
    bytes.push_back(static_cast<uint8_t>(s));
    // Going through uint16_t keeps the sign out of the shift: -2 is 0xFFFE and is stored as FE,
    // FF.
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return bytes;
}

double best_snr_db(const std::vector<double>& reference, const std::vector<double>& decoded,
                   int max_delay, int* best_delay) {
  // Starting at minus infinity lets the first shift win whatever its score. With a negative
  // `max_delay` no shift is tried, so this is returned and `best_delay` is not written.
  double best = -std::numeric_limits<double>::infinity();
  for (int d = 0; d <= max_delay; ++d) {
    double sig = 0, err = 0;
    for (size_t n = 0; n < reference.size() && n + d < decoded.size(); ++n) {
      double e = decoded[n + d] - reference[n];
      sig += reference[n] * reference[n];
      err += e * e;
    }
    // The tiny terms keep an exact match or silence from dividing by zero or taking the logarithm
    // of zero. Error energy of a hundredth of the signal's scores 20 dB.
    double snr = 10.0 * std::log10((sig + 1e-30) / (err + 1e-30));
    // The strict comparison keeps the smallest shift among equal scores.
    if (snr > best) {
      best = snr;
      if (best_delay) *best_delay = d;
    }
  }
  return best;
}

}  // namespace velqa::test
