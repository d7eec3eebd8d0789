/*
 * Decodes audio through libsndfile and hands it on as interleaved 16-bit or float samples of one
 * or two channels. SndfileInput::open wraps the descriptor in a VirtualInput, which libsndfile
 * reaches through the vio_ functions, and settles the downmix gains and the sample type for the
 * whole run. Later read() calls pull frames through read_frames, which converts or mixes them and
 * counts samples beyond full scale. The input note can therefore be made once the input is open,
 * while the clip note is complete only after the last read.
 */
#include "frontend/sndfile_reader.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "frontend/posix_io.h"

namespace velqa::frontend {
namespace {

constexpr float SURROUND = 0.70710678f;  // -3 dB, ITU-R BS.775

// Where one speaker goes: its gains into left and right.
std::array<float, 2> speaker_gains(int32_t speaker) {
  switch (speaker) {
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
      return {1.0f, 0.0f};
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
      return {0.0f, 1.0f};
    case SF_CHANNEL_MAP_SIDE_LEFT:
    case SF_CHANNEL_MAP_REAR_LEFT:
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
    case SF_CHANNEL_MAP_TOP_REAR_LEFT:
      return {SURROUND, 0.0f};
    case SF_CHANNEL_MAP_SIDE_RIGHT:
    case SF_CHANNEL_MAP_REAR_RIGHT:
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
      return {0.0f, SURROUND};
    case SF_CHANNEL_MAP_MONO:
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER:
    case SF_CHANNEL_MAP_REAR_CENTER:
    case SF_CHANNEL_MAP_TOP_CENTER:
    case SF_CHANNEL_MAP_TOP_FRONT_CENTER:
    case SF_CHANNEL_MAP_TOP_REAR_CENTER:
    case SF_CHANNEL_MAP_AMBISONIC_B_W:
      return {SURROUND, SURROUND};
    default:  // LFE, the other Ambisonic components
      // A speaker with zero gains drops out of the mix and adds nothing to the sums that
      // downmix_gains scales by.
      return {0.0f, 0.0f};
  }
}

// The WAVE (and FLAC) channel order for 3 to 8 channels.
std::vector<int32_t> default_speakers(int32_t channels) {
  // The place in a list is the channel's index within a frame, so the order decides which samples
  // get which gains.
  switch (channels) {
    case 3:
      return {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER};
    case 4:
      return {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
              SF_CHANNEL_MAP_REAR_RIGHT};
    case 5:
      return {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
              SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    case 6:
      return {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
              SF_CHANNEL_MAP_LFE,        SF_CHANNEL_MAP_REAR_LEFT,   SF_CHANNEL_MAP_REAR_RIGHT};
    case 7:
      return {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
              SF_CHANNEL_MAP_LFE,        SF_CHANNEL_MAP_REAR_CENTER, SF_CHANNEL_MAP_SIDE_LEFT,
              SF_CHANNEL_MAP_SIDE_RIGHT};
    case 8:
      return {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
              SF_CHANNEL_MAP_LFE,        SF_CHANNEL_MAP_REAR_LEFT,   SF_CHANNEL_MAP_REAR_RIGHT,
              SF_CHANNEL_MAP_SIDE_LEFT,  SF_CHANNEL_MAP_SIDE_RIGHT};
    default:
      return {};
  }
}

// The input as libsndfile's virtual I/O sees it, from the file's start: a
// regular file by positioned reads, anything else read front to back with
// what was read kept (the bytes the WAV reader took first), so that
// libsndfile may seek back within the start and a window behind its place.
class VirtualInput {
 public:
  VirtualInput(int fd, WavLayout& layout) : fd_(fd) {
    struct stat st {};
    // A regular file that is marked as a stream takes the other branch too, so that the bytes in
    // layout.taken come first.
    if (!layout.stream && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      regular_ = true;
      // Places are counted from base_: a file of 1000 bytes with a base of 100 has length 900, and
      // place 0 is its byte 100.
      base_ = layout.base;
      size_ = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - base_);
    } else {
      kept_ = std::move(layout.taken);
    }
  }

  sf_count_t length() {
    if (regular_) return size_;
    // Unknown until the end: a length no chunk runs past, so that nothing
    // is cut short for it.
    return ended_ ? kept_start_ + static_cast<int64_t>(kept_.size())
                  : std::numeric_limits<sf_count_t>::max() / 4;
  }
  sf_count_t seek(sf_count_t offset, int whence) {
    int64_t target = offset;
    if (whence == SEEK_CUR) target = position_ + offset;
    if (whence == SEEK_END) {
      // The end of a stream is known only once it has been read, so this takes the whole rest into
      // memory.
      if (!regular_) fill_to(std::numeric_limits<int64_t>::max());
      target = length() + offset;
    }
    // Stream bytes before kept_start_ were dropped and cannot be read again.
    if (target < (regular_ ? 0 : kept_start_)) return -1;
    position_ = target;
    return position_;
  }
  sf_count_t read(void* ptr, sf_count_t count) {
    if (count <= 0) return 0;
    auto* out = static_cast<uint8_t*>(ptr);
    if (regular_) {
      const int64_t want = std::min<int64_t>(count, std::max<int64_t>(0, size_ - position_));
      const ReadResult got = read_full_at(fd_, {out, static_cast<size_t>(want)}, base_ + position_);
      // Stays set: the callback can return no more than a short count, so read_frames asks
      // failed() afterwards.
      if (got.error) failed_ = true;
      const auto done = static_cast<int64_t>(got.bytes);
      position_ += done;
      return done;
    }
    fill_to(position_ + count);
    const int64_t end = kept_start_ + static_cast<int64_t>(kept_.size());
    const int64_t done = std::max<int64_t>(0, std::min<int64_t>(count, end - position_));
    if (done > 0)
      std::memcpy(out, kept_.data() + (position_ - kept_start_), static_cast<size_t>(done));
    position_ += done;
    forget_behind();
    return done;
  }
  sf_count_t tell() const { return position_; }
  bool failed() const { return failed_; }

 private:
  // Reads the stream on until it holds `end` bytes or ends.
  void fill_to(int64_t end) {
    while (!ended_ && kept_start_ + static_cast<int64_t>(kept_.size()) < end) {
      const size_t have = kept_.size();
      // Grown by a full block, then cut back to what arrived, so that kept_.size() counts real
      // bytes: a read of 1000 bytes leaves have + 1000.
      kept_.resize(have + 65536);
      const ReadResult got = read_full(fd_, {kept_.data() + have, 65536});
      kept_.resize(have + got.bytes);
      if (got.error) failed_ = true;
      // read_full fills the block unless the input ends or fails, so a short block is the end and
      // the descriptor is not read again.
      ended_ = got.error || got.bytes < 65536;
    }
  }
  // Past the first 4 MiB the stream keeps 1 MiB behind the read place.
  void forget_behind() {
    constexpr int64_t KEEP_START = int64_t{4} << 20;
    constexpr int64_t WINDOW = int64_t{1} << 20;
    const int64_t drop_to = position_ - WINDOW;
    // With nothing dropped yet, the first cut comes once position_ reaches 5 MiB and removes at
    // least 4 MiB. After a cut at 5 MiB the next waits for 7 MiB, so that the costly shift of the
    // vector is not made on every read.
    if (drop_to < KEEP_START || drop_to - kept_start_ < 2 * WINDOW) return;
    const auto drop = static_cast<size_t>(drop_to - kept_start_);
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    kept_start_ = drop_to;
  }

  int fd_;
  bool regular_ = false;
  int64_t base_ = 0;
  int64_t size_ = 0;
  std::vector<uint8_t> kept_;
  // The stream place of kept_[0]; adding kept_.size() gives the place up to which the input has
  // been taken in.
  int64_t kept_start_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  int64_t position_ = 0;
};

// libsndfile passes back as `user` the pointer given to sf_open_virtual, here the VirtualInput
// inside Impl.
sf_count_t vio_length(void* user) { return static_cast<VirtualInput*>(user)->length(); }
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  return static_cast<VirtualInput*>(user)->seek(offset, whence);
}
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
  return static_cast<VirtualInput*>(user)->read(ptr, count);
}
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<VirtualInput*>(user)->tell(); }

std::string format_name(int format) {
  SF_FORMAT_INFO info{};
  info.format = format;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr)
    return "unknown";
  return info.name;
}

// Bits per sample of a subtype, 0 for codings without a sample width.
int32_t subtype_bits(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ALAC_16:
      return 16;
    case SF_FORMAT_ALAC_20:
      return 20;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_ALAC_24:
      return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32:
    case SF_FORMAT_FLOAT:
      return 32;
    case SF_FORMAT_DOUBLE:
      return 64;
    default:
      return 0;
  }
}

// Codings that libsndfile turns into 16-bit samples without loss.
bool sixteen_bits_exact(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ALAC_16:
    // Mu-law and A-law expand to 14 and 13 bits, so 16 bits hold them.
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return true;
    default:
      return false;
  }
}

}  // namespace

class SndfileInput::Impl {
 public:
  // libsndfile keeps a pointer to this member, so it must stay at one address while `file` is
  // open.
  VirtualInput input;
  SNDFILE* file = nullptr;
  SF_INFO info{};

  Impl(int fd, WavLayout& layout) : input(fd, layout) {}
  ~Impl() {
    // The body runs before the members are destroyed, so `input` still exists if sf_close calls
    // back into it.
    if (file != nullptr) sf_close(file);
  }
};

std::vector<std::array<float, 2>> downmix_gains(int32_t channels,
                                                std::span<const int32_t> speakers) {
  if (channels <= 2) return {};
  std::vector<int32_t> map(speakers.begin(), speakers.end());
  // A map is used whole or not at all: one invalid entry or a wrong length brings the default
  // order for every channel.
  const bool usable = static_cast<int32_t>(map.size()) == channels &&
                      std::none_of(map.begin(), map.end(), [](int32_t s) {
                        return s <= SF_CHANNEL_MAP_INVALID || s >= SF_CHANNEL_MAP_MAX;
                      });
  if (!usable) map = default_speakers(channels);
  std::vector<std::array<float, 2>> gains(static_cast<size_t>(channels));
  for (int32_t c = 0; c < channels; ++c) {
    // Nine channels without a map: five go left and four right, and the scaling below makes each
    // of these gains 0.2.
    gains[static_cast<size_t>(c)] = map.empty() ? (c % 2 == 0 ? std::array<float, 2>{1.0f, 0.0f}
                                                              : std::array<float, 2>{0.0f, 1.0f})
                                                : speaker_gains(map[static_cast<size_t>(c)]);
  }
  // Scaled so that no output can exceed full scale.
  float left = 0.0f;
  float right = 0.0f;
  for (const auto& g : gains) {
    left += g[0];
    right += g[1];
  }
  // Both sides are divided by the same number, which keeps their balance. Left, right and centre
  // sum to 1.7071 a side, so the front gains become 0.5858 and the centre's 0.4142.
  const float most = std::max(left, right);
  if (most > 1.0f) {
    for (auto& g : gains) {
      g[0] /= most;
      g[1] /= most;
    }
  }
  return gains;
}

SndfileInput::SndfileInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
SndfileInput::~SndfileInput() = default;

std::unique_ptr<SndfileInput> SndfileInput::open(int fd, WavLayout& layout, std::string& fault) {
  auto impl = std::make_unique<Impl>(fd, layout);
  SF_VIRTUAL_IO vio{vio_length, vio_seek, vio_read, vio_write, vio_tell};
  impl->file = sf_open_virtual(&vio, SFM_READ, &impl->info, &impl->input);
  if (impl->file == nullptr) {
    fault = sf_strerror(nullptr);
    return nullptr;
  }
  // Refers into the heap object, so it stays valid when the pointer to that object is moved below.
  const SF_INFO& info = impl->info;
  if (info.channels < 1 || info.samplerate < 1) {
    fault = "no channels or no sample rate";
    return nullptr;
  }
  std::unique_ptr<SndfileInput> in(new SndfileInput(std::move(impl)));
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  in->in_channels_ = info.channels;
  in->rate_ = info.samplerate;
  const bool integer =
      subtype_bits(subtype) > 0 && subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE;
  in->shown_ = {info.channels, subtype_bits(subtype), info.samplerate, integer ? 0 : 1};
  char counts[64];
  std::snprintf(counts, sizeof counts, ", %d Hz, %d channel%s", info.samplerate, info.channels,
                info.channels == 1 ? "" : "s");
  in->description_ =
      format_name(info.format & SF_FORMAT_TYPEMASK) + ", " + format_name(subtype) + counts;

  std::vector<int32_t> speakers(static_cast<size_t>(info.channels));
  // When the file has no map the command returns SF_FALSE, and the empty list makes downmix_gains
  // use the default order.
  if (sf_command(in->impl_->file, SFC_GET_CHANNEL_MAP_INFO, speakers.data(),
                 static_cast<int>(speakers.size() * sizeof(int32_t))) == SF_FALSE)
    speakers.clear();
  in->gains_ = downmix_gains(info.channels, speakers);
  in->out_channels_ = info.channels > 2 ? 2 : info.channels;
  // 16-bit samples only where they hold the source exactly and the engine
  // takes its rate; float samples for everything else.
  in->float_samples_ = !(sixteen_bits_exact(subtype) && info.channels <= 2 &&
                         info.samplerate >= 8000 && info.samplerate <= 48000);
  // Must follow out_channels_ and float_samples_, which the product needs: 1000 frames of 24-bit
  // 5.1 give 1000 * 2 * 4 = 8000 bytes. The limit on frames leaves implausible counts unknown and
  // keeps the product within 64 bits.
  if (!layout.stream && info.frames > 0 && info.frames < (int64_t{1} << 48))
    in->engine_bytes_ = info.frames * in->out_channels_ * in->sample_bytes();
  return in;
}

int32_t SndfileInput::init_encoder(Encoder& encoder, const EncodeConfig& config,
                                   int32_t algor_select, int32_t mono_downmix) const {
  // The entry must match the sample type that read_frames stores; both go by float_samples_.
  return float_samples_ ? encoder_init_float(encoder, config, algor_select, mono_downmix)
                        : encoder_init(encoder, config, 0, algor_select, mono_downmix);
}

// Reads up to `frames` frames into `out` in the engine's samples; `got`
// receives the frames stored. False after a read error.
bool SndfileInput::read_frames(size_t frames, uint8_t* out, size_t& got) {
  const auto in_channels = static_cast<size_t>(in_channels_);
  const auto out_channels = static_cast<size_t>(out_channels_);
  got = 0;
  if (!float_samples_) {
    // Input and output channels are equal here, because open() sends whatever needs mixing down
    // the float path.
    short_scratch_.resize(frames * in_channels);
    got = static_cast<size_t>(
        sf_readf_short(impl_->file, short_scratch_.data(), static_cast<sf_count_t>(frames)));
    for (size_t i = 0; i < got * out_channels; ++i) {
      // Stored low byte first whatever the host's order: -2 is 0xFFFE and becomes FE FF.
      const auto v = static_cast<uint16_t>(short_scratch_[i]);
      out[2 * i] = static_cast<uint8_t>(v & 0xFF);
      out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  } else {
    float_scratch_.resize(frames * in_channels);
    got = static_cast<size_t>(
        sf_readf_float(impl_->file, float_scratch_.data(), static_cast<sf_count_t>(frames)));
    for (size_t f = 0; f < got; ++f) {
      std::array<float, 2> mixed{};
      const float* frame = float_scratch_.data() + f * in_channels;
      if (gains_.empty()) {
        for (size_t c = 0; c < out_channels; ++c) mixed[c] = frame[c];
      } else {
        for (size_t c = 0; c < in_channels; ++c) {
          mixed[0] += gains_[c][0] * frame[c];
          mixed[1] += gains_[c][1] * frame[c];
        }
      }
      for (size_t c = 0; c < out_channels; ++c) {
        const double magnitude = std::fabs(mixed[c]);
        if (magnitude > 1.0) {
          ++beyond_;
          peak_ = std::max(peak_, magnitude);
        }
        std::memcpy(out + (f * out_channels + c) * sizeof(float), &mixed[c], sizeof(float));
      }
    }
  }
  // Frames counted in `got` are stored even when this is false, and read() includes them in its
  // result.
  return !impl_->input.failed() && sf_error(impl_->file) == SF_ERR_NO_ERROR;
}

ReadResult SndfileInput::read(std::span<uint8_t> buffer) {
  const size_t frame_bytes = static_cast<size_t>(out_channels_ * sample_bytes());
  ReadResult result;
  // Bytes at the end of the buffer that make no whole frame stay unwritten: 4610 bytes at 8 a
  // frame take 576 frames and leave 2.
  size_t want = buffer.size() / frame_bytes;
  while (want > 0) {
    // The step bounds the scratch buffers however large the request is: 10000 frames go as 4096,
    // 4096 and 1808.
    const size_t step = std::min<size_t>(want, 4096);
    size_t got = 0;
    const bool ok = read_frames(step, buffer.data() + result.bytes, got);
    result.bytes += got * frame_bytes;
    want -= got;
    if (!ok) {
      result.error = true;
      break;
    }
    // A short step without an error is the end of the input.
    if (got < step) break;
  }
  return result;
}

std::string sndfile_input_note(const std::string& path, const SndfileInput& input) {
  if (!input.mixed_down()) return {};
  return "velqa: note: " + path + ": " + input.description() +
         ": mixed down to stereo (front at 1, centre and surround at 0.7071, LFE left out, "
         "scaled not to clip)\n";
}

std::string sndfile_clip_note(const std::string& path, const SndfileInput& input) {
  if (input.samples_beyond_full_scale() == 0) return {};
  char text[200];
  // A peak of 2.0 prints as +6.0. Once a sample has been counted the peak is above 1, so the
  // logarithm is defined and positive.
  std::snprintf(text, sizeof text,
                "velqa: note: %s: %lld samples were beyond full scale (peak %+.1f dBFS); they were "
                "clipped to full scale\n",
                path.c_str(), static_cast<long long>(input.samples_beyond_full_scale()),
                20.0 * std::log10(input.peak()));
  return text;
}

}  // namespace velqa::frontend
