// Test helpers: decode an MPEG audio stream with libmpg123 and walk its
// frame headers independently of the encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velqa::test {

struct DecodedStream {
  bool ok = false;  // decoder opened the stream and reached its end
  int errors = 0;   // decode errors reported by libmpg123
  long rate = 0;
  int channels = 0;
  std::vector<int16_t> pcm;  // interleaved samples
  size_t frames = 0;         // frames decoded
  std::string log;           // anything libmpg123 complained about
  size_t samples_per_channel() const { return channels ? pcm.size() / channels : 0; }
};

// Decodes the whole stream (free format accepted). A lost sync is an error
// unless `resync_limit` allows libmpg123 to search that many bytes for the
// next header (it misjudges the length of padded free-format Layer I frames,
// which it then finds by that search).
DecodedStream decode_mpeg(const std::vector<uint8_t>& stream, long resync_limit = 0);

// The same with float output (full scale +-1.0) into `samples`, interleaved;
// the result's pcm stays empty.
DecodedStream decode_mpeg_float(const std::vector<uint8_t>& stream, std::vector<float>& samples);

// One frame header as read from the stream bytes.
struct FrameHeader {
  size_t offset = 0;
  int id = 0;     // 1 MPEG-1, 0 MPEG-2 LSF
  int layer = 0;  // 1, 2, 3
  int protection_bit = 0;
  int bitrate_index = 0;
  int sampling_frequency = 0;
  int padding = 0;
  int mode = 0;
  int mode_extension = 0;
  int copyright = 0;
  int original = 0;
  int emphasis = 0;
};
// Parses the 4 header bytes at `p`; false when there is no sync word.
bool parse_frame_header(const uint8_t* p, FrameHeader& h);
// The header's bitrate in kbit/s (0: free format or an invalid field) and
// sampling rate in Hz (0: reserved).
int header_kbps(const FrameHeader& h);
int header_sample_rate(const FrameHeader& h);
// The frame's length in bytes from its header, padding included (0: free
// format or an invalid field).
size_t header_frame_bytes(const FrameHeader& h);
// Whether the CRC-16 stored behind the header of the protected frame at
// `frame` matches the one computed (0x8005, register from all ones, most
// significant bit first) over the header's last 16 bits and the first
// `protected_bits` bits after the stored CRC.
bool frame_crc_matches(const uint8_t* frame, size_t protected_bits);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A canonical 44-byte-header PCM WAV file holding `samples` (interleaved).
std::vector<uint8_t> make_wav(const std::vector<int16_t>& samples, int channels, int rate);
std::vector<uint8_t> make_wav8(const std::vector<uint8_t>& samples, int channels, int rate);

// Interleaved sine of `freq` Hz, `amplitude` in 16-bit units, on every channel.
std::vector<int16_t> sine(double freq, double amplitude, int rate, size_t frames, int channels);

// `pcm` as the 16-bit little-endian bytes encoder_frame takes.
std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& pcm);

// SNR in dB of `decoded` against `reference` (both mono sequences), after
// searching the best alignment shift in 0..max_delay (decoded lags reference).
double best_snr_db(const std::vector<double>& reference, const std::vector<double>& decoded,
                   int max_delay, int* best_delay = nullptr);

}  // namespace velqa::test
