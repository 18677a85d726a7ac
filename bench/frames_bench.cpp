// Frame building against its physical limit and against the packet path a
// host would otherwise write with FFmpeg.
//
// The limit: per frame, allocate a buffer of the frame's size and copy the
// record's payload (and configuration) bytes into it. The peer: per frame,
// an AVPacket with the payload, and the configuration and the client session
// id as side data. All three hold a record's frames until the record is done
// and then free them, as the delivery loop and its observer do, so that the
// allocator sees the same pattern in each. They run in turns inside each
// iteration over the same record.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Figures.h"
#include "Platform/MediaService/Impl/ReadQueryHelper.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Records.h"
#include "Timing.h"

namespace NimboBench {
namespace {

constexpr std::uint64_t kClientSessionId = 0x1122334455667788ull;
constexpr std::uint8_t kStreamFlowId = 3;
constexpr std::size_t kConfigBytes = 40;

// FFmpeg has no side-data type for an opaque id; a host takes one that
// nothing on its own path reads.
constexpr AVPacketSideDataType kSessionIdSideData =
    AV_PKT_DATA_STRINGS_METADATA;

bool PacketOf(const FrameBytes& f, AVPacket** out) {
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return false;
  if (av_new_packet(packet, static_cast<int>(f.payloadLength)) < 0) {
    av_packet_free(&packet);
    return false;
  }
  if (f.payloadLength != 0) {
    std::memcpy(packet->data, f.payload, f.payloadLength);
  }
  packet->pts = f.timestamp;
  packet->dts = f.timestamp;
  packet->stream_index = f.video ? 0 : 1;
  if (f.config != nullptr) {
    std::uint8_t* side = av_packet_new_side_data(
        packet, AV_PKT_DATA_NEW_EXTRADATA, f.configLength);
    if (side == nullptr) {
      av_packet_free(&packet);
      return false;
    }
    std::memcpy(side, f.config, f.configLength);
  }
  std::uint8_t* id = av_packet_new_side_data(packet, kSessionIdSideData,
                                             sizeof(kClientSessionId));
  if (id == nullptr) {
    av_packet_free(&packet);
    return false;
  }
  std::memcpy(id, &kClientSessionId, sizeof(kClientSessionId));
  *out = packet;
  return true;
}

// Records per timed turn: enough that a turn lasts tens of microseconds.
int BatchFor(const RecordShape& shape) {
  const std::size_t bytes =
      shape.payloadBytes() + 256 * shape.frames().size() + 1;
  return static_cast<int>(
      std::clamp<std::size_t>((std::size_t{1} << 20) / bytes, 1, 1024));
}

// The three ways of making a record's frames, one turn of `batch` records
// each. Not inlined, so that none is optimised across the others and a
// profile (valgrind --tool=callgrind --toggle-collect='*Turns::*') shows each.
class Turns {
 public:
  Turns(const RecordShape& shape, int batch)
      : shape_(shape), batch_(batch), condition_(RecordShape::WholeRange()) {
    frames_.reserve(shape.frames().size());
    buffers_.reserve(shape.frames().size());
    packets_.reserve(shape.frames().size());
  }

  [[gnu::noinline]] void Build() {
    for (int i = 0; i < batch_; ++i) {
      const int rc = helper_.BuildFrames(shape_.record(), kClientSessionId,
                                         kStreamFlowId, condition_, frames_);
      benchmark::DoNotOptimize(rc);
      for (std::uint8_t* frame : frames_) Nimbo::ReleaseFrame(frame);
      frames_.clear();
    }
  }

  [[gnu::noinline]] void Limit() {
    for (int i = 0; i < batch_; ++i) {
      for (const FrameBytes& f : shape_.frames()) {
        auto* buffer = static_cast<std::uint8_t*>(::operator new(f.frameSize));
        std::memcpy(buffer + 109, f.payload, f.payloadLength);
        if (f.config != nullptr) {
          std::memcpy(buffer + f.frameSize - f.configLength - 12, f.config,
                      f.configLength);
        }
        buffers_.push_back(buffer);
      }
      benchmark::DoNotOptimize(buffers_.data());
      benchmark::ClobberMemory();
      for (std::uint8_t* buffer : buffers_) ::operator delete(buffer);
      buffers_.clear();
    }
  }

  // False when FFmpeg could not allocate a packet.
  [[gnu::noinline]] bool Peer() {
    bool ok = true;
    for (int i = 0; i < batch_ && ok; ++i) {
      for (const FrameBytes& f : shape_.frames()) {
        AVPacket* packet = nullptr;
        ok = PacketOf(f, &packet);
        if (!ok) break;
        packets_.push_back(packet);
      }
      benchmark::DoNotOptimize(packets_.data());
      for (AVPacket*& packet : packets_) av_packet_free(&packet);
      packets_.clear();
    }
    return ok;
  }

 private:
  const RecordShape& shape_;
  const int batch_;
  const Nimbo::ReadCondition condition_;
  Nimbo::ReadQueryHelper helper_;
  Nimbo::FrameList frames_;
  std::vector<std::uint8_t*> buffers_;
  std::vector<AVPacket*> packets_;
};

void FrameBuilding(benchmark::State& state, RecordShape::Contents contents) {
  const RecordShape shape(contents);
  const int batch = BatchFor(shape);
  Turns turn(shape, batch);
  bool peerFailed = false;
  auto build = [&] { turn.Build(); };
  auto limit = [&] { turn.Limit(); };
  auto peer = [&] { peerFailed = !turn.Peer() || peerFailed; };

  double buildNs = 0, limitNs = 0, peerNs = 0;
  std::uint64_t turns = 0;
  for (auto _ : state) {
    // Rotate the order so that none of the three always follows another.
    for (int k = 0; k < 3; ++k) {
      switch ((turns + k) % 3) {
        case 0:
          buildNs += TimeNs(build);
          break;
        case 1:
          limitNs += TimeNs(limit);
          break;
        default:
          peerNs += TimeNs(peer);
          break;
      }
    }
    ++turns;
  }
  if (peerFailed) {
    state.SkipWithError("FFmpeg could not allocate a packet");
    return;
  }

  const double frameCount =
      static_cast<double>(turns) * batch * shape.frames().size();
  const double bytes =
      static_cast<double>(turns) * batch * shape.payloadBytes();
  const double perBuild = buildNs / frameCount;
  const double perLimit = limitNs / frameCount;
  const double perPeer = peerNs / frameCount;
  state.counters["payload_bytes"] =
      static_cast<double>(shape.payloadBytes()) / shape.frames().size();
  state.counters["build_ns"] = perBuild;
  state.counters["limit_ns"] = perLimit;
  state.counters["ffmpeg_ns"] = perPeer;
  state.counters["build_GBps"] = bytes / buildNs;
  state.counters["limit_GBps"] = bytes / limitNs;
  state.counters["ffmpeg_GBps"] = bytes / peerNs;
  state.counters["build_Mfps"] = 1e3 / perBuild;
  state.counters["limit_Mfps"] = 1e3 / perLimit;
  state.counters["ffmpeg_Mfps"] = 1e3 / perPeer;
  // Throughput of building over the limit's; time over the limit's time.
  state.counters["build_over_limit_throughput"] = perLimit / perBuild;
  state.counters["build_over_limit_time"] = perBuild / perLimit;
  state.counters["ffmpeg_over_limit_time"] = perPeer / perLimit;
  state.counters["ffmpeg_over_build_time"] = perPeer / perBuild;
}

RecordShape::Contents Video(std::size_t bytes) {
  RecordShape::Contents contents;
  contents.videoCount = 1;
  contents.videoBytes = bytes;
  contents.configBytes = kConfigBytes;
  return contents;
}

RecordShape::Contents Audio() {
  RecordShape::Contents contents;
  contents.audioCount = 20;
  contents.audioBytes = 320;
  return contents;
}

// One video frame of 16 KiB with its configuration, eight audio packets and
// a data entry: what a record of an interleaved recording holds.
RecordShape::Contents Mixed() {
  RecordShape::Contents contents;
  contents.videoCount = 1;
  contents.videoBytes = 16 * 1024;
  contents.configBytes = kConfigBytes;
  contents.audioCount = 8;
  contents.audioBytes = 320;
  contents.dataCount = 1;
  contents.dataBytes = 256;
  return contents;
}

int Register() {
  for (std::size_t bytes = 64; bytes <= (std::size_t{1} << 20); bytes *= 4) {
    Paired(benchmark::RegisterBenchmark(
        ("Frames/video/" + std::to_string(bytes)).c_str(), FrameBuilding,
        Video(bytes)));
  }
  Paired(benchmark::RegisterBenchmark("Frames/audio20x320", FrameBuilding,
                                      Audio()));
  Paired(benchmark::RegisterBenchmark("Frames/mixed", FrameBuilding, Mixed()));
  return 0;
}

const int kRegistered = Register();

const bool kFigures[] = {
    AddFigure({"Frames/video/65536", "build_over_limit_throughput",
               "64 KiB video frame: build throughput / allocate+memcpy",
               Goal::kAtLeast, 0.90}),
    AddFigure({"Frames/audio20x320", "build_over_limit_time",
               "320-byte audio frame: build time / allocate+memcpy",
               Goal::kAtMost, 1.5}),
    AddFigure({"Frames/mixed", "build_over_limit_time",
               "mixed record: build time / allocate+memcpy"}),
    AddFigure({"Frames/audio20x320", "ffmpeg_over_limit_time",
               "320-byte audio frame: FFmpeg packet time / allocate+memcpy"}),
    AddFigure({"Frames/audio20x320", "ffmpeg_over_build_time",
               "320-byte audio frame: FFmpeg packet time / build time"}),
    AddFigure({"Frames/video/65536", "ffmpeg_over_build_time",
               "64 KiB video frame: FFmpeg packet time / build time"}),
    AddFigure({"Frames/mixed", "ffmpeg_over_build_time",
               "mixed record: FFmpeg packet time / build time"}),
};

}  // namespace
}  // namespace NimboBench
