// Every field of velqa_config reaches the engine and comes back: a table
// with one row per field sets it to a value other than its default, on a
// stream where that value changes the bytes, and the C interface must give
// the bytes of the C++ entries given the same settings; the effective
// configuration queried through it must be the C++ one, field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "support/c_encode.h"
#include "support/decoded_fidelity.h"
#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"
#include "velqa/velqa_c.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row of the table. The last four columns describe the base stream; the test then overwrites
// one field of it. In the "mode" row the base has mode 1 and the test sets 0.
struct FieldCase {
  const char* field;
  // A pointer to member lets one test body read and write whichever field the row names, through
  // `config.*t.member`. It can only point at int32_t fields.
  int32_t velqa_config::*member;
  int32_t value;
  // The stream it is set on.
  int32_t layer, rate, mode, bitrate;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in failure
// messages.
void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.field << " = " << c.value << " (Layer " << c.layer << ", " << c.rate << " Hz, mode "
      << c.mode << ", " << c.bitrate << " kbit/s)";
}

// clang-format off
const FieldCase CASES[] = {
  {"mode",               &velqa_config::mode,                  0, 3, 44100, 1,  64},
  {"bitrate",            &velqa_config::bitrate,              96, 3, 44100, 1,  -1},
  {"sample_rate",        &velqa_config::sample_rate,       32000, 3, 44100, 1,  64},
  {"nsbstereo",          &velqa_config::nsbstereo,             8, 2, 44100, 1,  48},
  {"filter_select",      &velqa_config::filter_select,         0, 3, 44100, 1,  64},
  {"bandwidth_hz",       &velqa_config::bandwidth_hz,       8000, 3, 44100, 1,  64},
  {"bandwidth_hz",       &velqa_config::bandwidth_hz,       8000, 2, 44100, 1,  96},
  {"max_subbands",       &velqa_config::max_subbands,         12, 2, 44100, 1,  96},
  {"stereo_blend_lines", &velqa_config::stereo_blend_lines,  100, 3, 22050, 0,  32},
  {"npass",              &velqa_config::npass,                 0, 2, 44100, 1,  96},
  {"psy_lines",          &velqa_config::psy_lines,           100, 3, 44100, 1,  64},
  {"layer",              &velqa_config::layer,                 2, 3, 44100, 1,  96},
  {"quality",            &velqa_config::quality,               1, 3, 44100, 1,  64},
  {"quality",            &velqa_config::quality,               1, 2, 44100, 1,  96},
  {"width_flag",         &velqa_config::width_flag,            1, 3, 44100, 1,  64},
  {"algor_select",       &velqa_config::algor_select,          2, 3, 44100, 1,  32},
  {"mono_downmix",       &velqa_config::mono_downmix,          1, 3, 44100, 1,  64},
};
// clang-format on

velqa_config base_config(const FieldCase& c) {
  velqa_config config;
  // Must come before the assignments below: the struct is uninitialised until this call, and
  // fields that a row doesn't touch keep the values set here.
  EXPECT_EQ(velqa_config_init(&config, sizeof config), VELQA_STATUS_OK);
  config.layer = c.layer;
  config.sample_rate = c.rate;
  config.mode = c.mode;
  config.bitrate = c.bitrate;
  return config;
}

// The same settings as the engine's record, field by field.
velqa::EncodeConfig engine_record(const velqa_config& c) {
  // width_flag, algor_select and mono_downmix are not copied, because encoder_init takes them as
  // separate arguments. A field added to the table but not here would stay at its EncodeConfig
  // default, and the C++ stream would not follow it.
  velqa::EncodeConfig e;
  e.mode = c.mode;
  e.bitrate = c.bitrate;
  e.sample_rate = c.sample_rate;
  e.nsbstereo = c.nsbstereo;
  e.filter_select = c.filter_select;
  e.bandwidth_hz = c.bandwidth_hz;
  e.max_subbands = c.max_subbands;
  e.stereo_blend_lines = c.stereo_blend_lines;
  e.npass = c.npass;
  e.psy_lines = c.psy_lines;
  e.layer = c.layer;
  e.quality = c.quality;
  return e;
}

Bytes cpp_stream(const velqa_config& c, const Bytes& pcm) {
  velqa::Encoder enc;
  const int32_t need =
      velqa::encoder_init(enc, engine_record(c), c.width_flag, c.algor_select, c.mono_downmix);
  EXPECT_GT(need, 0);
  // The empty result stops the test at its check that the expected stream is not empty.
  if (need <= 0) return {};
  return velqa::test::encode_to_end(enc, need, pcm);
}

// Expects an encoder that is already initialised; the caller keeps ownership and destroys it.
Bytes c_stream(velqa_encoder* enc, const Bytes& pcm) {
  velqa_status status = VELQA_STATUS_OK;
  Bytes stream = velqa::test::c_encode_to_end(enc, pcm, &status);
  EXPECT_EQ(status, VELQA_STATUS_OK);
  return stream;
}

class CConfigField : public testing::TestWithParam<FieldCase> {};

TEST_P(CConfigField, ReachesTheEngineAndComesBack) {
  const FieldCase& t = GetParam();
  const velqa_config base = base_config(t);
  velqa_config config = base;
  ASSERT_NE(base.*t.member, t.value) << "the value must differ from the default";
  config.*t.member = t.value;
  // Generated once at the row's base rate and fed to each encoding, so streams can differ only
  // through the settings. In the "sample_rate" row the same samples are coded first as 32000 Hz,
  // then as 44100 Hz.
  const Bytes pcm = velqa::test::pcm_bytes(velqa::test::music_like_input(t.rate, 0.5, 2, 0.5, 4));

  const Bytes expected = cpp_stream(config, pcm);
  ASSERT_FALSE(expected.empty());
  // Without this check, a field ignored by both interfaces would pass, since their streams would
  // still agree.
  ASSERT_NE(expected, cpp_stream(base, pcm)) << "the field changes nothing on this stream";

  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  ASSERT_EQ(velqa_encoder_init(enc, &config), VELQA_STATUS_OK);

  // The effective configuration: every field written (none left as the
  // caller's bytes were), the engine's fields as the C++ query gives them,
  // the set-up arguments as given.
  velqa_config queried;
  // Each int32_t field starts as 0x5A5A5A5A (1515870810), so one that the query skipped would fail
  // its comparison below.
  std::memset(&queried, 0x5A, sizeof queried);
  // Set after the fill, which would otherwise overwrite the size passed to the query.
  queried.config_size = sizeof queried;
  ASSERT_EQ(velqa_query_config(enc, &queried), VELQA_STATUS_OK);
  // A fresh encoder, set up only to be queried; the one inside cpp_stream ended with that call.
  velqa::Encoder cpp;
  ASSERT_GT(velqa::encoder_init(cpp, engine_record(config), config.width_flag, config.algor_select,
                                config.mono_downmix),
            0);
  velqa::EncodeConfig effective;
  velqa::encoder_query_config(cpp, effective);
  EXPECT_EQ(queried.config_size, sizeof queried);
  // Compared with the engine's effective record, not with the request, because set-up may settle
  // on other values than those asked for.
  EXPECT_EQ(queried.mode, effective.mode);
  EXPECT_EQ(queried.bitrate, effective.bitrate);
  EXPECT_EQ(queried.sample_rate, effective.sample_rate);
  EXPECT_EQ(queried.nsbstereo, effective.nsbstereo);
  EXPECT_EQ(queried.filter_select, effective.filter_select);
  EXPECT_EQ(queried.bandwidth_hz, effective.bandwidth_hz);
  EXPECT_EQ(queried.max_subbands, effective.max_subbands);
  EXPECT_EQ(queried.stereo_blend_lines, effective.stereo_blend_lines);
  EXPECT_EQ(queried.npass, effective.npass);
  EXPECT_EQ(queried.psy_lines, effective.psy_lines);
  EXPECT_EQ(queried.layer, effective.layer);
  EXPECT_EQ(queried.quality, effective.quality);
  EXPECT_EQ(queried.width_flag, config.width_flag);
  EXPECT_EQ(queried.algor_select, config.algor_select);
  EXPECT_EQ(queried.mono_downmix, config.mono_downmix);

  // Encoding after the query also shows that querying leaves the stream unchanged.
  EXPECT_EQ(c_stream(enc, pcm), expected);
  velqa_encoder_destroy(enc);
}

INSTANTIATE_TEST_SUITE_P(EveryField, CConfigField, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<FieldCase>& info) {
                           // Test names must be unique within the suite. "bandwidth_hz" and
                           // "quality" each have two rows, so the base stream's layer is appended,
                           // giving bandwidth_hz_layer3 and bandwidth_hz_layer2. Another row with
                           // the same field and layer would need a further suffix.
                           std::string name = info.param.field;
                           name += "_layer" + std::to_string(info.param.layer);
                           return name;
                         });

}  // namespace
