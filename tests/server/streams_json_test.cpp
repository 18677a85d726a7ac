// StreamsJson: a stream's span is cut at its gaps; no records, no span.
#include "nimbo-server/StreamsJson.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Nimbo::RecordStore::StreamDetails;
using nimbo_server::StreamsJson;

TEST(StreamsJson, OneSpanPerRecording) {
  // The first stream keeps its default record count and must still get a `spans` array, only an
  // empty one.
  std::vector<StreamDetails> streams(3);
  streams[0].summary.info.name = "empty";
  streams[1].summary.info.name = "once";
  streams[1].summary.recordCount = 10;
  streams[1].summary.firstTime = 1000;
  streams[1].summary.lastTime = 1360;
  streams[2].summary.info.name = "thrice";
  streams[2].summary.recordCount = 30;
  streams[2].summary.firstTime = 1000;
  streams[2].summary.lastTime = 90'000;
  // Each gap names the last time before it and the first time after it. With the outer times 1000
  // and 90000, two gaps leave three spans: 1000 to 1360, 60000 to 60360 and 89640 to 90000.
  streams[2].gaps = {{1360, 60'000}, {60'360, 89'640}};
  streams[2].gapCount = 2;

  const nlohmann::json j = nlohmann::json::parse(StreamsJson(streams));
  const nlohmann::json& list = j.at("streams");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].at("spans").empty());
  EXPECT_EQ(list[1].at("spans"),
            nlohmann::json::parse(R"([{"from":1000,"to":1360}])"));
  EXPECT_EQ(list[2].at("spans"), nlohmann::json::parse(R"([
      {"from":1000,"to":1360},{"from":60000,"to":60360},
      {"from":89640,"to":90000}])"));
  EXPECT_EQ(list[2].at("records"), 30);
}

}  // namespace
