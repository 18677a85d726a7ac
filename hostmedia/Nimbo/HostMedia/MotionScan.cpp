#include "Nimbo/HostMedia/MotionScan.h"

#include <algorithm>
#include <memory>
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
    const std::int64_t from = std::max(request_.from, camera_.firstTime);
    const std::int64_t to = std::min(request_.to, camera_.lastTime);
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
    streamAdded_ = found;
    for (std::int64_t minute = FloorMinute(from); minute <= to;
         minute += kMotionScanChunkMs) {
      if (request_.stopRequested && request_.stopRequested()) {
        *error = "interrupted";
        return false;
      }
      const std::int64_t begin = std::max(minute, from);
      const std::int64_t end = std::min(minute + kMotionScanChunkMs - 1, to);
      bool video = false, done = false;
      std::int64_t a = 0, b = 0;
      if (!writer_->RecordsWithin(camera_.info.id, begin, end, &video, &a, &b,
                                  error) ||
          !writer_->RecordsWithin(motion_, minute,
                                  minute + kMotionScanChunkMs - 1, &done, &a,
                                  &b, error)) {
        return false;
      }
      if (!video) {
        analyser_.reset();
        carry_.clear();
        continue;
      }
      if (done) {
        ++out_->minutesSkipped;
        analyser_.reset();
        carry_.clear();
        continue;
      }
      if (!Minute(begin, end, error)) return false;
      ++out_->minutesAnalysed;
    }
    return true;
  }

 private:
  // Analyses [begin, end] and commits its records in one batch. The
  // analyser goes on from the minute before when that one was analysed
  // too, so that its background carries over.
  bool Minute(std::int64_t begin, std::int64_t end, std::string* error) {
    MediaService::Command command;
    command.streamSet1.insert(camera_.info.id);
    command.beginTime = begin;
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
      // Frames of the group before `begin` that the last minute fed.
      if (view.timestamp <= lastFed_) return;
      if (!analyser_) {
        if (desc.keyFrame == 0) return;
        std::vector<std::uint8_t> config;
        if (view.hasConfig) {
          config.assign(view.config, view.config + view.configLength);
        }
        analyser_ = MotionAnalyser::Create(
            request_.settings, AvCodecOf(desc.codec), config, &sinkError);
        if (!analyser_) return;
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
    if (!analyser_) return true;
    // The decoder's delay: pictures past `end` wait for the next minute.
    std::vector<MotionEntry> entries = std::move(carry_);
    carry_.clear();
    for (MotionEntry& e : analyser_->TakeEntries()) {
      entries.push_back(std::move(e));
    }
    if (end >= std::min(request_.to, camera_.lastTime)) {
      analyser_->Finish();
      for (MotionEntry& e : analyser_->TakeEntries()) {
        entries.push_back(std::move(e));
      }
    }
    std::vector<Record> records;
    for (MotionEntry& e : entries) {
      if (e.time > end) {
        carry_.push_back(std::move(e));
        continue;
      }
      if (e.time < begin) continue;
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
      ++out_->pictures;
    }
    if (records.empty()) return true;
    if (!writer_->BeginBatch(error)) return false;
    bool ok = true;
    if (!streamAdded_) {
      RecordStore::StreamInfo info;
      info.id = motion_;
      info.name = MotionStreamName(camera_.info.name);
      info.codec = EncodeMotionStreamInfo(analyser_->StreamInfo());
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
  std::unique_ptr<MotionAnalyser> analyser_;
  std::int64_t lastFed_ = INT64_MIN;
  std::vector<MotionEntry> carry_;
};

}  // namespace

bool ScanMotion(const MotionScanRequest& request, MotionScanOutcome* outcome,
                std::string* error) {
  const std::string display = RecordStore::StoreDisplayName(request.db);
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
