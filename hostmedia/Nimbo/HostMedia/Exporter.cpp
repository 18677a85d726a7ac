#include "Nimbo/HostMedia/Exporter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Nimbo/HostMedia/Ffmpeg.h"
#include "Nimbo/HostMedia/OutputFile.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"
#include "Platform/MediaService/MediaDesc.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {
namespace HostMedia {
namespace {

constexpr AVRational kMs = {1, 1000};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One video or audio frame of the frames file.
struct Entry {
  long offset;  // of its payload in the file
  std::uint32_t size;
  std::int64_t decodeTime;   // the frame's timestamp
  std::int64_t presentTime;  // plus the composition offset for video
  bool key;
  bool keep = true;
};

struct Track {
  Nimbo::StreamId stream;
  bool video;
  Nimbo::VideoEncDesc videoDesc;
  Nimbo::AudioEncDesc audioDesc;
  std::vector<std::uint8_t> config;  // video: from the first key frame
  std::vector<Entry> entries;
  AVStream* out = nullptr;
  // MPEG-4 Part 2 carries its configuration in the stream where the
  // container has no place for it (MPEG-TS): it goes before each key frame.
  bool configInBand = false;
};

AVCodecID VideoCodecId(std::uint32_t codec) {
  switch (codec) {
    case Nimbo::kVideoCodecH264:
      return AV_CODEC_ID_H264;
    case Nimbo::kVideoCodecH265:
      return AV_CODEC_ID_HEVC;
    case Nimbo::kVideoCodecMpeg4:
      return AV_CODEC_ID_MPEG4;
    case Nimbo::kVideoCodecMjpeg:
      return AV_CODEC_ID_MJPEG;
    default:
      return AV_CODEC_ID_NONE;
  }
}

AVCodecID AudioCodecId(std::uint32_t codec) {
  switch (codec) {
    case Nimbo::kAudioCodecPcmS16:
      return AV_CODEC_ID_PCM_S16LE;
    case Nimbo::kAudioCodecG711A:
      return AV_CODEC_ID_PCM_ALAW;
    case Nimbo::kAudioCodecG711U:
      return AV_CODEC_ID_PCM_MULAW;
    case Nimbo::kAudioCodecAac:
      return AV_CODEC_ID_AAC;
    default:
      return AV_CODEC_ID_NONE;
  }
}

// Reads the frames file into tracks: every video and audio frame's place,
// time and kind; the payloads stay in the file.
bool ReadFrames(std::FILE* in, const std::string& path, std::int64_t last,
                std::vector<Track>* tracks, std::uint64_t* leftOut,
                std::string* error) {
  std::vector<std::uint8_t> frame;
  long offset = 0;
  for (;;) {
    frame.resize(Nimbo::FrameLayout::kHeaderSize);
    const std::size_t got = std::fread(frame.data(), 1, frame.size(), in);
    if (got == 0 && std::feof(in)) return true;
    if (got != frame.size()) {
      *error = path + ": truncated frame at byte " + std::to_string(offset);
      return false;
    }
    const std::uint64_t size = Nimbo::FrameSizeFromHeader(frame.data());
    if (size > (std::uint64_t{1} << 32) + 2048) {
      *error =
          path + ": impossible frame length at byte " + std::to_string(offset);
      return false;
    }
    frame.resize(static_cast<std::size_t>(size));
    const std::size_t rest = frame.size() - Nimbo::FrameLayout::kHeaderSize;
    if (std::fread(frame.data() + Nimbo::FrameLayout::kHeaderSize, 1, rest,
                   in) != rest) {
      *error = path + ": truncated frame at byte " + std::to_string(offset);
      return false;
    }
    Nimbo::FrameView view;
    if (Nimbo::ParseFrame(frame.data(), frame.size(), &view) !=
        Nimbo::FrameStatus::kOk) {
      *error = path + ": malformed frame at byte " + std::to_string(offset);
      return false;
    }
    const long payloadOffset =
        offset + static_cast<long>(Nimbo::FrameLayout::kPayloadOffset);
    offset += static_cast<long>(size);
    if (view.endOfStream || view.mediaType == Nimbo::kFrameData) continue;
    if (view.timestamp > last) {
      ++*leftOut;
      continue;
    }
    const bool video = view.mediaType == Nimbo::kFrameVideo;
    auto track =
        std::find_if(tracks->begin(), tracks->end(), [&](const Track& t) {
          return t.stream == view.streamId && t.video == video;
        });
    if (track == tracks->end()) {
      Track t;
      t.stream = view.streamId;
      t.video = video;
      if (video) {
        Nimbo::DecodeFrom(view.descriptor, Nimbo::VideoEncDesc::kEncodedSize,
                          t.videoDesc);
      } else {
        Nimbo::DecodeFrom(view.descriptor, Nimbo::AudioEncDesc::kEncodedSize,
                          t.audioDesc);
      }
      tracks->push_back(std::move(t));
      track = tracks->end() - 1;
    }
    Entry e;
    e.offset = payloadOffset;
    e.size = view.payloadLength;
    e.decodeTime = view.timestamp;
    e.presentTime = view.timestamp;
    e.key = !video;
    if (video) {
      Nimbo::VideoEncDesc desc;
      Nimbo::DecodeFrom(view.descriptor, Nimbo::VideoEncDesc::kEncodedSize,
                        desc);
      e.key = desc.keyFrame != 0;
      e.presentTime = view.timestamp + desc.compositionOffsetMs;
      if (e.key && view.hasConfig && track->config.empty()) {
        track->config.assign(view.config, view.config + view.configLength);
      }
    }
    track->entries.push_back(e);
  }
}

// Decode order; each stream's clip from its first video key frame on.
void ChooseFrames(std::vector<Track>* tracks, std::uint64_t* leftOut) {
  for (Track& t : *tracks) {
    std::stable_sort(t.entries.begin(), t.entries.end(),
                     [](const Entry& a, const Entry& b) {
                       return a.decodeTime < b.decodeTime;
                     });
  }
  for (Track& v : *tracks) {
    if (!v.video) continue;
    std::size_t key = 0;
    while (key < v.entries.size() && !v.entries[key].key) ++key;
    for (std::size_t i = 0; i < key; ++i) v.entries[i].keep = false;
    const std::int64_t start =
        key < v.entries.size() ? v.entries[key].decodeTime : INT64_MAX;
    for (Track& t : *tracks) {
      if (t.stream != v.stream || t.video) continue;
      for (Entry& e : t.entries) {
        if (e.decodeTime < start) e.keep = false;
      }
    }
  }
  for (Track& t : *tracks) {
    const auto before = t.entries.size();
    t.entries.erase(std::remove_if(t.entries.begin(), t.entries.end(),
                                   [](const Entry& e) { return !e.keep; }),
                    t.entries.end());
    *leftOut += before - t.entries.size();
  }
  tracks->erase(
      std::remove_if(tracks->begin(), tracks->end(),
                     [](const Track& t) { return t.entries.empty(); }),
      tracks->end());
  // Video tracks first, each stream's in the order the streams came.
  std::stable_sort(
      tracks->begin(), tracks->end(),
      [](const Track& a, const Track& b) { return a.video && !b.video; });
}

bool SetExtradata(AVCodecParameters* par, const std::vector<std::uint8_t>& b) {
  if (b.empty()) return true;
  par->extradata = static_cast<std::uint8_t*>(
      av_mallocz(b.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return false;
  std::memcpy(par->extradata, b.data(), b.size());
  par->extradata_size = static_cast<int>(b.size());
  return true;
}

bool AddTrack(AVFormatContext* ctx, Track& t,
              const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
              const std::string& clipPath, std::string* error) {
  const AVCodecID id = t.video ? VideoCodecId(t.videoDesc.codec)
                               : AudioCodecId(t.audioDesc.codec);
  const std::string stream = FormatStreamId(t.stream);
  if (id == AV_CODEC_ID_NONE) {
    *error = "cannot export stream " + stream + ": unknown " +
             (t.video ? "video" : "audio") + " codec";
    return false;
  }
  // 0: the muxer knows it cannot; a negative answer means it cannot tell.
  if (avformat_query_codec(ctx->oformat, id, FF_COMPLIANCE_NORMAL) == 0) {
    *error = clipPath + ": the " + ctx->oformat->name + " format cannot hold " +
             avcodec_get_name(id) + "; choose another extension";
    return false;
  }
  AVStream* st = avformat_new_stream(ctx, nullptr);
  if (st == nullptr) {
    *error = "out of memory";
    return false;
  }
  AVCodecParameters* par = st->codecpar;
  par->codec_id = id;
  st->time_base = kMs;
  bool ok;
  if (t.video) {
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->width = static_cast<int>(t.videoDesc.width);
    par->height = static_cast<int>(t.videoDesc.height);
    if (t.videoDesc.frameRateNumerator != 0 &&
        t.videoDesc.frameRateDenominator != 0) {
      st->avg_frame_rate = {static_cast<int>(t.videoDesc.frameRateNumerator),
                            static_cast<int>(t.videoDesc.frameRateDenominator)};
      st->r_frame_rate = st->avg_frame_rate;
    }
    ok = SetExtradata(par, t.config);
    t.configInBand = id == AV_CODEC_ID_MPEG4 && !t.config.empty() &&
                     !(ctx->oformat->flags & AVFMT_GLOBALHEADER);
  } else {
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->sample_rate = static_cast<int>(t.audioDesc.sampleRate);
    av_channel_layout_default(&par->ch_layout, t.audioDesc.channels);
    if (t.audioDesc.bitsPerSample != 0) {
      par->bits_per_coded_sample = t.audioDesc.bitsPerSample;
      par->block_align = t.audioDesc.channels * t.audioDesc.bitsPerSample / 8;
    }
    std::vector<std::uint8_t> config;
    const auto c = codecs.find(t.stream);
    if (c != codecs.end() && c->second.hasAudio) config = c->second.audioConfig;
    if (config.empty() && id == AV_CODEC_ID_AAC) {
      config = MakeAacConfig(t.audioDesc.sampleRate, t.audioDesc.channels);
    }
    if (id == AV_CODEC_ID_AAC) par->frame_size = 1024;
    ok = SetExtradata(par, config);
  }
  if (!ok) {
    *error = "out of memory";
    return false;
  }
  t.out = st;
  return true;
}

std::int64_t LastDuration(const Track& t, std::int64_t previous) {
  if (t.video && t.videoDesc.frameRateNumerator != 0) {
    return av_rescale(1000, t.videoDesc.frameRateDenominator,
                      t.videoDesc.frameRateNumerator);
  }
  if (!t.video && t.audioDesc.codec == Nimbo::kAudioCodecAac &&
      t.audioDesc.sampleRate != 0) {
    return av_rescale(1024, 1000, t.audioDesc.sampleRate);
  }
  return previous;
}

struct Output {
  Track* track;
  std::size_t index;
};

bool WriteClip(std::FILE* in, const std::string& framesPath,
               std::vector<Track>& tracks,
               const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
               const std::string& clipPath, const std::string& tempPath,
               ExportSummary* summary, std::string* error) {
  AVFormatContext* raw = nullptr;
  int rc =
      avformat_alloc_output_context2(&raw, nullptr, nullptr, clipPath.c_str());
  if (rc < 0 || raw == nullptr) {
    *error = clipPath + ": no muxer for this name (" + AvErrorText(rc) + ")";
    return false;
  }
  OutputContext ctx(raw);
  for (Track& t : tracks) {
    if (!AddTrack(ctx.get(), t, codecs, clipPath, error)) return false;
  }
  rc = avio_open(&ctx->pb, tempPath.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    *error = "cannot write " + clipPath + ": " + AvErrorText(rc);
    return false;
  }
  rc = avformat_write_header(ctx.get(), nullptr);
  if (rc < 0) {
    *error = clipPath + ": cannot start the file (" + AvErrorText(rc) + ")";
    return false;
  }

  std::int64_t origin = INT64_MAX;
  std::vector<Output> order;
  for (Track& t : tracks) {
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
      origin = std::min(origin, t.entries[i].presentTime);
      order.push_back(Output{&t, i});
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Output& a, const Output& b) {
                     return a.track->entries[a.index].decodeTime <
                            b.track->entries[b.index].decodeTime;
                   });
  summary->firstTime = INT64_MAX;
  summary->lastTime = INT64_MIN;
  Packet packet(av_packet_alloc());
  if (!packet) {
    *error = "out of memory";
    return false;
  }
  for (const Output& o : order) {
    const Track& t = *o.track;
    const Entry& e = t.entries[o.index];
    const std::size_t prefix =
        t.configInBand && e.key ? t.config.size() : std::size_t{0};
    rc = av_new_packet(packet.get(), static_cast<int>(prefix + e.size));
    if (rc < 0) {
      *error = "out of memory";
      return false;
    }
    if (prefix != 0) std::memcpy(packet->data, t.config.data(), prefix);
    if (std::fseek(in, e.offset, SEEK_SET) != 0 ||
        std::fread(packet->data + prefix, 1, e.size, in) != e.size) {
      *error = "cannot read " + framesPath + ": " + std::strerror(errno);
      return false;
    }
    const std::int64_t previous =
        o.index > 0 ? e.decodeTime - t.entries[o.index - 1].decodeTime : 0;
    const std::int64_t duration =
        o.index + 1 < t.entries.size()
            ? t.entries[o.index + 1].decodeTime - e.decodeTime
            : LastDuration(t, previous);
    packet->stream_index = t.out->index;
    packet->dts = e.decodeTime - origin;
    packet->pts = e.presentTime - origin;
    packet->duration = duration;
    if (e.key) packet->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(packet.get(), kMs, t.out->time_base);
    summary->firstTime = std::min(summary->firstTime, e.presentTime);
    summary->lastTime = std::max(summary->lastTime, e.presentTime);
    if (t.video) {
      ++summary->videoPackets;
    } else {
      ++summary->audioPackets;
    }
    rc = av_interleaved_write_frame(ctx.get(), packet.get());
    if (rc < 0) {
      *error = clipPath + ": cannot write a frame of stream " +
               FormatStreamId(t.stream) + " at " + FormatTime(e.decodeTime) +
               " (" + AvErrorText(rc) + ")";
      return false;
    }
  }
  rc = av_write_trailer(ctx.get());
  if (rc < 0) {
    *error = clipPath + ": cannot finish the file (" + AvErrorText(rc) + ")";
    return false;
  }
  rc = avio_closep(&ctx->pb);
  if (rc < 0) {
    *error = "cannot write " + clipPath + ": " + AvErrorText(rc);
    return false;
  }
  summary->tracks = tracks.size();
  return true;
}

}  // namespace

std::vector<std::uint8_t> MakeAacConfig(std::uint32_t sampleRate,
                                        std::uint16_t channels) {
  static const std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100,
                                         32000, 24000, 22050, 16000, 12000,
                                         11025, 8000,  7350};
  int index = -1;
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == sampleRate) index = i;
  }
  if (index < 0 || channels == 0 || channels > 7) return {};
  // Object type 2 (AAC LC), 4-bit rate index, 4-bit channel configuration,
  // then three zero bits.
  const unsigned bits = (2u << 11) | (static_cast<unsigned>(index) << 7) |
                        (static_cast<unsigned>(channels) << 3);
  return {static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits & 0xFF)};
}

bool ExportClip(const std::string& framesPath, std::int64_t lastTime,
                const std::string& clipPath,
                const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
                ExportSummary* summary, std::string* error) {
  File in(std::fopen(framesPath.c_str(), "rb"));
  if (!in) {
    *error = "cannot read " + framesPath + ": " + std::strerror(errno);
    return false;
  }
  std::vector<Track> tracks;
  ExportSummary s;
  if (!ReadFrames(in.get(), framesPath, lastTime, &tracks, &s.leftOut, error)) {
    return false;
  }
  ChooseFrames(&tracks, &s.leftOut);
  if (tracks.empty()) {
    *error = "nothing to export to " + clipPath +
             ": the search found no video key frame or audio in the range";
    return false;
  }
  const std::string temp = TempPathFor(clipPath);
  if (!WriteClip(in.get(), framesPath, tracks, codecs, clipPath, temp, &s,
                 error)) {
    RemoveFile(temp);
    return false;
  }
  if (!CommitFile(temp, clipPath, error)) return false;
  *summary = s;
  return true;
}

std::string DescribeExport(const std::string& clipPath,
                           const ExportSummary& s) {
  std::string t = "exported: " + clipPath + "\n";
  t += "  tracks: " + std::to_string(s.tracks) + " (video frames " +
       std::to_string(s.videoPackets) + ", audio frames " +
       std::to_string(s.audioPackets) + ", left out " +
       std::to_string(s.leftOut) + ")\n";
  t += "  time: " + FormatTime(s.firstTime) + " to " + FormatTime(s.lastTime) +
       "\n";
  return t;
}

}  // namespace HostMedia
}  // namespace Nimbo
