// The quality coder's long granules (normal, start and stop blocks), one
// channel record at a time: the steps at the allowed noise, the scalefactors
// that realise a set of steps, the quantization, the Huffman layout and the
// exact bit count.
#pragma once

#include <cstdint>

#include "layer3/quality/quality_state.h"

namespace velqa::layer3 {

// Peaks and the steps at the allowed noise of a channel loaded with its
// band energies and allowed noise, its lines from q.granule_cutoff_line on
// zero (quality_load_granule).
void quality_prepare(const QualityState& q, QualityChannel& ch);
// Steps at offset lambda and scalefactors; with `exact` the quantization and
// the exact bits (part 2 and 3) of the channel, else an estimate of them
// from the band maxima. The result stays in `ch`.
int32_t quality_evaluate(const QualityState& q, QualityChannel& ch, int32_t lambda, bool exact);
// The Huffman layout of ch.ix into ch.info; returns its bits
// (huffman_layout.cpp).
int32_t quality_huffman(const QualityState& q, QualityChannel& ch);
// Long blocks: the big-value split over every one the side information can
// express, applied when cheaper than the layout's (ch.info and
// ch.huffman_bits); returns the Huffman bits. `plain` prices every split
// from the lines (the twin; QualityTestHooks::plain_split_search).
int32_t quality_huffman_best_split(const QualityState& q, QualityChannel& ch, bool plain);
// Fills the side-information fields of a coded (or silent) channel.
void quality_side_info(const QualityState& q, QualityChannel& ch);

}  // namespace velqa::layer3
