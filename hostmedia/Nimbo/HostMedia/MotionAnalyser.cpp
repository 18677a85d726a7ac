/*
 * Decodes video, shrinks the pictures that are due to small grey ones and marks the grid cells
 * that differ from a learned background. Feed sends one packet to the decoder, Receive drains it,
 * Picture selects by time and scales, and MotionDetector::Analyse compares. Results gather in
 * entries until TakeEntries or TakeRecord empties the list; Finish draws out pictures the decoder
 * still holds at the end. For live streams Feed also measures the time it takes and falls back to
 * key frames when that is too large a share of the media's time.
 */
#include "Nimbo/HostMedia/MotionAnalyser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Nimbo/HostMedia/Ffmpeg.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace Nimbo {
namespace HostMedia {
namespace {

constexpr AVRational kMs = {1, 1000};
// Floor of each pixel's noise estimate, so that a perfectly still pixel does not bring its noise
// down to zero.
constexpr float kMinNoise = 0.5f;
// Behind: more than this share of the media's time spent decoding, over a
// window of this much media time.
constexpr double kBehindShare = 0.8;
// Lower than kBehindShare so that the mode does not flip back and forth: a share of 0.6 leaves
// either state as it is.
constexpr double kCaughtUpShare = 0.4;
constexpr std::int64_t kBehindWindowMs = 2000;

}  // namespace

// Keeps one background, noise and changed value per pixel of the small picture: 16 by 9 cells of 8
// pixels make 128 by 72, or 9216 values. The initializers use one another, so width_, height_ and
// background_ must be declared before the vectors sized from them.
MotionDetector::MotionDetector(const MotionSettings& settings)
    : settings_(settings),
      width_(settings.columns * settings.cellPixels),
      height_(settings.rows * settings.cellPixels),
      background_(static_cast<std::size_t>(width_) * height_, 0.0f),
      noise_(background_.size(), kMinNoise),
      changed_(background_.size(), 0) {}

// Finds the brightness shift of the whole picture, marks changed pixels, counts them per cell, and
// only then resets or updates the background. The picture must be width_ by height_ bytes of grey,
// with rows stride bytes apart.
MotionEntry MotionDetector::Analyse(const std::uint8_t* picture, int stride,
                                    std::int64_t time) {
  MotionEntry e;
  e.columns = static_cast<std::uint8_t>(settings_.columns);
  e.rows = static_cast<std::uint8_t>(settings_.rows);
  e.time = time;
  const std::size_t cellCount =
      static_cast<std::size_t>(settings_.columns) * settings_.rows;
  e.cells.assign(cellCount, 0);
  // Takes the picture as the new background; the noise estimates are kept.
  const auto reset = [&] {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        background_[static_cast<std::size_t>(y) * width_ + x] =
            picture[static_cast<std::size_t>(y) * stride + x];
      }
    }
  };
  // The first picture becomes the background and is then compared with itself, so it shows no
  // change.
  if (!started_) {
    started_ = true;
    reset();
    learning_ = settings_.learningPictures;
    seen_ = 0;
  }
  // g: the median difference, from a histogram of rounded differences.
  int histogram[511] = {};
  // Bin 255 stands for no difference. The clamp keeps the index within the 511 bins.
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* row = picture + static_cast<std::size_t>(y) * stride;
    const float* b = &background_[static_cast<std::size_t>(y) * width_];
    for (int x = 0; x < width_; ++x) {
      const int d = static_cast<int>(std::lround(row[x] - b[x]));
      ++histogram[std::clamp(d, -255, 255) + 255];
    }
  }
  // The median is the first bin where the running count passes half. If 4000 of 10000 pixels are
  // unchanged and 6000 are 12 brighter, the count passes 5000 at bin 267, so g is 12. An object
  // covering a small part of the picture hardly moves it.
  const int half = width_ * height_ / 2;
  int g = 0;
  for (int i = 0, seen = 0; i < 511; ++i) {
    seen += histogram[i];
    if (seen > half) {
      g = i - 255;
      break;
    }
  }
  const float minThreshold = static_cast<float>(settings_.minThreshold);
  const float factor = static_cast<float>(settings_.noiseFactor);
  std::vector<int> perCell(cellCount, 0);
  std::size_t changedPixels = 0;
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* row = picture + static_cast<std::size_t>(y) * stride;
    const std::size_t at = static_cast<std::size_t>(y) * width_;
    const std::size_t cellRow =
        static_cast<std::size_t>(y / settings_.cellPixels) * settings_.columns;
    for (int x = 0; x < width_; ++x) {
      // What the background with the picture's shift would read, clipped
      // as the camera clips: a pixel that went as far as it could is no
      // change.
      const float expected =
          std::clamp(background_[at + x] + static_cast<float>(g), 0.0f, 255.0f);
      const float e0 = std::fabs(row[x] - expected);
      // The larger limit wins: with a minimum of 12, a factor of 4 and noise of 5, a pixel must
      // differ by more than 20.
      const bool changed = e0 > std::max(minThreshold, factor * noise_[at + x]);
      // Remembered for the update pass below, which must wait until it is known whether the
      // background is reset.
      changed_[at + x] = changed;
      if (changed) {
        ++changedPixels;
        // With 8-pixel cells in 16 columns, the pixel at x 20, y 9 counts for cell 16 + 2 = 18.
        ++perCell[cellRow + static_cast<std::size_t>(x / settings_.cellPixels)];
      }
    }
  }
  // Changed pixels a cell needs: a fraction of 0.1 of 8 by 8 pixels is 6.4, rounded up to 7. The
  // minimum of 1 keeps a fraction of 0 from marking every cell.
  const int cellMin = std::max(
      1,
      static_cast<int>(std::ceil(settings_.cellFraction * settings_.cellPixels *
                                 settings_.cellPixels)));
  int moved = 0;
  for (std::size_t c = 0; c < cellCount; ++c) {
    e.cells[c] = perCell[c] >= cellMin;
    moved += e.cells[c];
  }
  // Share of changed pixels in ten-thousandths: 230 of 9216 gives 249. It is set before any cells
  // are cleared, so reset and learning entries carry it too.
  e.level = static_cast<std::uint16_t>(
      changedPixels * 10000 / (static_cast<std::size_t>(width_) * height_));
  // When this many cells change at once, the scene is taken as new: the picture becomes the
  // background and no cell is reported. Raising learning_ to at least 1 keeps the next picture's
  // cells from being reported as well.
  if (moved >= settings_.resetFraction * static_cast<double>(cellCount)) {
    reset();
    e.flags = kMotionReset;
    e.cells.assign(cellCount, 0);
    learning_ = std::max(learning_, 1);
    return e;
  }
  // While learning, plain averages of what was seen so far.
  const float a = learning_ > 0 ? 1.0f / static_cast<float>(++seen_ + 1)
                                : static_cast<float>(settings_.backgroundRate);
  // While learning, noise shares the background's weight, which starts at 1/2 and goes on to 1/3
  // and 1/4; afterwards each has its own fixed rate.
  const float n = learning_ > 0 ? a : static_cast<float>(settings_.noiseRate);
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* row = picture + static_cast<std::size_t>(y) * stride;
    const std::size_t at = static_cast<std::size_t>(y) * width_;
    for (int x = 0; x < width_; ++x) {
      float& b = background_[at + x];
      const float d = row[x] - b;
      // A changed pixel moves the background at a tenth of the rate and leaves the noise alone.
      // Something passing by hardly leaves a trace, while something that stays is absorbed in
      // time. With a rate of 0.05 and a difference of 100 the background moves by 0.5 instead of
      // 5.
      if (changed_[at + x] && learning_ == 0) {
        b += a * 0.1f * d;
      } else {
        // Measured before b moves, and with the shift g applied, so that a change of light over
        // the whole picture does not count as noise.
        const float e0 = std::fabs(
            row[x] - std::clamp(b + static_cast<float>(g), 0.0f, 255.0f));
        b += a * d;
        float& noise = noise_[at + x];
        noise = std::max(kMinNoise, noise + n * (e0 - noise));
      }
    }
  }
  // The background has not settled yet, so cells are withheld. A reset returns earlier and does
  // not use up a learning picture.
  if (learning_ > 0) {
    --learning_;
    e.flags = kMotionLearning;
    e.cells.assign(cellCount, 0);
  }
  return e;
}

struct ScalerFreer {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// Decoder, scaler and detector of one stream, with the buffers reused from picture to picture.
// Create checks the packet and frame allocated here.
struct MotionAnalyser::Impl {
  explicit Impl(const MotionSettings& s) : settings(s), detector(s) {}
  MotionSettings settings;
  MotionDetector detector;
  CodecContext codec;
  Packet packet{av_packet_alloc()};
  Frame frame{av_frame_alloc()};
  std::unique_ptr<SwsContext, ScalerFreer> scaler;
  // The scaled picture, detector width by height bytes with no padding between rows.
  std::vector<std::uint8_t> grey;
  std::int64_t next = INT64_MIN;  // the next picture due
  std::int64_t interval = 200;
  bool intraOnly = true;  // every packet so far a key frame
  std::vector<MotionEntry> entries;
  // Behind: the decoding time spent in the current window of media time.
  bool keyOnly = false;
  std::int64_t windowStart = INT64_MIN;
  std::chrono::steady_clock::duration windowSpent{};
};

MotionAnalyser::MotionAnalyser(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

MotionAnalyser::~MotionAnalyser() = default;

// Opens the decoder with a copy of what codecpar holds; codecpar stays the caller's.
std::unique_ptr<MotionAnalyser> MotionAnalyser::Create(
    const MotionSettings& settings, const AVCodecParameters* codecpar,
    std::string* error) {
  const AVCodec* decoder = avcodec_find_decoder(codecpar->codec_id);
  if (decoder == nullptr) {
    *error = std::string("no decoder for ") +
             avcodec_get_name(codecpar->codec_id) + " to analyse motion with";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(settings);
  impl->codec.reset(avcodec_alloc_context3(decoder));
  if (!impl->codec || !impl->packet || !impl->frame) {
    *error = "out of memory";
    return nullptr;
  }
  int rc = avcodec_parameters_to_context(impl->codec.get(), codecpar);
  AVCodecContext* c = impl->codec.get();
  // Feed stamps packets in milliseconds, so the decoder is told that unit.
  c->pkt_timebase = kMs;
  c->thread_count = 1;  // one core per camera at most; cost is per camera
  // No other picture depends on a non-reference one, so these can be skipped without harming later
  // pictures.
  c->skip_frame = AVDISCARD_NONREF;
  if (rc >= 0) rc = avcodec_open2(c, decoder, nullptr);
  if (rc < 0) {
    *error = std::string("cannot open the ") + decoder->name +
             " decoder to analyse motion with (" + AvErrorText(rc) + ")";
    return nullptr;
  }
  // Milliseconds between analysed pictures: 5 per second gives 200. A rate of 0 counts as 1, which
  // avoids dividing by zero.
  impl->interval = 1000 / std::max(1, settings.ratePerSecond);
  impl->grey.resize(static_cast<std::size_t>(impl->detector.width()) *
                    impl->detector.height());
  return std::unique_ptr<MotionAnalyser>(new MotionAnalyser(std::move(impl)));
}

// For callers with a bare codec id and configuration: builds temporary parameters and passes them
// to the other Create.
std::unique_ptr<MotionAnalyser> MotionAnalyser::Create(
    const MotionSettings& settings, int codecId,
    const std::vector<std::uint8_t>& config, std::string* error) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (par == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = static_cast<AVCodecID>(codecId);
  if (!config.empty()) {
    par->extradata = static_cast<std::uint8_t*>(
        av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata != nullptr) {
      std::copy(config.begin(), config.end(), par->extradata);
      par->extradata_size = static_cast<int>(config.size());
    }
  }
  std::unique_ptr<MotionAnalyser> a = Create(settings, par, error);
  // Frees the configuration copy as well; the decoder context has its own by now.
  avcodec_parameters_free(&par);
  return a;
}

void MotionAnalyser::Feed(const AVPacket& packet, std::int64_t presentMs,
                          std::int64_t decodeMs) {
  Feed(packet.data, static_cast<std::size_t>(packet.size),
       (packet.flags & AV_PKT_FLAG_KEY) != 0, presentMs, decodeMs);
}

// Decodes one packet and analyses whatever pictures come out. Failures are counted in stats_ and
// not returned, so one bad packet does not stop the stream.
void MotionAnalyser::Feed(const std::uint8_t* data, std::size_t size,
                          bool keyFrame, std::int64_t presentMs,
                          std::int64_t decodeMs) {
  Impl& m = *impl_;
  ++stats_.packets;
  // One packet that is not a key frame turns this off for good.
  m.intraOnly = m.intraOnly && keyFrame;
  // A codec of key frames only: a picture that is not due is not decoded.
  if (m.intraOnly && m.next != INT64_MIN && presentMs < m.next) return;
  // In this mode only key frames reach the code below, so the mode can end only at a key frame,
  // and the frames after it find their reference decoded.
  if (m.keyOnly && !keyFrame) {
    ++stats_.keyOnlyPackets;
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  AVPacket* p = m.packet.get();
  // The decoder may hold on to a packet after the call, so it gets its own padded copy and data
  // need only last for this call.
  if (av_new_packet(p, static_cast<int>(size)) < 0) {
    ++stats_.decodeErrors;
    return;
  }
  std::copy(data, data + size, p->data);
  p->pts = presentMs;
  p->dts = decodeMs;
  p->flags = keyFrame ? AV_PKT_FLAG_KEY : 0;
  if (avcodec_send_packet(m.codec.get(), p) < 0) ++stats_.decodeErrors;
  av_packet_unref(p);
  // Emptying the decoder after each packet keeps the next send from being refused because pictures
  // are waiting.
  Receive();
  if (!m.settings.live) return;
  // Over each window of media time: the wall time that decoding took.
  m.windowSpent += std::chrono::steady_clock::now() - began;
  if (m.windowStart == INT64_MIN) m.windowStart = decodeMs;
  const std::int64_t span = decodeMs - m.windowStart;
  // Decoding for 1700 ms in a 2000 ms window is a share of 0.85 and turns key frames only on; it
  // goes off again at 0.4 or less. Decode times that jump back also end the window, and the lower
  // bound of 1 keeps the divisor positive.
  if (span >= kBehindWindowMs || span < 0) {
    const double share =
        std::chrono::duration<double, std::milli>(m.windowSpent).count() /
        static_cast<double>(std::max<std::int64_t>(span, 1));
    m.keyOnly = m.keyOnly ? share > kCaughtUpShare : share > kBehindShare;
    m.windowStart = decodeMs;
    m.windowSpent = {};
  }
}

// The null packet makes the decoder give out its delayed pictures. The flush afterwards lets it
// accept packets again.
void MotionAnalyser::Finish() {
  if (avcodec_send_packet(impl_->codec.get(), nullptr) >= 0) Receive();
  avcodec_flush_buffers(impl_->codec.get());
}

void MotionAnalyser::Receive() {
  Impl& m = *impl_;
  for (;;) {
    const int rc = avcodec_receive_frame(m.codec.get(), m.frame.get());
    // Needing more input and being fully drained are both the normal end of the loop, not errors.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) {
      ++stats_.decodeErrors;
      return;
    }
    ++stats_.decoded;
    Picture(*m.frame);
    av_frame_unref(m.frame.get());
  }
}

// Analyses a decoded picture if it is due. One without a time is dropped, since it cannot be
// placed in the schedule.
void MotionAnalyser::Picture(const AVFrame& frame) {
  Impl& m = *impl_;
  const std::int64_t t = frame.best_effort_timestamp != AV_NOPTS_VALUE
                             ? frame.best_effort_timestamp
                             : frame.pts;
  if (t == AV_NOPTS_VALUE) return;
  if (m.next != INT64_MIN && t < m.next) return;
  // The schedule advances in fixed steps so that late pictures do not lower the rate: due at 1000
  // with an interval of 200, a picture at 1040 sets the next to 1200. After a gap, one at 1500
  // sets it to 1700, so missed steps are not made up.
  m.next = m.next == INT64_MIN || m.next + m.interval <= t
               ? t + m.interval
               : m.next + m.interval;
  const int w = m.detector.width();
  const int h = m.detector.height();
  // sws_getCachedContext returns the old context if it still fits and otherwise frees it, so
  // ownership is released first to avoid a double free. A change of the picture's size or format
  // is handled here.
  m.scaler.reset(sws_getCachedContext(
      m.scaler.release(), frame.width, frame.height,
      static_cast<AVPixelFormat>(frame.format), w, h, AV_PIX_FMT_GRAY8,
      SWS_AREA, nullptr, nullptr, nullptr));
  if (!m.scaler) {
    ++stats_.decodeErrors;
    return;
  }
  std::uint8_t* planes[4] = {m.grey.data(), nullptr, nullptr, nullptr};
  int strides[4] = {w, 0, 0, 0};
  if (sws_scale(m.scaler.get(), frame.data, frame.linesize, 0, frame.height,
                planes, strides) != h) {
    ++stats_.decodeErrors;
    return;
  }
  MotionEntry e = m.detector.Analyse(m.grey.data(), w, t);
  ++stats_.analysed;
  stats_.resets += (e.flags & kMotionReset) != 0;
  m.entries.push_back(std::move(e));
}

// Packs all waiting entries, encoded one after another, into a single extra part. With none
// waiting it returns false and leaves record untouched.
bool MotionAnalyser::TakeRecord(const Nimbo::StreamId& motion,
                                Nimbo::RecordStore::Record* record) {
  std::vector<MotionEntry> entries = TakeEntries();
  if (entries.empty()) return false;
  *record = Nimbo::RecordStore::Record();
  record->streamId = motion;
  record->keyFrame = true;
  // The record takes the time of its oldest entry.
  record->baseTime = entries.front().time;
  Nimbo::RecordStore::ExtraPart part;
  part.kind = Nimbo::Ferrow::kExtraData;
  for (const MotionEntry& e : entries) {
    const std::vector<std::uint8_t> bytes = EncodeMotionEntry(e);
    part.data.insert(part.data.end(), bytes.begin(), bytes.end());
  }
  record->extra.push_back(std::move(part));
  return true;
}

// The swap leaves the internal list empty, so each entry is handed out once, here or through
// TakeRecord.
std::vector<MotionEntry> MotionAnalyser::TakeEntries() {
  std::vector<MotionEntry> out;
  out.swap(impl_->entries);
  return out;
}

// Width and height are those of the small grey picture, not of the camera's video.
MotionStreamInfo MotionAnalyser::StreamInfo() const {
  MotionStreamInfo info;
  info.columns = static_cast<std::uint8_t>(impl_->settings.columns);
  info.rows = static_cast<std::uint8_t>(impl_->settings.rows);
  info.ratePerSecond =
      static_cast<std::uint16_t>(impl_->settings.ratePerSecond);
  info.width = static_cast<std::uint16_t>(impl_->detector.width());
  info.height = static_cast<std::uint16_t>(impl_->detector.height());
  return info;
}

}  // namespace HostMedia
}  // namespace Nimbo
