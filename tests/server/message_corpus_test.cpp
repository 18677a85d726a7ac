// Replays the fuzz corpus of the message parser in every build, sanitizers
// included: each seed parses or is refused with a sentence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {
namespace {

TEST(PlayerMessageCorpus, EverySeedParsesOrIsRefused) {
  int seeds = 0;
  int accepted = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(NIMBO_PLAYER_MESSAGE_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    PlayerCommand command;
    std::string error;
    if (ParsePlayerMessage(text, &command, &error)) {
      ++accepted;
    } else {
      EXPECT_FALSE(error.empty()) << entry.path();
    }
    ++seeds;
  }
  EXPECT_GE(seeds, 8);
  // The seeds hold every message type, each valid once.
  EXPECT_GE(accepted, 7);
}

}  // namespace
}  // namespace nimbo_server
