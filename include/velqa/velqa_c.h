/* velqa: MPEG audio (Layer I, II, III) encoding engine, C interface.
 *
 * Valid C99 and C++. One velqa_encoder handle holds one stream; handles are
 * independent, so different threads may use different handles at once (one
 * handle is used by one thread at a time). Input is PCM: unsigned 8-bit or
 * signed 16-bit little-endian samples (velqa_encoder_init), or 32-bit float
 * samples (velqa_encoder_init_float), interleaved left/right for two
 * channels. Output is a plain MPEG audio elementary stream, optionally with
 * CRC-protected frames and (Layer III) an Info tag frame first.
 *
 *   velqa_config config;
 *   velqa_config_init(&config, sizeof config);   the command line's defaults
 *   config.sample_rate = 44100;
 *   velqa_encoder* enc = NULL;
 *   velqa_encoder_create(&enc);
 *   velqa_encoder_init(enc, &config);
 *   need = velqa_input_block_bytes(enc);
 *   while at least `need` input bytes remain: velqa_encode(...)
 *   velqa_flush(...) with the rest until it writes 0 bytes
 *   velqa_tag_frame(...) and, if it wrote any, those bytes over the first ones
 *   velqa_encoder_destroy(enc);
 *
 * Every call that can fail returns a velqa_status; velqa_status_string gives
 * its text. No C++ exception leaves the library; a failed allocation is
 * VELQA_STATUS_OUT_OF_MEMORY. Shared library: libvelqa.so.1.
 */
#ifndef VELQA_VELQA_C_H
#define VELQA_VELQA_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(VELQA_C_BUILD)
#define VELQA_C_API __attribute__((visibility("default")))
#else
#define VELQA_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version: the major number is the shared library's soname. */
#define VELQA_C_VERSION_MAJOR 1
#define VELQA_C_VERSION_MINOR 3

/* Room velqa_encode and velqa_flush may fill per call, in bytes. */
#define VELQA_OUTPUT_ROOM 2880
/* Room velqa_info_string writes into, zero included. */
#define VELQA_INFO_STRING_ROOM 80
/* Delay of the decoded output behind the input, samples at the coded rate. */
#define VELQA_LAYER12_DECODED_DELAY 481
#define VELQA_LAYER3_DECODED_DELAY 1057

/* Why a call was refused. Values never change; new ones come at the end.
 * 0..11 are the engine's own reasons, the rest belong to this interface. */
typedef enum velqa_status {
  VELQA_STATUS_OK = 0,
  VELQA_STATUS_NO_STREAM = 1,               /* no stream set up (no init, or it failed) */
  VELQA_STATUS_SAMPLE_RATE_UNSUPPORTED = 2, /* sample_rate outside 8000..48000 Hz */
  VELQA_STATUS_CODED_RATE_UNSUPPORTED = 3,  /* algor_select names no coded rate */
  VELQA_STATUS_CONVERSION_UNSUPPORTED = 4,  /* the rate converter cannot take the input */
  VELQA_STATUS_MODE_UNSUPPORTED = 5,        /* mode above 3 */
  VELQA_STATUS_LAYER_SETUP_REFUSED = 6,     /* the Layer coder cannot frame the settings */
  VELQA_STATUS_OUT_OF_MEMORY = 7,           /* an allocation failed */
  VELQA_STATUS_INPUT_TOO_SHORT = 8,         /* fewer input bytes than one block */
  VELQA_STATUS_OUTPUT_TOO_SMALL = 9,        /* output room below VELQA_OUTPUT_ROOM */
  VELQA_STATUS_FLUSH_STARTED = 10,          /* velqa_encode after velqa_flush began */
  VELQA_STATUS_FLUSH_INPUT_TOO_LONG = 11,   /* first velqa_flush with a whole block */
  VELQA_STATUS_NULL_ARGUMENT = 12,          /* a required pointer is NULL */
  VELQA_STATUS_CONFIG_SIZE_UNKNOWN = 13,    /* a config_size or report_size unknown here */
  /* Not a status: makes every non-negative int a value of the type, so that
   * statuses added later pass through older code unharmed. */
  VELQA_STATUS_RANGE_END_ = 0x7FFFFFFF
} velqa_status;

/* The stream settings. Fill it with velqa_config_init, then change fields.
 * config_size tells the library which fields the caller knows: fields are
 * only ever added at the end, so a caller built against an older header
 * keeps working with a newer library. */
typedef struct velqa_config {
  uint32_t config_size; /* sizeof(velqa_config) as the caller was built */
  /* The command line's settings. */
  int32_t mode;               /* 0 stereo, 1 joint stereo, 2 dual channel, 3 mono input */
  int32_t bitrate;            /* kbit/s per channel; negative: the encoder chooses */
  int32_t sample_rate;        /* input rate in Hz (8000..48000) */
  int32_t nsbstereo;          /* joint stereo: subbands coded in full stereo; negative: auto */
  int32_t filter_select;      /* 0 none, 1 DC-blocking filter; other values: 1 */
  int32_t bandwidth_hz;       /* upper audio frequency to code, Hz */
  int32_t max_subbands;       /* limit on coded subbands; below 1 means 30 */
  int32_t stereo_blend_lines; /* Layer III MPEG-2 stereo: lines pulled to their mean (0..288) */
  int32_t npass;              /* Layer I/II model passes per call, 0..2; negative: auto */
  int32_t psy_lines;          /* FFT lines the model analyses; negative: auto */
  int32_t layer;              /* 1, 2, anything else Layer III */
  int32_t quality;            /* 0 the reference coder; non-zero the quality coder */
  /* The input and the coded rate. */
  int32_t width_flag;   /* 1: 8-bit unsigned samples; anything else 16-bit */
  int32_t algor_select; /* coded rate: 0 track the input, 1 MPEG-1, 2 MPEG-2, else Hz */
  int32_t mono_downmix; /* non-zero: code a stereo input as mono */
  /* Since 1.2: protection and the Info tag. */
  int32_t crc;                   /* non-zero: every frame carries the standard CRC-16 */
  int32_t info_tag;              /* Layer III Info tag frame: negative as the coder chooses
                                  * (the quality coder writes one), 0 never, positive always */
  int64_t expected_input_frames; /* input sample frames, when known ahead
                                  * (the placeholder tag frame then holds the
                                  * counts); negative: unknown */
  /* Since 1.3: variable bitrate (the Layer III quality coder only; Layers I
   * and II and the reference coder refuse it). */
  float vbr_level;      /* 0 (best) to 9 (smallest), fractions allowed; negative:
                         * constant bitrate. The finished tag is "Xing". */
  int32_t vbr_min_kbps; /* bounds of the frames' total bitrates; 0: the format's */
  int32_t vbr_max_kbps;
  int32_t abr_kbps; /* average bitrate, total kbit/s (the level follows it); 0: none */
} velqa_config;

/* Where the music lies in a standard decoder's output of every audio frame of
 * a tagged stream (see velqa_tag_frame). info_size: sizeof(velqa_gapless_info)
 * as the caller was built. */
typedef struct velqa_gapless_info {
  uint32_t info_size;
  int32_t tagged;            /* 1: the stream begins with a tag frame; else all else is 0 */
  int32_t complete;          /* 1: the flush has ended, the counts are final */
  int32_t samples_per_frame; /* 1152 (MPEG-1) or 576 (MPEG-2) */
  int32_t leading;           /* decoded samples before the music */
  int32_t trailing;          /* decoded samples after it; -1 unknown */
  int64_t frames;            /* audio frames, the tag frame not counted; -1 unknown */
  int64_t music_samples;     /* the music's samples at the coded rate; -1 unknown */
  int32_t tag_frame_bytes;   /* length of the tag frame (placeholder and finished alike) */
} velqa_gapless_info;

typedef struct velqa_encoder velqa_encoder;

/* The text of a status (never NULL). */
VELQA_C_API const char* velqa_status_string(velqa_status status);

/* "major.minor.patch" of the library. */
VELQA_C_API const char* velqa_version_string(void);

/* Fills *config with the defaults and sets config_size; config_size must be
 * sizeof(velqa_config) as the caller was built. */
VELQA_C_API velqa_status velqa_config_init(velqa_config* config, size_t config_size);

/* Creates a handle without a stream in *encoder (NULL on failure). */
VELQA_C_API velqa_status velqa_encoder_create(velqa_encoder** encoder);

/* Destroys a handle; NULL does nothing. */
VELQA_C_API void velqa_encoder_destroy(velqa_encoder* encoder);

/* Sets a new stream up (any earlier one is dropped). On failure the handle
 * holds no stream. */
VELQA_C_API velqa_status velqa_encoder_init(velqa_encoder* encoder, const velqa_config* config);
/* The same for 32-bit float input samples in the machine's byte order, full
 * scale +-1.0 (values beyond are clipped to it, NaN counts as 0); width_flag
 * is not used. 24-bit and float sources reach the coder at full precision;
 * another rate or a mono downmix is made in float (the rate with libsoxr).
 * Since interface version 1.3. */
VELQA_C_API velqa_status velqa_encoder_init_float(velqa_encoder* encoder,
                                                  const velqa_config* config);

/* The input bytes one velqa_encode call needs (0 without a stream). */
VELQA_C_API size_t velqa_input_block_bytes(const velqa_encoder* encoder);

/* Room a velqa_encode or velqa_flush call needs at `output`: VELQA_OUTPUT_ROOM. */
VELQA_C_API size_t velqa_output_room(void);

/* Encodes one block from `input` (at least velqa_input_block_bytes bytes).
 * *consumed receives the input bytes taken, *produced the bytes written at
 * `output` (0 and 0 on any refusal). A call may write nothing: Layer III
 * holds frames for its bit reservoir, and its quality coder holds each block
 * until the next call (velqa_flush codes the last). */
VELQA_C_API velqa_status velqa_encode(velqa_encoder* encoder, const uint8_t* input,
                                      size_t input_size, uint8_t* output, size_t output_size,
                                      size_t* consumed, size_t* produced);

/* Finishes the stream: call it once the input has ended, with the bytes not
 * yet encoded (fewer than one block; NULL and 0 for none), and repeat it
 * until *produced is 0. Later calls ignore the input. Each call writes at
 * most VELQA_OUTPUT_ROOM bytes. */
VELQA_C_API velqa_status velqa_flush(velqa_encoder* encoder, const uint8_t* rest, size_t rest_size,
                                     uint8_t* output, size_t output_size, size_t* produced);

/* The Info tag frame of a tagged Layer III stream (velqa_config.info_tag):
 * the first velqa_encode or velqa_flush call that writes anything writes a
 * placeholder tag frame ahead of the audio, holding what is known then. Once
 * velqa_flush has written 0 bytes, this writes the finished tag frame (of the
 * same length) at `output` for the caller to write over the placeholder;
 * before that, the placeholder as it stands. `output` needs
 * VELQA_OUTPUT_ROOM bytes. *produced is 0 for a stream without a tag frame.
 * (Since 1.2.) */
VELQA_C_API velqa_status velqa_tag_frame(velqa_encoder* encoder, uint8_t* output,
                                         size_t output_size, size_t* produced);

/* The gapless data the tag frame holds: final after the flush, before it what
 * expected_input_frames gives (unknown without it). (Since 1.2.) */
VELQA_C_API velqa_status velqa_gapless(const velqa_encoder* encoder, velqa_gapless_info* info);
/* (info_size other than sizeof(velqa_gapless_info): VELQA_STATUS_CONFIG_SIZE_UNKNOWN.) */

/* The effective configuration of the stream (the defaults without one):
 * the Layer's settings as it codes them, the input fields as given. Fills
 * the fields config->config_size covers, which the caller sets (or
 * velqa_config_init did). */
VELQA_C_API velqa_status velqa_query_config(const velqa_encoder* encoder, velqa_config* config);

/* Writes the zero-terminated one-line stream description into `text`
 * (at least VELQA_INFO_STRING_ROOM bytes). */
VELQA_C_API velqa_status velqa_info_string(const velqa_encoder* encoder, char* text,
                                           size_t text_size);

/* Where the stream's total bitrate stands among the standard bitrates of
 * its Layer, coded rate and mode (since 1.1). The frame header names a
 * standard bitrate by its place in a short list and codes any other total
 * as free format (bitrate index 0), which many decoders cannot read. Totals
 * in kbit/s over all channels; a request is a velqa_config bitrate (per
 * channel, the total itself in mono). Fields are only ever added at the
 * end, as in velqa_config. */
typedef struct velqa_bitrate_report {
  uint32_t report_size;  /* sizeof(velqa_bitrate_report) as the caller was built */
  int32_t total_bitrate; /* the stream's total, after every raise and cap of the set-up */
  int32_t free_format;   /* 1: total_bitrate is not a standard bitrate, 0: it is */
  /* The nearest standard totals below and above total_bitrate that this
   * stream can have, each with a request that gives exactly that total when
   * the stream is set up again with nothing else changed; 0 and 0 where no
   * request gives a standard total on that side. */
  int32_t lower_total;
  int32_t lower_request;
  int32_t upper_total;
  int32_t upper_request;
  /* The lowest and highest totals any request gives this stream. */
  int32_t lowest_total;
  int32_t highest_total;
} velqa_bitrate_report;

/* Fills *report for the current stream; report->report_size must be set
 * (to sizeof(velqa_bitrate_report) as the caller was built). Without a
 * stream the fields are 0 and the status is VELQA_STATUS_NO_STREAM. */
VELQA_C_API velqa_status velqa_query_bitrate(const velqa_encoder* encoder,
                                             velqa_bitrate_report* report);

#ifdef __cplusplus
}
#endif

#endif /* VELQA_VELQA_C_H */
