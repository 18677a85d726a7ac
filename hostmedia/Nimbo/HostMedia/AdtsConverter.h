// AdtsConverter takes the ADTS headers off AAC frames, as an MPEG-TS source
// carries them, leaving the raw frames that MP4 and Matroska hold (the MP4
// muxer refuses ADTS). FFmpeg's aac_adtstoasc filter does the work; the
// first frame's header also gives the AudioSpecificConfig that the headers
// stood for. The clip exporter and the fragmented MP4 for the browser both
// convert through it. One object per track, used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Nimbo {
namespace HostMedia {

// Whether `data` opens with an ADTS header (its sync word and layer 0).
bool IsAdts(const std::uint8_t* data, std::size_t size);

class AdtsConverter {
 public:
  // For a track whose first frame is `first` (ADTS). `config`, unless
  // null, receives the AudioSpecificConfig that its header describes. Null
  // with `error` when FFmpeg lacks the filter or the header is unreadable.
  static std::unique_ptr<AdtsConverter> Create(
      const std::uint8_t* first, std::size_t size,
      std::vector<std::uint8_t>* config, std::string* error);
  ~AdtsConverter();
  AdtsConverter(const AdtsConverter&) = delete;
  AdtsConverter& operator=(const AdtsConverter&) = delete;

  // The raw frame of the ADTS frame `data`, which is read during the call
  // only. `*raw` points into this object and stays valid until the next
  // call. False with `error` (FFmpeg's reason) when `data` is no ADTS frame.
  bool Convert(const std::uint8_t* data, std::size_t size,
               const std::uint8_t** raw, std::size_t* rawSize,
               std::string* error);

  struct Impl;

 private:
  AdtsConverter();
  std::unique_ptr<Impl> impl_;
};

}  // namespace HostMedia
}  // namespace Nimbo
