// Attacks ParseFrame, the receivers' frame reader, with arbitrary buffers.
// The input is copied into a heap block of exactly its size, so any read past
// the buffer is a sanitizer report. An accepted frame must lie inside the
// buffer with every pointer the view gives, and the same frame cut short by
// one byte must be refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "Platform/MediaService/MediaFrame.h"

namespace {

bool Inside(const std::uint8_t* p, std::size_t n, const std::uint8_t* begin,
            std::size_t size) {
  return p >= begin && n <= size &&
         p - begin <= static_cast<std::ptrdiff_t>(size - n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace Nimbo;
  std::unique_ptr<std::uint8_t[]> copy(size == 0 ? nullptr
                                                 : new std::uint8_t[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::uint8_t* buffer = copy.get();

  FrameView view;
  const FrameStatus status = ParseFrame(buffer, size, &view);
  if (status != FrameStatus::kOk) return 0;

  FUZZ_CHECK(view.frameSize == FrameLayout::kHeaderSize +
                                   std::uint64_t{view.payloadLength} +
                                   view.extensionLength);
  FUZZ_CHECK(view.frameSize <= size);
  FUZZ_CHECK(view.mediaType >= kFrameVideo && view.mediaType <= kFrameData);
  FUZZ_CHECK(view.payload == buffer + FrameLayout::kPayloadOffset);
  FUZZ_CHECK(Inside(view.payload, view.payloadLength, buffer, size));
  FUZZ_CHECK(Inside(view.extension, view.extensionLength, buffer, size));
  FUZZ_CHECK(
      Inside(view.descriptor, FrameLayout::kDescriptor.size, buffer, size));
  if (view.hasConfig) {
    FUZZ_CHECK(Inside(view.config, view.configLength, view.extension,
                      view.extensionLength));
    FUZZ_CHECK(view.configLengthField ==
               static_cast<std::uint16_t>(view.configLength));
  }

  // The frame alone parses the same; one byte less does not parse.
  const std::size_t frameSize = static_cast<std::size_t>(view.frameSize);
  FrameView again;
  FUZZ_CHECK(ParseFrame(buffer, frameSize, &again) == FrameStatus::kOk);
  FUZZ_CHECK(again.frameSize == view.frameSize &&
             again.itemCount == view.itemCount &&
             again.configLength == view.configLength &&
             again.resultCode == view.resultCode);
  FUZZ_CHECK(ParseFrame(buffer, frameSize - 1, &again) != FrameStatus::kOk);
  return 0;
}
