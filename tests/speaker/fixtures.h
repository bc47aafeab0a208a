// The captured speaker answers under tests/speaker/testdata, read whole for codec tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vexo::api::testing {

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VEXO_SPEAKER_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

}  // namespace vexo::api::testing
