/*
 * Packs a stream's codec descriptors into the bytes kept in the record store, reads them back with
 * strict checks, and names them for listings. Encode and Decode must go through the fields in the
 * same order, since the layout has a fixed part followed by the audio configuration.
 */
#include "Nimbo/HostMedia/StreamCodecs.h"

#include <cstdio>
#include <cstring>

#include "Nimbo/Bytes/LittleEndian.h"

namespace Nimbo {
namespace HostMedia {
namespace {

constexpr std::uint8_t kMagic[4] = {'N', 'S', 'C', '1'};
// The bytes before audioConfig: 4 + 1 + 48 + 1 + 16 + 4 = 74.
constexpr std::size_t kFixedSize = 74;

}  // namespace

std::vector<std::uint8_t> EncodeStreamCodecs(const StreamCodecs& codecs) {
  std::vector<std::uint8_t> out(kFixedSize + codecs.audioConfig.size());
  Nimbo::ByteWriter w(out.data(), out.size());
  w.Bytes(kMagic, sizeof kMagic);
  w.U8(codecs.hasVideo ? 1 : 0);
  // A default descriptor is written when there is no video, so the audio fields keep their
  // offsets.
  Nimbo::Encode(w, codecs.hasVideo ? codecs.video : Nimbo::VideoEncDesc());
  w.U8(codecs.hasAudio ? 1 : 0);
  Nimbo::Encode(w, codecs.hasAudio ? codecs.audio : Nimbo::AudioEncDesc());
  w.U32(static_cast<std::uint32_t>(codecs.audioConfig.size()));
  w.Bytes(codecs.audioConfig.data(), codecs.audioConfig.size());
  return out;
}

bool DecodeStreamCodecs(const std::vector<std::uint8_t>& bytes,
                        StreamCodecs* codecs) {
  Nimbo::ByteReader r(bytes.data(), bytes.size());
  const std::uint8_t* magic = r.Bytes(sizeof kMagic);
  // Input shorter than the magic, empty input included, yields a null pointer and is refused here.
  if (magic == nullptr || std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
    return false;
  }
  StreamCodecs c;
  const std::uint8_t hasVideo = r.U8();
  Nimbo::Decode(r, c.video);
  const std::uint8_t hasAudio = r.U8();
  Nimbo::Decode(r, c.audio);
  const std::uint32_t configLength = r.U32();
  // The reads above are checked once, here. The length must match what is left exactly: a 5-byte
  // configuration makes 79 bytes, and with an 80th byte 6 remain, so decoding fails. The caller's
  // value is untouched on failure.
  if (!r.ok() || hasVideo > 1 || hasAudio > 1 ||
      configLength != r.remaining()) {
    return false;
  }
  const std::uint8_t* config = r.Bytes(configLength);
  c.hasVideo = hasVideo == 1;
  c.hasAudio = hasAudio == 1;
  if (configLength != 0) c.audioConfig.assign(config, config + configLength);
  *codecs = c;
  return true;
}

const char* VideoCodecName(std::uint32_t codec) {
  switch (codec) {
    case Nimbo::kVideoCodecH264:
      return "h264";
    case Nimbo::kVideoCodecH265:
      return "hevc";
    case Nimbo::kVideoCodecMpeg4:
      return "mpeg4";
    case Nimbo::kVideoCodecMjpeg:
      return "mjpeg";
    default:
      return "none";
  }
}

const char* AudioCodecName(std::uint32_t codec) {
  switch (codec) {
    case Nimbo::kAudioCodecPcmS16:
      return "pcm_s16le";
    case Nimbo::kAudioCodecG711A:
      return "pcm_alaw";
    case Nimbo::kAudioCodecG711U:
      return "pcm_mulaw";
    case Nimbo::kAudioCodecAac:
      return "aac";
    default:
      return "none";
  }
}

std::string DescribeStreamCodecs(const StreamCodecs& codecs) {
  std::string text;
  char buffer[128];
  if (codecs.hasVideo) {
    const Nimbo::VideoEncDesc& v = codecs.video;
    std::snprintf(buffer, sizeof buffer, "%s %ux%u", VideoCodecName(v.codec),
                  v.width, v.height);
    text += buffer;
    // A zero in either part leaves the rate out, which also avoids dividing by zero. 30000 over
    // 1001 prints as "29.97 fps".
    if (v.frameRateNumerator != 0 && v.frameRateDenominator != 0) {
      std::snprintf(
          buffer, sizeof buffer, " %.4g fps",
          static_cast<double>(v.frameRateNumerator) / v.frameRateDenominator);
      text += buffer;
    }
  }
  if (codecs.hasAudio) {
    const Nimbo::AudioEncDesc& a = codecs.audio;
    // The " + " is written only when a video part precedes it.
    std::snprintf(buffer, sizeof buffer, "%s%s %u Hz %u ch",
                  text.empty() ? "" : " + ", AudioCodecName(a.codec),
                  a.sampleRate, a.channels);
    text += buffer;
  }
  return text.empty() ? "no audio or video" : text;
}

}  // namespace HostMedia
}  // namespace Nimbo
