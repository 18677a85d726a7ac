/*
 * Strips ADTS headers from AAC frames by running each one through an FFmpeg bitstream filter.
 * Create spends one filter on the first frame just to learn the configuration, then installs a
 * second, unused one for Convert. Create returns no converted frame, so the caller passes the
 * first frame to Convert as well. Both share a single output packet, which Filter clears at the
 * start of each run.
 */
#include "Nimbo/HostMedia/AdtsConverter.h"

#include <cstring>

#include "Nimbo/HostMedia/Ffmpeg.h"

namespace Nimbo {
namespace HostMedia {
namespace {

BitstreamFilter OpenFilter(std::string* error) {
  const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
  AVBSFContext* raw = nullptr;
  if (filter == nullptr || av_bsf_alloc(filter, &raw) < 0) {
    *error = "FFmpeg lacks its aac_adtstoasc filter";
    return nullptr;
  }
  // Ownership passes to the smart pointer before av_bsf_init, so a failed init still frees the
  // context.
  BitstreamFilter bsf(raw);
  raw->par_in->codec_type = AVMEDIA_TYPE_AUDIO;
  raw->par_in->codec_id = AV_CODEC_ID_AAC;
  raw->time_base_in = {1, 1000};
  if (av_bsf_init(raw) < 0) {
    *error = "out of memory";
    return nullptr;
  }
  return bsf;
}

// One frame through `bsf` into `out` (unreferenced first).
int Filter(AVBSFContext* bsf, const std::uint8_t* data, std::size_t size,
           AVPacket* out) {
  av_packet_unref(out);
  // An empty packet would tell the filter that the stream has ended, and the upper bound keeps the
  // cast to int below in range.
  if (size == 0 || size > (1u << 30)) return AVERROR_INVALIDDATA;
  Packet in(av_packet_alloc());
  if (!in || av_new_packet(in.get(), static_cast<int>(size)) < 0) {
    return AVERROR(ENOMEM);
  }
  std::memcpy(in->data, data, size);
  int rc = av_bsf_send_packet(bsf, in.get());
  if (rc >= 0) rc = av_bsf_receive_packet(bsf, out);
  return rc;
}

}  // namespace

bool IsAdts(const std::uint8_t* data, std::size_t size) {
  // The mask ignores the MPEG version and CRC bits: 0xF1 and 0xF9 both give 0xF0, while an MP3
  // header's 0xFB gives 0xF2 and is refused.
  return size > 7 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
}

struct AdtsConverter::Impl {
  BitstreamFilter bsf;
  Packet out{av_packet_alloc()};
};

AdtsConverter::AdtsConverter() : impl_(std::make_unique<Impl>()) {}
AdtsConverter::~AdtsConverter() = default;

std::unique_ptr<AdtsConverter> AdtsConverter::Create(
    const std::uint8_t* first, std::size_t size,
    std::vector<std::uint8_t>* config, std::string* error) {
  std::unique_ptr<AdtsConverter> c(new AdtsConverter());
  if (!c->impl_->out) {
    *error = "out of memory";
    return nullptr;
  }
  // The filter hands the configuration out once, with the first frame: a
  // filter of its own reads it, and a fresh one takes the frames, the first
  // one included.
  BitstreamFilter probe = OpenFilter(error);
  if (!probe) return nullptr;
  const int rc = Filter(probe.get(), first, size, c->impl_->out.get());
  std::size_t sideSize = 0;
  const std::uint8_t* side =
      rc < 0 ? nullptr
             : av_packet_get_side_data(c->impl_->out.get(),
                                       AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
  if (side == nullptr || sideSize == 0) {
    *error = "its AAC frames have unreadable headers";
    return nullptr;
  }
  // The side data belongs to the output packet, so it must be copied before the unref below.
  if (config != nullptr) config->assign(side, side + sideSize);
  av_packet_unref(c->impl_->out.get());
  c->impl_->bsf = OpenFilter(error);
  if (!c->impl_->bsf) return nullptr;
  return c;
}

bool AdtsConverter::Convert(const std::uint8_t* data, std::size_t size,
                            const std::uint8_t** raw, std::size_t* rawSize,
                            std::string* error) {
  AVPacket* out = impl_->out.get();
  const int rc = Filter(impl_->bsf.get(), data, size, out);
  if (rc < 0) {
    *error = AvErrorText(rc);
    return false;
  }
  *raw = out->data;
  *rawSize = static_cast<std::size_t>(out->size);
  return true;
}

}  // namespace HostMedia
}  // namespace Nimbo
