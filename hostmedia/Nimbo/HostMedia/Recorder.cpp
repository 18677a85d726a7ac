#include "Nimbo/HostMedia/Recorder.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "Nimbo/HostMedia/Ffmpeg.h"
#include "Nimbo/HostMedia/OutputFile.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"
#include "Nimbo/RecordStore/Writer.h"
#include "Platform/MediaService/MediaDesc.h"

namespace Nimbo {
namespace HostMedia {
namespace {

using Nimbo::RecordStore::AudioPart;
using Nimbo::RecordStore::MakeConfigBlock;
using Nimbo::RecordStore::Record;
using Nimbo::RecordStore::StreamInfo;
using Nimbo::RecordStore::VideoPart;
using Nimbo::RecordStore::Writer;

constexpr AVRational kMs = {1, 1000};

std::uint32_t VideoCodecOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
      return Nimbo::kVideoCodecH264;
    case AV_CODEC_ID_HEVC:
      return Nimbo::kVideoCodecH265;
    case AV_CODEC_ID_MPEG4:
      return Nimbo::kVideoCodecMpeg4;
    case AV_CODEC_ID_MJPEG:
      return Nimbo::kVideoCodecMjpeg;
    default:
      return Nimbo::kVideoCodecNone;
  }
}

std::uint32_t AudioCodecOf(AVCodecID id, std::uint16_t* bits) {
  switch (id) {
    case AV_CODEC_ID_PCM_S16LE:
      *bits = 16;
      return Nimbo::kAudioCodecPcmS16;
    case AV_CODEC_ID_PCM_ALAW:
      *bits = 8;
      return Nimbo::kAudioCodecG711A;
    case AV_CODEC_ID_PCM_MULAW:
      *bits = 8;
      return Nimbo::kAudioCodecG711U;
    case AV_CODEC_ID_AAC:
      *bits = 0;
      return Nimbo::kAudioCodecAac;
    default:
      *bits = 0;
      return Nimbo::kAudioCodecNone;
  }
}

std::vector<std::uint8_t> Bytes(const std::uint8_t* data, std::size_t size) {
  return data == nullptr ? std::vector<std::uint8_t>()
                         : std::vector<std::uint8_t>(data, data + size);
}

// The input, opened and probed, with the streams that will be recorded.
struct Input {
  InputContext context;
  int video = -1;
  int audio = -1;
  std::vector<bool> data;  // by stream index
  StreamCodecs codecs;
  std::uint64_t skipped = 0;
};

bool OpenInput(const std::string& path, Input* in, std::string* error) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    *error = path + ": no such file";
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    *error = path + ": is a directory, not a media file";
    return false;
  }
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    *error = path + ": not a media file that FFmpeg can read (" +
             AvErrorText(rc) + ")";
    return false;
  }
  in->context.reset(raw);
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) {
    *error = path + ": cannot read its streams (" + AvErrorText(rc) + ")";
    return false;
  }
  in->data.assign(raw->nb_streams, false);

  const int video =
      av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio =
      av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* st = raw->streams[i];
    const AVCodecParameters* par = st->codecpar;
    const int index = static_cast<int>(i);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO &&
        (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      const std::uint32_t codec = VideoCodecOf(par->codec_id);
      if (index == video && codec != Nimbo::kVideoCodecNone) {
        in->video = index;
        Nimbo::VideoEncDesc& d = in->codecs.video;
        d.codec = codec;
        d.width = static_cast<std::uint32_t>(par->width);
        d.height = static_cast<std::uint32_t>(par->height);
        AVRational rate = st->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
          d.frameRateNumerator = static_cast<std::uint32_t>(rate.num);
          d.frameRateDenominator = static_cast<std::uint32_t>(rate.den);
        }
        in->codecs.hasVideo = true;
      } else {
        std::fprintf(stderr,
                     "nimbo-search: %s: leaving out video stream #%d (%s)\n",
                     path.c_str(), index, avcodec_get_name(par->codec_id));
        ++in->skipped;
      }
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      std::uint16_t bits = 0;
      const std::uint32_t codec = AudioCodecOf(par->codec_id, &bits);
      if (index == audio && codec != Nimbo::kAudioCodecNone) {
        in->audio = index;
        Nimbo::AudioEncDesc& d = in->codecs.audio;
        d.codec = codec;
        d.sampleRate = static_cast<std::uint32_t>(par->sample_rate);
        d.channels = static_cast<std::uint16_t>(par->ch_layout.nb_channels);
        d.bitsPerSample = bits;
        in->codecs.hasAudio = true;
        in->codecs.audioConfig = Bytes(
            par->extradata, static_cast<std::size_t>(par->extradata_size));
      } else {
        std::fprintf(stderr,
                     "nimbo-search: %s: leaving out audio stream #%d (%s)\n",
                     path.c_str(), index, avcodec_get_name(par->codec_id));
        ++in->skipped;
      }
    } else if (par->codec_type == AVMEDIA_TYPE_DATA ||
               par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      in->data[i] = true;
    }
  }
  bool anyData = false;
  for (bool d : in->data) anyData = anyData || d;
  if (in->video < 0 && in->audio < 0 && !anyData) {
    *error = path +
             ": holds no stream to record (video: H.264, H.265, MPEG-4, "
             "MJPEG; audio: AAC, PCM, G.711; data)";
    return false;
  }
  return true;
}

// Milliseconds of the store for a timestamp of `st`, counted from
// `startMs` at the input's start.
class Clock {
 public:
  Clock(const AVFormatContext* c, std::int64_t startMs) : startMs_(startMs) {
    if (c->start_time != AV_NOPTS_VALUE) {
      originMs_ = av_rescale_q(c->start_time, AV_TIME_BASE_Q, kMs);
    }
  }
  std::int64_t Ms(std::int64_t ts, AVRational tb) const {
    return startMs_ + av_rescale_q(ts, tb, kMs) - originMs_;
  }

 private:
  std::int64_t startMs_;
  std::int64_t originMs_ = 0;
};

// The decode time of a video packet. Some demuxers (Matroska) give the
// first packets of a stream with B-frames no decode time: those are placed
// one frame apart, ahead of the presentation time by the decoder's delay,
// so that records keep their decode order.
std::int64_t VideoDecodeTime(const AVPacket& packet, const AVStream& st,
                             const Clock& clock, std::int64_t presentMs,
                             std::int64_t previousMs) {
  if (packet.dts != AV_NOPTS_VALUE) return clock.Ms(packet.dts, st.time_base);
  AVRational rate = st.avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = st.r_frame_rate;
  const std::int64_t frameMs =
      rate.num > 0 && rate.den > 0 ? av_rescale(1000, rate.den, rate.num) : 40;
  std::int64_t ms;
  if (previousMs != AV_NOPTS_VALUE) {
    ms = previousMs + frameMs;
  } else if (presentMs != AV_NOPTS_VALUE) {
    ms = presentMs - st.codecpar->video_delay * frameMs;
  } else {
    ms = clock.Ms(0, kMs);
  }
  return presentMs != AV_NOPTS_VALUE && presentMs < ms ? presentMs : ms;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Removes a store file that this recording created, with SQLite's side
// files.
void RemoveStore(const std::string& path) {
  RemoveFile(path);
  RemoveFile(path + "-wal");
  RemoveFile(path + "-shm");
  RemoveFile(path + "-journal");
}

}  // namespace

Nimbo::StreamId NewStreamId() {
  std::random_device device;
  std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^
                         device() ^ static_cast<std::uint64_t>(NowMs()));
  Nimbo::StreamId id;
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t v = random();
    for (int k = 0; k < 8; ++k) {
      id.guid.bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }
  // A version-4 GUID (random), as its text form reads.
  id.guid.bytes[7] =
      static_cast<std::uint8_t>((id.guid.bytes[7] & 0x0F) | 0x40);
  id.guid.bytes[8] =
      static_cast<std::uint8_t>((id.guid.bytes[8] & 0x3F) | 0x80);
  return id;
}

bool RecordFile(const RecordRequest& args, RecordOutcome* outcome,
                std::string* error) {
  Input in;
  if (!OpenInput(args.input, &in, error)) return false;
  AVFormatContext* fmt = in.context.get();

  std::error_code ec;
  const bool storeExisted = std::filesystem::exists(args.db, ec);
  std::unique_ptr<Writer> writer =
      Writer::Open(args.db, Writer::OpenMode::kCreateIfMissing, error);
  if (!writer) {
    if (!storeExisted) RemoveStore(args.db);
    return false;
  }

  RecordOutcome out;
  out.stream = args.hasStream ? args.stream : NewStreamId();
  out.codecs = in.codecs;
  out.skippedStreams = in.skipped;

  bool ok = writer->BeginBatch(error);
  if (ok) {
    StreamInfo info;
    info.id = out.stream;
    info.name = std::filesystem::path(args.input).filename().string();
    info.codec = EncodeStreamCodecs(in.codecs);
    ok = writer->AddStream(info, error);
  }

  std::string sinkError;
  RecordGrouper grouper(
      out.stream, in.video >= 0, in.audio >= 0,
      [&](const Record& record) { return writer->Append(record, &sinkError); });
  const Clock clock(fmt, args.hasStart ? args.start : NowMs());
  Packet packet(av_packet_alloc());
  if (!packet) {
    *error = "out of memory";
    ok = false;
  }
  std::vector<std::uint8_t> videoConfig;
  if (in.video >= 0) {
    const AVCodecParameters* par = fmt->streams[in.video]->codecpar;
    videoConfig =
        Bytes(par->extradata, static_cast<std::size_t>(par->extradata_size));
  }
  std::vector<std::int64_t> lastTime(fmt->nb_streams, AV_NOPTS_VALUE);
  const std::int64_t inputSize = fmt->pb ? avio_size(fmt->pb) : -1;
  std::uint64_t packets = 0;

  while (ok) {
    if (args.stopRequested && args.stopRequested()) {
      *error = "interrupted; " + args.db + " is left as it was";
      ok = false;
      break;
    }
    const int rc = av_read_frame(fmt, packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      *error = args.input + ": read failed after " + std::to_string(packets) +
               " packets (" + AvErrorText(rc) + ")";
      ok = false;
      break;
    }
    ++packets;
    const int index = packet->stream_index;
    const AVStream* st = fmt->streams[index];
    const bool isVideo = index == in.video;
    const bool isAudio = index == in.audio;
    if (!isVideo && !isAudio && !in.data[static_cast<std::size_t>(index)]) {
      av_packet_unref(packet.get());
      continue;
    }
    // Video goes by decode time, audio and data by presentation time.
    std::int64_t ms;
    std::int64_t presentMs = AV_NOPTS_VALUE;
    if (isVideo) {
      if (packet->pts != AV_NOPTS_VALUE) {
        presentMs = clock.Ms(packet->pts, st->time_base);
      }
      ms = VideoDecodeTime(*packet, *st, clock, presentMs, lastTime[index]);
      if (presentMs == AV_NOPTS_VALUE) presentMs = ms;
    } else {
      const std::int64_t ts =
          packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (ts != AV_NOPTS_VALUE) {
        ms = clock.Ms(ts, st->time_base);
      } else if (lastTime[index] != AV_NOPTS_VALUE) {
        ms = lastTime[index];
      } else {
        ms = clock.Ms(0, kMs);
      }
    }
    lastTime[index] = ms;
    std::vector<std::uint8_t> data =
        Bytes(packet->data, static_cast<std::size_t>(packet->size));

    if (isVideo) {
      std::size_t sideSize = 0;
      const std::uint8_t* side = av_packet_get_side_data(
          packet.get(), AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
      if (side != nullptr && sideSize > 0) videoConfig = Bytes(side, sideSize);
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      Nimbo::VideoEncDesc desc = in.codecs.video;
      desc.keyFrame = key ? 1 : 0;
      desc.compositionOffsetMs = presentMs - ms;
      VideoPart part;
      Nimbo::ByteWriter w(part.descriptor.data(), part.descriptor.size());
      Nimbo::Encode(w, desc);
      part.data = std::move(data);
      std::vector<std::uint8_t> config;
      if (key && !videoConfig.empty()) {
        config = MakeConfigBlock(videoConfig.data(), videoConfig.size());
      }
      ok = grouper.AddVideo(ms, key, std::move(part), std::move(config));
    } else if (isAudio) {
      AudioPart part;
      Nimbo::ByteWriter w(part.descriptor.data(), part.descriptor.size());
      Nimbo::Encode(w, in.codecs.audio);
      part.data = std::move(data);
      ok = grouper.AddAudio(ms, std::move(part));
    } else {
      ok = grouper.AddData(ms, std::move(data));
    }
    av_packet_unref(packet.get());
    if (!ok) *error = sinkError;

    const std::int64_t position = fmt->pb ? avio_tell(fmt->pb) : -1;
    if (args.progress) {
      args.progress(inputSize > 0 && position >= 0
                        ? static_cast<double>(position) / inputSize
                        : -1.0,
                    grouper.stats().records);
    }
  }
  if (ok && !grouper.Finish()) {
    *error = sinkError;
    ok = false;
  }
  if (ok) ok = writer->CommitBatch(error);
  if (!ok) {
    writer->RollbackBatch();
    writer.reset();
    if (!storeExisted) RemoveStore(args.db);
    return false;
  }
  out.stats = grouper.stats();
  *outcome = out;
  return true;
}

std::string DescribeRecording(const RecordRequest& args,
                              const RecordOutcome& outcome) {
  const RecordGrouper::Stats& s = outcome.stats;
  std::string text = "recorded " + args.input + " into " + args.db + "\n";
  text += "stream: " + FormatStreamId(outcome.stream) + "\n";
  text += "codecs: " + DescribeStreamCodecs(outcome.codecs) + "\n";
  text += "records: " + std::to_string(s.records) + " (key frames " +
          std::to_string(s.keyFrameRecords) + ")\n";
  text += "entries: video " + std::to_string(s.videoEntries) + ", audio " +
          std::to_string(s.audioEntries) + ", data " +
          std::to_string(s.dataEntries) + "\n";
  if (s.records != 0) {
    text += "time: " + FormatTime(s.firstTime) + " to " +
            FormatTime(s.lastTime) + "\n";
  }
  return text;
}

}  // namespace HostMedia
}  // namespace Nimbo
