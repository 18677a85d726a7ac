#include "Nimbo/HostMedia/Exporter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "Nimbo/HostMedia/AdtsConverter.h"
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
  std::unique_ptr<AdtsConverter> adts;  // set for AAC in ADTS framing
  std::uint64_t packets = 0;            // written to the clip
  // Frames given to the muxer and not written yet: the last one, until the
  // next one of the track gives its duration; for audio up to the clip's
  // start, the frame playing there and its pre-roll (see IsPreRoll), until
  // a later frame settles which they are.
  struct Pending {
    Packet packet;
    Entry entry;
  };
  std::deque<Pending> pending;
  std::int64_t lastGap = 0;  // the duration of the last frame written
  // A forward export's start, as its frames arrive.
  std::int64_t lastDecode = INT64_MIN;
  bool sawKey = false;        // a key frame
  bool sawAfterFrom = false;  // a frame decoded after `from`
  bool sawBeforeTo = false;   // a frame shown before `to`
  bool ended = false;         // video: a picture at or past `to` came
  bool inClip = false;        // a stream of the clip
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

// A new track for the first frame of its stream and kind.
Track TrackOf(const Nimbo::FrameView& view) {
  Track t;
  t.stream = view.streamId;
  t.video = view.mediaType == Nimbo::kFrameVideo;
  if (t.video) {
    Nimbo::DecodeFrom(view.descriptor, Nimbo::VideoEncDesc::kEncodedSize,
                      t.videoDesc);
  } else {
    Nimbo::DecodeFrom(view.descriptor, Nimbo::AudioEncDesc::kEncodedSize,
                      t.audioDesc);
  }
  return t;
}

// The entry of a video or audio frame whose payload lies at `payloadOffset`;
// a video track takes its configuration from its first key frame with one.
Entry EntryOf(const Nimbo::FrameView& view, long payloadOffset, Track* track) {
  Entry e;
  e.offset = payloadOffset;
  e.size = view.payloadLength;
  e.decodeTime = view.timestamp;
  e.presentTime = view.timestamp;
  e.key = !track->video;
  if (track->video) {
    Nimbo::VideoEncDesc desc;
    Nimbo::DecodeFrom(view.descriptor, Nimbo::VideoEncDesc::kEncodedSize, desc);
    e.key = desc.keyFrame != 0;
    e.presentTime = view.timestamp + desc.compositionOffsetMs;
    if (e.key && view.hasConfig && track->config.empty()) {
      track->config.assign(view.config, view.config + view.configLength);
    }
  }
  return e;
}

bool IsMedia(const Nimbo::FrameView& view) {
  return !view.endOfStream && (view.mediaType == Nimbo::kFrameVideo ||
                               view.mediaType == Nimbo::kFrameAudio);
}

// Reads the frames file into tracks: every video and audio frame's place,
// time and kind; the payloads stay in the file.
bool ReadFrames(std::FILE* in, const std::string& path,
                std::vector<Track>* tracks, std::string* error) {
  // A header's claimed length is held against the bytes the file has before
  // anything is allocated for it.
  if (std::fseek(in, 0, SEEK_END) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  const long fileSize = std::ftell(in);
  if (fileSize < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::rewind(in);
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
    if (size > static_cast<std::uint64_t>(fileSize - offset)) {
      *error = path + ": truncated frame at byte " + std::to_string(offset);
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
    if (!IsMedia(view)) continue;
    const bool video = view.mediaType == Nimbo::kFrameVideo;
    auto track =
        std::find_if(tracks->begin(), tracks->end(), [&](const Track& t) {
          return t.stream == view.streamId && t.video == video;
        });
    if (track == tracks->end()) {
      tracks->push_back(TrackOf(view));
      track = tracks->end() - 1;
    }
    track->entries.push_back(EntryOf(view, payloadOffset, &*track));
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

// AAC's decoder makes each packet's sound from it and the one before (an
// encoder's first packet, its priming, is there for that), so a clip's
// audio starts a packet early: `before` is the pre-roll of `at` when the
// codec is AAC and it comes right before (within two frame lengths: HE-AAC's
// frames are twice as long at the rate it is recorded with). It lies before
// the clip's zero time, as video's lead-in does.
bool IsPreRoll(const Track& a, const Entry& before, const Entry& at) {
  if (a.video || a.audioDesc.codec != Nimbo::kAudioCodecAac ||
      a.audioDesc.sampleRate == 0) {
    return false;
  }
  return at.presentTime - before.presentTime <=
         av_rescale_rnd(2 * 1024, 1000, a.audioDesc.sampleRate, AV_ROUND_UP);
}

// Decode order; each video track from the key frame that the picture at
// `from` needs up to the last picture before `to`; audio over the same
// span, from its pre-roll. Tracks left without a frame are taken out of
// `tracks`, the others put video first. Returns the clip's first shown
// instant.
std::int64_t ChooseFrames(std::vector<Track*>* tracks, std::int64_t from,
                          std::int64_t to, std::uint64_t* leftOut) {
  for (Track* t : *tracks) {
    std::stable_sort(t->entries.begin(), t->entries.end(),
                     [](const Entry& a, const Entry& b) {
                       return a.decodeTime < b.decodeTime;
                     });
  }
  std::int64_t origin = INT64_MAX;
  for (Track* vp : *tracks) {
    Track& v = *vp;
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
  for (Track* ap : *tracks) {
    Track& a = *ap;
    if (a.video) continue;
    // From the frame playing at the clip's start, or its pre-roll.
    std::size_t first = 0;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      if (a.entries[i].presentTime <= origin) first = i;
    }
    if (first > 0 && IsPreRoll(a, a.entries[first - 1], a.entries[first])) {
      --first;
    }
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      a.entries[i].keep = i >= first && a.entries[i].presentTime < to;
    }
  }
  for (Track* t : *tracks) {
    const auto before = t->entries.size();
    t->entries.erase(std::remove_if(t->entries.begin(), t->entries.end(),
                                    [](const Entry& e) { return !e.keep; }),
                     t->entries.end());
    *leftOut += before - t->entries.size();
  }
  tracks->erase(
      std::remove_if(tracks->begin(), tracks->end(),
                     [](const Track* t) { return t->entries.empty(); }),
      tracks->end());
  // Video tracks first, each stream's in the order the streams came.
  std::stable_sort(
      tracks->begin(), tracks->end(),
      [](const Track* a, const Track* b) { return a->video && !b->video; });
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
                 std::vector<std::uint8_t>* payload, std::string* error) {
  payload->resize(e.size);
  if (std::fseek(in, e.offset, SEEK_SET) != 0 ||
      std::fread(payload->data(), 1, e.size, in) != e.size) {
    *error = "cannot read " + framesPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// AAC that came in ADTS framing (from an MPEG-TS source) loses its headers,
// whose configuration it takes. `first`: the track's first payload.
bool OpenAdtsConverter(Track& t, const std::uint8_t* first, std::size_t size,
                       std::vector<std::uint8_t>* config, std::string* error) {
  if (!IsAdts(first, size)) return true;
  std::string why;
  t.adts = AdtsConverter::Create(first, size, config, &why);
  if (!t.adts) {
    *error = "cannot export stream " + FormatStreamId(t.stream) + ": " + why;
    return false;
  }
  return true;
}

bool AddTrack(AVFormatContext* ctx, Container container, Track& t,
              const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
              const std::uint8_t* first, std::size_t firstSize,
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
        !OpenAdtsConverter(t, first, firstSize, &config, error)) {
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

// Opens the written file again and reads its packets: the streams, their
// codecs and their packet counts must be what was written.
bool CheckWritten(const std::string& tempPath, const std::string& clipPath,
                  const std::vector<Track*>& tracks, std::string* error) {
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
    const Track& t = *tracks[i];
    if (id != t.out->codecpar->codec_id || counts[i] != t.packets) {
      *error = fault + "right: track " + std::to_string(i) + " holds " +
               std::to_string(counts[i]) + " " + avcodec_get_name(id) +
               " packets for " + std::to_string(t.packets) + " " +
               avcodec_get_name(t.out->codecpar->codec_id) + " frames written";
      return false;
    }
  }
  return true;
}

// `ms` since the epoch as FFmpeg's creation_time metadata reads it
// (2024-01-01T12:00:00.000000Z); empty before 1970 or past 9999.
std::string CreationTime(std::int64_t ms) {
  if (ms < 0 || ms > 253402300799999) return std::string();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d000Z",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// Writes a clip's packets under its temporary name. Each track's frames
// come in decode order (the tracks' frames in any interleave: the muxer's
// interleaving puts them in decode order across tracks); each packet is
// held until the next one of its track gives its duration, and audio up to
// the clip's start until it is settled which of it the clip keeps.
class ClipMuxer {
 public:
  // `title`: the clip's title in its metadata (none when empty).
  ClipMuxer(std::string clipPath, std::string tempPath, std::int64_t origin,
            std::string title)
      : clipPath_(std::move(clipPath)),
        tempPath_(std::move(tempPath)),
        origin_(origin),
        title_(std::move(title)) {}
  ClipMuxer(const ClipMuxer&) = delete;
  ClipMuxer& operator=(const ClipMuxer&) = delete;

  // `tracks`, in the clip's order, each with its first payload in
  // `first`, become the clip's streams, and the file is started.
  bool Open(
      const std::vector<Track*>& tracks,
      const std::vector<std::pair<const std::uint8_t*, std::size_t>>& first,
      const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
      std::string* error) {
    tracks_ = tracks;
    const Container container = ContainerOf(clipPath_);
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr,
                                            ContainerMuxer(container), nullptr);
    if (rc < 0 || raw == nullptr) {
      *error = clipPath_ + ": no muxer for this name (" + AvErrorText(rc) + ")";
      return false;
    }
    ctx_.reset(raw);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (!AddTrack(ctx_.get(), container, *tracks[i], codecs, first[i].first,
                    first[i].second, clipPath_, error)) {
        return false;
      }
    }
    rc = avio_open(&ctx_->pb, tempPath_.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
      *error = "cannot write " + clipPath_ + ": " + AvErrorText(rc);
      return false;
    }
    // The recording time of the clip's start, so that players and tools
    // show when it was recorded (MP4 keeps it to the second).
    const std::string when = CreationTime(origin_);
    if (!when.empty()) {
      av_dict_set(&ctx_->metadata, "creation_time", when.c_str(), 0);
    }
    if (!title_.empty()) {
      av_dict_set(&ctx_->metadata, "title", title_.c_str(), 0);
    }
    rc = avformat_write_header(ctx_.get(), nullptr);
    if (rc < 0) {
      *error = clipPath_ + ": cannot start the file (" + AvErrorText(rc) + ")";
      return false;
    }
    summary_.firstTime = origin_;
    summary_.lastTime = INT64_MIN;
    return true;
  }

  // The next frame of `t`, one of the tracks given to Open.
  bool Write(Track& t, const Entry& e, const std::uint8_t* payload,
             std::string* error) {
    std::size_t size = e.size;
    if (t.adts) {
      std::string why;
      if (!t.adts->Convert(payload, e.size, &payload, &size, &why)) {
        *error = clipPath_ + ": an AAC frame of stream " +
                 FormatStreamId(t.stream) + " at " + FormatTime(e.decodeTime) +
                 " has no readable header (" + why + ")";
        return false;
      }
    }
    const std::size_t prefix =
        t.configInBand && e.key ? t.config.size() : std::size_t{0};
    Packet packet(av_packet_alloc());
    if (!packet ||
        av_new_packet(packet.get(), static_cast<int>(prefix + size)) < 0) {
      *error = "out of memory";
      return false;
    }
    if (prefix != 0) std::memcpy(packet->data, t.config.data(), prefix);
    if (size != 0) std::memcpy(packet->data + prefix, payload, size);
    t.pending.push_back(Track::Pending{std::move(packet), e});
    if (!t.video && e.presentTime <= origin_) {
      // Audio up to the clip's start (a forward read's may come after the
      // start was chosen): only the frame playing there and its pre-roll
      // stay.
      while (t.pending.size() > 2 ||
             (t.pending.size() == 2 &&
              !IsPreRoll(t, t.pending[0].entry, t.pending[1].entry))) {
        t.pending.pop_front();
        ++dropped_;
      }
      return true;
    }
    while (t.pending.size() > 1) {
      if (!Emit(t,
                t.pending[1].entry.decodeTime - t.pending[0].entry.decodeTime,
                error)) {
        return false;
      }
    }
    return true;
  }

  // Writes what the tracks hold, finishes and closes the file, and reads it
  // back.
  bool Finish(ExportSummary* summary, std::string* error) {
    for (Track* t : tracks_) {
      while (!t->pending.empty()) {
        const std::int64_t duration = t->pending.size() > 1
                                          ? t->pending[1].entry.decodeTime -
                                                t->pending[0].entry.decodeTime
                                          : LastDuration(*t, t->lastGap);
        if (!Emit(*t, duration, error)) return false;
      }
    }
    int rc = av_write_trailer(ctx_.get());
    if (rc < 0) {
      *error = clipPath_ + ": cannot finish the file (" + AvErrorText(rc) + ")";
      return false;
    }
    rc = avio_closep(&ctx_->pb);
    if (rc < 0) {
      *error = "cannot write " + clipPath_ + ": " + AvErrorText(rc);
      return false;
    }
    summary_.tracks = tracks_.size();
    if (!CheckWritten(tempPath_, clipPath_, tracks_, error)) return false;
    summary->tracks = summary_.tracks;
    summary->videoPackets = summary_.videoPackets;
    summary->audioPackets = summary_.audioPackets;
    summary->firstTime = summary_.firstTime;
    summary->lastTime = summary_.lastTime;
    summary->leftOut += dropped_;
    return true;
  }

 private:
  // Writes the first packet `t` holds, `duration` long.
  bool Emit(Track& t, std::int64_t duration, std::string* error) {
    Track::Pending first = std::move(t.pending.front());
    t.pending.pop_front();
    t.lastGap = duration;
    AVPacket* packet = first.packet.get();
    const Entry& e = first.entry;
    // Times start at the clip's first shown instant; the lead-in that the
    // decoder needs lies before it, where an MP4 edit list hides it.
    packet->dts = e.decodeTime - origin_;
    packet->pts = e.presentTime - origin_;
    packet->duration = duration;
    if (e.key) packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = t.out->index;
    av_packet_rescale_ts(packet, kMs, t.out->time_base);
    summary_.lastTime = std::max(summary_.lastTime, e.presentTime + duration);
    if (t.video) {
      ++summary_.videoPackets;
    } else {
      ++summary_.audioPackets;
    }
    ++t.packets;
    const int rc = av_interleaved_write_frame(ctx_.get(), packet);
    if (rc < 0) {
      *error = clipPath_ + ": cannot write a frame of stream " +
               FormatStreamId(t.stream) + " at " + FormatTime(e.decodeTime) +
               " (" + AvErrorText(rc) + ")";
      return false;
    }
    return true;
  }

  const std::string clipPath_;
  const std::string tempPath_;
  const std::int64_t origin_;
  const std::string title_;
  OutputContext ctx_;
  std::vector<Track*> tracks_;
  ExportSummary summary_;
  std::uint64_t dropped_ = 0;  // audio before the start, left out
};

// The frames file's clip: its frames chosen, then written in decode order.
bool WriteClip(std::FILE* in, const std::string& framesPath,
               std::vector<Track*>& tracks, std::int64_t origin,
               const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
               const std::string& clipPath, const std::string& tempPath,
               const std::string& title, ExportSummary* summary,
               std::string* error) {
  std::vector<std::vector<std::uint8_t>> firsts(tracks.size());
  std::vector<std::pair<const std::uint8_t*, std::size_t>> first;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!ReadPayload(in, framesPath, tracks[i]->entries.front(), &firsts[i],
                     error)) {
      return false;
    }
    first.emplace_back(firsts[i].data(), firsts[i].size());
  }
  ClipMuxer muxer(clipPath, tempPath, origin, title);
  if (!muxer.Open(tracks, first, codecs, error)) return false;
  struct Output {
    Track* track;
    std::size_t index;
  };
  std::vector<Output> order;
  for (Track* t : tracks) {
    for (std::size_t i = 0; i < t->entries.size(); ++i) {
      order.push_back(Output{t, i});
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Output& a, const Output& b) {
                     return a.track->entries[a.index].decodeTime <
                            b.track->entries[b.index].decodeTime;
                   });
  std::vector<std::uint8_t> payload;
  for (const Output& o : order) {
    const Entry& e = o.track->entries[o.index];
    if (!ReadPayload(in, framesPath, e, &payload, error) ||
        !muxer.Write(*o.track, e, payload.data(), error)) {
      return false;
    }
  }
  return muxer.Finish(summary, error);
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
                ExportSummary* summary, std::string* error,
                const std::string& title) {
  File in(std::fopen(framesPath.c_str(), "rb"));
  if (!in) {
    *error = "cannot read " + framesPath + ": " + std::strerror(errno);
    return false;
  }
  std::vector<Track> all;
  ExportSummary s;
  if (!ReadFrames(in.get(), framesPath, &all, error)) return false;
  std::vector<Track*> tracks;
  for (Track& t : all) tracks.push_back(&t);
  const std::int64_t origin = ChooseFrames(&tracks, from, to, &s.leftOut);
  if (tracks.empty()) {
    *error = "nothing to export to " + clipPath +
             ": the search found no video key frame or audio in the range";
    return false;
  }
  const std::string temp = TempPathFor(clipPath);
  if (!WriteClip(in.get(), framesPath, tracks, origin, codecs, clipPath, temp,
                 title, &s, error)) {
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

namespace Nimbo {
namespace HostMedia {

namespace {

// How long after `from`, and how many bytes, a forward export may hold its
// frames in memory waiting for the clip's start to settle.
constexpr std::int64_t kSettleMs = 10000;
constexpr std::size_t kSettleBytes = 64u << 20;

}  // namespace

struct ClipStream::State {
  enum class Mode { kSettling, kStreaming, kSpilled, kFailed };

  // A frame held while the start settles: the whole frame, so that it can
  // go to the frames file; `entry.offset` is its payload's place in it.
  struct Held {
    Track* track;
    Entry entry;
    std::vector<std::uint8_t> frame;
  };

  std::int64_t from;
  std::int64_t to;
  std::string clipPath;
  std::string tempPath;
  std::string spillPath;
  std::string title;
  std::map<Nimbo::StreamId, StreamCodecs> codecs;
  // The tracks that the read's streams' codec records list: (stream, video).
  std::set<std::pair<Nimbo::StreamId, bool>> expected;
  Mode mode = Mode::kSettling;
  std::deque<Track> tracks;  // in the order they came; stable addresses
  std::vector<Held> settling;
  std::size_t settlingBytes = 0;
  std::vector<Track*> clip;  // the clip's tracks, in its order
  std::unique_ptr<ClipMuxer> muxer;
  std::int64_t origin = 0;
  File spill;
  std::uint64_t leftOut = 0;
  std::string error;
  bool committed = false;

  ~State() {
    muxer.reset();  // closes the clip's file
    spill.reset();
    if (!committed) RemoveFile(tempPath);
    RemoveFile(spillPath);
  }

  Track* Find(const Nimbo::StreamId& stream, bool video) {
    for (Track& t : tracks) {
      if (t.stream == stream && t.video == video) return &t;
    }
    return nullptr;
  }

  // Every video track has its start key frame and a frame decoded after
  // `from` (a later frame's picture, shown no earlier than it decodes, lies
  // past `from`, so the start cannot move), and every track the codec
  // records list has come with a frame that the clip keeps.
  bool Settled() const {
    for (const Track& t : tracks) {
      if (t.video && !(t.sawKey && t.sawAfterFrom)) return false;
    }
    for (const auto& want : expected) {
      const Track* found = nullptr;
      for (const Track& t : tracks) {
        if (t.stream == want.first && t.video == want.second) found = &t;
      }
      if (found == nullptr || (!found->video && !found->sawBeforeTo)) {
        return false;
      }
    }
    return true;
  }

  bool Fail(std::string why) {
    if (mode != Mode::kFailed) error = std::move(why);
    mode = Mode::kFailed;
    muxer.reset();
    settling.clear();
    return false;
  }

  bool WriteSpill(const std::uint8_t* frame, std::size_t size) {
    if (std::fwrite(frame, 1, size, spill.get()) != size) {
      return Fail("cannot write " + spillPath + ": " + std::strerror(errno));
    }
    return true;
  }

  // From here on the frames go to the frames file.
  bool Spill() {
    spill.reset(std::fopen(spillPath.c_str(), "wb"));
    if (!spill) {
      return Fail("cannot write " + spillPath + ": " + std::strerror(errno));
    }
    mode = Mode::kSpilled;
    for (const Held& h : settling) {
      if (!WriteSpill(h.frame.data(), h.frame.size())) return false;
    }
    settling.clear();
    settling.shrink_to_fit();
    return true;
  }

  // The start as the frames held so far give it: the clip's tracks and
  // what of the held frames it keeps, written; from then on each frame
  // goes to the muxer as it comes.
  bool Start() {
    for (Track& t : tracks) t.entries.clear();
    for (std::size_t i = 0; i < settling.size(); ++i) {
      Entry e = settling[i].entry;
      e.offset = static_cast<long>(i);
      settling[i].track->entries.push_back(e);
    }
    clip.clear();
    for (Track& t : tracks) clip.push_back(&t);
    origin = ChooseFrames(&clip, from, to, &leftOut);
    mode = Mode::kStreaming;
    if (clip.empty()) return true;  // Finish says so
    std::vector<bool> kept(settling.size(), false);
    std::vector<std::pair<const std::uint8_t*, std::size_t>> first;
    for (Track* t : clip) {
      t->inClip = true;
      const Held& h =
          settling[static_cast<std::size_t>(t->entries.front().offset)];
      first.emplace_back(h.frame.data() + h.entry.offset, h.entry.size);
      for (const Entry& e : t->entries) {
        kept[static_cast<std::size_t>(e.offset)] = true;
      }
      // A picture at or past `to` among the held frames ended the track.
      if (t->video) {
        for (std::size_t i = static_cast<std::size_t>(t->entries.back().offset);
             i < settling.size(); ++i) {
          if (settling[i].track == t && !kept[i]) t->ended = true;
        }
      }
    }
    muxer = std::make_unique<ClipMuxer>(clipPath, tempPath, origin, title);
    std::string why;
    if (!muxer->Open(clip, first, codecs, &why)) return Fail(why);
    for (std::size_t i = 0; i < settling.size(); ++i) {
      if (!kept[i]) continue;
      const Held& h = settling[i];
      if (!muxer->Write(*h.track, h.entry, h.frame.data() + h.entry.offset,
                        &why)) {
        return Fail(why);
      }
    }
    for (Track& t : tracks) {
      t.entries.clear();
      t.entries.shrink_to_fit();
    }
    settling.clear();
    settling.shrink_to_fit();
    return true;
  }

  // A frame after the start: the rules of ChooseFrames, one frame at a time.
  bool Stream(Track& t, const Entry& e, const std::uint8_t* payload) {
    if (!t.inClip || e.presentTime >= to || (t.video && t.ended)) {
      if (t.video && e.presentTime >= to) t.ended = true;
      ++leftOut;
      return true;
    }
    std::string why;
    if (!muxer->Write(t, e, payload, &why)) return Fail(why);
    return true;
  }

  void Take(const std::uint8_t* frame, std::size_t size) {
    if (mode == Mode::kFailed) return;
    Nimbo::FrameView view;
    if (Nimbo::ParseFrame(frame, size, &view) != Nimbo::FrameStatus::kOk) {
      Fail(clipPath + ": the read delivered a malformed frame");
      return;
    }
    if (mode == Mode::kSpilled) {
      WriteSpill(frame, size);
      return;
    }
    if (!IsMedia(view)) return;
    const bool video = view.mediaType == Nimbo::kFrameVideo;
    Track* t = Find(view.streamId, video);
    if (t == nullptr) {
      if (mode == Mode::kStreaming) {
        Fail("cannot export stream " + FormatStreamId(view.streamId) +
             ": its " + (video ? "video" : "audio") +
             " came after the clip had started, and its codec record does "
             "not list it");
        return;
      }
      tracks.push_back(TrackOf(view));
      t = &tracks.back();
    }
    const Entry e =
        EntryOf(view, static_cast<long>(Nimbo::FrameLayout::kPayloadOffset), t);
    const bool inOrder = e.decodeTime >= t->lastDecode;
    t->lastDecode = std::max(t->lastDecode, e.decodeTime);
    if (mode == Mode::kStreaming) {
      if (!inOrder) {
        Fail("cannot export stream " + FormatStreamId(t->stream) +
             ": its frames came out of decode order at " +
             FormatTime(e.decodeTime));
        return;
      }
      Stream(*t, e, frame + e.offset);
      return;
    }
    // Settling: held until the start is known.
    settling.push_back(
        Held{t, e, std::vector<std::uint8_t>(frame, frame + size)});
    settlingBytes += size;
    if (e.key) t->sawKey = true;
    if (e.decodeTime > from) t->sawAfterFrom = true;
    if (e.presentTime < to) t->sawBeforeTo = true;
    if (!inOrder || e.decodeTime > from + kSettleMs ||
        settlingBytes > kSettleBytes) {
      Spill();
    } else if (Settled()) {
      Start();
    }
  }

  bool Finish(ExportSummary* summary, std::string* out) {
    if (mode == Mode::kSettling) Start();
    if (mode == Mode::kFailed) {
      *out = error;
      return false;
    }
    if (mode == Mode::kSpilled) {
      File done = std::move(spill);
      if (std::fclose(done.release()) != 0) {
        *out = "cannot write " + spillPath + ": " + std::strerror(errno);
        return false;
      }
      const bool ok = ExportClip(spillPath, from, to, clipPath, codecs, summary,
                                 out, title);
      RemoveFile(spillPath);
      return ok;
    }
    if (clip.empty()) {
      *out = "nothing to export to " + clipPath +
             ": the search found no video key frame or audio in the range";
      return false;
    }
    ExportSummary s;
    if (!muxer->Finish(&s, out)) return false;
    muxer.reset();
    if (!CommitFile(tempPath, clipPath, out)) return false;
    committed = true;
    s.leftOut += leftOut;
    *summary = s;
    return true;
  }
};

ClipStream::ClipStream(std::int64_t from, std::int64_t to, std::string clipPath,
                       std::map<Nimbo::StreamId, StreamCodecs> codecs,
                       std::set<Nimbo::StreamId> streams, std::string title)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.title = std::move(title);
  s.from = from;
  s.to = to;
  s.clipPath = std::move(clipPath);
  s.tempPath = TempPathFor(s.clipPath);
  s.spillPath = s.tempPath + ".frames";
  s.codecs = std::move(codecs);
  bool described = true;
  for (const Nimbo::StreamId& stream : streams) {
    const auto c = s.codecs.find(stream);
    if (c == s.codecs.end()) {
      described = false;
      continue;
    }
    if (c->second.hasVideo) s.expected.insert({stream, true});
    if (c->second.hasAudio) s.expected.insert({stream, false});
  }
  // Without a codec record nothing says which tracks are to come.
  if (!described) s.Spill();
  failed_.store(s.mode == State::Mode::kFailed);
}

ClipStream::~ClipStream() = default;

void ClipStream::Take(const std::uint8_t* frame, std::size_t size) {
  state_->Take(frame, size);
  if (state_->mode == State::Mode::kFailed) failed_.store(true);
}

bool ClipStream::Finish(ExportSummary* summary, std::string* error) {
  const bool ok = state_->Finish(summary, error);
  if (!ok) failed_.store(true);
  return ok;
}

}  // namespace HostMedia
}  // namespace Nimbo
