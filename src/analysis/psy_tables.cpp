// The psychoacoustic model's stored threshold-partition tables (built once
// from a compact source form) and its thresholds in quiet. The per-stream
// set-up derived from them is in psy_partition_setup.cpp.
#include "analysis/psy_tables.h"

#include <cassert>
#include <cmath>

#include "common/stream_params.h"

namespace velqa::analysis {
namespace {

// Compact source form of one partition table.
struct MinvalRange {
  // Minimum value in dB, copied to minval of each partition in the range.
  float value;
  // Ranges are listed in ascending order of last, and the final one must end at count - 1, because
  // the lookup in build_table stops only at a range that reaches the current partition. In the
  // 44.1 kHz Layer I/II table, {0.0, 2}, {20.0, 14} gives 0 dB to partitions 0..2 and 20 dB to
  // partitions 3..14.
  int32_t last;  // last partition (inclusive) with this minval
};
// Run-length form of the Layer III threshold in quiet, whose middle partitions share long
// stretches of one value. Unlike MinvalRange it stores a length rather than an end index, so
// inserting a run shifts the runs after it.
struct QthrRun {
  float value;
  // The lengths of a table's runs must add up to its count. For Layer III at 44.1 kHz the 32 runs
  // cover 63 partitions. A shorter sum would send build_table past the last run into the zero
  // padding.
  int32_t n;  // consecutive partitions with this qthr
};
struct PartitionSource {
  // Number of partitions in use; it must equal the number of filled entries in hi, and must not
  // exceed kPsyMaxPartitions.
  int32_t count;
  std::array<int32_t, kPsyMaxPartitions> hi;  // last line of each partition (1-based)
  std::array<float, kPsyMaxPartitions> bval;  // Layer I/II only; Layer III uses the formula
  // Twelve slots are enough for the tables here, the longest of which use nine ranges. Unused
  // slots are zero and are not reached while the last range ends at count - 1.
  MinvalRange minval[12];
  // Sized for the worst case of one run per partition. It stays empty for Layer I/II, where the
  // shared output column holds tmn instead.
  QthrRun qthr[kPsyMaxPartitions];  // Layer III only
  // Layer I/II partitions whose tmn half is rounded down (partition 0 never
  // has a half, so the zero padding is harmless).
  std::array<int32_t, 8> tmn_down;
};

// Layer I/II, 44.1 kHz (also 22.05 kHz)
constexpr PartitionSource L12_44100 = {
    57,
    {
        1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,
        16,  19,  22,  25,  28,  31,  34,  37,  40,  44,  48,  52,  56,  60,  64,
        69,  74,  80,  86,  93,  100, 108, 116, 124, 134, 144, 155, 166, 177, 192,
        207, 222, 243, 264, 286, 314, 342, 371, 401, 431, 469, 513,
    },
    {
        0.00f,  0.43f,  0.86f,  1.29f,  1.72f,  2.15f,  2.58f,  3.01f,  3.45f,  3.88f,
        4.28f,  4.67f,  5.06f,  5.42f,  5.77f,  6.11f,  6.73f,  7.61f,  8.44f,  9.21f,
        9.88f,  10.51f, 11.11f, 11.65f, 12.24f, 12.85f, 13.41f, 13.94f, 14.42f, 14.86f,
        15.32f, 15.79f, 16.26f, 16.73f, 17.19f, 17.62f, 18.05f, 18.45f, 18.83f, 19.21f,
        19.60f, 20.00f, 20.38f, 20.74f, 21.12f, 21.48f, 21.84f, 22.20f, 22.56f, 22.91f,
        23.26f, 23.60f, 23.95f, 24.30f, 24.65f, 25.00f, 25.33f,
    },
    {{0.0f, 2},
     {20.0f, 14},
     {17.0f, 16},
     {15.0f, 17},
     {10.0f, 18},
     {7.0f, 20},
     {4.4f, 21},
     {4.5f, 55},
     {3.5f, 56}},
    {},
    {36, 37, 52, 54},
};
// Layer I/II, 48 kHz (also 24 kHz)
constexpr PartitionSource L12_48000 = {
    58,
    {
        1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,
        16,  17,  20,  23,  26,  29,  32,  35,  38,  41,  45,  49,  53,  57,  62,
        67,  72,  77,  83,  89,  95,  103, 111, 120, 129, 138, 149, 160, 173, 187,
        201, 219, 238, 257, 283, 309, 335, 363, 391, 423, 465, 507, 513,
    },
    {
        0.00f,  0.47f,  0.94f,  1.41f,  1.88f,  2.34f,  2.81f,  3.28f,  3.75f,  4.20f,
        4.63f,  5.05f,  5.44f,  5.83f,  6.19f,  6.52f,  6.86f,  7.49f,  8.40f,  9.24f,
        9.97f,  10.65f, 11.28f, 11.86f, 12.39f, 12.96f, 13.56f, 14.12f, 14.62f, 15.14f,
        15.67f, 16.15f, 16.58f, 17.02f, 17.44f, 17.84f, 18.24f, 18.66f, 19.07f, 19.47f,
        19.85f, 20.23f, 20.63f, 21.02f, 21.40f, 21.76f, 22.12f, 22.47f, 22.83f, 23.18f,
        23.53f, 23.88f, 24.23f, 24.58f, 24.93f, 25.27f, 25.61f, 25.82f,
    },
    {{0.0f, 2},
     {20.0f, 14},
     {17.0f, 16},
     {15.0f, 17},
     {10.0f, 18},
     {7.0f, 20},
     {4.4f, 21},
     {4.5f, 55},
     {3.5f, 57}},
    {},
    {21, 40},
};
// Layer I/II, 32 kHz (also 16 kHz)
constexpr PartitionSource L12_32000 = {
    49,
    {
        1,   4,   7,   10,  13,  16,  19,  22,  25,  28,  31,  34,  37,  41,  45,  49,  53,
        57,  61,  65,  70,  75,  81,  87,  93,  99,  106, 113, 120, 129, 138, 148, 159, 170,
        183, 196, 210, 225, 240, 258, 279, 300, 326, 354, 382, 420, 458, 496, 513,
    },
    {
        0.00f,  0.63f,  1.56f,  2.50f,  3.44f,  4.34f,  5.17f,  5.94f,  6.63f,  7.28f,
        7.90f,  8.50f,  9.06f,  9.65f,  10.28f, 10.87f, 11.41f, 11.92f, 12.39f, 12.83f,
        13.29f, 13.78f, 14.27f, 14.76f, 15.22f, 15.63f, 16.06f, 16.47f, 16.86f, 17.25f,
        17.65f, 18.05f, 18.42f, 18.81f, 19.18f, 19.55f, 19.93f, 20.29f, 20.65f, 21.02f,
        21.38f, 21.74f, 22.10f, 22.44f, 22.79f, 23.14f, 23.49f, 23.83f, 24.07f,
    },
    {{0.0f, 1},
     {20.0f, 7},
     {17.0f, 8},
     {15.0f, 10},
     {10.0f, 11},
     {7.0f, 13},
     {4.4f, 15},
     {4.5f, 48}},
    {},
    {31},
};
// Layer III, MPEG-2 22.05 kHz
constexpr PartitionSource L3_22050 = {
    60,
    {
        2,   4,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,  26,  28,  30,
        32,  34,  36,  38,  40,  43,  46,  49,  52,  55,  58,  61,  64,  68,  72,
        76,  80,  85,  90,  95,  101, 107, 114, 121, 129, 137, 146, 156, 166, 177,
        189, 202, 216, 230, 245, 261, 278, 296, 315, 336, 359, 384, 412, 444, 465,
    },
    {},
    {{24.5f, 4},
     {20.0f, 11},
     {18.0f, 14},
     {12.0f, 16},
     {6.0f, 19},
     {4.5f, 20},
     {3.0f, 25},
     {0.0f, 59}},
    {
        {9.064f, 1}, {9.064f, 1}, {9.064f, 1}, {1.806f, 1},  {1.808f, 1}, {0.18f, 1},  {0.18f, 1},
        {0.058f, 1}, {0.058f, 1}, {0.058f, 1}, {0.018f, 10}, {0.027f, 8}, {0.036f, 4}, {0.045f, 3},
        {0.054f, 1}, {0.054f, 1}, {0.063f, 1}, {0.063f, 1},  {0.072f, 1}, {0.072f, 1}, {0.081f, 1},
        {0.09f, 1},  {0.09f, 1},  {0.099f, 1}, {0.108f, 1},  {0.117f, 1}, {0.126f, 1}, {0.126f, 1},
        {0.135f, 1}, {0.144f, 1}, {0.153f, 1}, {0.162f, 1},  {0.342f, 1}, {0.378f, 1}, {0.414f, 1},
        {0.714f, 1}, {0.8f, 1},   {0.915f, 1}, {1.898f, 1},
    },
    {},
};
// Layer III, MPEG-2 24 kHz
constexpr PartitionSource L3_24000 = {
    59,
    {
        2,   4,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,  26,  28,  30,
        32,  34,  36,  38,  40,  42,  45,  48,  51,  54,  57,  60,  64,  68,  72,
        76,  81,  86,  91,  97,  103, 110, 117, 125, 133, 142, 152, 163, 174, 186,
        199, 213, 227, 242, 258, 275, 294, 314, 336, 360, 387, 418, 454, 481,
    },
    {},
    {{24.5f, 4},
     {20.0f, 10},
     {18.0f, 13},
     {12.0f, 15},
     {6.0f, 19},
     {3.0f, 24},
     {1.5f, 25},
     {0.0f, 58}},
    {
        {9.064f, 1}, {9.064f, 1}, {9.064f, 1},  {1.808f, 1}, {1.808f, 1}, {0.18f, 1},  {0.18f, 1},
        {0.058f, 1}, {0.058f, 1}, {0.018f, 12}, {0.027f, 6}, {0.036f, 4}, {0.045f, 3}, {0.054f, 1},
        {0.054f, 1}, {0.063f, 1}, {0.063f, 1},  {0.072f, 1}, {0.072f, 1}, {0.081f, 1}, {0.09f, 1},
        {0.099f, 1}, {0.099f, 1}, {0.108f, 1},  {0.117f, 1}, {0.126f, 1}, {0.126f, 1}, {0.135f, 1},
        {0.144f, 1}, {0.153f, 1}, {0.342f, 1},  {0.36f, 1},  {0.396f, 1}, {0.687f, 1}, {0.773f, 1},
        {0.886f, 1}, {3.256f, 1}, {2.442f, 1},
    },
    {},
};
// Layer III, MPEG-2 16 kHz
constexpr PartitionSource L3_16000 = {
    62,
    {
        2,   4,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,  26,  28,  30,  33,
        36,  39,  42,  45,  48,  51,  54,  57,  60,  63,  66,  70,  74,  78,  82,  86,
        91,  96,  101, 106, 112, 118, 124, 131, 138, 146, 154, 163, 173, 183, 194, 206,
        219, 233, 248, 263, 279, 296, 314, 333, 353, 374, 397, 421, 447, 465,
    },
    {},
    {{24.5f, 5},
     {20.0f, 14},
     {19.0f, 15},
     {18.0f, 17},
     {12.0f, 20},
     {6.0f, 24},
     {3.0f, 30},
     {1.5f, 31},
     {0.0f, 61}},
    {
        {9.064f, 4},  {1.808f, 1}, {1.808f, 1}, {0.181f, 4}, {0.057f, 1}, {0.057f, 1}, {0.018f, 3},
        {0.027f, 12}, {0.036f, 5}, {0.045f, 4}, {0.054f, 3}, {0.063f, 1}, {0.063f, 1}, {0.072f, 1},
        {0.072f, 1},  {0.081f, 1}, {0.09f, 1},  {0.09f, 1},  {0.099f, 1}, {0.108f, 1}, {0.117f, 1},
        {0.126f, 1},  {0.135f, 1}, {0.135f, 1}, {0.144f, 1}, {0.153f, 1}, {0.162f, 1}, {0.171f, 1},
        {0.18f, 1},   {0.189f, 1}, {0.207f, 1}, {0.216f, 1}, {0.468f, 1}, {0.324f, 1},
    },
    {},
};
// Layer III, MPEG-1 44.1 kHz
constexpr PartitionSource L3_44100 = {
    63,
    {
        1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  17,
        19,  21,  23,  25,  27,  29,  31,  33,  35,  37,  39,  41,  44,  47,  50,  53,
        56,  59,  62,  66,  70,  74,  79,  84,  89,  95,  101, 108, 115, 122, 131, 140,
        149, 159, 169, 180, 194, 208, 223, 243, 263, 284, 311, 338, 374, 447, 465,
    },
    {},
    {{24.5f, 4}, {20.0f, 11}, {18.0f, 14}, {12.0f, 15}, {6.0f, 17}, {3.0f, 21}, {0.0f, 62}},
    {
        {4.532f, 1},   {4.532f, 1},  {4.532f, 1}, {0.903f, 1},  {0.904f, 1},  {0.09f, 1},
        {0.09f, 1},    {0.029f, 1},  {0.029f, 1}, {0.029f, 1},  {0.009f, 5},  {0.018f, 13},
        {0.027f, 7},   {0.036f, 3},  {0.045f, 3}, {0.054f, 2},  {0.063f, 3},  {0.081f, 3},
        {0.18f, 1},    {0.18f, 1},   {0.198f, 1}, {0.4f, 1},    {0.4f, 1},    {0.429f, 1},
        {1.808f, 1},   {1.808f, 1},  {1.899f, 1}, {24.415f, 1}, {24.415f, 1}, {32.554f, 1},
        {660.124f, 1}, {162.77f, 1},
    },
    {},
};
// Layer III, MPEG-1 48 kHz
constexpr PartitionSource L3_48000 = {
    62,
    {
        1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
        18,  20,  22,  24,  26,  28,  30,  32,  34,  36,  38,  40,  42,  45,  48,  51,
        54,  57,  61,  65,  69,  73,  77,  82,  87,  92,  98,  105, 112, 120, 128, 136,
        146, 156, 166, 179, 192, 206, 224, 242, 262, 287, 312, 347, 414, 481,
    },
    {},
    {{24.5f, 4}, {20.0f, 10}, {18.0f, 13}, {12.0f, 15}, {6.0f, 17}, {3.0f, 21}, {0.0f, 61}},
    {
        {4.532f, 1}, {4.532f, 1},  {4.532f, 1},  {0.904f, 1}, {0.904f, 1},   {0.09f, 1},
        {0.09f, 1},  {0.029f, 1},  {0.029f, 1},  {0.009f, 7}, {0.018f, 13},  {0.027f, 5},
        {0.036f, 5}, {0.045f, 3},  {0.054f, 1},  {0.063f, 1}, {0.063f, 1},   {0.072f, 3},
        {0.18f, 3},  {0.372f, 1},  {0.372f, 1},  {0.4f, 1},   {1.628f, 1},   {1.628f, 1},
        {1.808f, 1}, {22.607f, 1}, {22.607f, 1}, {31.65f, 1}, {605.867f, 1}, {605.867f, 1},
    },
    {},
};
// Layer III, MPEG-1 32 kHz
constexpr PartitionSource L3_32000 = {
    59,
    {
        2,   4,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,  26,  28,  30,
        32,  34,  36,  39,  42,  45,  48,  51,  54,  57,  60,  63,  67,  71,  75,
        80,  85,  90,  95,  100, 106, 112, 118, 126, 134, 142, 152, 162, 172, 184,
        196, 209, 223, 237, 253, 273, 293, 316, 343, 370, 402, 439, 476, 490,
    },
    {},
    {{24.5f, 2}, {20.0f, 7}, {18.0f, 9}, {12.0f, 11}, {6.0f, 14}, {3.0f, 19}, {0.0f, 58}},
    {
        {9.064f, 1},  {9.064f, 1},  {1.808f, 1},  {0.181f, 1},  {0.181f, 1}, {0.057f, 1},
        {0.018f, 12}, {0.027f, 9},  {0.036f, 3},  {0.045f, 5},  {0.054f, 3}, {0.072f, 3},
        {0.09f, 3},   {0.108f, 1},  {0.108f, 1},  {0.117f, 1},  {0.252f, 1}, {0.252f, 1},
        {0.289f, 1},  {0.572f, 1},  {0.572f, 1},  {0.658f, 1},  {2.441f, 1}, {2.441f, 1},
        {2.894f, 1},  {33.458f, 1}, {33.458f, 1}, {10.851f, 1},
    },
    {},
};
constexpr float QUIET_44100[] = {
    45.05f, 25.87f, 18.70f, 14.85f, 12.41f, 10.72f, 9.47f,  8.50f,  7.73f,  7.10f,  6.56f,  6.11f,
    5.72f,  5.37f,  5.07f,  4.79f,  4.55f,  4.32f,  4.11f,  3.92f,  3.74f,  3.57f,  3.40f,  3.25f,
    3.10f,  2.95f,  2.81f,  2.67f,  2.53f,  2.39f,  2.25f,  2.11f,  1.97f,  1.83f,  1.68f,  1.53f,
    1.38f,  1.23f,  1.07f,  0.90f,  0.74f,  0.56f,  0.39f,  0.21f,  0.02f,  -0.17f, -0.36f, -0.56f,
    -0.96f, -1.37f, -1.79f, -2.21f, -2.63f, -3.03f, -3.41f, -3.77f, -4.09f, -4.37f, -4.60f, -4.78f,
    -4.91f, -4.97f, -4.98f, -4.92f, -4.81f, -4.65f, -4.43f, -4.17f, -3.87f, -3.54f, -3.19f, -2.82f,
    -2.06f, -1.33f, -0.64f, -0.04f, 0.47f,  0.89f,  1.23f,  1.51f,  1.74f,  1.93f,  2.11f,  2.28f,
    2.45f,  2.63f,  2.82f,  3.03f,  3.25f,  3.49f,  3.74f,  4.02f,  4.32f,  4.64f,  4.98f,  5.35f,
    6.15f,  7.07f,  8.10f,  9.25f,  10.54f, 11.97f, 13.56f, 15.30f, 17.23f, 19.33f, 21.64f, 24.15f,
    26.88f, 29.84f, 33.04f, 36.51f, 40.24f, 44.26f, 48.58f, 53.21f, 58.17f, 63.48f, 69.13f, 69.13f,
    69.13f, 69.13f, 69.13f, 69.13f, 69.13f, 69.13f, 69.13f, 69.13f, 69.13f, 69.13f,
};
// Levels for sample_rate_index 1. There are four fewer than at index 0 because the 8-line steps
// stop earlier, at 421 instead of 457, and the last entry spans the rest.
constexpr float QUIET_48000[] = {
    42.10f, 24.17f, 17.47f, 13.87f, 11.60f, 10.01f, 8.84f,  7.94f,  7.22f,  6.62f,  6.12f,  5.70f,
    5.33f,  5.00f,  4.71f,  4.45f,  4.21f,  4.00f,  3.79f,  3.61f,  3.43f,  3.26f,  3.09f,  2.93f,
    2.78f,  2.63f,  2.47f,  2.32f,  2.17f,  2.02f,  1.86f,  1.71f,  1.55f,  1.38f,  1.21f,  1.04f,
    0.86f,  0.67f,  0.49f,  0.29f,  0.09f,  -0.11f, -0.32f, -0.54f, -0.75f, -0.97f, -1.20f, -1.43f,
    -1.88f, -2.34f, -2.79f, -3.22f, -3.62f, -3.98f, -4.30f, -4.57f, -4.77f, -4.91f, -4.98f, -4.97f,
    -4.90f, -4.76f, -4.55f, -4.29f, -3.99f, -3.64f, -3.26f, -2.86f, -2.45f, -2.04f, -1.63f, -1.24f,
    -0.51f, 0.12f,  0.64f,  1.06f,  1.39f,  1.66f,  1.88f,  2.08f,  2.27f,  2.46f,  2.65f,  2.86f,
    3.09f,  3.33f,  3.60f,  3.89f,  4.20f,  4.54f,  4.91f,  5.31f,  5.73f,  6.18f,  6.67f,  7.19f,
    8.33f,  9.63f,  11.08f, 12.71f, 14.53f, 16.54f, 18.77f, 21.23f, 23.94f, 26.90f, 30.14f, 33.67f,
    35.51f, 41.57f, 46.17f, 51.04f, 56.29f, 61.94f, 68.00f, 68.00f, 68.00f, 68.00f, 68.00f, 68.00f,
    68.00f, 68.00f, 68.00f, 68.00f, 68.00f, 68.00f,
};
constexpr float QUIET_32000[] = {
    58.23f, 33.44f, 24.17f, 19.20f, 16.05f, 13.87f, 12.26f, 11.01f, 10.01f, 9.20f,  8.52f,  7.94f,
    7.44f,  7.00f,  6.62f,  6.28f,  5.97f,  5.70f,  5.44f,  5.21f,  5.00f,  4.80f,  4.62f,  4.45f,
    4.29f,  4.14f,  4.00f,  3.86f,  3.73f,  3.61f,  3.49f,  3.37f,  3.26f,  3.15f,  3.04f,  2.93f,
    2.83f,  2.73f,  2.63f,  2.53f,  2.42f,  2.32f,  2.22f,  2.12f,  2.02f,  1.92f,  1.81f,  1.71f,
    1.49f,  1.27f,  1.04f,  0.80f,  0.55f,  0.29f,  0.02f,  -0.25f, -0.54f, -0.83f, -1.12f, -1.43f,
    -1.73f, -2.04f, -2.34f, -2.64f, -2.93f, -3.22f, -3.49f, -3.74f, -3.98f, -4.20f, -4.40f, -4.57f,
    -4.82f, -4.96f, -4.97f, -4.86f, -4.63f, -4.29f, -3.87f, -3.39f, -2.86f, -2.31f, -1.77f, -1.24f,
    -0.74f, -0.29f, 0.12f,  0.48f,  0.79f,  1.06f,  1.29f,  1.49f,  1.66f,  1.81f,  1.95f,  2.08f,
    2.33f,  2.59f,  2.86f,  3.17f,  3.51f,  3.89f,  4.31f,  4.79f,  5.31f,  5.88f,  6.50f,  7.19f,
    7.93f,  8.75f,  9.63f,  10.58f, 11.60f, 12.71f, 13.90f, 15.18f, 16.54f, 18.01f, 19.57f, 21.23f,
    23.01f, 24.90f, 26.90f, 29.03f, 31.28f, 33.67f, 36.19f, 38.86f, 41.67f, 44.63f, 47.76f, 51.03f,
};

// Indexed by sample_rate_index. Each number has to match both the length of the level array and
// the number of add calls make_quiet_table performs for that index, so a change to the step
// pattern means changing all three together.
constexpr int32_t kQuietEntries[3] = {130, 126, 132};

// The `next` column: 2..49 by 1, 51..97 by 2, 101..193 by 4, then by 8 up to
// a rate-dependent point (48 kHz has one step of 4 at 333), ending at 513.
constexpr QuietLevelTable make_quiet_table(const float* levels, int32_t entries,
                                           int32_t sample_rate_index) {
  // Value initialisation zeroes the slots past entries, and a constexpr function needs the object
  // initialised before C++20 in any case.
  QuietLevelTable t{};
  t.entries = entries;
  int32_t n = 0;
  // Appends one entry and moves n on, so the loops below must run in ascending order of next: a
  // reader takes the start of each entry's lines from the previous entry's next. n serves as index
  // into both levels and t.entry, which keeps the two in step.
  auto add = [&](int32_t next) {
    t.entry[n].level = levels[n];
    t.entry[n].next = next;
    ++n;
  };
  for (int32_t v = 2; v <= 49; ++v) add(v);
  // 24 entries of two lines, bringing the total to 72.
  for (int32_t v = 51; v <= 97; v += 2) add(v);
  // 24 entries of four lines, bringing the total to 96. The common part ends here; the rest
  // depends on the rate.
  for (int32_t v = 101; v <= 193; v += 4) add(v);
  if (sample_rate_index == 0) {
    // 33 entries of eight lines; with the closing one, 96 + 33 + 1 = 130.
    for (int32_t v = 201; v <= 457; v += 8) add(v);
  } else if (sample_rate_index == 1) {
    // 17 entries up to 329. The next loop restarts at 333 rather than 337, so its first entry
    // spans four lines and all later boundaries are shifted by four.
    for (int32_t v = 201; v <= 329; v += 8) add(v);
    // 12 entries, giving 96 + 17 + 12 + 1 = 126 with the closing one.
    for (int32_t v = 333; v <= 421; v += 8) add(v);
  } else {
    // 35 entries, giving 96 + 35 + 1 = 132 with the closing one.
    for (int32_t v = 201; v <= 473; v += 8) add(v);
  }
  add(513);
  return t;
}

// These checks stop the build when a level is dropped or added by mistake, which would otherwise
// shift every later level onto the wrong lines. They compare with literals, so kQuietEntries has
// to be kept equal by hand.
static_assert(std::size(QUIET_44100) == 130);
static_assert(std::size(QUIET_48000) == 126);
static_assert(std::size(QUIET_32000) == 132);

// Bark position of frequency f (Hz).
double bark(double f) {
  // The first term dominates at low frequencies and the squared second term adds its share higher
  // up. For 1000 Hz the terms are about 8.45 and 0.06, giving 8.51 Bark.
  return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0));
}

// tmn = max(24.5, 14.5 + bval) to 0.1 dB, halves up unless listed in tmn_down.
float layer12_tmn(const PartitionSource& src, int32_t p) {
  // Works in whole hundredths of a dB so that a half is an exact remainder of 5. A bval such as
  // 18.05 has no exact float form, and lround recovers the intended 1805 before any rounding
  // decision is made.
  int32_t hundredths = 1450 + static_cast<int32_t>(std::lround(src.bval[p] * 100.0));
  // The 24.5 dB floor applies to partitions up to 10 Bark.
  if (hundredths < 2450) hundredths = 2450;
  int32_t tenths = hundredths / 10;
  const int32_t rest = hundredths % 10;
  bool down = false;
  // A linear search through all eight slots, padding included.
  for (int32_t q : src.tmn_down) down = down || (q == p);
  // At 44.1 kHz, partition 25 has bval 12.85, so 2735 hundredths become 273 tenths with rest 5 and
  // round up to 27.4. Partition 36 has bval 18.05 and 3255 hundredths, but is listed in tmn_down
  // and stays at 32.5.
  if (rest > 5 || (rest == 5 && !down)) ++tenths;
  return static_cast<float>(tenths / 10.0);
}

// Expands one compact source in a single ascending pass. lo, range, run and run_left carry over
// from one partition to the next, so partitions cannot be built out of order or on their own. fs
// is in Hz and is read only for Layer III; Layer I/II callers pass 0.
PsyPartitionTable build_table(const PartitionSource& src, bool layer3, double fs) {
  // Zeroes reserved and every slot past count, as the header promises.
  PsyPartitionTable t{};
  t.count = src.count;
  int32_t lo = 1;
  int32_t range = 0;
  int32_t run = 0;
  // Loads the first run up front, since the refill in the loop steps to the next run before
  // reading it. Layer I/II sources have no runs.
  int32_t run_left = layer3 ? src.qthr[0].n : 0;
  for (int32_t p = 0; p < src.count; ++p) {
    const int32_t hi = src.hi[p];
    t.lo_hi[p] = {lo, hi};
    while (src.minval[range].last < p) ++range;
    // range only moves forward, so each partition picks the first range whose last is not below p.
    t.minval[p] = src.minval[range].value;
    if (layer3) {
      const double mean_line = 0.5 * ((lo - 1) + (hi - 1));
      // Line spacing is fs / 1024, so centre 15.5 at 44.1 kHz is about 667.5 Hz, or 6.13 Bark.
      // Rounding to two decimals gives the same precision as the stored Layer I/II values.
      t.bval[p] = static_cast<float>(std::round(bark(fs / 1024.0 * mean_line) * 100.0) / 100.0);
      while (run_left == 0) run_left = src.qthr[++run].n;
      // The refill above happens just before a value is needed, not after the last use of a run.
      // Thus nothing is read beyond the final run once the last partition is done.
      t.tmn_or_qthr[p] = src.qthr[run].value;
      --run_left;
    } else {
      t.bval[p] = src.bval[p];
      t.tmn_or_qthr[p] = layer12_tmn(src, p);
    }
    // Makes the partitions contiguous: no line is skipped or counted twice.
    lo = hi + 1;
  }
  return t;
}

}  // namespace

// Order follows sample_rate_index: 44.1, 48, 32 kHz. The initialisers are constant expressions, so
// the tables are filled in before any dynamic initialisation runs and other static objects may
// read them.
const std::array<QuietLevelTable, 3> QUIET_LEVEL_TABLE = {
    make_quiet_table(QUIET_44100, kQuietEntries[0], 0),
    make_quiet_table(QUIET_48000, kQuietEntries[1], 1),
    make_quiet_table(QUIET_32000, kQuietEntries[2], 2)};

const std::array<PsyPartitionTable, 9>& psy_partition_tables() {
  // A function-local static is built on the first call, and the language guarantees that
  // concurrent first calls wait for one single construction. The order of the nine entries is
  // relied on by the index arithmetic in the two accessors below, so entries must not be moved.
  static const std::array<PsyPartitionTable, 9> tables = {
      build_table(L3_22050, true, 22050.0), build_table(L3_24000, true, 24000.0),
      build_table(L3_16000, true, 16000.0), build_table(L3_44100, true, 44100.0),
      build_table(L3_48000, true, 48000.0), build_table(L3_32000, true, 32000.0),
      build_table(L12_44100, false, 0.0),   build_table(L12_48000, false, 0.0),
      build_table(L12_32000, false, 0.0)};
  return tables;
}

// sample_rate_index must be 0..2; index 1 selects entry 7, the 48 kHz table. The reference points
// into the static array, so the caller neither copies nor frees it.
const PsyPartitionTable& psy_layer12_table(int32_t sample_rate_index) {
  return psy_partition_tables()[6 + sample_rate_index];
}

// mpeg_id is 0 for the MPEG-2 rates and 1 for the MPEG-1 rates, and sample_rate_index must be
// 0..2. For example, mpeg_id 1 with index 2 gives 3 + 2 = 5, the 32 kHz table. An index of 3 would
// run into the next group, and for mpeg_id 1 that is a Layer I/II table whose last column holds
// tmn rather than qthr.
const PsyPartitionTable& psy_layer3_table(int32_t mpeg_id, int32_t sample_rate_index) {
  return psy_partition_tables()[3 * mpeg_id + sample_rate_index];
}

}  // namespace velqa::analysis
