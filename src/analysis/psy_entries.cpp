// Model entries (placeholder bodies until the analysis stages land).
#include "analysis/psy_model.h"

namespace velqa::analysis {

int32_t psy_setup(PsyModel& model, int32_t sample_rate_index, int32_t nsb, int32_t mpeg_id,
                  int32_t psy_lines, int32_t layer3) {
  (void)sample_rate_index;
  (void)mpeg_id;
  (void)layer3;
  model.nsb = nsb < 30 ? nsb : 30;
  model.model_lines = 16 * model.nsb;
  model.phase_lines = psy_lines < 0 ? model.model_lines
                                    : (psy_lines < model.model_lines ? psy_lines : model.model_lines);
  return model.phase_lines;
}

void psy_analyze_layer12(PsyModel& model, int32_t channel, const float* centre, int32_t* neg_smr,
                         const int32_t* scf_level) {
  (void)centre;
  for (int32_t sb = 0; sb < model.nsb; ++sb) neg_smr[2 * sb + channel] = scf_level[2 * sb + channel];
}

void psy_analyze_layer3(PsyModel& model, int32_t channel, const float* centre,
                        Layer3Masking& result) {
  (void)model;
  (void)channel;
  (void)centre;
  for (auto& b : result.band) b = {0.0f, 0.0f};
}

}  // namespace velqa::analysis
