// Exporting a clip: the video and audio frames of a read, taken from the
// frames file that the search wrote, remuxed with libavformat into an MP4,
// Matroska or MPEG-TS file (chosen by the name's extension).
//
// Each recorded stream gives at most one video and one audio track. Frames
// are put in decode order whatever the direction of the read, so a forward
// and a backward read of one range export the same clip. The clip shows
// the span [from, to): video from the picture on screen at `from` to the
// last picture before `to` that decodes without a later one (B-frames
// before `to` that need a picture past it are left out), audio up to `to`. The
// frames that the decoder needs before that picture (from the key frame before
// it) are kept and lie before the clip's zero time, where an MP4 edit
// list hides them; Matroska and MPEG-TS, as FFmpeg writes them, have no
// such mark, so players show that lead-in there. AAC audio has one too,
// hidden or shown alike: the packet before the one playing at the clip's
// start, which the decoder needs (at a recording's start, the encoder's
// priming).
//
// What a container cannot hold is refused before anything is written (and
// CheckExportable lets the caller refuse it before the read); AAC in ADTS
// framing loses its headers (AdtsConverter). The clip is written
// under a temporary name, opened again and its streams, codecs and packet
// counts checked against what was written, and renamed once it passed.
// ExportClip runs on the caller's thread and keeps nothing afterwards.
//
// A forward read needs no frames file: ClipStream takes its frames as they
// arrive and feeds them to the muxer. It holds in memory only the frames up
// to the point where the clip's start is settled (the key frame before
// `from` and the first frame decoded after it, for each video track, and a
// frame of each track the streams' codec records list); a read that does
// not settle within 10 s after `from` or 64 MiB, or that the codec records
// do not describe, or whose frames of one track come out of decode order
// before that point, goes to a temporary frames file and is exported from
// there at the end, as a backward read is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/HostMedia/StreamCodecs.h"

namespace Nimbo {
namespace HostMedia {

struct ExportSummary {
  std::uint64_t tracks = 0;
  std::uint64_t videoPackets = 0;
  std::uint64_t audioPackets = 0;
  std::uint64_t leftOut = 0;   // frames outside the clip and its lead-in
  std::int64_t firstTime = 0;  // the clip's first shown instant, store time
  std::int64_t lastTime = 0;   // the end of its last frame
};

// False with `error` when the container that `clipPath` names cannot hold
// a codec of `streams` as `codecs` records them.
bool CheckExportable(const std::string& clipPath,
                     const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
                     const std::set<Nimbo::StreamId>& streams,
                     std::string* error);

// [`from`, `to`): the read's range, earlier time first. `codecs`: what the
// store holds for each stream (the audio configuration comes from there). False
// with `error` naming the file on failure; nothing is left at `clipPath`
// then.
// The clip's metadata holds its start's recording time (creation_time)
// and, when `title` is not empty, that title.
bool ExportClip(const std::string& framesPath, std::int64_t from,
                std::int64_t to, const std::string& clipPath,
                const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
                ExportSummary* summary, std::string* error,
                const std::string& title = std::string());

// One forward read exported as its frames arrive. Take is called for every
// frame of the read in the order it came, on one thread (the search's
// writer); Finish, once, after the last Take, on any thread. The clip
// appears only when Finish succeeds; the destructor removes whatever an
// unfinished export wrote.
class ClipStream {
 public:
  // As ExportClip's. `streams`: the read's streams.
  ClipStream(std::int64_t from, std::int64_t to, std::string clipPath,
             std::map<Nimbo::StreamId, StreamCodecs> codecs,
             std::set<Nimbo::StreamId> streams,
             std::string title = std::string());
  ~ClipStream();
  ClipStream(const ClipStream&) = delete;
  ClipStream& operator=(const ClipStream&) = delete;

  // A frame of the read, `size` bytes, as the service delivered it; the
  // caller keeps it.
  void Take(const std::uint8_t* frame, std::size_t size);
  // True once writing has failed; Finish then says why. Any thread.
  bool failed() const { return failed_.load(); }
  // Finishes the clip after the read's last frame. False with `error`
  // naming the file; nothing is left at the clip's path then.
  bool Finish(ExportSummary* summary, std::string* error);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<bool> failed_{false};
};

std::string DescribeExport(const std::string& clipPath,
                           const ExportSummary& summary);

// An AudioSpecificConfig for AAC-LC at `sampleRate` with `channels`, for
// streams recorded without one. Empty for rates AAC does not list.
std::vector<std::uint8_t> MakeAacConfig(std::uint32_t sampleRate,
                                        std::uint16_t channels);

}  // namespace HostMedia
}  // namespace Nimbo
