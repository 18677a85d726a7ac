// FragmentedMp4 turns one recorded stream's video and audio frames into
// fragmented MP4, the form a browser's Media Source Extensions take: an
// initialization segment (ftyp + moov without samples), then media fragments
// (moof + mdat), each starting on a video key frame. FFmpeg's MP4 muxer does
// the boxes, in fragmenting mode, writing into a memory I/O context; nothing
// here writes a box by hand.
//
// Times in and out are the store's milliseconds. Inside the file they start
// at `base` (the first video key frame's decode time, or the first audio
// frame's time for a stream without video), which the caller hands on with
// the init segment so that a player can turn media time back into store
// time. Frames before that first key frame are left out: a decoder cannot
// start there.
// AAC in ADTS framing (an MPEG-TS camera's) loses its headers on the way in
// (AdtsConverter); the init segment's configuration is the caller's.
//
// A fragment ends when the next video key frame arrives, when Flush is
// called (the end of a read) or when it holds more than kMaxFragmentBytes
// (a stream with very long key-frame intervals). One object per read of one
// stream, used from one thread; it keeps at most one fragment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/StreamCodecs.h"

namespace Nimbo {
namespace HostMedia {

class FragmentedMp4 {
 public:
  struct Options {
    bool video = false;
    std::uint32_t videoCodec = 0;  // Nimbo::kVideoCodec*; H.264 only
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frameRateNumerator = 0;  // 0: unknown
    std::uint32_t frameRateDenominator = 0;
    // avcC or Annex B parameter sets, from the key frame's configuration.
    std::vector<std::uint8_t> videoConfig;
    bool audio = false;
    std::uint32_t audioCodec = 0;  // Nimbo::kAudioCodec*; AAC only
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::vector<std::uint8_t> audioConfig;  // AudioSpecificConfig
  };

  static constexpr std::size_t kMaxFragmentBytes = 4u << 20;

  // Null with `error` when the codecs cannot go into fragmented MP4 for a
  // browser (another codec, no configuration, a size out of range).
  static std::unique_ptr<FragmentedMp4> Create(const Options& options,
                                               std::string* error);
  ~FragmentedMp4();
  FragmentedMp4(const FragmentedMp4&) = delete;
  FragmentedMp4& operator=(const FragmentedMp4&) = delete;

  // The MIME type with codecs for MediaSource.isTypeSupported, e.g.
  // `video/mp4; codecs="avc1.64001e,mp4a.40.2"`.
  const std::string& MimeType() const { return mime_; }

  // One frame. `out` receives whatever became complete: the init segment
  // alone, on the frame that started the file (Started() turned true), else
  // a finished fragment when this frame began the next one; it is appended
  // to. `data` is read during the call only, without a copy. False with
  // `error` when FFmpeg refuses the frame: the object is then of no further
  // use, and `out` may end with part of a fragment, to be dropped.
  bool AddVideo(std::int64_t decodeTime, std::int64_t presentTime, bool key,
                const std::uint8_t* data, std::size_t size,
                std::vector<std::uint8_t>* out, std::string* error);
  bool AddAudio(std::int64_t time, const std::uint8_t* data, std::size_t size,
                std::vector<std::uint8_t>* out, std::string* error);
  // Ends the fragment being built (nothing when it is empty).
  bool Flush(std::vector<std::uint8_t>* out, std::string* error);

  // Whether the init segment has been written; the store time of media time
  // 0 (valid once it has).
  bool Started() const { return started_; }
  std::int64_t Base() const { return base_; }
  // Presentation times (store ms) of the fragment handed out last.
  std::int64_t FragmentFrom() const { return fragmentFrom_; }
  std::int64_t FragmentTo() const { return fragmentTo_; }
  // Bytes of frames in the fragment being built.
  std::size_t PendingBytes() const { return pendingBytes_; }

  struct Impl;

 private:
  FragmentedMp4();
  bool Start(std::int64_t base, std::vector<std::uint8_t>* out,
             std::string* error);
  bool Write(int track, std::int64_t dts, std::int64_t pts, bool key,
             std::int64_t duration, const std::uint8_t* data, std::size_t size,
             std::string* error);

  std::unique_ptr<Impl> impl_;
  std::string mime_;
  bool started_ = false;
  std::int64_t base_ = 0;
  std::int64_t pendingFrom_ = INT64_MAX;
  std::int64_t pendingTo_ = INT64_MIN;
  std::int64_t fragmentFrom_ = 0;
  std::int64_t fragmentTo_ = 0;
  std::size_t pendingBytes_ = 0;
};

// "avc1.PPCCLL" from an avcC record or Annex B parameter sets; empty when
// no sequence parameter set is found.
std::string AvcCodecString(const std::vector<std::uint8_t>& config);

}  // namespace HostMedia
}  // namespace Nimbo
