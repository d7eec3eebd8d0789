/* Encodes two seconds of a 440 Hz stereo tone to an MPEG audio file through
 * velqa's C interface (shared library libvelqa): encode_tone_c out.mp3 [layer] */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <velqa/velqa_c.h>

enum { RATE = 44100, SECONDS = 2, kChannels = 2 };

static int fail(const char* what, velqa_status status) {
  fprintf(stderr, "%s: %s\n", what, velqa_status_string(status));
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: encode_tone_c out.mp3 [layer]\n");
    return 2;
  }
  velqa_config config;
  velqa_config_init(&config, sizeof config); /* the command line's defaults */
  config.sample_rate = RATE;                 /* mode 1: joint stereo, a stereo input */
  if (argc > 2) config.layer = atoi(argv[2]);

  velqa_encoder* encoder = NULL;
  velqa_status status = velqa_encoder_create(&encoder);
  if (status != VELQA_STATUS_OK) return fail("velqa_encoder_create", status);
  status = velqa_encoder_init(encoder, &config);
  if (status != VELQA_STATUS_OK) return fail("velqa_encoder_init", status);
  char info[VELQA_INFO_STRING_ROOM];
  velqa_info_string(encoder, info, sizeof info);
  printf("%s\n", info);

  /* Interleaved 16-bit little-endian PCM. */
  const size_t pcm_size = (size_t)RATE * SECONDS * kChannels * 2;
  unsigned char* pcm = malloc(pcm_size);
  FILE* out = fopen(argv[1], "wb");
  if (pcm == NULL || out == NULL) {
    perror(argv[1]);
    return 1;
  }
  for (size_t n = 0; n < (size_t)RATE * SECONDS; ++n) {
    /* The same samples as the C++ and Python examples (pi as M_PI). */
    const int s = (int16_t)(12000.0 * sin(2.0 * 3.14159265358979323846 * 440.0 * (double)n / RATE));
    for (size_t ch = 0; ch < kChannels; ++ch) {
      pcm[4 * n + 2 * ch] = (unsigned char)(s & 0xFF);
      pcm[4 * n + 2 * ch + 1] = (unsigned char)((s >> 8) & 0xFF);
    }
  }

  unsigned char frame[VELQA_OUTPUT_ROOM];
  const size_t need = velqa_input_block_bytes(encoder);
  size_t pos = 0, consumed = 0, produced = 0;
  while (pcm_size - pos >= need) {
    status = velqa_encode(encoder, pcm + pos, need, frame, sizeof frame, &consumed, &produced);
    if (status != VELQA_STATUS_OK) return fail("velqa_encode", status);
    pos += consumed;
    fwrite(frame, 1, produced, out);
  }
  /* The rest of the input (less than a block), the filterbank delay and any
   * frames held back for the bit reservoir. */
  const unsigned char* rest = pcm + pos;
  size_t rest_size = pcm_size - pos;
  do {
    status = velqa_flush(encoder, rest, rest_size, frame, sizeof frame, &produced);
    if (status != VELQA_STATUS_OK) return fail("velqa_flush", status);
    fwrite(frame, 1, produced, out);
    rest = NULL;
    rest_size = 0;
  } while (produced > 0);

  velqa_encoder_destroy(encoder);
  free(pcm);
  return fclose(out) == 0 ? 0 : 1;
}
