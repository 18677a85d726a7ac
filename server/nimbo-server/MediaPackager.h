// MediaPackager turns the frames of one read into the binary messages that
// the player page takes. Forward reads at normal speed go out as fragmented
// MP4 per stream, for the page's Media Source Extensions; backward reads and
// key-frame scrubbing go out as single video frames (H.264 access units)
// that the page decodes with WebCodecs a key-frame group at a time. Audio
// goes with the fragmented MP4 only; data frames go out as they are.
//
// A binary message is a 4-byte little-endian header length, a JSON header,
// then the payload:
//   {"kind":"init","stream":ID,"mime":"video/mp4; codecs=\"...\"","base":T}
//       payload: the init segment; media time 0 is store time `base`
//   {"kind":"fragment","stream":ID,"from":T,"to":T}
//       payload: moof + mdat, presentation times from..to (store ms)
//   {"kind":"frame","stream":ID,"time":T,"key":true,"codec":"avc1.64001e",
//    "description":"HEX"}
//       payload: one access unit as recorded (length-prefixed when
//       "description", the avcC record, is given, else Annex B); "time" is
//       its presentation time
//   {"kind":"data","stream":ID,"time":T}      payload: the data frame's
//
// One object per read, on the database's thread only (the session's
// observer); it keeps at most one fragment per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/HostMedia/FragmentedMp4.h"
#include "Nimbo/HostMedia/StreamCodecs.h"
#include "Platform/MediaService/MediaFrame.h"

namespace nimbo_server {

class MediaPackager {
 public:
  enum class Form { kFragmentedMp4, kFrames };
  // Receives each binary message with the store time it reaches (the end
  // of a fragment, a frame's time).
  using Output = std::function<void(std::string message, std::int64_t time)>;
  // Receives one sentence about a stream that cannot be played (once per
  // stream and read).
  using Problem = std::function<void(const std::string& sentence)>;

  MediaPackager(
      Form form,
      const std::map<Nimbo::StreamId, Nimbo::HostMedia::StreamCodecs>* codecs,
      Output output, Problem problem);
  ~MediaPackager();

  // One frame of the read (not the end of stream).
  void Add(const Nimbo::FrameView& frame);
  // Sends the fragments being built (the read ended or passed its range).
  void Flush();

  static std::string Message(const std::string& header,
                             const std::uint8_t* payload, std::size_t size);

 private:
  struct Track {
    std::unique_ptr<Nimbo::HostMedia::FragmentedMp4> mp4;
    bool failed = false;
    std::string codec;  // kFrames: the last codec string
  };
  void AddMp4(Track& track, const Nimbo::FrameView& frame);
  void AddFrame(Track& track, const Nimbo::FrameView& frame);
  void Fail(Track& track, const Nimbo::StreamId& stream,
            const std::string& why);
  void Emit(Track& track, const Nimbo::StreamId& stream, bool wasStarted,
            std::vector<std::uint8_t>& bytes);

  const Form form_;
  const std::map<Nimbo::StreamId, Nimbo::HostMedia::StreamCodecs>* codecs_;
  Output output_;
  Problem problem_;
  std::map<Nimbo::StreamId, Track> tracks_;
  // What the muxer hands out, between its call and the message: one buffer
  // for every fragment, so that its capacity is kept.
  std::vector<std::uint8_t> scratch_;
};

}  // namespace nimbo_server
