/*
 * Synthesises pictures and a tone, encodes them and muxes them into an MP4 file. MakeTestClip lets
 * Write fill a temporary file and renames it only on success. Write opens both encoders before the
 * file header, because the header describes their streams, then alternates one picture with the
 * sound that goes with it. Encode carries frames of both kinds to the muxer and, given null at the
 * end, drains what the encoders still hold before the trailer is written.
 */
#include "nimbo-search/TestClip.h"

#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/opt.h>
}

#include "Nimbo/HostMedia/Ffmpeg.h"
#include "Nimbo/HostMedia/OutputFile.h"

namespace nimbo_search {
namespace {

using Nimbo::HostMedia::AvErrorText;
using Nimbo::HostMedia::CodecContext;
using Nimbo::HostMedia::CommitFile;
using Nimbo::HostMedia::Frame;
using Nimbo::HostMedia::OutputContext;
using Nimbo::HostMedia::Packet;
using Nimbo::HostMedia::RemoveFile;
using Nimbo::HostMedia::TempPathFor;

// An encoder and the output stream it feeds. The stream belongs to the AVFormatContext that
// created it, so it is not freed here.
struct Encoder {
  CodecContext codec;
  AVStream* stream = nullptr;
};

bool OpenVideo(AVFormatContext* out, const TestClipOptions& o, Encoder* enc,
               std::string* name, std::string* error) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) {
    *error = "FFmpeg has neither the libx264 nor the MPEG-4 encoder";
    return false;
  }
  *name = codec->name;
  enc->codec.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = enc->codec.get();
  if (c == nullptr) {
    *error = "out of memory";
    return false;
  }
  c->width = o.width;
  c->height = o.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick per picture, so a picture's pts is just its number; at 25 fps a tick lasts 40 ms.
  c->time_base = {1, o.fps};
  c->framerate = {o.fps, 1};
  c->gop_size = o.keyInterval;
  c->max_b_frames = 2;
  c->bit_rate = 400000;
  // MP4 stores the codec's setup data in the file header instead of in the packets. The flag has
  // to be set before avcodec_open2, which produces that data.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) {
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  // These are libx264 options; the MPEG-4 fallback goes without them.
  if (codec->id == AV_CODEC_ID_H264) {
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    // Fixed key frames, so that ranges cut at known places.
    av_opt_set(c->priv_data, "x264-params", "scenecut=0", 0);
  }
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    *error = std::string("cannot open the ") + codec->name + " encoder (" +
             AvErrorText(rc) + ")";
    return false;
  }
  enc->stream = avformat_new_stream(out, nullptr);
  // The parameters are copied after opening, when the encoder has filled in its setup data.
  if (enc->stream == nullptr ||
      avcodec_parameters_from_context(enc->stream->codecpar, c) < 0) {
    *error = "out of memory";
    return false;
  }
  // Only a hint: avformat_write_header may choose another time base, so Encode rescales.
  enc->stream->time_base = c->time_base;
  enc->stream->avg_frame_rate = c->framerate;
  return true;
}

bool OpenAudio(AVFormatContext* out, Encoder* enc, std::string* error) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) {
    *error = "FFmpeg has no AAC encoder";
    return false;
  }
  enc->codec.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = enc->codec.get();
  if (c == nullptr) {
    *error = "out of memory";
    return false;
  }
  // Planar float: each channel has its own plane, which is how Write stores the samples.
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = 48000;
  av_channel_layout_default(&c->ch_layout, 2);
  c->bit_rate = 96000;
  c->time_base = {1, c->sample_rate};
  if (out->oformat->flags & AVFMT_GLOBALHEADER) {
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    *error = "cannot open the AAC encoder (" + AvErrorText(rc) + ")";
    return false;
  }
  enc->stream = avformat_new_stream(out, nullptr);
  if (enc->stream == nullptr ||
      avcodec_parameters_from_context(enc->stream->codecpar, c) < 0) {
    *error = "out of memory";
    return false;
  }
  enc->stream->time_base = c->time_base;
  return true;
}

// Sends `frame` (null: flush) and writes every packet the encoder has.
bool Encode(AVFormatContext* out, Encoder& enc, AVFrame* frame,
            AVPacket* packet, std::string* error) {
  int rc = avcodec_send_frame(enc.codec.get(), frame);
  if (rc < 0) {
    *error = "encoding failed (" + AvErrorText(rc) + ")";
    return false;
  }
  // Draining until the encoder asks for more input leaves it ready to accept the next frame. One
  // frame may yield no packet or several, since B-frames delay the output.
  for (;;) {
    rc = avcodec_receive_packet(enc.codec.get(), packet);
    // EAGAIN means that more input is needed, EOF that a flush is complete; both end the call
    // successfully.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) {
      *error = "encoding failed (" + AvErrorText(rc) + ")";
      return false;
    }
    // If the muxer chose 1/12800 for 25 fps video, pts 3 becomes 1536.
    av_packet_rescale_ts(packet, enc.codec->time_base, enc.stream->time_base);
    packet->stream_index = enc.stream->index;
    // The muxer takes over the packet's data and leaves the packet blank, so the same one serves
    // the next round.
    rc = av_interleaved_write_frame(out, packet);
    if (rc < 0) {
      *error = "writing failed (" + AvErrorText(rc) + ")";
      return false;
    }
  }
}

// Fills a YUV 4:2:0 picture for frame number `n`. The width must exceed 48, the box's size,
// because the box position is a remainder of w - 48.
void DrawPattern(AVFrame* f, int n, int variant) {
  const int w = f->width, h = f->height;
  // At width 320 the box moves 4 pixels per picture and returns to the left edge after 68
  // pictures.
  const int boxX = (n * 4) % (w - 48);
  const int boxY = h / 2 - 24 + static_cast<int>(40 * std::sin(n / 8.0));
  for (int y = 0; y < h; ++y) {
    // Rows are linesize bytes apart, which can be more than the width because of padding.
    std::uint8_t* row = f->data[0] + y * f->linesize[0];
    for (int x = 0; x < w; ++x) {
      const bool box = x >= boxX && x < boxX + 48 && y >= boxY && y < boxY + 48;
      // Bars across the top, a moving diagonal ramp below.
      std::uint8_t v = y < h / 6
                           ? static_cast<std::uint8_t>(16 + (x * 8 / w) * 28)
                           : static_cast<std::uint8_t>((x + y + 3 * n) & 0xFF);
      if (box) v = 235;
      row[x] = v;
    }
  }
  // The colour planes have half the width and half the height of the luma plane.
  for (int y = 0; y < h / 2; ++y) {
    std::uint8_t* u = f->data[1] + y * f->linesize[1];
    std::uint8_t* v = f->data[2] + y * f->linesize[2];
    for (int x = 0; x < w / 2; ++x) {
      u[x] = static_cast<std::uint8_t>(variant == 0 ? 160 + (x & 31) : 96);
      v[x] = static_cast<std::uint8_t>(variant == 0 ? 112 : 160 + (y & 31));
    }
  }
}

// Writes the whole clip to `temp`; `path` serves only for error messages, so that they name the
// file the user asked for.
bool Write(const std::string& path, const std::string& temp,
           const TestClipOptions& o, std::string* videoEncoder,
           std::string* error) {
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
  if (rc < 0 || raw == nullptr) {
    *error = "FFmpeg has no MP4 muxer";
    return false;
  }
  OutputContext out(raw);
  Encoder video, audio;
  if (!OpenVideo(out.get(), o, &video, videoEncoder, error) ||
      !OpenAudio(out.get(), &audio, error)) {
    return false;
  }
  rc = avio_open(&out->pb, temp.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    *error = "cannot write " + path + ": " + AvErrorText(rc);
    return false;
  }
  rc = avformat_write_header(out.get(), nullptr);
  if (rc < 0) {
    *error = "cannot write " + path + ": " + AvErrorText(rc);
    return false;
  }

  Frame picture(av_frame_alloc());
  Frame sound(av_frame_alloc());
  Packet packet(av_packet_alloc());
  if (!picture || !sound || !packet) {
    *error = "out of memory";
    return false;
  }
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = o.width;
  picture->height = o.height;
  AVCodecContext* ac = audio.codec.get();
  sound->format = ac->sample_fmt;
  // The encoder sets its frame size on opening, so this must follow OpenAudio.
  sound->nb_samples = ac->frame_size;
  sound->sample_rate = ac->sample_rate;
  // av_frame_get_buffer sizes its allocation from the format, dimensions and channel layout, so
  // those are set first.
  if (av_channel_layout_copy(&sound->ch_layout, &ac->ch_layout) < 0 ||
      av_frame_get_buffer(picture.get(), 0) < 0 ||
      av_frame_get_buffer(sound.get(), 0) < 0) {
    *error = "out of memory";
    return false;
  }

  const int frames = o.seconds * o.fps;
  const std::int64_t totalSamples =
      static_cast<std::int64_t>(o.seconds) * ac->sample_rate;
  std::int64_t samples = 0;
  for (int n = 0; n < frames; ++n) {
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame a buffer of its own before it is redrawn.
    if (av_frame_make_writable(picture.get()) < 0) {
      *error = "out of memory";
      return false;
    }
    DrawPattern(picture.get(), n, o.variant);
    picture->pts = n;
    if (!Encode(out.get(), video, picture.get(), packet.get(), error)) {
      return false;
    }
    // Audio up to the end of this picture.
    const std::int64_t until =
        static_cast<std::int64_t>(n + 1) * ac->sample_rate / o.fps;
    // At 25 fps the first picture needs 1920 samples, so with 1024-sample frames two are sent,
    // reaching 2048. The next picture starts from there, so the surplus does not build up. Frames
    // are always sent full, so the sound may end slightly after the last picture.
    while (samples < until && samples < totalSamples) {
      if (av_frame_make_writable(sound.get()) < 0) {
        *error = "out of memory";
        return false;
      }
      for (int i = 0; i < sound->nb_samples; ++i) {
        const double t = static_cast<double>(samples + i) / ac->sample_rate;
        const float s = static_cast<float>(
            0.3 * std::sin(2 * 3.14159265358979323846 * o.toneHz * t));
        for (int c = 0; c < sound->ch_layout.nb_channels; ++c) {
          reinterpret_cast<float*>(sound->data[c])[i] = s;
        }
      }
      // The audio time base is one sample, so the running sample count is the pts.
      sound->pts = samples;
      samples += sound->nb_samples;
      if (!Encode(out.get(), audio, sound.get(), packet.get(), error)) {
        return false;
      }
    }
  }
  // Without the flush, the pictures and sound still delayed in the encoders would be missing from
  // the file.
  if (!Encode(out.get(), video, nullptr, packet.get(), error) ||
      !Encode(out.get(), audio, nullptr, packet.get(), error)) {
    return false;
  }
  rc = av_write_trailer(out.get());
  // Closing writes out buffered bytes, so its result counts as well: a full disk may show up only
  // here.
  if (rc >= 0) rc = avio_closep(&out->pb);
  if (rc < 0) {
    *error = "cannot write " + path + ": " + AvErrorText(rc);
    return false;
  }
  return true;
}

}  // namespace

bool MakeTestClip(const std::string& path, const TestClipOptions& options,
                  std::string* videoEncoder, std::string* error) {
  const std::string temp = TempPathFor(path);
  if (!Write(path, temp, options, videoEncoder, error)) {
    RemoveFile(temp);
    return false;
  }
  return CommitFile(temp, path, error);
}

}  // namespace nimbo_search
