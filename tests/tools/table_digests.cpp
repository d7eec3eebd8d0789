// Prints an FNV-1a 64 digest of every table the engine computes (at compile
// time in long double, or at set-up with libm), one line each. test.sh runs
// it natively and under the aarch64 emulator and compares the two lists, so
// that a table that rounds differently on one architecture is named directly
// rather than found later through a changed stream.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "analysis/filterbank.h"
#include "analysis/psy_fast_math.h"
#include "analysis/psy_model.h"
#include "analysis/psy_tables.h"
#include "layer12/alloc_tables.h"
#include "layer3/granule_analysis.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/quantizer.h"

namespace {

// Static and value-initialised objects only: their padding is zero.
template <typename T>
void print_digest(const char* name, const T& table) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&table);
  for (size_t i = 0; i < sizeof table; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  std::printf("%-26s %016llx\n", name, static_cast<unsigned long long>(h));
}

}  // namespace

int main() {
  using namespace velqa;
  print_digest("COS_FACTORS", analysis::COS_FACTORS);
  print_digest("FOLDED_WINDOW", analysis::FOLDED_WINDOW);
  print_digest("MDCT_WINDOW", layer3::MDCT_WINDOW);
  print_digest("ALIAS_CS", layer3::ALIAS_CS);
  print_digest("ALIAS_CA", layer3::ALIAS_CA);
  print_digest("DCT4_TABLES", layer3::DCT4_TABLES);
  print_digest("quantizer_tables", layer3::quantizer_tables());
  print_digest("pow34_exponent_table", layer3::pow34_exponent_table());
  print_digest("scf_recip", layer12::scf_recip());
  print_digest("psy_const_tables", analysis::psy_const_tables());
  print_digest("psy_partition_tables", analysis::psy_partition_tables());
  print_digest("QUIET_LEVEL_TABLE", analysis::QUIET_LEVEL_TABLE);
  // The model's per-stream partition data, for every Layer, version and rate.
  for (int32_t layer3 = 0; layer3 < 2; ++layer3) {
    for (int32_t id = 0; id < 2; ++id) {
      for (int32_t sri = 0; sri < 3; ++sri) {
        auto model = std::make_unique<analysis::PsyModel>();
        analysis::psy_setup(*model, sri, 30, id, -1, layer3);
        char name[32];
        std::snprintf(name, sizeof name, "psy_setup L%s id%d sri%d", layer3 ? "3" : "12", id, sri);
        print_digest(name, model->partitions);
      }
    }
  }
  return 0;
}
