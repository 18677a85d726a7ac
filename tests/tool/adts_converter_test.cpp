// AdtsConverter on frames written out by hand from the ADTS header's table:
// the header goes, the payload stays, the first header gives the
// AudioSpecificConfig; frames whose header is unreadable are refused with a
// reason, and the converter goes on with the next good frame.
#include "Nimbo/HostMedia/AdtsConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/Exporter.h"
#include "Nimbo/HostMedia/Ffmpeg.h"

namespace {

using Nimbo::HostMedia::AdtsConverter;

// An ADTS frame without CRC around `payload`: sync word 0xFFF, MPEG-4,
// layer 0, no CRC; profile (object type - 1), rate index, channels; the
// 13-bit frame length (header included); buffer fullness 0x7FF; one raw
// data block.
std::vector<std::uint8_t> Adts(const std::vector<std::uint8_t>& payload,
                               unsigned profile = 1, unsigned rateIndex = 3,
                               unsigned channels = 1,
                               std::size_t length = SIZE_MAX) {
  if (length == SIZE_MAX) length = 7 + payload.size();
  std::vector<std::uint8_t> f(7 + payload.size());
  f[0] = 0xFF;
  f[1] = 0xF1;
  f[2] =
      static_cast<std::uint8_t>(profile << 6 | rateIndex << 2 | channels >> 2);
  f[3] = static_cast<std::uint8_t>((channels & 3) << 6 | (length >> 11));
  f[4] = static_cast<std::uint8_t>(length >> 3);
  f[5] = static_cast<std::uint8_t>((length & 7) << 5 | 0x1F);
  f[6] = 0xFC;
  std::copy(payload.begin(), payload.end(), f.begin() + 7);
  return f;
}

TEST(AdtsConverter, TakesTheHeaderOffAndGivesTheConfiguration) {
  Nimbo::HostMedia::QuietFfmpegLog();
  const std::vector<std::uint8_t> payload = {0x21, 0x10, 0x05, 0x00};
  const std::vector<std::uint8_t> frame = Adts(payload);
  EXPECT_TRUE(Nimbo::HostMedia::IsAdts(frame.data(), frame.size()));
  EXPECT_FALSE(Nimbo::HostMedia::IsAdts(payload.data(), payload.size()));
  std::vector<std::uint8_t> config;
  std::string error;
  auto converter =
      AdtsConverter::Create(frame.data(), frame.size(), &config, &error);
  ASSERT_NE(converter, nullptr) << error;
  // AAC LC, 48 kHz, mono: the configuration made for it without a header.
  EXPECT_EQ(config, Nimbo::HostMedia::MakeAacConfig(48000, 1));
  for (int i = 0; i < 3; ++i) {
    const std::uint8_t* raw = nullptr;
    std::size_t size = 0;
    ASSERT_TRUE(
        converter->Convert(frame.data(), frame.size(), &raw, &size, &error))
        << error;
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + size), payload);
  }
}

TEST(AdtsConverter, RefusesFramesWithUnreadableHeaders) {
  Nimbo::HostMedia::QuietFfmpegLog();
  const std::vector<std::uint8_t> payload = {0x21, 0x10, 0x05, 0x00};
  const std::vector<std::uint8_t> good = Adts(payload);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
  };
  const Case cases[] = {
      {"no header", payload},
      {"shorter than a header", {0xFF, 0xF1, 0x4C, 0x40}},
      {"a rate index AAC does not list", Adts(payload, 1, 15)},
      {"a length shorter than the header", Adts(payload, 1, 3, 1, 5)},
      {"channels in a program element", Adts(payload, 1, 3, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(
        AdtsConverter::Create(c.frame.data(), c.frame.size(), nullptr, &error),
        nullptr);
    EXPECT_FALSE(error.empty());
    // After a good first frame: this one refused, the next one converted.
    auto converter =
        AdtsConverter::Create(good.data(), good.size(), nullptr, &error);
    ASSERT_NE(converter, nullptr) << error;
    const std::uint8_t* raw = nullptr;
    std::size_t size = 0;
    error.clear();
    EXPECT_FALSE(converter->Convert(c.frame.data(), c.frame.size(), &raw, &size,
                                    &error));
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(
        converter->Convert(good.data(), good.size(), &raw, &size, &error))
        << error;
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + size), payload);
  }
}

}  // namespace
