// Layer III granule coder: analysis, silence test, bit targets, the step
// search by noise equalisation against the fast and exact noise models, the
// scalefactors, and the exact Huffman count with floor and ceiling
// corrections. One call codes one channel, or both channels of a granule.
#pragma once

#include <cstdint>

#include "analysis/psy_model.h"
#include "layer3/bitstream.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/quantizer.h"

namespace velqa::layer3 {

// Band model of the equalising search: noise_fast_band or noise_exact_band.
using BandModel = void (*)(QuantizerState& q, int32_t c, int32_t sfb);

// ISO/IEC 11172-3 pretab, bands 11..20 (entries 0..10 are 0).
inline constexpr std::array<int32_t, LONG_BANDS> PRETAB = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           1, 1, 1, 1, 2, 2, 3, 3, 3, 2};

// Codes one granule of `nch` channels (1: channel first_channel alone; 2: both
// channels, first_channel 0). Each pointer addresses the first channel's
// element; with nch 2 the second channel's element follows it.
//   spectrum:     576 lines per channel; modified in place (signs removed,
//                 mid/side, intensity sum).
//   masking:      the model's energy and threshold per band.
//   min_bits, mean_bits, max_bits: Huffman-bit budgets of the call (the
//                 scalefactor reserve already taken off); min_bits may be
//                 negative.
//   scalefactors: receives long_sf[0..20] (channel 1 in joint stereo: the
//                 intensity positions from is_start_sfb on).
//   granule_info: receives global_gain, preflag, scalefac_scale, the Huffman
//                 choice, data_bits (Huffman bits, 0 when nothing is coded)
//                 and write_flag (1 when data_bits is not 0, and always for
//                 the second channel in joint stereo; else 0).
//   sign_bytes:   receives the signs of the lines (1 = negative).
//   ms_flag:      1 codes the stereo region as mid/side (joint stereo only).
// The quantized magnitudes are left in q.scratch.quantized[0..nch-1]. In MPEG-2 joint
// stereo an empty top band of the second channel's stereo region carries a
// magnitude 1 at its first line (see count_huffman in rate_control.cpp).
void code_granule(QuantizerState& q, ChannelSpectrum* spectrum,
                  const analysis::Layer3Masking* masking, int32_t first_channel, int32_t nch,
                  int32_t min_bits, int32_t mean_bits, int32_t max_bits,
                  ScalefactorRecord* scalefactors, GranuleInfo* granule_info, SignBytes* sign_bytes,
                  int32_t ms_flag);

// Internal steps, exposed for tests (the call's channels and budgets must be
// set up as code_granule does).
// Bit targets of the call from its budgets and the learnt bias.
void set_targets(QuantizerState& q, int32_t min_bits, int32_t mean_bits, int32_t max_bits);
// The whole search; returns the exact Huffman bits of the call's channels.
int32_t rate_control(QuantizerState& q);
// Shifts every step uniformly until the estimate meets target t; returns the
// last estimate.
int32_t fit_bits(QuantizerState& q, int32_t t);
// fit_bits with a target moved by the granule's noise against the average.
int32_t fit_bits_adjusted(QuantizerState& q);
// Moves each band's noise-to-allowed ratio towards the granule's mean;
// returns the largest step change.
int32_t equalize_nmr(QuantizerState& q, BandModel band_model);
// equalize_nmr's search with the fast model once granule_nmr is set, a
// kernel family of the Layer III table (layer3_kernels.h): the scalar twin
// goes band by band; the SSE2 one runs four bands at a time in lanes (bands
// are independent in the search). Both give the same steps, band_max,
// noise_db and result, bit for bit.
using EqualizeFastFn = int32_t (*)(QuantizerState& q);
int32_t equalize_fast_bands_scalar(QuantizerState& q);
#if defined(__SSE2__)
int32_t equalize_fast_bands_sse2(QuantizerState& q);
#endif
// Steps to scalefactors, scalefac_scale, preflag and base_step; returns the
// smallest base_step (at most 100 when a channel is empty).
int32_t derive_scalefactors(QuantizerState& q);
// Range rules (chosen at set-up into q.setup.scalefactor_range).
void scalefactor_range_mpeg1(QuantizerState& q, int32_t c);
void scalefactor_range_mpeg2(QuantizerState& q, int32_t c);
// Scalefactors as transmitted into the records.
void finalize_scalefactors(QuantizerState& q, ScalefactorRecord* records);

}  // namespace velqa::layer3
