// Front half of one model analysis: windowed real FFT, line energies with
// magnitudes and 8-bit phases, and the unpredictability of the tracked lines.
#pragma once

#include <cstdint>

#include "analysis/psy_fast_math.h"
#include "analysis/psy_model.h"

namespace velqa::analysis {

// Windowed real FFT of the N samples centre[-N/2 .. N/2 - 1] (N = 1024 or
// 512): writes y[2k], y[2k + 1] = Y[k] = 2 X[k] for k = 0 .. N/2 - 1, where X
// is the DFT of the windowed block. Signature PsyFftRoutine; scalar and SSE2
// twins with the same bits, chosen through the model's kernel table.
void psy_fft_1024_scalar(const PsyConstTables& t, const float* centre, float* y);
void psy_fft_512_scalar(const PsyConstTables& t, const float* centre, float* y);
#if defined(__SSE2__)
void psy_fft_1024_sse2(const PsyConstTables& t, const float* centre, float* y);
void psy_fft_512_sse2(const PsyConstTables& t, const float* centre, float* y);
#endif

// e[i] = |Y[i]|^2 for i < model_lines; magnitude and phase of lines
// i < phase_lines into history[i].mag_cur / phase_cur.
void psy_energy_phase(const PsyConstTables& t, const float* y, float* e, LineHistory* history,
                      int32_t phase_lines, int32_t model_lines);

// Unpredictability c[i] of lines i < phase_lines from the last three
// analyses; advances the history by one step.
void psy_unpredictability(const PsyConstTables& t, LineHistory* history, float* c,
                          int32_t phase_lines);

// psy_energy_phase and psy_unpredictability in one pass over the ring of a
// LineTrack: the same e and c, bit for bit, as the two calls on a
// LineHistory array with the same past; advances the ring by one analysis.
using PsyTrackLinesFn = void (*)(const PsyConstTables& t, const float* y, float* e,
                                 LineTrack& track, float* c, int32_t phase_lines,
                                 int32_t model_lines);
// Scalar and SSE2 twins (four lines at a time), the same bits.
void psy_track_lines_scalar(const PsyConstTables& t, const float* y, float* e, LineTrack& track,
                            float* c, int32_t phase_lines, int32_t model_lines);
#if defined(__SSE2__)
void psy_track_lines_sse2(const PsyConstTables& t, const float* y, float* e, LineTrack& track,
                          float* c, int32_t phase_lines, int32_t model_lines);
#endif

}  // namespace velqa::analysis
