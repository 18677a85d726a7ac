// Runs every input of one fuzz target's corpus (fuzz/corpus/<target>)
// through the target, in every build of the tests: the seeds and the inputs
// kept from past findings stay checked under the plain, ThreadSanitizer and
// AddressSanitizer builds without clang or libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size);

namespace {

TEST(NIMBO_FUZZ_SUITE, EveryInputPassesTheTargetsChecks) {
  const std::filesystem::path corpus = NIMBO_FUZZ_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << "no seeds in " << corpus;
  for (const auto& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes(
        (std::istreambuf_iterator<char>(file)),
        std::istreambuf_iterator<char>());
    // A failed check aborts the process: name the input first.
    std::cerr << "input " << path.string() << " (" << bytes.size() << " bytes)"
              << std::endl;
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << path;
  }
}

}  // namespace
