// Test helper: the scalefactor band boundaries of tests/data/sfb_bands.csv
// (verified table data, one row per rate and block kind).
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velqa::test {

// Boundaries by sampling rate for `kind` ("long" or "short"); empty when the
// file is missing.
inline std::map<int, std::vector<int>> sfb_band_rows(const std::string& kind) {
  std::ifstream in(std::string(VELQA_TEST_DATA_DIR) + "/sfb_bands.csv");
  std::map<int, std::vector<int>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string rate, row_kind, bounds;
    std::getline(ss, rate, ',');
    std::getline(ss, row_kind, ',');
    std::getline(ss, bounds);
    if (row_kind != kind) continue;
    std::stringstream bs(bounds);
    std::vector<int> b;
    for (int v; bs >> v;) b.push_back(v);
    rows[std::stoi(rate)] = b;
  }
  return rows;
}

}  // namespace velqa::test
