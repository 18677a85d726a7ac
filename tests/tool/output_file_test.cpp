// The temporary files of outputs: those of a process that is gone are
// removed, with the names this code gives them only; a live process's and
// anyone else's files stay.
#include "Nimbo/HostMedia/OutputFile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace Nimbo {
namespace HostMedia {
namespace {

namespace fs = std::filesystem;

TEST(OutputFile, RemovesOnlyTheStalePartsItsNamingMakes) {
  char pattern[] = "/tmp/nimbo-output-file-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // A process that is gone.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);
  const std::string live = std::to_string(getpid());
  const std::string clip = dir + "/clip.mp4";
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"clip.mp4.part-" + gone, true},
      {"clip.mp4.part-" + gone + ".frames", true},
      {"clip.mp4.part-" + live, false},
      {"clip.mp4.part-" + gone + ".txt", false},
      {"clip.mp4.part-" + gone + "x", false},
      {"clip.mp4.part-" + gone + ".frames.bak", false},
      {"clip.mp4.part-", false},
      {"other.mp4.part-" + gone, false},
  };
  for (const auto& c : cases) std::ofstream(dir + "/" + c.name) << "x";
  RemoveStaleParts(clip);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir + "/" + c.name), !c.removed) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace HostMedia
}  // namespace Nimbo
