#include "Nimbo/HostMedia/Exporter.h"

#include <algorithm>
#include <cctype>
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
  BitstreamFilter adts;  // set for AAC in ADTS framing
};

enum class Container { kNone, kMp4, kMatroska, kTransportStream };

Container ContainerOf(const std::string& path) {
  std::string ext;
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos) ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(c));
  if (ext == "mp4") return Container::kMp4;
  if (ext == "mkv") return Container::kMatroska;
  if (ext == "ts") return Container::kTransportStream;
  return Container::kNone;
}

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

const char* ContainerMuxer(Container c) {
  switch (c) {
    case Container::kMp4:
      return "mp4";
    case Container::kMatroska:
      return "matroska";
    case Container::kTransportStream:
      return "mpegts";
    default:
      return nullptr;
  }
}

const char* ContainerName(Container c) {
  switch (c) {
    case Container::kMp4:
      return "MP4";
    case Container::kMatroska:
      return "Matroska";
    case Container::kTransportStream:
      return "MPEG-TS";
    default:
      return "this";
  }
}

// What each container holds so that FFmpeg reads it back as it was: MPEG-TS
// has no stream type for plain PCM or G.711 (its muxer writes them as data
// nothing decodes), nor for MJPEG; MP4 as FFmpeg writes it has none for
// PCM or G.711.
bool Holds(Container c, AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_AAC:
      return c != Container::kNone;
    case AV_CODEC_ID_MJPEG:
      return c == Container::kMp4 || c == Container::kMatroska;
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      return c == Container::kMatroska;
    default:
      return false;
  }
}

std::string RefusalText(const std::string& clipPath, Container c, AVCodecID id,
                        const Nimbo::StreamId& stream) {
  std::string other;
  for (Container o :
       {Container::kMp4, Container::kMatroska, Container::kTransportStream}) {
    if (o != c && Holds(o, id)) {
      other = std::string(other.empty() ? "" : " or ") +
              (o == Container::kMp4        ? ".mp4"
               : o == Container::kMatroska ? ".mkv"
                                           : ".ts");
      break;
    }
  }
  return clipPath + ": " + ContainerName(c) + " cannot hold the " +
         avcodec_get_name(id) + " of stream " + FormatStreamId(stream) +
         (other.empty() ? std::string() : "; export it to " + other);
}

// Reads the frames file into tracks: every video and audio frame's place,
// time and kind; the payloads stay in the file.
bool ReadFrames(std::FILE* in, const std::string& path,
                std::vector<Track>* tracks, std::string* error) {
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

// Where one video track's clip starts: the last key frame (in decode
// order) shown at or before `from`, else the first key frame; and the
// picture on screen at `from` from there on. -1 without a key frame.
std::size_t StartKey(const Track& v, std::int64_t from, std::int64_t* shown) {
  std::size_t key = SIZE_MAX;
  for (std::size_t i = 0; i < v.entries.size(); ++i) {
    if (!v.entries[i].key) continue;
    if (key == SIZE_MAX || v.entries[i].presentTime <= from) key = i;
    if (v.entries[i].presentTime > from) break;
  }
  if (key == SIZE_MAX) return key;
  *shown = v.entries[key].presentTime;
  for (std::size_t i = key; i < v.entries.size(); ++i) {
    const std::int64_t t = v.entries[i].presentTime;
    if (t <= from && t > *shown) *shown = t;
  }
  return key;
}

// Decode order; each video track from the key frame that the picture at
// `from` needs up to the last picture before `to`; audio over the same
// span. Returns the clip's first shown instant.
std::int64_t ChooseFrames(std::vector<Track>* tracks, std::int64_t from,
                          std::int64_t to, std::uint64_t* leftOut) {
  for (Track& t : *tracks) {
    std::stable_sort(t.entries.begin(), t.entries.end(),
                     [](const Entry& a, const Entry& b) {
                       return a.decodeTime < b.decodeTime;
                     });
  }
  std::int64_t origin = INT64_MAX;
  for (Track& v : *tracks) {
    if (!v.video) continue;
    std::int64_t shown = 0;
    const std::size_t key = StartKey(v, from, &shown);
    // Up to the first frame, in decode order, shown at or after `to`: the
    // pictures before `to` that follow it need it, and a picture past the
    // range would show, so the clip ends on the last picture before `to`
    // that decodes without a later one.
    std::size_t last = SIZE_MAX;
    if (key != SIZE_MAX) {
      for (std::size_t i = key;
           i < v.entries.size() && v.entries[i].presentTime < to; ++i) {
        last = i;
      }
    }
    for (std::size_t i = 0; i < v.entries.size(); ++i) {
      v.entries[i].keep =
          key != SIZE_MAX && last != SIZE_MAX && i >= key && i <= last;
    }
    if (key != SIZE_MAX && last != SIZE_MAX && key <= last) {
      origin = std::min(origin, shown);
    }
  }
  if (origin == INT64_MAX) origin = from;
  for (Track& a : *tracks) {
    if (a.video) continue;
    // From the frame playing at the clip's start.
    std::size_t first = 0;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      if (a.entries[i].presentTime <= origin) first = i;
    }
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      a.entries[i].keep = i >= first && a.entries[i].presentTime < to;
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
  return origin;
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

bool ReadPayload(std::FILE* in, const std::string& framesPath, const Entry& e,
                 std::size_t prefix, AVPacket* packet, std::string* error) {
  if (av_new_packet(packet, static_cast<int>(prefix + e.size)) < 0) {
    *error = "out of memory";
    return false;
  }
  if (std::fseek(in, e.offset, SEEK_SET) != 0 ||
      std::fread(packet->data + prefix, 1, e.size, in) != e.size) {
    *error = "cannot read " + framesPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool IsAdts(const AVPacket* p) {
  return p->size > 7 && p->data[0] == 0xFF && (p->data[1] & 0xF6) == 0xF0;
}

// AAC that came in ADTS framing (from an MPEG-TS source) loses its headers
// in FFmpeg's aac_adtstoasc filter, which also gives the configuration
// that the headers carried.
bool OpenAdtsFilter(Track& t, std::FILE* in, const std::string& framesPath,
                    std::vector<std::uint8_t>* config, std::string* error) {
  Packet first(av_packet_alloc());
  if (!first ||
      !ReadPayload(in, framesPath, t.entries.front(), 0, first.get(), error)) {
    if (error->empty()) *error = "out of memory";
    return false;
  }
  if (!IsAdts(first.get())) return true;
  const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
  AVBSFContext* raw = nullptr;
  if (filter == nullptr || av_bsf_alloc(filter, &raw) < 0) {
    *error = "cannot export stream " + FormatStreamId(t.stream) +
             ": FFmpeg lacks its aac_adtstoasc filter";
    return false;
  }
  t.adts.reset(raw);
  raw->par_in->codec_type = AVMEDIA_TYPE_AUDIO;
  raw->par_in->codec_id = AV_CODEC_ID_AAC;
  raw->time_base_in = kMs;
  int rc = av_bsf_init(raw);
  if (rc >= 0) rc = av_bsf_send_packet(raw, first.get());
  if (rc >= 0) rc = av_bsf_receive_packet(raw, first.get());
  std::size_t size = 0;
  const std::uint8_t* data =
      av_packet_get_side_data(first.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
  if (rc < 0 || data == nullptr || size == 0) {
    *error = "cannot export stream " + FormatStreamId(t.stream) +
             ": its AAC frames have unreadable headers";
    return false;
  }
  config->assign(data, data + size);
  // A fresh filter for the frames themselves, the first one included.
  raw = nullptr;
  if (av_bsf_alloc(filter, &raw) < 0) {
    *error = "out of memory";
    return false;
  }
  t.adts.reset(raw);
  raw->par_in->codec_type = AVMEDIA_TYPE_AUDIO;
  raw->par_in->codec_id = AV_CODEC_ID_AAC;
  raw->time_base_in = kMs;
  if (av_bsf_init(raw) < 0) {
    *error = "out of memory";
    return false;
  }
  return true;
}

bool AddTrack(AVFormatContext* ctx, Container container, Track& t,
              const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
              std::FILE* in, const std::string& framesPath,
              const std::string& clipPath, std::string* error) {
  const AVCodecID id = t.video ? VideoCodecId(t.videoDesc.codec)
                               : AudioCodecId(t.audioDesc.codec);
  const std::string stream = FormatStreamId(t.stream);
  if (id == AV_CODEC_ID_NONE) {
    *error = "cannot export stream " + stream + ": unknown " +
             (t.video ? "video" : "audio") + " codec";
    return false;
  }
  if (!Holds(container, id)) {
    *error = RefusalText(clipPath, container, id, t.stream);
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
    if (id == AV_CODEC_ID_AAC &&
        !OpenAdtsFilter(t, in, framesPath, &config, error)) {
      return false;
    }
    const auto c = codecs.find(t.stream);
    if (config.empty() && c != codecs.end() && c->second.hasAudio) {
      config = c->second.audioConfig;
    }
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

// Opens the written file again and reads its packets: the streams, their
// codecs and their packet counts must be what was written.
bool CheckWritten(const std::string& tempPath, const std::string& clipPath,
                  const std::vector<Track>& tracks, std::string* error) {
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, tempPath.c_str(), nullptr, nullptr);
  const std::string fault = clipPath + ": the written file does not read back ";
  if (rc < 0) {
    *error = fault + "(" + AvErrorText(rc) + ")";
    return false;
  }
  InputContext ctx(raw);
  std::vector<std::uint64_t> counts;
  Packet packet(av_packet_alloc());
  if (!packet) {
    *error = "out of memory";
    return false;
  }
  while ((rc = av_read_frame(ctx.get(), packet.get())) >= 0) {
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (counts.size() <= index) counts.resize(index + 1, 0);
    ++counts[index];
    av_packet_unref(packet.get());
  }
  if (rc != AVERROR_EOF) {
    *error = fault + "to its end (" + AvErrorText(rc) + ")";
    return false;
  }
  counts.resize(ctx->nb_streams, 0);
  if (ctx->nb_streams != tracks.size()) {
    *error = fault + "right: " + std::to_string(ctx->nb_streams) +
             " streams for " + std::to_string(tracks.size()) + " tracks";
    return false;
  }
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const AVCodecID id = ctx->streams[i]->codecpar->codec_id;
    if (id != tracks[i].out->codecpar->codec_id ||
        counts[i] != tracks[i].entries.size()) {
      *error = fault + "right: track " + std::to_string(i) + " holds " +
               std::to_string(counts[i]) + " " + avcodec_get_name(id) +
               " packets for " + std::to_string(tracks[i].entries.size()) +
               " " + avcodec_get_name(tracks[i].out->codecpar->codec_id) +
               " frames written";
      return false;
    }
  }
  return true;
}

bool WriteClip(std::FILE* in, const std::string& framesPath,
               std::vector<Track>& tracks, std::int64_t origin,
               const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
               const std::string& clipPath, const std::string& tempPath,
               ExportSummary* summary, std::string* error) {
  const Container container = ContainerOf(clipPath);
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr,
                                          ContainerMuxer(container), nullptr);
  if (rc < 0 || raw == nullptr) {
    *error = clipPath + ": no muxer for this name (" + AvErrorText(rc) + ")";
    return false;
  }
  OutputContext ctx(raw);
  for (Track& t : tracks) {
    if (!AddTrack(ctx.get(), container, t, codecs, in, framesPath, clipPath,
                  error)) {
      return false;
    }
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

  std::vector<Output> order;
  for (Track& t : tracks) {
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
      order.push_back(Output{&t, i});
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Output& a, const Output& b) {
                     return a.track->entries[a.index].decodeTime <
                            b.track->entries[b.index].decodeTime;
                   });
  summary->firstTime = origin;
  summary->lastTime = INT64_MIN;
  Packet packet(av_packet_alloc());
  if (!packet) {
    *error = "out of memory";
    return false;
  }
  for (const Output& o : order) {
    Track& t = *o.track;
    const Entry& e = t.entries[o.index];
    const std::size_t prefix =
        t.configInBand && e.key ? t.config.size() : std::size_t{0};
    if (!ReadPayload(in, framesPath, e, prefix, packet.get(), error)) {
      return false;
    }
    if (prefix != 0) std::memcpy(packet->data, t.config.data(), prefix);
    const std::int64_t previous =
        o.index > 0 ? e.decodeTime - t.entries[o.index - 1].decodeTime : 0;
    const std::int64_t duration =
        o.index + 1 < t.entries.size()
            ? t.entries[o.index + 1].decodeTime - e.decodeTime
            : LastDuration(t, previous);
    // Times start at the clip's first shown instant; the lead-in that the
    // decoder needs lies before it, where an MP4 edit list hides it.
    packet->dts = e.decodeTime - origin;
    packet->pts = e.presentTime - origin;
    packet->duration = duration;
    if (e.key) packet->flags |= AV_PKT_FLAG_KEY;
    if (t.adts) {
      rc = av_bsf_send_packet(t.adts.get(), packet.get());
      if (rc >= 0) rc = av_bsf_receive_packet(t.adts.get(), packet.get());
      if (rc < 0) {
        *error = clipPath + ": an AAC frame of stream " +
                 FormatStreamId(t.stream) + " at " + FormatTime(e.decodeTime) +
                 " has no readable header (" + AvErrorText(rc) + ")";
        return false;
      }
      av_packet_free_side_data(packet.get());
    }
    packet->stream_index = t.out->index;
    av_packet_rescale_ts(packet.get(), kMs, t.out->time_base);
    summary->lastTime = std::max(summary->lastTime, e.presentTime + duration);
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
  return CheckWritten(tempPath, clipPath, tracks, error);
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

bool CheckExportable(const std::string& clipPath,
                     const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
                     const std::set<Nimbo::StreamId>& streams,
                     std::string* error) {
  const Container container = ContainerOf(clipPath);
  if (container == Container::kNone) {
    *error = clipPath + ": a clip's name ends in .mp4, .mkv or .ts";
    return false;
  }
  for (const Nimbo::StreamId& stream : streams) {
    const auto c = codecs.find(stream);
    if (c == codecs.end()) continue;
    const AVCodecID ids[] = {
        c->second.hasVideo ? VideoCodecId(c->second.video.codec)
                           : AV_CODEC_ID_NONE,
        c->second.hasAudio ? AudioCodecId(c->second.audio.codec)
                           : AV_CODEC_ID_NONE};
    for (AVCodecID id : ids) {
      if (id != AV_CODEC_ID_NONE && !Holds(container, id)) {
        *error = RefusalText(clipPath, container, id, stream);
        return false;
      }
    }
  }
  return true;
}

bool ExportClip(const std::string& framesPath, std::int64_t from,
                std::int64_t to, const std::string& clipPath,
                const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
                ExportSummary* summary, std::string* error) {
  File in(std::fopen(framesPath.c_str(), "rb"));
  if (!in) {
    *error = "cannot read " + framesPath + ": " + std::strerror(errno);
    return false;
  }
  std::vector<Track> tracks;
  ExportSummary s;
  if (!ReadFrames(in.get(), framesPath, &tracks, error)) return false;
  const std::int64_t origin = ChooseFrames(&tracks, from, to, &s.leftOut);
  if (tracks.empty()) {
    *error = "nothing to export to " + clipPath +
             ": the search found no video key frame or audio in the range";
    return false;
  }
  const std::string temp = TempPathFor(clipPath);
  if (!WriteClip(in.get(), framesPath, tracks, origin, codecs, clipPath, temp,
                 &s, error)) {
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
