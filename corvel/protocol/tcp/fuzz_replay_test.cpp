#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "corvel/protocol/tcp/fuzz_frame.h"

namespace corvel::tcp {
namespace {

// Every committed fuzz corpus file runs through the fuzz entry without a trap.
TEST(FrameFuzzCorpus, ReplaysWithoutCrash) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(CORVEL_FRAME_CORPUS)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e.path().filename().string());
    FuzzFrames(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++n;
  }
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace corvel::tcp
