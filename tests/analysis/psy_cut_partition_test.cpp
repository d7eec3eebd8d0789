// Layer I/II model set-ups whose last analysed partition is cut to a single
// line (Layer II at 44.1 kHz with 27 subbands, the usual limit, is one):
// that partition is a cut multi-line partition, not one of the single-line
// partitions at the bottom of the spectrum, whose count the line mapping
// relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "analysis/psy_model.h"
#include "analysis/psy_tables.h"

namespace velqa::analysis {
namespace {

struct CutSetup {
  int32_t mpeg_id, sri, nsb;
};

// Partitions of the uncut table that are one line wide, from the bottom up.
int32_t bottom_single_lines(const PsyPartitionTable& t) {
  int32_t n = 0;
  while (n < t.count && t.lo_hi[n][0] == t.lo_hi[n][1]) ++n;
  return n;
}

TEST(PsyCutPartition, SingleLineCountIgnoresTheCutTop) {
  int32_t cut_setups = 0;
  bool saw_44k_27 = false;
  for (int32_t mpeg_id : {1, 0}) {
    for (int32_t sri = 0; sri < 3; ++sri) {
      const PsyPartitionTable& table = psy_layer12_table(sri);
      const int32_t singles = bottom_single_lines(table);
      for (int32_t nsb = 1; nsb <= 30; ++nsb) {
        SCOPED_TRACE(::testing::Message()
                     << "mpeg_id " << mpeg_id << " rate index " << sri << " subbands " << nsb);
        PsyModel model;
        psy_setup(model, sri, nsb, mpeg_id, -1, 0);
        const PsyPartitionData& d = model.partitions;
        ASSERT_GT(d.npart, 0);
        // Every analysed line lies in exactly one partition.
        int32_t lines = 0;
        for (int32_t p = 0; p < d.npart; ++p) lines += d.partition_lines[p];
        EXPECT_EQ(lines, model.model_lines - table.lo_hi[0][0] + 1);
        EXPECT_EQ(d.n_single + d.n_multi, d.npart);
        EXPECT_EQ(d.n_single, std::min(singles, d.npart));
        const int32_t last = d.npart - 1;
        const bool cut_to_one = d.partition_lines[last] == 1 && last >= singles;
        if (!cut_to_one) continue;
        ++cut_setups;
        EXPECT_EQ(d.line_partitions[last].lines, 1);
        EXPECT_EQ(d.line_partitions[last].inv_lines, 1.0f);
        if (mpeg_id == 1 && sri == 0 && nsb == 27) saw_44k_27 = true;
      }
    }
  }
  EXPECT_TRUE(saw_44k_27);
  EXPECT_GT(cut_setups, 1);
  std::printf("  %d set-ups end in a partition cut to one line\n", static_cast<int>(cut_setups));
}

// Layer II at 44.1 kHz, 27 subbands: 432 analysed lines, 16 single-line
// partitions at the bottom, and the last kept partition cut to line 432 alone.
TEST(PsyCutPartition, Layer2At44100With27Subbands) {
  PsyModel model;
  psy_setup(model, 0, 27, 1, -1, 0);
  const PsyPartitionData& d = model.partitions;
  EXPECT_EQ(model.model_lines, 432);
  EXPECT_EQ(d.n_single, 16);
  EXPECT_EQ(d.n_multi, d.npart - 16);
  EXPECT_EQ(d.partition_lines[d.npart - 1], 1);
  EXPECT_EQ(psy_layer12_table(0).lo_hi[d.npart - 1][0], 432);
}

}  // namespace
}  // namespace velqa::analysis
