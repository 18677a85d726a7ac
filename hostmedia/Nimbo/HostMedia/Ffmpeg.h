// Small owners for FFmpeg's objects and the text of its error codes: each
// owner frees its object when it goes; an object is used from one thread at
// a time, as FFmpeg asks. FFmpeg's headers are C; they come in here only.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
}

namespace Nimbo {
namespace HostMedia {

std::string AvErrorText(int error);

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputContext = std::unique_ptr<AVFormatContext, InputCloser>;

// Closes the output's file (when the muxer has one) and frees the context.
struct OutputCloser {
  void operator()(AVFormatContext* c) const;
};
using OutputContext = std::unique_ptr<AVFormatContext, OutputCloser>;

struct CodecContextFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFreer>;

struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

struct BitstreamFilterFreer {
  void operator()(AVBSFContext* c) const { av_bsf_free(&c); }
};
using BitstreamFilter = std::unique_ptr<AVBSFContext, BitstreamFilterFreer>;

struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

// Silences FFmpeg's own log but for fatal errors: the host reports each
// failure itself, naming the file, with FFmpeg's error text. With
// NIMBO_FFMPEG_LOG set in the environment FFmpeg says what it does.
void QuietFfmpegLog();

}  // namespace HostMedia
}  // namespace Nimbo
