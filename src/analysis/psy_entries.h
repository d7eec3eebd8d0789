// Layer I/II result stages of the model entries, exposed for tests.
#pragma once

#include <cstdint>

#include "analysis/psy_model.h"

namespace velqa::analysis {

// Line thresholds model.line_threshold[0 .. model_lines - 1] from the
// partition thresholds in model.spread, floored by the threshold in quiet.
void psy_line_thresholds(PsyModel& model);

// Subband mappings (16 or 8 lines per subband) of the energies and line
// thresholds into neg_smr[2 * sb + channel], sb < nsb.
void psy_map_subbands_16(PsyModel& model, int32_t channel, int32_t* neg_smr,
                         const int32_t* scf_level);
void psy_map_subbands_8(PsyModel& model, int32_t channel, int32_t* neg_smr,
                        const int32_t* scf_level);

}  // namespace velqa::analysis
