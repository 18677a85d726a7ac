#include "Nimbo/HostMedia/MotionScan.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "Nimbo/HostMedia/Ffmpeg.h"
#include "Nimbo/HostMedia/MotionRecord.h"
#include "Nimbo/HostMedia/SearchSession.h"
#include "Nimbo/HostMedia/StreamCodecs.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Nimbo/RecordStore/Writer.h"
#include "Platform/MediaService/MediaDesc.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {
namespace HostMedia {
namespace {

using Nimbo::RecordStore::Record;
using Nimbo::RecordStore::StreamSummary;
using Nimbo::RecordStore::Writer;

// The records of a motion stream: at most this span of pictures each, as
// the recorder's commits of about a second make them.
constexpr std::int64_t kRecordSpanMs = 1000;

int AvCodecOf(std::uint32_t codec) {
  switch (codec) {
    case Nimbo::kVideoCodecH264:
      return AV_CODEC_ID_H264;
    case Nimbo::kVideoCodecH265:
      return AV_CODEC_ID_HEVC;
    case Nimbo::kVideoCodecMpeg4:
      return AV_CODEC_ID_MPEG4;
    case Nimbo::kVideoCodecMjpeg:
      return AV_CODEC_ID_MJPEG;
    default:
      return AV_CODEC_ID_NONE;
  }
}

std::int64_t FloorMinute(std::int64_t t) {
  std::int64_t m = t / kMotionScanChunkMs;
  if (t % kMotionScanChunkMs < 0) --m;
  return m * kMotionScanChunkMs;
}

// One camera's scan.
class CameraScan {
 public:
  CameraScan(const MotionScanRequest& request, SearchSession* session,
             Writer* writer, const StreamSummary& camera,
             MotionScanOutcome* out)
      : request_(request),
        session_(session),
        writer_(writer),
        camera_(camera),
        out_(out) {
    MotionStreamOf(camera.info.id, &motion_);
  }

  bool Run(std::string* error) {
    // The last group runs past its baseTime, the camera's lastTime.
    const std::int64_t last =
        camera_.lastTime > INT64_MAX - kMotionScanGroupReachMs
            ? INT64_MAX
            : camera_.lastTime + kMotionScanGroupReachMs;
    const std::int64_t from = std::max(request_.from, camera_.firstTime);
    const std::int64_t to = std::min(request_.to, last);
    if (camera_.recordCount == 0 || to < from) return true;
    bool found = false;
    StreamSummary held;
    if (!writer_->FindStream(motion_, &found, &held, error)) return false;
    MotionStreamInfo info;
    if (found && !DecodeMotionStreamInfo(held.info.codec, &info)) {
      *error = RecordStore::StoreDisplayName(request_.db) + ": stream " +
               FormatStreamId(motion_) + ", where the motion of stream " +
               FormatStreamId(camera_.info.id) + " goes, holds something else";
      return false;
    }
    // The session lists the streams it was opened with: a motion stream
    // added since holds only what this scan writes, which written_ knows.
    readable_ = false;
    for (const StreamSummary& s : session_->streams()) {
      readable_ = readable_ || s.info.id == motion_;
    }
    if (found && !readable_) {
      *error = RecordStore::StoreDisplayName(request_.db) + ": stream " +
               FormatStreamId(motion_) +
               " was added after the scan began; run it again";
      return false;
    }
    streamAdded_ = found;
    const int rate = found && info.ratePerSecond > 0
                         ? info.ratePerSecond
                         : std::max(1, request_.settings.ratePerSecond);
    reach_ = kMotionCoverIntervals * 1000 / (2 * rate);
    std::vector<std::int64_t> times;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (std::int64_t minute = FloorMinute(from); minute <= to;
         minute += kMotionScanChunkMs) {
      if (request_.stopRequested && request_.stopRequested()) {
        *error = "interrupted";
        return false;
      }
      const std::int64_t begin = std::max(minute, from);
      const std::int64_t end = std::min(minute + kMotionScanChunkMs - 1, to);
      bool video = false;
      std::int64_t a = 0, b = 0;
      if (!writer_->RecordsWithin(camera_.info.id, begin, end, &video, &a, &b,
                                  error)) {
        return false;
      }
      if (!video) continue;
      if (!Pictures(begin, end, &times, error)) return false;
      if (analyser_) {
        // A picture up to the last span's end is this scan's own, or
        // covers nothing past it: the analysis may go on from there.
        times.erase(times.begin(),
                    std::upper_bound(times.begin(), times.end(), spanEnd_));
      }
      Uncovered(begin, end, times, &spans);
      bool analysed = false;
      for (const auto& span : spans) {
        if (!writer_->RecordsWithin(camera_.info.id, span.first, span.second,
                                    &video, &a, &b, error)) {
          return false;
        }
        if (!video) continue;
        if (!Span(span.first, span.second, error)) return false;
        analysed = true;
      }
      if (analysed) {
        ++out_->minutesAnalysed;
      } else {
        ++out_->minutesSkipped;
      }
    }
    return Flush(error);
  }

 private:
  // The times of the motion pictures from `begin` - reach_ to `end` +
  // reach_, in order, with the last one this scan wrote.
  bool Pictures(std::int64_t begin, std::int64_t end,
                std::vector<std::int64_t>* times, std::string* error) {
    times->clear();
    if (written_ != INT64_MIN) times->push_back(written_);
    if (!readable_) return true;
    MediaService::Command command;
    command.streamSet1.insert(motion_);
    command.beginTime = begin - reach_;
    command.endTime = end + reach_;
    command.direction = 1;
    ReadOptions options;
    options.stopRequested = request_.stopRequested;
    MotionEntry entry;
    options.frameSink = [&](const std::uint8_t* frame, std::size_t size) {
      FrameView view;
      if (ParseFrame(frame, size, &view) != FrameStatus::kOk ||
          view.endOfStream || view.mediaType != kFrameData ||
          view.streamId != motion_) {
        return;
      }
      // A damaged picture ends its record: what follows cannot be found.
      const std::uint8_t* data = view.payload;
      std::size_t left = view.payloadLength;
      std::size_t used = 0;
      while (left != 0 && DecodeMotionPicture(data, left, &entry, &used) ==
                              MotionEntryStatus::kOk) {
        times->push_back(entry.time);
        data += used;
        left -= used;
      }
    };
    SearchSummary summary;
    if (!session_->Run(&command, options, &summary, error)) return false;
    // Pictures missed would be analysed twice.
    if (request_.stopRequested && request_.stopRequested()) {
      *error = "interrupted";
      return false;
    }
    if (summary.endOfStream == 0 || summary.endOfStreamResult != 0) {
      *error = "the read of stream " + FormatStreamId(motion_) +
               (summary.endOfStream == 0
                    ? std::string(" ended without its end of stream")
                    : " failed: " + ResultText(summary.endOfStreamResult));
      return false;
    }
    std::sort(times->begin(), times->end());
    return true;
  }

  // The spans of [begin, end] that no picture of `times` covers, a picture
  // covering reach_ either side of its time.
  void Uncovered(std::int64_t begin, std::int64_t end,
                 const std::vector<std::int64_t>& times,
                 std::vector<std::pair<std::int64_t, std::int64_t>>* spans) {
    spans->clear();
    std::int64_t next = begin;  // the first time not known to be covered
    for (const std::int64_t t : times) {
      if (next > end) return;
      if (t - reach_ > next) {
        spans->emplace_back(next, std::min(t - reach_ - 1, end));
      }
      next = std::max(next, t + reach_ + 1);
    }
    if (next <= end) spans->emplace_back(next, end);
  }

  // Analyses [begin, end] and commits its pictures in one batch. The
  // analyser goes on from the span before when that one ended just before
  // `begin`, so that its background carries over; else it starts afresh a
  // warm-up before `begin` and what it makes of the warm-up is dropped.
  bool Span(std::int64_t begin, std::int64_t end, std::string* error) {
    const bool goesOn =
        analyser_ && spanEnd_ != INT64_MIN && begin == spanEnd_ + 1;
    if (!goesOn && !Flush(error)) return false;
    spanBegin_ = begin;
    spanEnd_ = end;
    MediaService::Command command;
    command.streamSet1.insert(camera_.info.id);
    command.beginTime = goesOn ? begin : begin - kMotionScanWarmUpMs;
    command.endTime = end;
    command.direction = 1;
    ReadOptions options;
    options.stopRequested = request_.stopRequested;
    std::string sinkError;
    options.frameSink = [&](const std::uint8_t* frame, std::size_t size) {
      FrameView view;
      if (ParseFrame(frame, size, &view) != FrameStatus::kOk ||
          view.endOfStream || view.mediaType != kFrameVideo ||
          view.streamId != camera_.info.id || !sinkError.empty()) {
        return;
      }
      Nimbo::VideoEncDesc desc;
      Nimbo::ByteReader r(view.descriptor, 48);
      if (!Nimbo::Decode(r, desc)) return;
      // Frames of the group before `begin` that the span before fed.
      if (view.timestamp <= lastFed_) return;
      // Another recording: its background is its own, as the recorder's.
      if (analyser_ && view.timestamp - lastFed_ > kMotionScanVideoGapMs) {
        analyser_->Finish();
        for (MotionEntry& e : analyser_->TakeEntries()) {
          made_.push_back(std::move(e));
        }
        analyser_.reset();
      }
      if (!analyser_) {
        if (desc.keyFrame == 0) return;
        std::vector<std::uint8_t> config;
        if (view.hasConfig) {
          config.assign(view.config, view.config + view.configLength);
        }
        analyser_ = MotionAnalyser::Create(
            request_.settings, AvCodecOf(desc.codec), config, &sinkError);
        if (!analyser_) return;
        streamInfo_ = analyser_->StreamInfo();
      }
      lastFed_ = view.timestamp;
      analyser_->Feed(view.payload, view.payloadLength, desc.keyFrame != 0,
                      view.timestamp + desc.compositionOffsetMs,
                      view.timestamp);
    };
    SearchSummary summary;
    if (!session_->Run(&command, options, &summary, error)) return false;
    if (!sinkError.empty()) {
      *error = "stream " + FormatStreamId(camera_.info.id) + ": " + sinkError;
      return false;
    }
    return Commit(false, error);
  }

  // Drains the analyser into the span it last read, and lets it go.
  bool Flush(std::string* error) {
    if (!analyser_ && made_.empty()) return true;
    const bool ok = Commit(true, error);
    analyser_.reset();
    carry_.clear();
    made_.clear();
    lastFed_ = INT64_MIN;
    return ok;
  }

  // Commits the analyser's pictures of [spanBegin_, spanEnd_] in one
  // batch; later ones (the decoder's delay) wait for the next span, or
  // are dropped by `drain`.
  bool Commit(bool drain, std::string* error) {
    if (drain && analyser_) analyser_->Finish();
    std::vector<MotionEntry> entries = std::move(carry_);
    carry_.clear();
    for (MotionEntry& e : made_) entries.push_back(std::move(e));
    made_.clear();
    if (analyser_) {
      for (MotionEntry& e : analyser_->TakeEntries()) {
        entries.push_back(std::move(e));
      }
    }
    std::vector<Record> records;
    std::uint64_t pictures = 0;
    std::int64_t last = written_;
    for (MotionEntry& e : entries) {
      if (e.time > spanEnd_) {
        if (!drain) carry_.push_back(std::move(e));
        continue;
      }
      if (e.time < spanBegin_ || e.time <= written_) continue;
      if (records.empty() ||
          e.time - records.back().baseTime >= kRecordSpanMs) {
        Record r;
        r.streamId = motion_;
        r.baseTime = e.time;
        r.keyFrame = true;
        r.extra.emplace_back();
        records.push_back(std::move(r));
      }
      const std::vector<std::uint8_t> bytes = EncodeMotionEntry(e);
      std::vector<std::uint8_t>& data = records.back().extra.back().data;
      data.insert(data.end(), bytes.begin(), bytes.end());
      ++pictures;
      last = std::max(last, e.time);
    }
    if (records.empty()) return true;
    if (!writer_->BeginBatch(error)) return false;
    bool ok = true;
    if (!streamAdded_) {
      RecordStore::StreamInfo info;
      info.id = motion_;
      info.name = MotionStreamName(camera_.info.name);
      info.codec = EncodeMotionStreamInfo(streamInfo_);
      ok = writer_->AddStream(info, error);
    }
    for (std::size_t i = 0; ok && i < records.size(); ++i) {
      ok = writer_->Append(records[i], error);
    }
    ok = ok && writer_->CommitBatch(error);
    if (!ok) {
      writer_->RollbackBatch();
      return false;
    }
    streamAdded_ = true;
    written_ = last;
    out_->pictures += pictures;
    out_->records += records.size();
    return true;
  }

  const MotionScanRequest& request_;
  SearchSession* session_;
  Writer* writer_;
  const StreamSummary& camera_;
  MotionScanOutcome* out_;
  Nimbo::StreamId motion_;
  bool streamAdded_ = false;
  bool readable_ = false;     // the session can read the motion stream
  std::int64_t reach_ = 300;  // ms a picture covers either side
  std::unique_ptr<MotionAnalyser> analyser_;
  std::int64_t lastFed_ = INT64_MIN;
  std::int64_t spanBegin_ = INT64_MIN;
  std::int64_t spanEnd_ = INT64_MIN;
  std::int64_t written_ = INT64_MIN;  // the last picture this scan wrote
  std::vector<MotionEntry> carry_;
  MotionStreamInfo streamInfo_;    // what the analysers write
  std::vector<MotionEntry> made_;  // by an analyser let go within a span
};

}  // namespace

bool ScanMotion(const MotionScanRequest& request, MotionScanOutcome* outcome,
                std::string* error) {
  const std::string display = RecordStore::StoreDisplayName(request.db);
  if (request.to < request.from) {
    *error = "the range is inverted: --to lies before --from";
    return false;
  }
  std::unique_ptr<SearchSession> session =
      SearchSession::Open(request.db, error);
  if (!session) return false;
  std::unique_ptr<Writer> writer =
      Writer::Open(request.db, Writer::OpenMode::kOpenExisting, error,
                   request.lockTimeoutMs);
  if (!writer) return false;
  std::vector<StreamSummary> cameras;
  for (const StreamSummary& s : session->streams()) {
    StreamCodecs codecs;
    Nimbo::StreamId motion;
    const bool camera = DecodeStreamCodecs(s.info.codec, &codecs) &&
                        codecs.hasVideo && MotionStreamOf(s.info.id, &motion);
    if (request.hasCamera && s.info.id == request.camera) {
      if (!camera) {
        *error = display + ": stream " + FormatStreamId(s.info.id) +
                 " holds no video of nimbo-search's to analyse motion in";
        return false;
      }
      cameras.push_back(s);
    } else if (!request.hasCamera && camera) {
      cameras.push_back(s);
    }
  }
  if (request.hasCamera && cameras.empty()) {
    *error = display + " holds no stream " + FormatStreamId(request.camera);
    return false;
  }
  if (!session->Begin(error)) return false;
  MotionScanOutcome out;
  for (const StreamSummary& camera : cameras) {
    const std::uint64_t before = out.minutesAnalysed;
    const std::uint64_t pictures = out.pictures;
    CameraScan scan(request, session.get(), writer.get(), camera, &out);
    if (!scan.Run(error)) {
      session->End();
      *error += "; " + display + " keeps the minutes committed before";
      return false;
    }
    ++out.cameras;
    if (request.notice) {
      request.notice("stream " + FormatStreamId(camera.info.id) + ": " +
                     std::to_string(out.minutesAnalysed - before) +
                     " minutes analysed, " +
                     std::to_string(out.pictures - pictures) + " pictures");
    }
  }
  session->End();
  *outcome = out;
  return true;
}

}  // namespace HostMedia
}  // namespace Nimbo
