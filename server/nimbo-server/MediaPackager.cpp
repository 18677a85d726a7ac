/*
 * Turns stored frames into binary messages for the player page, in one of two forms: fragmented
 * MP4, or single H.264 frames with a JSON header each. Add looks up the stream's Track and hands
 * the frame to AddMp4 or AddFrame; Flush sends what the MP4 muxers still hold. Finished messages
 * leave through output_ with a time, and a stream that cannot go on is reported through problem_
 * while the others continue. The streams share scratch_ for muxer output, so it must be empty
 * again after each use.
 */
#include "nimbo-server/MediaPackager.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "Nimbo/HostMedia/Exporter.h"
#include "Platform/MediaService/MediaDesc.h"
#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {
namespace {

using Nimbo::HostMedia::FragmentedMp4;

// The replace handler turns invalid UTF-8 into a replacement character, where the default would
// throw.
std::string Dump(const nlohmann::json& header) {
  return header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return text;
}

}  // namespace

// The codecs map is kept as a pointer and read when a stream's muxer is made, so it must outlive
// that use. It may be null.
MediaPackager::MediaPackager(
    Form form,
    const std::map<Nimbo::StreamId, Nimbo::HostMedia::StreamCodecs>* codecs,
    Output output, Problem problem)
    : form_(form),
      codecs_(codecs),
      output_(std::move(output)),
      problem_(std::move(problem)) {}

MediaPackager::~MediaPackager() = default;

std::string MediaPackager::Message(const std::string& header,
                                   const std::uint8_t* payload,
                                   std::size_t size) {
  std::string message;
  message.reserve(4 + header.size() + size);
  // The header's length goes first, lowest byte first: 300 is 0x012C and becomes 2C 01 00 00.
  const auto length = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) {
    message.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  message += header;
  if (size != 0) message.append(reinterpret_cast<const char*>(payload), size);
  return message;
}

void MediaPackager::Add(const Nimbo::FrameView& frame) {
  Track& track = tracks_[frame.streamId];
  // Data frames go out in both forms and before the failed check, so a stream whose video cannot
  // be played still delivers them.
  if (frame.mediaType == Nimbo::kFrameData) {
    output_(Message(Dump({{"kind", "data"},
                          {"stream", StreamIdText(frame.streamId)},
                          {"time", frame.timestamp}}),
                    frame.payload, frame.payloadLength),
            frame.timestamp);
    return;
  }
  if (track.failed) return;
  if (form_ == Form::kFragmentedMp4) {
    AddMp4(track, frame);
  } else if (frame.mediaType == Nimbo::kFrameVideo) {
    AddFrame(track, frame);
  }
}

// Ends the stream's playback: Add drops its later video and audio, so the problem is not reported
// again for each frame, and Flush skips it because its muxer is gone.
void MediaPackager::Fail(Track& track, const Nimbo::StreamId& stream,
                         const std::string& why) {
  track.failed = true;
  track.mp4.reset();
  problem_("Stream " + StreamIdText(stream) + " cannot be played: " + why +
           ".");
}

// `wasStarted` is the muxer's state before the call that produced `bytes`: the first output of a
// muxer that had not started is its init segment, later output is a fragment. Empty output means
// that no fragment is complete yet. A fragment is passed on with its end time, an init segment
// with its base time.
void MediaPackager::Emit(Track& track, const Nimbo::StreamId& stream,
                         bool wasStarted, std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  const FragmentedMp4& mp4 = *track.mp4;
  if (!wasStarted) {
    output_(Message(Dump({{"kind", "init"},
                          {"stream", StreamIdText(stream)},
                          {"mime", mp4.MimeType()},
                          {"base", mp4.Base()}}),
                    bytes.data(), bytes.size()),
            mp4.Base());
  } else {
    output_(Message(Dump({{"kind", "fragment"},
                          {"stream", StreamIdText(stream)},
                          {"from", mp4.FragmentFrom()},
                          {"to", mp4.FragmentTo()}}),
                    bytes.data(), bytes.size()),
            mp4.FragmentTo());
  }
  bytes.clear();
}

void MediaPackager::AddMp4(Track& track, const Nimbo::FrameView& frame) {
  const bool video = frame.mediaType == Nimbo::kFrameVideo;
  Nimbo::VideoEncDesc v;
  Nimbo::AudioEncDesc a;
  if (video) {
    Nimbo::DecodeFrom(frame.descriptor, Nimbo::VideoEncDesc::kEncodedSize, v);
  } else {
    Nimbo::DecodeFrom(frame.descriptor, Nimbo::AudioEncDesc::kEncodedSize, a);
  }
  std::string error;
  if (!track.mp4) {
    // The file's tracks are fixed by its init segment: what the store says
    // the stream holds, else what this first frame shows.
    const Nimbo::HostMedia::StreamCodecs* known = nullptr;
    // Without a map, or without an entry for this stream, `known` stays null and the frame alone
    // decides the tracks.
    if (codecs_ != nullptr) {
      const auto it = codecs_->find(frame.streamId);
      if (it != codecs_->end()) known = &it->second;
    }
    const bool hasVideo = known != nullptr ? known->hasVideo : video;
    FragmentedMp4::Options o;
    if (hasVideo) {
      // It starts at a key frame with its configuration.
      if (!video || v.keyFrame == 0 || !frame.hasConfig) return;
      o.video = true;
      o.videoCodec = v.codec;
      o.width = v.width;
      o.height = v.height;
      o.frameRateNumerator = v.frameRateNumerator;
      o.frameRateDenominator = v.frameRateDenominator;
      o.videoConfig.assign(frame.config, frame.config + frame.configLength);
    }
    if (known != nullptr && known->hasAudio) {
      o.audio = true;
      o.audioCodec = known->audio.codec;
      o.sampleRate = known->audio.sampleRate;
      o.channels = known->audio.channels;
      o.audioConfig = known->audioConfig;
    } else if (!hasVideo && !video) {
      o.audio = true;
      o.audioCodec = a.codec;
      o.sampleRate = a.sampleRate;
      o.channels = a.channels;
    }
    // Covers both sources of audio settings: a store entry without a configuration, and settings
    // taken from the frame's own descriptor, which never bring one.
    if (o.audio && o.audioConfig.empty() &&
        o.audioCodec == Nimbo::kAudioCodecAac) {
      o.audioConfig = Nimbo::HostMedia::MakeAacConfig(o.sampleRate, o.channels);
    }
    track.mp4 = FragmentedMp4::Create(o, &error);
    if (!track.mp4) {
      Fail(track, frame.streamId, error);
      return;
    }
  }
  std::vector<std::uint8_t>& out = scratch_;  // empty; keeps its capacity
  const bool wasStarted = track.mp4->Started();
  const bool ok =
      video ? track.mp4->AddVideo(frame.timestamp,
                                  frame.timestamp + v.compositionOffsetMs,
                                  v.keyFrame != 0, frame.payload,
                                  frame.payloadLength, &out, &error)
            : track.mp4->AddAudio(frame.timestamp, frame.payload,
                                  frame.payloadLength, &out, &error);
  if (!ok) {
    // Partial output must not stay in the shared buffer, or it would go out with the next stream's
    // bytes.
    out.clear();
    Fail(track, frame.streamId, error);
    return;
  }
  Emit(track, frame.streamId, wasStarted, out);
}

void MediaPackager::AddFrame(Track& track, const Nimbo::FrameView& frame) {
  Nimbo::VideoEncDesc v;
  Nimbo::DecodeFrom(frame.descriptor, Nimbo::VideoEncDesc::kEncodedSize, v);
  // Checked on each frame, so a stream that changes to another codec later fails at that point.
  if (v.codec != Nimbo::kVideoCodecH264) {
    Fail(track, frame.streamId,
         std::string("the page decodes H.264 only, not ") +
             Nimbo::HostMedia::VideoCodecName(v.codec));
    return;
  }
  nlohmann::json header = {{"kind", "frame"},
                           {"stream", StreamIdText(frame.streamId)},
                           {"time", frame.timestamp + v.compositionOffsetMs},
                           {"key", v.keyFrame != 0}};
  if (frame.hasConfig) {
    const std::vector<std::uint8_t> config(frame.config,
                                           frame.config + frame.configLength);
    const std::string codec = Nimbo::HostMedia::AvcCodecString(config);
    // Remembered because only frames with a configuration can supply it, while the header of each
    // frame sent names the codec.
    if (!codec.empty()) track.codec = codec;
    // An avcC record describes length-prefixed frames; Annex B frames
    // carry their parameter sets themselves.
    if (!config.empty() && config[0] == 1) {
      header["description"] = Hex(config.data(), config.size());
    }
  }
  if (track.codec.empty()) return;  // nothing decodes before a configuration
  header["codec"] = track.codec;
  output_(Message(Dump(header), frame.payload, frame.payloadLength),
          frame.timestamp + v.compositionOffsetMs);
}

// In the single-frame form no track has a muxer, so this does nothing. One stream's failure does
// not keep the others from being flushed.
void MediaPackager::Flush() {
  for (auto& entry : tracks_) {
    Track& track = entry.second;
    if (!track.mp4) continue;
    std::string error;
    if (!track.mp4->Flush(&scratch_, &error)) {
      scratch_.clear();
      Fail(track, entry.first, error);
      continue;
    }
    // Passing true labels the bytes as a fragment, not as an init segment.
    Emit(track, entry.first, true, scratch_);
  }
}

}  // namespace nimbo_server
