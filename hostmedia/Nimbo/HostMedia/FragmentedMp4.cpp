/*
 * Packs H.264 and AAC frames into fragmented MP4 through FFmpeg's muxer, without re-encoding them.
 * Create checks the codecs and builds the MIME type; the muxer is opened only by Start, on the
 * first frame that may begin the file. AddVideo and AddAudio decide whether a frame is left out,
 * starts the file or first closes the pending fragment, then pass it to Write. The muxer's bytes
 * come back through Impl::WritePacket into the vector that the current call has set as the sink.
 * The pending counters decide when a fragment is cut, and Flush resets them.
 */
#include "Nimbo/HostMedia/FragmentedMp4.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Nimbo/HostMedia/AdtsConverter.h"
#include "Nimbo/HostMedia/Ffmpeg.h"
#include "Platform/MediaService/MediaDesc.h"

namespace Nimbo {
namespace HostMedia {
namespace {

constexpr AVRational kMs = {1, 1000};
constexpr int kIoBufferSize = 64 * 1024;

// Sequence parameter set's profile, constraints and level from its first
// three bytes after the NAL header.
std::string AvcString(const std::uint8_t* sps) {
  // "avc1.", six hex digits and the terminator take 12 bytes; 0x64, 0x00, 0x1e give avc1.64001e.
  char text[16];
  std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", sps[0], sps[1], sps[2]);
  return text;
}

}  // namespace

std::string AvcCodecString(const std::vector<std::uint8_t>& c) {
  // avcC: version 1, then profile, compatibility, level.
  if (c.size() >= 7 && c[0] == 1) return AvcString(&c[1]);
  // Annex B: the first NAL unit of type 7.
  for (std::size_t i = 0; i + 3 < c.size(); ++i) {
    // A four-byte start code (0, 0, 0, 1) is found too, one position later, through its last three
    // bytes.
    if (c[i] == 0 && c[i + 1] == 0 && c[i + 2] == 1) {
      const std::size_t nal = i + 3;
      // The low five bits hold the NAL type: 0x67 & 0x1F is 7. The size test keeps the three bytes
      // after the header inside the vector.
      if ((c[nal] & 0x1F) == 7 && nal + 3 < c.size()) {
        return AvcString(&c[nal + 1]);
      }
    }
  }
  return {};
}

// FFmpeg's side of the object. Its address is the I/O context's opaque pointer, so it must stay
// where it is while io exists.
struct FragmentedMp4::Impl {
  Options options;
  AVFormatContext* ctx = nullptr;
  AVIOContext* io = nullptr;
  // Stream indices in ctx, -1 until Start has added the stream.
  int videoIndex = -1;
  int audioIndex = -1;
  std::int64_t videoDuration = 40;  // ms, from the frame rate
  // Set once an audio frame came in ADTS framing (an MPEG-TS source).
  std::unique_ptr<AdtsConverter> adts;
  // The caller's buffer of the call in progress: the muxer's output goes
  // straight there, with no buffer of our own in between.
  std::vector<std::uint8_t>* sink = nullptr;
  // Reused for every frame; it points at the caller's bytes (no reference
  // count), so the muxer reads them where they are, with no copy.
  Packet packet{av_packet_alloc()};

  // The format context does not free an I/O context it was given, so both go here. The buffer is
  // freed through io->buffer because libavformat may have replaced the one Start allocated. Frames
  // not flushed by now are lost.
  ~Impl() {
    if (ctx != nullptr) avformat_free_context(ctx);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // FFmpeg 7 made the write callback's buffer const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  using WriteBuffer = const std::uint8_t*;
#else
  using WriteBuffer = std::uint8_t*;
#endif
  // Appends to the current call's vector and reports every byte as taken. Output outside any
  // SinkScope is an error, since there is no vector to receive it.
  static int WritePacket(void* opaque, WriteBuffer data, int size) {
    auto* self = static_cast<Impl*>(opaque);
    if (self->sink == nullptr) return AVERROR(EINVAL);
    self->sink->insert(self->sink->end(), data, data + size);
    return size;
  }
};

namespace {

// Points the muxer's output at `out` for the length of one call (calls
// nest: AddVideo ends a fragment through Flush).
class SinkScope {
 public:
  SinkScope(FragmentedMp4::Impl& impl, std::vector<std::uint8_t>* out)
      : impl_(impl), previous_(impl.sink) {
    impl_.sink = out;
  }
  // Puts back the outer call's vector, so that after Flush returns AddVideo still has its sink;
  // after the outermost call it is null again.
  ~SinkScope() { impl_.sink = previous_; }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  FragmentedMp4::Impl& impl_;
  std::vector<std::uint8_t>* previous_;
};

}  // namespace

FragmentedMp4::FragmentedMp4() : impl_(std::make_unique<Impl>()) {}
FragmentedMp4::~FragmentedMp4() = default;

// Refuses what can be judged from the options alone, before any muxer exists. A null result always
// comes with text in error, which must not be null.
std::unique_ptr<FragmentedMp4> FragmentedMp4::Create(const Options& options,
                                                     std::string* error) {
  if (!options.video && !options.audio) {
    *error = "the stream has neither video nor audio";
    return nullptr;
  }
  std::string codecs;
  if (options.video) {
    if (options.videoCodec != Nimbo::kVideoCodecH264) {
      *error = std::string("a browser cannot play ") +
               VideoCodecName(options.videoCodec) + " video in MP4 here";
      return nullptr;
    }
    codecs = AvcCodecString(options.videoConfig);
    if (codecs.empty()) {
      *error = "the video has no H.264 parameter sets";
      return nullptr;
    }
    // The upper limit also keeps the casts to int in Start within range.
    if (options.width == 0 || options.height == 0 || options.width > 16384 ||
        options.height > 16384) {
      *error = "the video's size is out of range";
      return nullptr;
    }
  }
  if (options.audio) {
    // At least two bytes of configuration are required; the first is read below for the codec
    // string.
    if (options.audioCodec != Nimbo::kAudioCodecAac ||
        options.audioConfig.size() < 2) {
      *error = std::string("a browser cannot play ") +
               AudioCodecName(options.audioCodec) +
               " audio in MP4 here (AAC with its configuration only)";
      return nullptr;
    }
    if (options.sampleRate == 0 || options.sampleRate > 384000 ||
        options.channels == 0 || options.channels > 8) {
      *error = "the audio's rate or channels are out of range";
      return nullptr;
    }
    // The top five bits are the audio object type: 0x12 >> 3 is 2, giving mp4a.40.2.
    const int objectType = options.audioConfig[0] >> 3;
    if (!codecs.empty()) codecs += ",";
    codecs += "mp4a.40." + std::to_string(objectType);
  }
  std::unique_ptr<FragmentedMp4> mp4(new FragmentedMp4());
  mp4->impl_->options = options;
  mp4->mime_ = std::string(options.video ? "video" : "audio") +
               "/mp4; codecs=\"" + codecs + "\"";
  if (options.video && options.frameRateNumerator != 0 &&
      options.frameRateDenominator != 0) {
    // One frame in whole milliseconds, rounded: 25/1 gives 40 and 30000/1001 gives 33. At 3000/1
    // the result would round to 0, so it is raised to 1.
    mp4->impl_->videoDuration =
        std::max<std::int64_t>(1, av_rescale(1000, options.frameRateDenominator,
                                             options.frameRateNumerator));
  }
  // Impl allocates its packet in a member initializer, which cannot report failure, so it is
  // checked here.
  if (!mp4->impl_->packet) {
    *error = "out of memory";
    return nullptr;
  }
  return mp4;
}

// Opens the muxer, describes the streams and writes the init segment to out. On failure started_
// stays false, and what was built so far is freed with Impl.
bool FragmentedMp4::Start(std::int64_t base, std::vector<std::uint8_t>* out,
                          std::string* error) {
  Impl& m = *impl_;
  const SinkScope sink(m, out);
  const Options& o = m.options;
  int rc = avformat_alloc_output_context2(&m.ctx, nullptr, "mp4", nullptr);
  if (rc < 0 || m.ctx == nullptr) {
    *error = "no MP4 muxer (" + AvErrorText(rc) + ")";
    return false;
  }
  // Must come from av_malloc, because libavformat may free or replace this buffer itself.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) {
    *error = "out of memory";
    return false;
  }
  // Write-only, with no read or seek callback: bytes leave strictly in order, and the muxer cannot
  // go back to patch earlier ones.
  m.io = avio_alloc_context(buffer, kIoBufferSize, 1, &m, nullptr,
                            &Impl::WritePacket, nullptr);
  // Only a successful call hands the buffer to io; until then it has to be freed here.
  if (m.io == nullptr) {
    av_free(buffer);
    *error = "out of memory";
    return false;
  }
  m.ctx->pb = m.io;
  m.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Copies a codec configuration into the stream's parameters, which own it from then on. The
  // zeroed padding is there because FFmpeg's bitstream readers may read past the end.
  auto extradata = [](AVCodecParameters* par,
                      const std::vector<std::uint8_t>& bytes) {
    par->extradata = static_cast<std::uint8_t*>(
        av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return false;
    std::memcpy(par->extradata, bytes.data(), bytes.size());
    par->extradata_size = static_cast<int>(bytes.size());
    return true;
  };
  if (o.video) {
    AVStream* st = avformat_new_stream(m.ctx, nullptr);
    if (st == nullptr) {
      *error = "out of memory";
      return false;
    }
    // Only a request: avformat_write_header may choose another time base, which is why Write
    // rescales to the stream's own.
    st->time_base = kMs;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = static_cast<int>(o.width);
    par->height = static_cast<int>(o.height);
    if (o.frameRateNumerator != 0 && o.frameRateDenominator != 0) {
      st->avg_frame_rate = {static_cast<int>(o.frameRateNumerator),
                            static_cast<int>(o.frameRateDenominator)};
    }
    if (!extradata(par, o.videoConfig)) {
      *error = "out of memory";
      return false;
    }
    m.videoIndex = st->index;
  }
  if (o.audio) {
    AVStream* st = avformat_new_stream(m.ctx, nullptr);
    if (st == nullptr) {
      *error = "out of memory";
      return false;
    }
    // One tick per sample, so that audio times need not be rounded to milliseconds inside the
    // file.
    st->time_base = {1, static_cast<int>(o.sampleRate)};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = static_cast<int>(o.sampleRate);
    par->frame_size = 1024;
    av_channel_layout_default(&par->ch_layout, o.channels);
    if (!extradata(par, o.audioConfig)) {
      *error = "out of memory";
      return false;
    }
    m.audioIndex = st->index;
  }
  // An init segment without samples, then fragments cut where we say
  // (av_write_frame with no packet), each with its own base decode time.
  AVDictionary* muxerOptions = nullptr;
  // default_base_moof makes data offsets relative to each moof, so a fragment does not depend on
  // its position in a file. skip_trailer omits the closing index of fragments.
  av_dict_set(&muxerOptions, "movflags",
              "empty_moov+default_base_moof+frag_custom+skip_trailer", 0);
  rc = avformat_write_header(m.ctx, &muxerOptions);
  // FFmpeg leaves unused options in the dictionary, so it is freed before the result is checked,
  // on both paths.
  av_dict_free(&muxerOptions);
  if (rc < 0) {
    *error = "cannot start the MP4 (" + AvErrorText(rc) + ")";
    return false;
  }
  // Without this the init segment could stay in the I/O buffer and come out with the first
  // fragment instead.
  avio_flush(m.io);
  // From here on the muxer writes each fragment's boxes, then its samples
  // with one large write per track: let those bypass the I/O buffer.
  m.io->direct = 1;
  started_ = true;
  base_ = base;
  return true;
}

// Hands one frame to the muxer, with store times made relative to base_. The pending counters
// change only once the muxer has accepted it.
bool FragmentedMp4::Write(int track, std::int64_t dts, std::int64_t pts,
                          bool key, std::int64_t duration,
                          const std::uint8_t* data, std::size_t size,
                          std::string* error) {
  Impl& m = *impl_;
  // The upper limit keeps the size within the packet's int field.
  if (size == 0 || size > (1u << 30)) {
    *error = "a frame of " + std::to_string(size) + " bytes";
    return false;
  }
  AVPacket* packet = m.packet.get();
  // Not reference-counted: av_write_frame takes the bytes as they are, and
  // a muxer that keeps the packet makes its own copy.
  packet->buf = nullptr;
  packet->data = const_cast<std::uint8_t*>(data);
  packet->size = static_cast<int>(size);
  packet->stream_index = track;
  packet->dts = dts - base_;
  packet->pts = pts - base_;
  packet->duration = duration;
  packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  // With a base of 5000 a time of 5040 is 40 ms, or 1920 ticks in a 1/48000 time base.
  av_packet_rescale_ts(packet, kMs, m.ctx->streams[track]->time_base);
  const int rc = av_write_frame(m.ctx, packet);
  // The bytes belong to the caller and are valid only during the call, so the reused packet must
  // not keep pointing at them.
  packet->data = nullptr;
  packet->size = 0;
  if (rc < 0) {
    *error = "the MP4 muxer refused a frame (" + AvErrorText(rc) + ")";
    return false;
  }
  // The range is kept in store time. Minimum and maximum are needed because reordered video frames
  // do not arrive in presentation order.
  pendingBytes_ += size;
  pendingFrom_ = std::min(pendingFrom_, pts);
  pendingTo_ = std::max(pendingTo_, pts + duration);
  return true;
}

// Frames that are left out also return true; false means a real failure.
bool FragmentedMp4::AddVideo(std::int64_t decodeTime, std::int64_t presentTime,
                             bool key, const std::uint8_t* data,
                             std::size_t size, std::vector<std::uint8_t>* out,
                             std::string* error) {
  Impl& m = *impl_;
  const SinkScope sink(m, out);
  if (m.videoIndex < 0 && started_) return true;
  if (!m.options.video) return true;
  if (!started_) {
    if (!key) return true;  // nothing decodes before the first key frame
    if (!Start(decodeTime, out, error)) return false;
  }
  // An earlier frame would get a negative time in the file.
  if (decodeTime < base_) return true;
  // The flush comes before the write, so a key frame opens the new fragment. The size is tested
  // before this frame is added, so a fragment can exceed the limit by its last frame. Right after
  // Start nothing is pending, and only the init segment is in out.
  if ((key || pendingBytes_ > kMaxFragmentBytes) && pendingBytes_ > 0) {
    if (!Flush(out, error)) return false;
  }
  // The muxer refuses a presentation time before the decode time, so it is raised to that.
  return Write(m.videoIndex, decodeTime, std::max(presentTime, decodeTime), key,
               m.videoDuration, data, size, error);
}

// With video present, audio neither starts the file nor ends a fragment; it joins the one that
// video has opened.
bool FragmentedMp4::AddAudio(std::int64_t time, const std::uint8_t* data,
                             std::size_t size, std::vector<std::uint8_t>* out,
                             std::string* error) {
  Impl& m = *impl_;
  const SinkScope sink(m, out);
  if (!m.options.audio) return true;
  if (!started_) {
    // With video, the file starts at its first key frame.
    if (m.options.video) return true;
    if (!Start(time, out, error)) return false;
  }
  if (time < base_) return true;
  // Frames covering 5000 to 6001 make 1001 ms, so the next frame ends that fragment and opens
  // another.
  if (!m.options.video && pendingBytes_ > 0 &&
      (pendingTo_ - pendingFrom_ >= 1000 ||
       pendingBytes_ > kMaxFragmentBytes)) {
    // Audio alone: a fragment a second.
    if (!Flush(out, error)) return false;
  }
  // Tested on each frame until one is in ADTS framing; from then on every frame goes through the
  // converter.
  if (!m.adts && IsAdts(data, size)) {
    std::string why;
    m.adts = AdtsConverter::Create(data, size, nullptr, &why);
    if (!m.adts) {
      *error = "the audio cannot go into MP4 (" + why + ")";
      return false;
    }
  }
  if (m.adts) {
    std::string why;
    // Redirects data and size to the converted frame, which is what Write receives.
    if (!m.adts->Convert(data, size, &data, &size, &why)) {
      *error = "an AAC frame has no readable header (" + why + ")";
      return false;
    }
  }
  // An AAC frame here counts as 1024 samples: 21 ms at 48000 Hz, 128 ms at 8000 Hz. Create has
  // ruled out a zero rate.
  const std::int64_t duration =
      std::max<std::int64_t>(1, av_rescale(1024, 1000, m.options.sampleRate));
  return Write(m.audioIndex, time, time, true, duration, data, size, error);
}

// A null packet tells the muxer to write the fragment it has gathered. With nothing pending, out
// and the last fragment's range stay as they were.
bool FragmentedMp4::Flush(std::vector<std::uint8_t>* out, std::string* error) {
  Impl& m = *impl_;
  const SinkScope sink(m, out);
  if (!started_ || pendingBytes_ == 0) return true;
  const int rc = av_write_frame(m.ctx, nullptr);
  if (rc < 0) {
    *error = "cannot end an MP4 fragment (" + AvErrorText(rc) + ")";
    return false;
  }
  // Brings the rest of the fragment into out while the sink is still set.
  avio_flush(m.io);
  fragmentFrom_ = pendingFrom_;
  fragmentTo_ = pendingTo_;
  // Back to the extremes, so that the next frame's times replace both ends.
  pendingFrom_ = INT64_MAX;
  pendingTo_ = INT64_MIN;
  pendingBytes_ = 0;
  return true;
}

}  // namespace HostMedia
}  // namespace Nimbo
