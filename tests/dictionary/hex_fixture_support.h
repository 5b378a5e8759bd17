// The golden-byte fixtures of the dictionary tests, kept apart from the
// shared helpers so that tests of other folders can include those without
// the fixture folder's definition.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qrtest {

// Reads a fixture of hex bytes, "quoted ASCII" and # comments.
inline std::vector<uint8_t> ReadHexFixture(const std::string& name) {
  std::ifstream in(std::string(QR_DICTIONARY_FIXTURES) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    size_t i = 0;
    while (i < line.size()) {
      char c = line[i];
      if (c == '#') break;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (c == '"') {
        size_t end = line.find('"', i + 1);
        for (size_t k = i + 1; k < end; ++k) out.push_back(static_cast<uint8_t>(line[k]));
        i = end + 1;
      } else {
        out.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        i += 2;
      }
    }
  }
  return out;
}

}  // namespace qrtest
