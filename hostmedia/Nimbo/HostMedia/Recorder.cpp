#include "Nimbo/HostMedia/Recorder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Nimbo/HostMedia/Ffmpeg.h"
#include "Nimbo/HostMedia/MotionRecord.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"
#include "Nimbo/HostMedia/Utf8Text.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Nimbo/RecordStore/Writer.h"
#include "Platform/MediaService/MediaDesc.h"

namespace Nimbo {
namespace HostMedia {
namespace {

using Nimbo::RecordStore::AudioPart;
using Nimbo::RecordStore::MakeConfigBlock;
using Nimbo::RecordStore::Record;
using Nimbo::RecordStore::StreamInfo;
using Nimbo::RecordStore::VideoPart;
using Nimbo::RecordStore::Writer;

constexpr AVRational kMs = {1, 1000};

std::uint32_t VideoCodecOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
      return Nimbo::kVideoCodecH264;
    case AV_CODEC_ID_HEVC:
      return Nimbo::kVideoCodecH265;
    case AV_CODEC_ID_MPEG4:
      return Nimbo::kVideoCodecMpeg4;
    case AV_CODEC_ID_MJPEG:
      return Nimbo::kVideoCodecMjpeg;
    default:
      return Nimbo::kVideoCodecNone;
  }
}

std::uint32_t AudioCodecOf(AVCodecID id, std::uint16_t* bits) {
  switch (id) {
    case AV_CODEC_ID_PCM_S16LE:
      *bits = 16;
      return Nimbo::kAudioCodecPcmS16;
    case AV_CODEC_ID_PCM_ALAW:
      *bits = 8;
      return Nimbo::kAudioCodecG711A;
    case AV_CODEC_ID_PCM_MULAW:
      *bits = 8;
      return Nimbo::kAudioCodecG711U;
    case AV_CODEC_ID_AAC:
      *bits = 0;
      return Nimbo::kAudioCodecAac;
    default:
      *bits = 0;
      return Nimbo::kAudioCodecNone;
  }
}

std::vector<std::uint8_t> Bytes(const std::uint8_t* data, std::size_t size) {
  return data == nullptr ? std::vector<std::uint8_t>()
                         : std::vector<std::uint8_t>(data, data + size);
}

using Steady = std::chrono::steady_clock;

// The most packets read ahead after a live source's probe.
constexpr std::size_t kMaxReadAhead = 2000;
// A batch is committed once it holds this much media, or has waited this
// long for the next key frame.
constexpr std::int64_t kGroupMs = 1000;
// A file's import into SQLite gathers whole groups into one commit of up to
// about this much (each commit syncs its segment files): nothing of a file
// is seen live, so fewer syncs cost nothing. A live source commits every
// group.
constexpr std::size_t kImportBatchBytes = std::size_t{8} << 20;
constexpr std::int64_t kImportBatchMs = 10000;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000);
  return text;
}

void Notice(const RecordRequest& args, const std::string& line) {
  if (args.notice) {
    args.notice(line);
  } else {
    std::fprintf(stderr, "nimbo-search: %s\n", line.c_str());
  }
}

void Observe(const RecordRequest& args, RecordingEvent::Kind kind,
             bool video = false, std::size_t bytes = 0, std::int64_t ms = 0,
             const std::string& text = std::string()) {
  if (!args.observe) return;
  RecordingEvent event;
  event.kind = kind;
  event.video = video;
  event.bytes = bytes;
  event.timeMs = ms;
  event.text = text;
  args.observe(event);
}

bool StopRequested(const RecordRequest& args) {
  return args.stopRequested && args.stopRequested();
}

// FFmpeg's interrupt callback: ends a blocking open or read when the
// recording is to stop, or when its deadline (a live source that sends
// nothing) has passed. Lives as long as the inputs that point at it.
// FFmpeg calls Check on the reading thread and, for some protocols (UDP's
// receiving thread), on a thread of its own: what Check reads and sets is
// atomic.
struct Watch {
  const RecordRequest* args = nullptr;
  std::atomic<Steady::rep> deadline{
      Steady::time_point::max().time_since_epoch().count()};
  std::atomic<bool> stopped{false};
  std::atomic<bool> stalled{false};
  // A file input is read alone: a playlist in it that names other files or
  // URLs is not followed.
  std::string refused;  // the first other resource it tried, or empty

  // While a live source is opened and probed: until it answers (its
  // connection is up, or its port bound) the open may take kOpenTimeoutMs;
  // then its first media may take kStallTimeoutMs (a camera that answers
  // and sends nothing has stalled); then the probe may take
  // kOpenTimeoutMs. Check follows the media on the opening thread only
  // (`opener`, set before any FFmpeg call), through the recorder's own
  // reader of the source (`reader`) or, for a demuxer that connects
  // itself (RTSP), the streams of its opened context (`opening`); both
  // are set while they live, and cleared before they go.
  enum class Step { kAnswer, kMedia, kProbe };
  std::thread::id opener;
  Step step = Step::kAnswer;                 // on `opener` only
  const AVIOContext* reader = nullptr;       // on `opener` only
  const AVFormatContext* opening = nullptr;  // on `opener` only

  // The answer of an open may take `answerMs`; the first open's answer
  // took `firstAnswerMs` (below 0: not yet answered).
  std::int64_t answerMs = kOpenTimeoutMs;  // on `opener` only
  std::int64_t firstAnswerMs = -1;         // on `opener` only
  Steady::time_point openingAt;            // on `opener` only
  void Opening() {
    step = Step::kAnswer;
    openingAt = Steady::now();
    Arm(answerMs);
  }
  void Answered() {
    if (step != Step::kAnswer) return;
    if (firstAnswerMs < 0) {
      firstAnswerMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          Steady::now() - openingAt)
                          .count();
    }
    step = Step::kMedia;
    Arm(kStallTimeoutMs);
  }
  void Progress() {
    if (step != Step::kMedia) return;
    bool media = reader != nullptr && reader->bytes_read > 0;
    for (unsigned i = 0;
         !media && opening != nullptr && i < opening->nb_streams; ++i) {
      media = opening->streams[i]->start_time != AV_NOPTS_VALUE;
    }
    if (media) {
      step = Step::kProbe;
      Arm(kOpenTimeoutMs);
    }
  }

  static int OpenNothing(AVFormatContext* s, AVIOContext**, const char* url,
                         int, AVDictionary**) {
    auto* w = static_cast<Watch*>(s->opaque);
    if (w->refused.empty()) w->refused = url != nullptr ? url : "?";
    return AVERROR(EPERM);
  }

  static int Check(void* opaque) {
    auto* w = static_cast<Watch*>(opaque);
    if (std::this_thread::get_id() == w->opener) w->Progress();
    if (StopRequested(*w->args)) {
      w->stopped = true;
      return 1;
    }
    if (Steady::now().time_since_epoch().count() > w->deadline.load()) {
      w->stalled = true;
      return 1;
    }
    return 0;
  }
  // `ms` below 0: no deadline. A stall seen stays seen until the source is
  // opened again: a protocol's own thread may have seen it and given up
  // while no read was waiting.
  void Arm(std::int64_t ms) {
    const Steady::time_point at =
        ms < 0 ? Steady::time_point::max()
               : Steady::now() + std::chrono::milliseconds(ms);
    deadline = at.time_since_epoch().count();
  }
  void Reopened() { stalled = false; }
};

// The input, opened and probed, with the streams that will be recorded.
struct AvioCloser {
  void operator()(AVIOContext* pb) const { avio_closep(&pb); }
};

struct Input {
  // A file's own reader, which its demuxer context (closed first) uses.
  std::unique_ptr<AVIOContext, AvioCloser> io;
  InputContext context;
  int video = -1;
  int audio = -1;
  std::vector<bool> data;  // by stream index
  StreamCodecs codecs;
  std::uint64_t skipped = 0;
  // A live source: the packets read ahead after the probe (see ReadAhead),
  // to be recorded first, then the code of the read that ended them when
  // it failed (0: none).
  std::deque<Packet> ahead;
  int aheadError = 0;
  // The wall time (ms) at which the media of the input's start arrived.
  std::int64_t arrivalMs = 0;
};

enum class Opened { kOk, kFailed, kStopped };

std::string Scheme(const std::string& input) {
  const std::size_t end = input.find("://");
  std::string scheme = end == std::string::npos ? "" : input.substr(0, end);
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

// The protocols FFmpeg may use for a source of `scheme`: its own and what
// it is carried over, nothing that reads files or other URLs.
std::string ProtocolsFor(const std::string& scheme) {
  if (scheme == "rtsp") return "rtsp,rtp,udp,tcp";
  if (scheme == "rtsps") return "rtsps,rtsp,rtp,udp,tcp,tls";
  if (scheme == "rtp") return "rtp,udp";
  if (scheme == "udp" || scheme == "tcp" || scheme == "srt") return scheme;
  if (scheme == "http") return "http,tcp";
  if (scheme == "https") return "https,http,tcp,tls";
  if (scheme == "rtmp") return "rtmp,tcp";
  if (scheme == "rtmps") return "rtmps,rtmp,tcp,tls";
  return scheme + ",tcp,udp,tls";
}

// FFmpeg's options for a live source of `scheme`.
AVDictionary* LiveOptions(const std::string& scheme) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", ProtocolsFor(scheme).c_str(), 0);
  if (scheme == "rtsp" || scheme == "rtsps") {
    // Interleaved in the RTSP connection: no RTP packet lost on the way, and
    // through firewalls as cameras are reached.
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
  } else if (scheme == "udp") {
    // A bitstream that arrives while the recorder commits is kept in a
    // larger socket buffer and FIFO; an overrun loses packets, not the
    // recording.
    av_dict_set(&options, "buffer_size", "4194304", 0);
    av_dict_set(&options, "fifo_size", "1000000", 0);
    av_dict_set(&options, "overrun_nonfatal", "1", 0);
  }
  return options;
}

// The demuxers that read other files or URLs that a file names: a file
// input of theirs is refused before it is opened.
bool NamesOtherResources(const AVInputFormat* format) {
  for (const char* name : {"hls", "concat", "dash", "imf", "sdp"}) {
    if (av_match_name(name, format->name)) return true;
  }
  return false;
}

// Why a file input that opens other resources is refused.
std::string RefusedText(const std::string& name, const std::string& other) {
  return name + ": refers to another file or URL (" + InputText(other) +
         "), as a playlist does; only a media file that holds its media "
         "itself is recorded";
}

// The file a file input names: a path, or a file: URL ("file:///srv/a.ts",
// "file://localhost/srv/a%20b.ts") decoded to one.
std::string LocalPath(const std::string& input) {
  if (Scheme(input) != "file") return input;
  std::string rest = input.substr(input.find("://") + 3);
  if (rest.compare(0, 10, "localhost/") == 0) rest.erase(0, 9);
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

// When a live source's media began to arrive, in `in->arrivalMs`: the
// probe has read ahead, so the first packets come at once, later ones as
// they arrive. A packet read at wall time W with media time m past the
// input's start says that the start arrived no later than W - m; the least
// of these, over the packets read ahead and the first one that had to be
// waited for, is when it did (a camera that sends at its pace). Not before
// `notBefore`, when the open began (timestamps far ahead). The packets
// read stay in `in->ahead`.
void ReadAhead(Input* in, Watch* watch, std::int64_t notBefore) {
  AVFormatContext* fmt = in->context.get();
  const std::int64_t origin =
      fmt->start_time == AV_NOPTS_VALUE
          ? AV_NOPTS_VALUE
          : av_rescale_q(fmt->start_time, AV_TIME_BASE_Q, kMs);
  std::int64_t arrival = INT64_MAX;
  const Steady::time_point end = Steady::now() + std::chrono::seconds(3);
  for (std::size_t n = 0; n < kMaxReadAhead; ++n) {
    Packet packet(av_packet_alloc());
    if (!packet) break;
    const Steady::time_point before = Steady::now();
    watch->Arm(kStallTimeoutMs);
    const int rc = av_read_frame(fmt, packet.get());
    watch->Arm(-1);
    const Steady::time_point after = Steady::now();
    if (rc < 0) {
      in->aheadError = rc;
      break;
    }
    const std::int64_t ts =
        packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (ts != AV_NOPTS_VALUE && origin != AV_NOPTS_VALUE &&
        packet->stream_index >= 0 &&
        static_cast<unsigned>(packet->stream_index) < fmt->nb_streams) {
      const AVRational tb = fmt->streams[packet->stream_index]->time_base;
      const std::int64_t media = av_rescale_q(ts, tb, kMs) - origin;
      if (media >= 0 && media < kForwardJumpMs) {
        arrival = std::min(arrival, NowMs() - media);
      }
    }
    in->ahead.push_back(std::move(packet));
    // A read that waited for its packet: the source's pace is reached.
    if (after - before >= std::chrono::milliseconds(10) || after >= end) break;
  }
  in->arrivalMs = arrival == INT64_MAX ? NowMs() : std::max(arrival, notBefore);
}

// Why the open of a live source that stalled at `step` failed.
std::string StallText(const std::string& name, Watch::Step step,
                      std::int64_t answerMs) {
  switch (step) {
    case Watch::Step::kAnswer:
      return name + ": the source did not answer within " + Seconds(answerMs);
    case Watch::Step::kMedia:
      return name + ": the source answered but sent no media for " +
             Seconds(kStallTimeoutMs);
    case Watch::Step::kProbe:
      break;
  }
  return name + ": the source's streams could not be read within " +
         Seconds(kOpenTimeoutMs) + " of its first media";
}

// Why a live source could not be opened (`rc`; `stalled`: at `step`);
// `*local`, when not null, tells whether that is this machine's fault.
std::string LiveOpenError(const std::string& name, int rc, bool stalled,
                          Watch::Step step, std::int64_t answerMs,
                          bool* local) {
  if (stalled) return StallText(name, step, answerMs);
  if (rc == AVERROR(EADDRINUSE) || rc == AVERROR(EADDRNOTAVAIL)) {
    if (local != nullptr) *local = true;
    return name + ": cannot listen on its local address (" + AvErrorText(rc) +
           "): another program holds it, not the source's fault";
  }
  return name + ": cannot open the source (" + AvErrorText(rc) + ")";
}

// Opens and probes the input. `again`: a live source opened anew after it
// was lost (no notices of streams left out, which were said the first
// time). `*local`, when not null, tells whether a failure is this
// machine's rather than the source's: the local address it listens on
// cannot be had (another program holds the port).
Opened OpenInput(const RecordRequest& args, bool again, Input* in, Watch* watch,
                 std::string* error, bool* local = nullptr) {
  if (local != nullptr) *local = false;
  const std::int64_t began = NowMs();
  const std::string& input = args.input;
  const std::string name = InputText(input);
  const bool live = IsLiveInput(input);
  const std::string path = live ? input : LocalPath(input);
  if (!live) {
    std::error_code ec;
    const std::filesystem::file_status status =
        std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) {
      *error = name + ": no such file";
      return Opened::kFailed;
    }
    if (std::filesystem::is_directory(status)) {
      *error = name + ": is a directory, not a media file";
      return Opened::kFailed;
    }
  } else {
    static std::once_flag network;
    std::call_once(network, [] { avformat_network_init(); });
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) {
    *error = "out of memory";
    return Opened::kFailed;
  }
  raw->interrupt_callback.callback = &Watch::Check;
  raw->interrupt_callback.opaque = watch;
  AVDictionary* options = nullptr;
  const AVInputFormat* format = nullptr;
  // A file is opened as one ("file:" keeps a ':' in its name from being
  // read as a protocol), by the recorder, and its format found before the
  // demuxer starts: one that would read the files or URLs it names is
  // refused. The demuxer may open nothing else.
  const std::string url = live ? input : "file:" + path;
  watch->Reopened();
  struct Unwatch {
    Watch* w;
    ~Unwatch() {
      w->reader = nullptr;
      w->opening = nullptr;
    }
  } unwatch{watch};
  if (live) {
    options = LiveOptions(Scheme(input));
    // A source that is back is probed for its codecs, not for its frame
    // rate (20 frames, 0.8 s of a 25 fps camera): the first connection
    // measured that, and the recording goes on without waiting for it.
    if (again) av_dict_set(&options, "fpsprobesize", "0", 0);
    watch->answerMs = again ? std::clamp(2 * watch->firstAnswerMs,
                                         kAwayAnswerMs, kOpenTimeoutMs)
                            : kOpenTimeoutMs;
    watch->Opening();
    AVProbeData byName{};
    byName.filename = url.c_str();
    if (av_probe_input_format(&byName, 0) == nullptr) {
      // Not a demuxer that connects itself: read through a reader of the
      // recorder's own, so that the source has answered once it is open
      // and its media are seen to come.
      AVIOContext* pb = nullptr;
      int rc = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ,
                          &raw->interrupt_callback, &options);
      if (rc >= 0) {
        in->io.reset(pb);
        watch->reader = pb;
        watch->Answered();
        rc = av_probe_input_buffer2(pb, &format, url.c_str(), raw, 0, 0);
      }
      // The reader took the protocol's options; what the demuxer opens
      // (an HLS playlist's segments) stays within the source's protocols.
      av_dict_set(&options, "protocol_whitelist",
                  ProtocolsFor(Scheme(input)).c_str(), 0);
      if (rc < 0 || format == nullptr) {
        avformat_free_context(raw);
        av_dict_free(&options);
        if (watch->stopped) return Opened::kStopped;
        *error =
            LiveOpenError(name, rc < 0 ? rc : AVERROR_INVALIDDATA,
                          watch->stalled, watch->step, watch->answerMs, local);
        return Opened::kFailed;
      }
      raw->pb = pb;
    }
  } else {
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVIOContext* pb = nullptr;
    int rc = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ,
                        &raw->interrupt_callback, &options);
    if (rc >= 0) {
      in->io.reset(pb);
      rc = av_probe_input_buffer2(pb, &format, url.c_str(), raw, 0, 0);
    }
    if (rc < 0 || format == nullptr || NamesOtherResources(format)) {
      avformat_free_context(raw);
      av_dict_free(&options);
      *error = format != nullptr && rc >= 0
                   ? name + ": is a playlist or list (" +
                         std::string(format->name) +
                         ") that names other files or URLs; only a media "
                         "file that holds its media itself is recorded"
                   : name + ": not a media file that FFmpeg can read (" +
                         AvErrorText(rc < 0 ? rc : AVERROR_INVALIDDATA) + ")";
      return Opened::kFailed;
    }
    raw->pb = pb;
    watch->refused.clear();
    raw->opaque = watch;
    raw->io_open = &Watch::OpenNothing;
    watch->Arm(-1);
  }
  int rc = avformat_open_input(&raw, url.c_str(), format, &options);
  av_dict_free(&options);
  const Watch::Step step = watch->step;
  if (live && rc >= 0) {
    // A demuxer that connects itself (RTSP) has answered once opened; its
    // media are seen in its streams.
    watch->opening = raw;
    watch->Answered();
  }
  if (rc < 0 || !watch->refused.empty()) {
    watch->opening = nullptr;
    if (rc >= 0) avformat_close_input(&raw);
    if (watch->stopped) return Opened::kStopped;
    if (!watch->refused.empty()) {
      *error = RefusedText(name, watch->refused);
    } else if (!live) {
      *error = name + ": not a media file that FFmpeg can read (" +
               AvErrorText(rc) + ")";
    } else {
      *error =
          LiveOpenError(name, rc, watch->stalled, step, watch->answerMs, local);
    }
    return Opened::kFailed;
  }
  in->context.reset(raw);
  rc = avformat_find_stream_info(raw, nullptr);
  if (!watch->refused.empty()) {
    *error = RefusedText(name, watch->refused);
    return Opened::kFailed;
  }
  if (rc < 0) {
    if (watch->stopped) return Opened::kStopped;
    *error = live && watch->stalled
                 ? StallText(name, watch->step, watch->answerMs)
                 : name + ": cannot read its streams (" + AvErrorText(rc) + ")";
    return Opened::kFailed;
  }
  in->data.assign(raw->nb_streams, false);

  const int video =
      av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio =
      av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* st = raw->streams[i];
    const AVCodecParameters* par = st->codecpar;
    const int index = static_cast<int>(i);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO &&
        (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      const std::uint32_t codec = VideoCodecOf(par->codec_id);
      if (index == video && codec != Nimbo::kVideoCodecNone) {
        in->video = index;
        Nimbo::VideoEncDesc& d = in->codecs.video;
        d.codec = codec;
        d.width = static_cast<std::uint32_t>(par->width);
        d.height = static_cast<std::uint32_t>(par->height);
        AVRational rate = st->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
          d.frameRateNumerator = static_cast<std::uint32_t>(rate.num);
          d.frameRateDenominator = static_cast<std::uint32_t>(rate.den);
        }
        in->codecs.hasVideo = true;
      } else {
        if (!again) {
          Notice(args, name + ": leaving out video stream #" +
                           std::to_string(index) + " (" +
                           avcodec_get_name(par->codec_id) + ")");
        }
        ++in->skipped;
      }
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      std::uint16_t bits = 0;
      const std::uint32_t codec = AudioCodecOf(par->codec_id, &bits);
      if (index == audio && codec != Nimbo::kAudioCodecNone) {
        in->audio = index;
        Nimbo::AudioEncDesc& d = in->codecs.audio;
        d.codec = codec;
        d.sampleRate = static_cast<std::uint32_t>(par->sample_rate);
        d.channels = static_cast<std::uint16_t>(par->ch_layout.nb_channels);
        d.bitsPerSample = bits;
        in->codecs.hasAudio = true;
        in->codecs.audioConfig = Bytes(
            par->extradata, static_cast<std::size_t>(par->extradata_size));
      } else {
        if (!again) {
          Notice(args, name + ": leaving out audio stream #" +
                           std::to_string(index) + " (" +
                           avcodec_get_name(par->codec_id) + ")");
        }
        ++in->skipped;
      }
    } else if (par->codec_type == AVMEDIA_TYPE_DATA ||
               par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      in->data[i] = true;
    }
  }
  bool anyData = false;
  for (bool d : in->data) anyData = anyData || d;
  if (in->video < 0 && in->audio < 0 && !anyData) {
    *error = name +
             ": holds no stream to record (video: H.264, H.265, MPEG-4, "
             "MJPEG; audio: AAC, PCM, G.711; data)";
    return Opened::kFailed;
  }
  if (live) {
    watch->reader = nullptr;
    watch->opening = nullptr;
    watch->step = Watch::Step::kProbe;
    ReadAhead(in, watch, began);
  }
  return Opened::kOk;
}

// Whether a stream recorded as `a` can go on with media of `b`: the same
// codecs, picture size, sample rate and channels.
bool SameCodecs(const StreamCodecs& a, const StreamCodecs& b) {
  if (a.hasVideo != b.hasVideo || a.hasAudio != b.hasAudio) return false;
  if (a.hasVideo &&
      (a.video.codec != b.video.codec || a.video.width != b.video.width ||
       a.video.height != b.video.height)) {
    return false;
  }
  return !a.hasAudio || (a.audio.codec == b.audio.codec &&
                         a.audio.sampleRate == b.audio.sampleRate &&
                         a.audio.channels == b.audio.channels);
}

// The input's creation time ("creation_time" of the container, else of its
// first stream that has one), in store milliseconds.
bool CreationTime(const AVFormatContext* fmt, std::int64_t* ms) {
  const AVDictionaryEntry* tag =
      av_dict_get(fmt->metadata, "creation_time", nullptr, 0);
  for (unsigned i = 0; tag == nullptr && i < fmt->nb_streams; ++i) {
    tag = av_dict_get(fmt->streams[i]->metadata, "creation_time", nullptr, 0);
  }
  if (tag == nullptr || tag->value == nullptr) return false;
  // Muxers write microseconds ("2024-01-01T00:00:00.000000Z"); the store
  // keeps milliseconds.
  std::string text = tag->value;
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) {
    std::size_t end = dot + 1;
    while (end < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    if (end - dot > 4) text.erase(dot + 4, end - dot - 4);
  }
  return ParseTime(text, ms);
}

// Milliseconds of the store for a timestamp of `st`, counted from
// `startMs` at the input's start, moved by the timestamp jumps met so far.
class Clock {
 public:
  Clock(const AVFormatContext* c, std::int64_t startMs) : startMs_(startMs) {
    if (c->start_time != AV_NOPTS_VALUE) {
      originMs_ = av_rescale_q(c->start_time, AV_TIME_BASE_Q, kMs);
    }
  }
  // Past the times the store holds the result is only known to be out of
  // range (InRange says so), whatever the input's timestamps.
  std::int64_t Ms(std::int64_t ts, AVRational tb) const {
    const std::int64_t media = av_rescale_q(ts, tb, kMs);
    if (media < kFirstTimeMs - kLastTimeMs || media > kLastTimeMs * 2) {
      return media < 0 ? kOutOfRange : -kOutOfRange;
    }
    const std::int64_t ms = startMs_ + media - originMs_ + shiftMs_;
    return std::clamp(ms, kOutOfRange, -kOutOfRange);
  }
  static bool InRange(std::int64_t ms) {
    return ms >= kFirstTimeMs && ms <= kLastTimeMs;
  }
  void Shift(std::int64_t ms) { shiftMs_ += ms; }

 private:
  static constexpr std::int64_t kOutOfRange = -kLastTimeMs * 8;
  std::int64_t startMs_;
  std::int64_t originMs_ = 0;
  std::int64_t shiftMs_ = 0;
};

std::int64_t FrameMs(const AVStream& st) {
  AVRational rate = st.avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = st.r_frame_rate;
  return rate.num > 0 && rate.den > 0 ? av_rescale(1000, rate.den, rate.num)
                                      : 40;
}

// The decode time of a video packet. Some demuxers (Matroska) give the
// first packets of a stream with B-frames no decode time: those are placed
// one frame apart, ahead of the presentation time by the decoder's delay,
// so that records keep their decode order.
std::int64_t VideoDecodeTime(const AVPacket& packet, const AVStream& st,
                             const Clock& clock, std::int64_t presentMs,
                             std::int64_t previousMs) {
  if (packet.dts != AV_NOPTS_VALUE) return clock.Ms(packet.dts, st.time_base);
  const std::int64_t frameMs = FrameMs(st);
  std::int64_t ms;
  if (previousMs != AV_NOPTS_VALUE) {
    ms = previousMs + frameMs;
  } else if (presentMs != AV_NOPTS_VALUE) {
    ms = presentMs - st.codecpar->video_delay * frameMs;
  } else {
    ms = clock.Ms(0, kMs);
  }
  return presentMs != AV_NOPTS_VALUE && presentMs < ms ? presentMs : ms;
}

// A looped file (RecordRequest::loop): paces its packets to the wall
// clock, and at its end seeks back to its start and moves the clock so
// that the next loop's first packet comes one frame after the last one's.
// On the recording's thread.
class Loop {
 public:
  explicit Loop(std::int64_t startMs) : paceOffsetMs_(NowMs() - startMs) {}

  // A packet of the stream that times the loop (the video, else the
  // audio) at store time `ms`, lasting until `endMs`.
  void Saw(std::int64_t ms, std::int64_t endMs) {
    if (loopFirstMs_ == AV_NOPTS_VALUE || ms < loopFirstMs_) loopFirstMs_ = ms;
    endMs_ = std::max(endMs_, endMs);
  }
  // Waits until the wall clock reaches `ms`; false when stopped meanwhile.
  bool Pace(const RecordRequest& args, std::int64_t ms) const {
    for (;;) {
      if (StopRequested(args)) return false;
      const std::int64_t wait = ms + paceOffsetMs_ - NowMs();
      if (wait <= 0) return true;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min<std::int64_t>(wait, 50)));
    }
  }
  // At the file's end: back to its start, its times going on.
  bool Restart(AVFormatContext* fmt, Clock* clock, std::uint64_t packets,
               std::string* error) {
    if (packets == packetsAtLoop_ || loopFirstMs_ == AV_NOPTS_VALUE) {
      *error = "the looped file holds no packet to record";
      return false;
    }
    packetsAtLoop_ = packets;
    const int rc = avformat_seek_file(
        fmt, -1, INT64_MIN,
        fmt->start_time == AV_NOPTS_VALUE ? 0 : fmt->start_time, INT64_MAX, 0);
    if (rc < 0 && avio_seek(fmt->pb, 0, SEEK_SET) < 0) {
      *error = "cannot go back to the start of the looped file (" +
               AvErrorText(rc) + ")";
      return false;
    }
    clock->Shift(endMs_ - loopFirstMs_);
    loopFirstMs_ = AV_NOPTS_VALUE;
    return true;
  }

 private:
  const std::int64_t paceOffsetMs_;  // wall time - store time
  std::int64_t loopFirstMs_ = AV_NOPTS_VALUE;
  std::int64_t endMs_ = INT64_MIN;
  std::uint64_t packetsAtLoop_ = 0;
};

// The ids of the streams of the store named `name`, in id order.
bool StreamsNamed(Writer* writer, const std::string& name,
                  std::vector<StreamId>* ids, std::string* error) {
  ids->clear();
  std::vector<RecordStore::StreamSummary> streams;
  if (!writer->ListStreams(&streams, error)) return false;
  for (const RecordStore::StreamSummary& s : streams) {
    if (s.info.name == name) ids->push_back(s.info.id);
  }
  return true;
}

// The stream that the recording goes into (see RecordRequest). `writer` is
// null for a store not made yet.
bool ChooseStream(const RecordRequest& args, Writer* writer, StreamId* stream,
                  std::string* error) {
  if (!args.hasName) {
    *stream = args.hasStream ? args.stream : NewStreamId();
    return true;
  }
  const std::string name = ValidUtf8(args.name);
  const std::string store = RecordStore::StoreDisplayName(args.db);
  std::vector<StreamId> named;
  if (writer != nullptr && !StreamsNamed(writer, name, &named, error)) {
    return false;
  }
  if (args.hasStream) {
    bool held = false;
    RecordStore::StreamSummary summary;
    if (writer != nullptr &&
        !writer->FindStream(args.stream, &held, &summary, error)) {
      return false;
    }
    if (held && summary.info.name != name) {
      *error = store + ": stream " + FormatStreamId(args.stream) +
               " is named '" + ValidUtf8(summary.info.name) + "', not '" +
               name + "'";
      return false;
    }
    if (!held && !named.empty()) {
      *error = store + ": '" + name + "' is the name of stream " +
               FormatStreamId(named[0]) + ", not of " +
               FormatStreamId(args.stream);
      return false;
    }
    *stream = args.stream;
    return true;
  }
  if (named.size() > 1) {
    std::string ids;
    for (const StreamId& id : named) {
      ids += (ids.empty() ? "" : ", ") + FormatStreamId(id);
    }
    *error = store + ": " + std::to_string(named.size()) +
             " streams are named '" + name + "' (" + ids +
             "); give --stream with the id of the one to extend";
    return false;
  }
  *stream = named.empty() ? NewStreamId() : named[0];
  return true;
}

// Gathers the recording's records into batches, one key-frame group each,
// and commits them. The store is opened (created when missing) at the
// first commit unless it was open already; the first commit also adds the
// stream, or checks that an existing one can be extended, in the same
// transaction as its records.
//
// A commit that fails because a server store's connection dropped, or
// because another writer held the store's lock past the lock timeout (on
// either engine), keeps its group, and the groups that follow, in memory (up
// to the request's heldBytesLimit; past that the oldest go, said once each),
// and tries again at the next commit after a back-off of 0.5 s doubling to 8 s,
// so the input is never held up for longer than one wait for the lock. A
// live recording does the same when a commit finds the disk full, trying
// every second and saying the outage and the groups it dropped once each;
// a file's import ends with the writer's error instead. A held
// group whose write was under way when the connection was lost (it may have
// committed) is looked for in the store by its own last record, and not written
// twice.
class Committer {
 public:
  Committer(const RecordRequest& args, RecordOutcome* out,
            std::unique_ptr<Writer> writer, std::int64_t spanEnd,
            std::string name)
      : args_(args),
        out_(out),
        writer_(std::move(writer)),
        spanEnd_(spanEnd),
        name_(std::move(name)) {}

  // The grouper's sink.
  bool Add(Record&& record) {
    if (!batch_.empty()) {
      // With video a group starts at its key frame; without, every record
      // is one and a batch is a span of time.
      const bool groupStarts = record.keyFrame && out_->codecs.hasVideo;
      const bool gathered = !gather_ || batchBytes_ >= kImportBatchBytes ||
                            record.baseTime - batchFirst_ >= kImportBatchMs;
      if ((groupStarts || record.baseTime - batchFirst_ >= kGroupMs) &&
          gathered) {
        if (!Commit()) return false;
      }
    }
    if (batch_.empty()) {
      batchFirst_ = record.baseTime;
      batchSince_ = Steady::now();
      batchBytes_ = 0;
    }
    for (const auto& v : record.video) batchBytes_ += v.data.size();
    for (const auto& a : record.audio) batchBytes_ += a.data.size();
    if (!any_) {
      first_ = last_ = record.baseTime;
      any_ = true;
    }
    first_ = std::min(first_, record.baseTime);
    last_ = std::max(last_, record.baseTime);
    batch_.push_back(std::move(record));
    return true;
  }

  // Whether the open batch has waited for its group's end long enough.
  bool Due() const {
    return !batch_.empty() &&
           Steady::now() - batchSince_ >= std::chrono::milliseconds(kGroupMs);
  }

  bool Commit() {
    if (batch_.empty()) return true;
    Record motion;
    if (motion_ != nullptr &&
        motion_->TakeRecord(out_->motionStream, &motion)) {
      batch_.push_back(std::move(motion));
    }
    if (!held_.empty()) {
      Hold();
      return Retry(false);
    }
    const bool ok = Write();
    if (!ok && Away()) {
      const bool sent = Disconnected();
      full_ = !sent && writer_->DiskFull();
      Hold();
      frontSent_ = sent;
      Lost();
      return true;
    }
    batch_.clear();
    return ok;
  }

  // At the end: one more try to commit what is held, now, waiting for the
  // store's lock once at most (a stop is not held up for two waits). False,
  // with error() saying how much is lost, when the store is still out of
  // reach.
  bool Drain() {
    retryAt_ = Steady::now();
    if (!batch_.empty()) {
      if (!Commit()) return false;
    } else if (!held_.empty()) {
      Retry(true);
    }
    if (held_.empty()) return true;
    std::uint64_t records = 0;
    for (const std::vector<Record>& g : held_) records += g.size();
    error_ = RecordStore::StoreDisplayName(args_.db) + ": " +
             std::to_string(records) +
             " records of the recording's end were not committed: " +
             (full_     ? "the disk is still full"
              : locked_ ? "the store's lock is still held by another writer"
                        : "the server is out of reach") +
             " (" + lastError_ + ")";
    return false;
  }

  // The analyser whose records go into each batch, or null; the caller
  // keeps it alive while it is set.
  void SetMotion(MotionAnalyser* motion) { motion_ = motion; }

  bool any() const { return any_; }
  std::int64_t first() const { return first_; }
  std::int64_t last() const { return last_; }
  std::int64_t committedLast() const { return committedLast_; }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::int64_t kFirstBackoffMs = 500;
  static constexpr std::int64_t kLastBackoffMs = 8000;
  // Space comes back at once when another program frees it.
  static constexpr std::int64_t kFullRetryMs = 1000;

  bool Disconnected() const {
    return writer_ && RecordStore::IsServerStoreName(args_.db) &&
           !writer_->Connected();
  }
  // Whether the last write failed for a cause that passes: the server's
  // connection dropped, or the store's lock was held past the lock timeout,
  // or (recording live) the disk was full.
  bool Away() const {
    return Disconnected() ||
           (writer_ && (writer_->LockTimedOut() ||
                        (IsLiveInput(args_.input) && writer_->DiskFull())));
  }

  static std::size_t BytesOf(const std::vector<Record>& group) {
    std::size_t n = 0;
    for (const Record& r : group) {
      for (const auto& v : r.video) n += v.data.size() + 64;
      for (const auto& a : r.audio) n += a.data.size() + 32;
      for (const auto& e : r.extra) n += e.data.size() + 16;
    }
    return n;
  }

  // Moves the open batch to the held groups, dropping the oldest past
  // the request's heldBytesLimit.
  void Hold() {
    heldBytes_ += BytesOf(batch_);
    held_.push_back(std::move(batch_));
    batch_.clear();
    while (held_.size() > 1 && heldBytes_ > args_.heldBytesLimit) {
      const std::vector<Record>& old = held_.front();
      if (!full_) {
        Notice(args_, RecordStore::StoreDisplayName(args_.db) +
                          (locked_ ? ": the store is still locked"
                                   : ": the server is still out of reach") +
                          "; dropped " + std::to_string(old.size()) +
                          " records from " + FormatTime(old.front().baseTime) +
                          " held in memory");
      } else if (droppedGroups_ == 0) {
        // A group a second would go: said once, counted when space is back.
        Notice(args_, RecordStore::StoreDisplayName(args_.db) +
                          ": the disk is still full and the memory window is "
                          "too; dropping the oldest held groups, from " +
                          FormatTime(old.front().baseTime));
      }
      if (full_) {
        ++droppedGroups_;
        droppedMeanwhile_ += old.size();
      }
      heldBytes_ -= BytesOf(old);
      out_->droppedRecords += old.size();
      for (const Record& r : old) out_->droppedKeyFrameRecords += r.keyFrame;
      held_.pop_front();
      frontSent_ = false;
    }
  }

  // The connection was lost, or the lock not had: the next try after the
  // back-off.
  void Lost() {
    full_ = !Disconnected() && writer_->DiskFull();
    locked_ = !Disconnected() && !full_;
    lastError_ = error_;
    backoffMs_ = full_             ? kFullRetryMs
                 : backoffMs_ == 0 ? kFirstBackoffMs
                                   : std::min(backoffMs_ * 2, kLastBackoffMs);
    retryAt_ = Steady::now() + std::chrono::milliseconds(backoffMs_);
    if (!down_) {
      down_ = true;
      downSince_ = Steady::now();
      Notice(args_, error_ + "; holding the recording in memory and " +
                        (full_     ? "trying again every "
                         : locked_ ? "trying again in "
                                   : "connecting again in ") +
                        Seconds(backoffMs_));
    } else if (full_) {
      // Said once: the next line is the one when space is back.
    } else if (backoffMs_ < kLastBackoffMs || ++triesAtLast_ % 8 == 0) {
      // Said for the first tries, then about once a minute.
      Notice(args_,
             RecordStore::StoreDisplayName(args_.db) +
                 (locked_ ? ": still locked by another writer; trying "
                            "again in "
                          : ": still out of reach; connecting again in ") +
                 Seconds(backoffMs_));
    }
  }

  // Commits the held groups in order once the back-off has passed (or
  // `now`). False only for a failure other than the connection's.
  bool Retry(bool now) {
    if (!now && Steady::now() < retryAt_) return true;
    std::uint64_t records = 0;
    while (!held_.empty()) {
      batch_ = std::move(held_.front());
      held_.pop_front();
      heldBytes_ -= BytesOf(batch_);
      bool there = false;
      const bool checked = !frontSent_ || AlreadyThere(&there);
      const bool ok = checked && (there || Write());
      if (!ok && Away()) {
        held_.push_front(std::move(batch_));
        heldBytes_ += BytesOf(held_.front());
        batch_.clear();
        // A batch that did not get the lock did not go in; one sent when
        // the connection went may have.
        frontSent_ = Disconnected() || (frontSent_ && !checked);
        Lost();
        return true;
      }
      frontSent_ = false;
      records += batch_.size();
      batch_.clear();
      if (!ok) return false;
    }
    if (down_) {
      down_ = false;
      backoffMs_ = 0;
      triesAtLast_ = 0;
      std::string dropped;
      if (full_ && droppedGroups_ != 0) {
        dropped = "; " + std::to_string(droppedGroups_) + " groups (" +
                  std::to_string(droppedMeanwhile_) +
                  " records) were dropped from memory meanwhile";
      }
      droppedGroups_ = 0;
      droppedMeanwhile_ = 0;
      Notice(args_,
             RecordStore::StoreDisplayName(args_.db) +
                 (full_     ? ": space on the disk again after "
                  : locked_ ? ": had the store's lock again after "
                            : ": connected again after ") +
                 Seconds(std::chrono::duration_cast<std::chrono::milliseconds>(
                             Steady::now() - downSince_)
                             .count()) +
                 "; " + std::to_string(records) +
                 " records held meanwhile are committed" + dropped);
    }
    return true;
  }

  // Whether the open batch, whose write was under way when the connection
  // was lost, is in the store: it may have committed. Only this recorder
  // writes its stream, and the batch's last record lies past what it
  // committed before, so a record at that time is the batch's own. Its
  // span says nothing: records of earlier groups lie in it (audio that
  // came late behind its video becomes records of its own, at its times).
  bool AlreadyThere(bool* there) {
    *there = false;
    if (!ready_ && !writer_->Connected()) {
      // Connects; a stream not in the store yet holds nothing.
      bool found = false;
      RecordStore::StreamSummary held;
      if (!writer_->FindStream(out_->stream, &found, &held, &error_)) {
        return false;
      }
      if (!found) return true;
    }
    std::int64_t to = batch_.front().baseTime;
    for (const Record& r : batch_) {
      if (r.streamId == out_->stream) to = std::max(to, r.baseTime);
    }
    // Not past what was committed (timestamps that went back): it cannot
    // be told, and is written again rather than lost.
    if (to <= committedLast_) return true;
    std::int64_t a = 0, b = 0;
    if (!writer_->RecordsWithin(out_->stream, to, to, there, &a, &b, &error_)) {
      return false;
    }
    if (*there) {
      ready_ = true;
      ++out_->commits;
      committedLast_ = std::max(committedLast_, to);
    }
    return true;
  }

  bool Write() {
    if (!writer_) {
      writer_ = Writer::Open(args_.db, Writer::OpenMode::kCreateIfMissing,
                             &error_, args_.lockTimeoutMs);
      if (!writer_) return false;
    }
    if (!writer_->BeginBatch(&error_)) return false;
    bool ok = ready_ || (PrepareStream() && PrepareMotionStream());
    for (std::size_t i = 0; ok && i < batch_.size(); ++i) {
      ok = writer_->Append(batch_[i], &error_);
    }
    ok = ok && writer_->CommitBatch(&error_);
    if (!ok) {
      writer_->RollbackBatch();
      if (writer_->NameTaken()) NameTakenMeanwhile();
      return false;
    }
    ready_ = true;
    ++out_->commits;
    std::int64_t newest = batch_.empty() ? committedLast_ : batch_[0].baseTime;
    for (const Record& r : batch_) {
      if (r.streamId != out_->stream) continue;
      committedLast_ = std::max(committedLast_, r.baseTime);
      newest = std::max(newest, r.baseTime);
    }
    if (args_.observe) {
      RecordingEvent committed;
      committed.kind = RecordingEvent::Kind::kCommitted;
      committed.timeMs = newest;
      committed.stream = out_->stream;  // for retention kept per stream
      args_.observe(committed);
    }
    return true;
  }

  // In the first batch, after PrepareStream: adds the motion stream, named
  // after the camera's, or checks that the one in the store is one.
  bool PrepareMotionStream() {
    if (motion_ == nullptr) return true;
    bool found = false;
    RecordStore::StreamSummary held;
    if (!writer_->FindStream(out_->motionStream, &found, &held, &error_)) {
      return false;
    }
    MotionStreamInfo info;
    if (found) {
      if (DecodeMotionStreamInfo(held.info.codec, &info)) return true;
      error_ = RecordStore::StoreDisplayName(args_.db) + ": stream " +
               FormatStreamId(out_->motionStream) +
               ", where the motion of stream " + FormatStreamId(out_->stream) +
               " goes, holds something else";
      return false;
    }
    RecordStore::StreamSummary camera;
    if (!writer_->FindStream(out_->stream, &found, &camera, &error_)) {
      return false;
    }
    StreamInfo stream;
    stream.id = out_->motionStream;
    stream.name = args_.hasMotionStream && !args_.motionName.empty()
                      ? args_.motionName
                      : MotionStreamName(camera.info.name);
    stream.codec = EncodeMotionStreamInfo(motion_->StreamInfo());
    return writer_->AddStream(stream, &error_);
  }

  // In the first batch: adds the stream, or checks that the one in the
  // store has our codecs and nothing where the recording goes.
  bool PrepareStream() {
    const std::string id = FormatStreamId(out_->stream);
    bool found = false;
    Nimbo::RecordStore::StreamSummary held;
    if (!writer_->FindStream(out_->stream, &found, &held, &error_)) {
      return false;
    }
    if (!found) {
      StreamInfo info;
      info.id = out_->stream;
      // Both engines hold names as UTF-8; a file name need not be.
      info.name = ValidUtf8(
          args_.hasName ? args_.name
          : IsLiveInput(args_.input)
              ? name_
              : std::filesystem::path(args_.input).filename().string());
      info.codec = EncodeStreamCodecs(out_->codecs);
      // Another recorder may make a stream of the name between the look
      // for it and this commit: the writer checks the name again where the
      // store lets one writer at a time add it (see NameTakenMeanwhile).
      return writer_->AddStream(info,
                                args_.hasName ? Writer::StreamName::kOwn
                                              : Writer::StreamName::kShared,
                                &error_);
    }
    StreamCodecs theirs;
    if (!DecodeStreamCodecs(held.info.codec, &theirs) ||
        !SameCodecs(theirs, out_->codecs)) {
      error_ = RecordStore::StoreDisplayName(args_.db) + ": stream " + id +
               " holds " +
               (DecodeStreamCodecs(held.info.codec, &theirs)
                    ? DescribeStreamCodecs(theirs)
                    : std::string("media of another recorder")) +
               ", " + name_ + " is " + DescribeStreamCodecs(out_->codecs) +
               ": it cannot go on in that stream; record it into another " +
               OtherStreamOption();
      return false;
    }
    std::int64_t from = batchFirst_;
    for (const Record& r : batch_) from = std::min(from, r.baseTime);
    bool overlap = false;
    std::int64_t a = 0, b = 0;
    if (!writer_->RecordsWithin(out_->stream, from, spanEnd_, &overlap, &a, &b,
                                &error_)) {
      return false;
    }
    if (overlap) {
      error_ = RecordStore::StoreDisplayName(args_.db) + ": stream " + id +
               " already holds records from " + FormatTime(a) + " to " +
               FormatTime(b) + ", where this recording (from " +
               FormatTime(from) +
               (spanEnd_ == INT64_MAX ? std::string(" on")
                                      : " to " + FormatTime(spanEnd_)) +
               ") would go; give a --start after " + FormatTime(held.lastTime) +
               ", or another " + OtherStreamOption();
      return false;
    }
    out_->extended = true;
    return true;
  }

  // The first commit failed because a stream of the --name, which
  // ChooseStream did not find, is in the store now: another recorder added
  // it. The run fails, saying so; run again, it extends that stream.
  void NameTakenMeanwhile() {
    const std::string name = ValidUtf8(args_.name);
    std::vector<StreamId> named;
    std::string error;
    if (!StreamsNamed(writer_.get(), name, &named, &error) || named.empty()) {
      return;  // the writer's own text says which stream
    }
    error_ = RecordStore::StoreDisplayName(args_.db) + ": stream " +
             FormatStreamId(named[0]) + " named '" + name +
             "' was added meanwhile by another recorder";
  }

  // How the command line picks another stream.
  std::string OtherStreamOption() const {
    return args_.hasName && !args_.hasStream ? "--name" : "--stream";
  }

  const RecordRequest& args_;
  RecordOutcome* out_;
  MotionAnalyser* motion_ = nullptr;
  std::unique_ptr<Writer> writer_;
  const std::int64_t spanEnd_;
  const std::string name_;
  std::vector<Record> batch_;
  std::int64_t batchFirst_ = 0;
  std::size_t batchBytes_ = 0;  // of the open batch's media
  // A file's import into SQLite gathers groups (kImportBatchBytes); a server
  // store's commits keep one group each (its outage window holds groups).
  const bool gather_ =
      !IsLiveInput(args_.input) && !RecordStore::IsServerStoreName(args_.db);
  Steady::time_point batchSince_;
  bool ready_ = false;  // the stream is in the store
  // Through an outage of a server store: the groups not yet committed,
  // oldest first, and when to try again.
  std::deque<std::vector<Record>> held_;
  // The first held group was sent when the connection was lost: it may be
  // in the store. The groups after it were not tried since.
  bool frontSent_ = false;
  std::size_t heldBytes_ = 0;
  bool down_ = false;
  bool locked_ = false;  // down for the lock, not the connection
  bool full_ = false;    // down for a full disk
  // Dropped from memory in this outage of a full disk.
  std::uint64_t droppedGroups_ = 0;
  std::uint64_t droppedMeanwhile_ = 0;
  Steady::time_point downSince_;
  Steady::time_point retryAt_;
  std::int64_t backoffMs_ = 0;
  int triesAtLast_ = 0;
  std::string lastError_;
  bool any_ = false;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  std::int64_t committedLast_ = INT64_MIN;
  std::string error_;
};

void AddStats(RecordGrouper::Stats* total, const RecordGrouper::Stats& s) {
  if (s.records == 0) return;
  if (total->records == 0 || s.firstTime < total->firstTime) {
    total->firstTime = s.firstTime;
  }
  if (total->records == 0 || s.lastTime > total->lastTime) {
    total->lastTime = s.lastTime;
  }
  total->records += s.records;
  total->keyFrameRecords += s.keyFrameRecords;
  total->videoEntries += s.videoEntries;
  total->audioEntries += s.audioEntries;
  total->dataEntries += s.dataEntries;
  total->recordsOfTheirOwn += s.recordsOfTheirOwn;
}

void AddMotionStats(MotionStats* total, const MotionStats& s) {
  total->packets += s.packets;
  total->decoded += s.decoded;
  total->analysed += s.analysed;
  total->resets += s.resets;
  total->decodeErrors += s.decodeErrors;
  total->keyOnlyPackets += s.keyOnlyPackets;
}

// How long to wait before each try to open a lost source again: short,
// so that a camera that is back is recorded again within a second of its
// return whatever the outage lasted (a try costs a connection attempt).
std::int64_t BackoffMs(int) { return kReopenPauseMs; }
// A source still away is said about once a minute.
constexpr int kTriesPerNotice = static_cast<int>(60000 / kReopenPauseMs);

// How long closing a lost source may wait on its peer.
constexpr std::int64_t kCloseTimeoutMs = 1000;
// How many tries in a row that fail for a local reason (the port the
// source is received on is held by another program) end the recording.
constexpr int kLocalFailureTries = 5;

// Waits `ms` in short steps; false when the recording is to stop.
bool Pause(const RecordRequest& args, std::int64_t ms) {
  const Steady::time_point end = Steady::now() + std::chrono::milliseconds(ms);
  while (Steady::now() < end) {
    if (StopRequested(args)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !StopRequested(args);
}

}  // namespace

bool IsLiveInput(const std::string& input) {
  const std::size_t end = input.find("://");
  if (end == std::string::npos || end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return Scheme(input) != "file";
}

std::string InputText(const std::string& input) {
  if (!IsLiveInput(input)) return input;
  // A password may hold '/', '?', '#' or '@' as typed: whatever comes
  // before the last '@' after the scheme is taken for user info and
  // dropped, so that none of it shows (a path or query that holds an '@'
  // then shows less than it could).
  const std::size_t hostStart = input.find("://") + 3;
  const std::size_t at = input.rfind('@');
  const std::size_t from =
      at != std::string::npos && at >= hostStart ? at + 1 : hostStart;
  // A query may carry a passphrase or a token (srt://...?passphrase=).
  const std::size_t query = input.find_first_of("?#", from);
  std::string text =
      input.substr(0, hostStart) + input.substr(from, query == std::string::npos
                                                          ? std::string::npos
                                                          : query - from);
  if (query != std::string::npos) text += "?...";
  return text;
}

Nimbo::StreamId NewStreamId() {
  std::random_device device;
  std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^
                         device() ^ static_cast<std::uint64_t>(NowMs()));
  Nimbo::StreamId id;
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t v = random();
    for (int k = 0; k < 8; ++k) {
      id.guid.bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }
  // A version-4 GUID (random), as its text form reads.
  id.guid.bytes[7] =
      static_cast<std::uint8_t>((id.guid.bytes[7] & 0x0F) | 0x40);
  id.guid.bytes[8] =
      static_cast<std::uint8_t>((id.guid.bytes[8] & 0x3F) | 0x80);
  return id;
}

bool RecordFile(const RecordRequest& args, RecordOutcome* outcome,
                std::string* error) {
  const bool live = IsLiveInput(args.input);
  const std::string name = InputText(args.input);
  if (args.loop && live) {
    *error = name + ": only a file is looped, not a live source";
    return false;
  }
  Watch watch;
  watch.args = &args;
  watch.opener = std::this_thread::get_id();
  auto in = std::make_unique<Input>();
  const std::int64_t openedAt = NowMs();
  switch (OpenInput(args, false, in.get(), &watch, error)) {
    case Opened::kOk:
      Observe(args, RecordingEvent::Kind::kSourceOpened);
      break;
    case Opened::kFailed:
      return false;
    case Opened::kStopped:
      *error = name +
               ": stopped before the source answered; nothing was "
               "recorded";
      return false;
  }

  // A store that exists is checked before anything is recorded; a missing
  // one is made at the first commit.
  std::unique_ptr<Writer> writer;
  std::error_code ec;
  if (Nimbo::RecordStore::IsServerStoreName(args.db)) {
    // A server is reached before anything is recorded; an empty database
    // there becomes a store (a file's creation waits for the first commit).
    writer = Writer::Open(args.db, Writer::OpenMode::kCreateIfMissing, error,
                          args.lockTimeoutMs);
    if (!writer) return false;
  } else if (std::filesystem::exists(args.db, ec) &&
             !(std::filesystem::is_directory(args.db, ec) &&
               std::filesystem::is_empty(args.db, ec))) {
    // (An empty folder is made a store folder at the first commit.)
    writer = Writer::Open(args.db, Writer::OpenMode::kOpenExisting, error,
                          args.lockTimeoutMs);
    if (!writer) return false;
    if (writer->SingleFile()) {
      Notice(args, RecordStore::StoreDisplayName(args.db) +
                       ": the store is in the single-file form, which keeps "
                       "the media inside the SQLite file; the segment form "
                       "(a store folder) is recommended for recording: "
                       "`nimbo-search migrate OLD NEW` copies this store "
                       "into one");
    }
  }

  RecordOutcome out;
  if (!ChooseStream(args, writer.get(), &out.stream, error)) return false;
  out.codecs = in->codecs;
  out.skippedStreams = in->skipped;
  if (args.hasStart) {
    out.start = args.start;
  } else if (args.startFromInput) {
    if (!CreationTime(in->context.get(), &out.start)) {
      *error = name +
               ": carries no creation time (no creation_time tag) to start "
               "at; give --start TIME";
      return false;
    }
  } else {
    out.start = live ? in->arrivalMs : NowMs();
  }
  // Times stay within what the store's text form says, far from the
  // int64 limits.
  if (out.start < kFirstTimeMs || out.start > kLastTimeMs) {
    *error = "the start " + std::to_string(out.start) +
             " lies outside the years 0000 to 9999";
    return false;
  }
  if (args.durationMs < 0 || args.durationMs > kLastTimeMs - out.start) {
    *error = "a recording from " + FormatTime(out.start) + " for " +
             std::to_string(args.durationMs / 1000) +
             " s would end after the year 9999";
    return false;
  }
  // Store time = wall time + offset for the connections after the first.
  const std::int64_t wallOffset = out.start - (live ? in->arrivalMs : openedAt);

  // Where the recording goes, for the check of a stream it extends.
  std::int64_t spanEnd = INT64_MAX;
  const AVFormatContext* first = in->context.get();
  if (args.durationMs > 0) {
    spanEnd = out.start + args.durationMs;
  } else if (!live && !args.loop && first->duration > 0) {
    const std::int64_t fileMs =
        av_rescale_q(first->duration, AV_TIME_BASE_Q, kMs);
    if (fileMs > kLastTimeMs - out.start) {
      *error = name + ": its " + Seconds(fileMs) + " from " +
               FormatTime(out.start) + " would end after the year 9999";
      return false;
    }
    spanEnd = out.start + fileMs;
  }
  Committer committer(args, &out, std::move(writer), spanEnd, name);
  if (args.motion && in->video < 0) {
    *error = name + ": has no video to analyse motion in";
    return false;
  }
  if (args.motion && args.hasMotionStream) {
    out.motionStream = args.motionStream;
  } else if (args.motion && !MotionStreamOf(out.stream, &out.motionStream)) {
    *error = "stream " + FormatStreamId(out.stream) +
             " has an index of 128 or more: it can have no motion stream";
    return false;
  }
  std::unique_ptr<MotionAnalyser> motion;  // one per connection

  std::int64_t sessionStart = out.start;
  // The span of the media read, for --duration: what the grouper holds
  // counts, and a live source that gave nothing is timed by the wall clock
  // from the recording's start.
  std::int64_t readFirst = AV_NOPTS_VALUE;
  std::int64_t readLast = AV_NOPTS_VALUE;
  const auto spanned = [&](bool waiting) {
    std::int64_t span = readFirst == AV_NOPTS_VALUE ? 0 : readLast - readFirst;
    if (live && (waiting || readFirst == AV_NOPTS_VALUE)) {
      const std::int64_t from =
          readFirst == AV_NOPTS_VALUE ? out.start : readFirst;
      span = std::max(span, NowMs() + wallOffset - from);
    }
    return span;
  };
  bool failed = false;
  // The failure is the source's (or this machine's), not the store's.
  bool sourceFailed = false;
  for (;;) {  // one pass per connection to the input
    AVFormatContext* fmt = in->context.get();
    std::string sinkError;
    RecordGrouper grouper(
        out.stream, in->video >= 0, in->audio >= 0,
        [&](Record&& record) { return committer.Add(std::move(record)); },
        live ? RecordGrouper::kLiveMaxLagMs : RecordGrouper::kMaxLagMs);
    Clock clock(fmt, sessionStart);
    if (args.motion) {
      committer.SetMotion(nullptr);
      if (motion) AddMotionStats(&out.motion, motion->stats());
      motion = MotionAnalyser::Create(args.motionSettings,
                                      fmt->streams[in->video]->codecpar, error);
      if (!motion) {
        failed = true;
        break;
      }
      committer.SetMotion(motion.get());
    }
    Packet packet(av_packet_alloc());
    if (!packet) {
      *error = "out of memory";
      failed = true;
      break;
    }
    std::vector<std::uint8_t> videoConfig;
    if (in->video >= 0) {
      const AVCodecParameters* par = fmt->streams[in->video]->codecpar;
      videoConfig =
          Bytes(par->extradata, static_cast<std::size_t>(par->extradata_size));
    }
    std::vector<std::int64_t> lastTime(in->data.size(), AV_NOPTS_VALUE);
    std::set<int> lateStreams;  // said once each
    const std::int64_t inputSize = !live && fmt->pb ? avio_size(fmt->pb) : -1;
    std::uint64_t packets = 0;
    bool keySeen = !live;
    std::int64_t firstKeyMs = AV_NOPTS_VALUE;
    std::string lost;  // why a live source was lost, or empty
    Loop loop(out.start);

    bool ok = true;
    while (ok) {
      if (StopRequested(args)) {
        out.ending = "stopped";
        break;
      }
      if (args.durationMs > 0 && spanned(false) >= args.durationMs) {
        out.ending = "its duration was reached";
        break;
      }
      if (committer.Due() && !committer.Commit()) {
        *error = committer.error();
        ok = false;
        break;
      }
      int rc = 0;
      if (!in->ahead.empty()) {
        av_packet_move_ref(packet.get(), in->ahead.front().get());
        in->ahead.pop_front();
      } else if (in->aheadError != 0) {
        rc = in->aheadError;
        in->aheadError = 0;
      } else {
        watch.Arm(live ? kStallTimeoutMs : -1);
        rc = av_read_frame(fmt, packet.get());
        // No deadline while the recorder itself is busy (a commit that
        // waits for the store's lock): the source did not stall then.
        watch.Arm(-1);
      }
      if (!watch.refused.empty()) {
        *error = RefusedText(name, watch.refused);
        ok = false;
        break;
      }
      if (rc == AVERROR_EOF && !live && args.loop) {
        if (!loop.Restart(fmt, &clock, packets, error)) {
          *error = name + ": " + *error;
          ok = false;
          break;
        }
        continue;
      }
      if (rc == AVERROR_EOF && !live) {
        out.ending = "the input ended";
        break;
      }
      if (rc < 0) {
        if (watch.stopped) {
          out.ending = "stopped";
        } else if (live) {
          lost = rc == AVERROR_EOF ? "the source ended"
                 : watch.stalled   ? "no packet for " + Seconds(kStallTimeoutMs)
                                   : AvErrorText(rc);
        } else {
          *error = name + ": read failed after " + std::to_string(packets) +
                   " packets (" + AvErrorText(rc) + ")";
          ok = false;
        }
        break;
      }
      ++packets;
      const int index = packet->stream_index;
      // A stream that appeared after the probe (as in a transport stream
      // whose audio starts later) was not set up: it is left out.
      if (index < 0 || static_cast<std::size_t>(index) >= in->data.size()) {
        if (index >= 0 && static_cast<unsigned>(index) < fmt->nb_streams &&
            lateStreams.insert(index).second) {
          const AVCodecParameters* par = fmt->streams[index]->codecpar;
          const char* type = av_get_media_type_string(par->codec_type);
          Notice(args, name + ": leaving out " +
                           (type != nullptr ? type : "unknown") + " stream #" +
                           std::to_string(index) + " (" +
                           avcodec_get_name(par->codec_id) +
                           "), which appeared after the recording started");
        }
        av_packet_unref(packet.get());
        continue;
      }
      const AVStream* st = fmt->streams[index];
      const bool isVideo = index == in->video;
      const bool isAudio = index == in->audio;
      // Joined in the middle of a group, a live source with video starts
      // at its next key frame.
      const bool wanted =
          isVideo || isAudio || in->data[static_cast<std::size_t>(index)];
      if (!wanted || (!keySeen && in->video >= 0 &&
                      (!isVideo || (packet->flags & AV_PKT_FLAG_KEY) == 0))) {
        av_packet_unref(packet.get());
        continue;
      }
      if (isVideo) keySeen = true;
      // Video goes by decode time, audio and data by presentation time.
      std::int64_t ms;
      std::int64_t presentMs = AV_NOPTS_VALUE;
      if (isVideo) {
        if (packet->pts != AV_NOPTS_VALUE) {
          presentMs = clock.Ms(packet->pts, st->time_base);
        }
        ms = VideoDecodeTime(*packet, *st, clock, presentMs, lastTime[index]);
        if (presentMs == AV_NOPTS_VALUE) presentMs = ms;
      } else {
        const std::int64_t ts =
            packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (ts != AV_NOPTS_VALUE) {
          ms = clock.Ms(ts, st->time_base);
        } else if (lastTime[index] != AV_NOPTS_VALUE) {
          ms = lastTime[index];
        } else {
          ms = clock.Ms(0, kMs);
        }
      }
      // A jump in the input's timestamps (a cut or a restarted encoder in
      // a transport stream) would stretch or fold the recording: the clock
      // moves so that the packet follows the stream's previous one.
      const std::int64_t previous = lastTime[index];
      if ((isVideo || isAudio) && previous != AV_NOPTS_VALUE &&
          (ms < previous - kBackwardJumpMs || ms > previous + kForwardJumpMs)) {
        std::int64_t step = 20;
        if (isVideo) {
          step = FrameMs(*st);
        } else if (packet->duration > 0) {
          step = av_rescale_q(packet->duration, st->time_base, kMs);
        }
        const std::int64_t delta = previous + step - ms;
        clock.Shift(delta);
        ms += delta;
        presentMs += isVideo ? delta : 0;
        ++out.timestampJumps;
        const std::int64_t at = fmt->pb ? avio_tell(fmt->pb) : -1;
        Notice(args, name + ": timestamps jump " +
                         (delta > 0 ? "back by " : "ahead by ") +
                         Seconds(delta > 0 ? delta : -delta) + " at packet " +
                         std::to_string(packets) + " (stream #" +
                         std::to_string(index) +
                         (at >= 0 ? ", near byte " + std::to_string(at) : "") +
                         "); the recording goes on from " +
                         FormatTime(previous) + " without the jump");
      }
      if (!Clock::InRange(ms) || (isVideo && !Clock::InRange(presentMs))) {
        *error = name + ": packet " + std::to_string(packets) + " (stream #" +
                 std::to_string(index) +
                 ") has a time outside the years 0000 to 9999 from the "
                 "start " +
                 FormatTime(out.start);
        ok = false;
        av_packet_unref(packet.get());
        break;
      }
      if (isVideo && firstKeyMs == AV_NOPTS_VALUE) firstKeyMs = ms;
      if (live && in->video >= 0 && !isVideo && ms < firstKeyMs) {
        // Audio of the group that was joined in its middle.
        av_packet_unref(packet.get());
        continue;
      }
      if (args.loop) {
        // The other streams follow the video's loop: what of theirs ran
        // past its end (audio longer than the video) would overlap the
        // next loop's start, and is left out there.
        if (!isVideo && previous != AV_NOPTS_VALUE && ms <= previous) {
          av_packet_unref(packet.get());
          continue;
        }
        if (isVideo || in->video < 0) {
          const std::int64_t length =
              isVideo ? FrameMs(*st)
                      : av_rescale_q(packet->duration, st->time_base, kMs);
          loop.Saw(ms, ms + std::max<std::int64_t>(length, 1));
        }
        if (!loop.Pace(args, ms)) {
          av_packet_unref(packet.get());
          out.ending = "stopped";
          break;
        }
      }
      lastTime[index] = ms;
      if (readFirst == AV_NOPTS_VALUE) readFirst = readLast = ms;
      readFirst = std::min(readFirst, ms);
      readLast = std::max(readLast, ms);
      std::vector<std::uint8_t> data =
          Bytes(packet->data, static_cast<std::size_t>(packet->size));
      Observe(args, RecordingEvent::Kind::kPacket, isVideo, data.size(), ms);

      if (isVideo) {
        if (motion) motion->Feed(*packet, presentMs, ms);
        std::size_t sideSize = 0;
        const std::uint8_t* side = av_packet_get_side_data(
            packet.get(), AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
        if (side != nullptr && sideSize > 0) {
          videoConfig = Bytes(side, sideSize);
        }
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        Nimbo::VideoEncDesc desc = in->codecs.video;
        desc.keyFrame = key ? 1 : 0;
        desc.compositionOffsetMs = presentMs - ms;
        VideoPart part;
        Nimbo::ByteWriter w(part.descriptor.data(), part.descriptor.size());
        Nimbo::Encode(w, desc);
        part.data = std::move(data);
        std::vector<std::uint8_t> config;
        if (key && !videoConfig.empty()) {
          config = MakeConfigBlock(videoConfig.data(), videoConfig.size());
        }
        ok = grouper.AddVideo(ms, key, std::move(part), std::move(config));
      } else if (isAudio) {
        AudioPart part;
        Nimbo::ByteWriter w(part.descriptor.data(), part.descriptor.size());
        Nimbo::Encode(w, in->codecs.audio);
        part.data = std::move(data);
        ok = grouper.AddAudio(ms, std::move(part));
      } else {
        ok = grouper.AddData(ms, std::move(data));
      }
      av_packet_unref(packet.get());
      if (!ok) *error = committer.error();

      if (args.progress) {
        const std::int64_t position = fmt->pb ? avio_tell(fmt->pb) : -1;
        args.progress(inputSize > 0 && position >= 0
                          ? static_cast<double>(position) / inputSize
                          : -1.0,
                      out.stats.records + grouper.stats().records);
      }
    }
    // What the grouper holds, then the open batch, go in before the
    // recording ends or waits for its source.
    if (motion) motion->Finish();
    if (ok && !(grouper.Finish() && committer.Commit())) {
      *error = committer.error();
      ok = false;
    }
    AddStats(&out.stats, grouper.stats());
    if (!ok) {
      failed = true;
      break;
    }
    if (lost.empty()) break;

    // The live source was lost: open it again, every kReopenPauseMs.
    const Steady::time_point lostAt = Steady::now();
    const std::int64_t lastMs = committer.any() ? committer.last() : out.start;
    Notice(args, name + ": source lost after " + FormatTime(lastMs) + " (" +
                     lost + "); opening it again in " + Seconds(BackoffMs(0)));
    Observe(args, RecordingEvent::Kind::kSourceLost, false, 0, lastMs, lost);
    // The lost input goes first: a source that listens on a local port
    // (UDP, RTP) cannot be opened again while it holds that port, and a
    // camera gets its session back. A close that would wait on a hung peer
    // is cut short.
    watch.Arm(kCloseTimeoutMs);
    in->context.reset();
    in->io.reset();
    watch.Arm(-1);
    std::unique_ptr<Input> next;
    int localFailures = 0;  // in a row
    for (int attempt = 0; !next; ++attempt) {
      if (!Pause(args, BackoffMs(attempt))) break;
      if (args.durationMs > 0 && spanned(true) >= args.durationMs) break;
      auto candidate = std::make_unique<Input>();
      std::string why;
      bool local = false;
      const Opened opened =
          OpenInput(args, true, candidate.get(), &watch, &why, &local);
      if (opened == Opened::kStopped) break;
      if (opened == Opened::kOk) {
        next = std::move(candidate);
        break;
      }
      // A failure of this machine's does not pass with the source's
      // outage: the recording ends, so that whoever runs it sees it.
      localFailures = local ? localFailures + 1 : 0;
      if (localFailures == kLocalFailureTries) {
        *error =
            why + "; gave up after " + std::to_string(localFailures) + " tries";
        failed = sourceFailed = true;
        break;
      }
      // Said for the first tries, then about once a minute.
      if (local || attempt < 4 || attempt % kTriesPerNotice == 0) {
        Notice(args,
               why + "; trying again in " + Seconds(BackoffMs(attempt + 1)));
      }
    }
    if (failed) break;
    if (!next) {
      out.ending = StopRequested(args) ? "stopped while the source was lost"
                                       : "its duration was reached while the "
                                         "source was lost";
      break;
    }
    if (!SameCodecs(in->codecs, next->codecs)) {
      *error = name + ": the source came back with " +
               DescribeStreamCodecs(next->codecs) + " in place of " +
               DescribeStreamCodecs(in->codecs) + "; the recording ends there";
      failed = sourceFailed = true;
      break;
    }
    const std::int64_t gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() -
                                                              lostAt)
            .count();
    Notice(args, name + ": source back after " + Seconds(gap) +
                     "; the recording goes on in the same stream");
    ++out.reconnections;
    Observe(args, RecordingEvent::Kind::kSourceOpened);
    in = std::move(next);
    // Its times count from when its media arrived, not from when the
    // open began: a camera may take a while to send once it answers.
    sessionStart = std::max(in->arrivalMs + wallOffset, lastMs + 1);
  }
  // What an outage of the store left held goes in now, or is said lost;
  // also when the source failed, as the held groups are not its fault.
  if ((!failed || sourceFailed) && !committer.Drain()) {
    *error = failed ? *error + "; " + committer.error() : committer.error();
    failed = true;
  }
  committer.SetMotion(nullptr);
  if (motion) AddMotionStats(&out.motion, motion->stats());

  if (failed) {
    if (out.commits > 0) {
      *error += "; " + RecordStore::StoreDisplayName(args.db) +
                " holds the recording up to " +
                FormatTime(committer.committedLast());
    } else {
      *error +=
          "; " + RecordStore::StoreDisplayName(args.db) + " is left as it was";
    }
    return false;
  }
  if (out.commits == 0) {
    *error = name + ": " +
             (out.ending == "stopped" ? "stopped before" : "ended before") +
             " anything was recorded; " +
             RecordStore::StoreDisplayName(args.db) + " is left as it was";
    return false;
  }
  *outcome = out;
  return true;
}

std::string DescribeRecording(const RecordRequest& args,
                              const RecordOutcome& outcome) {
  const RecordGrouper::Stats& s = outcome.stats;
  std::string text = "recorded " + InputText(args.input) + " into " +
                     RecordStore::StoreDisplayName(args.db) + "\n";
  text += "stream: " + FormatStreamId(outcome.stream) +
          (outcome.extended ? " (extended)" : " (new)") + "\n";
  if (args.startFromInput) {
    text += "start: " + FormatTime(outcome.start) +
            " (the input's creation time)\n";
  }
  text += "codecs: " + DescribeStreamCodecs(outcome.codecs) + "\n";
  if (args.motion) {
    text += "motion: stream " + FormatStreamId(outcome.motionStream) + ", " +
            std::to_string(outcome.motion.analysed) + " pictures analysed (" +
            std::to_string(outcome.motion.resets) + " global changes)\n";
  }
  // What the store holds: groups dropped from memory are not counted in.
  text += "records: " + std::to_string(s.records - outcome.droppedRecords) +
          " (key frames " +
          std::to_string(s.keyFrameRecords - outcome.droppedKeyFrameRecords) +
          "), in " + std::to_string(outcome.commits) + " commits\n";
  if (outcome.droppedRecords != 0) {
    text += "lost: " + std::to_string(outcome.droppedRecords) +
            " records held in memory while the store could not take them, "
            "past what memory holds\n";
  }
  text += "entries: video " + std::to_string(s.videoEntries) + ", audio " +
          std::to_string(s.audioEntries) + ", data " +
          std::to_string(s.dataEntries) + "\n";
  if (s.records != 0) {
    text += "time: " + FormatTime(s.firstTime) + " to " +
            FormatTime(s.lastTime) + "\n";
  }
  if (outcome.reconnections != 0) {
    text += "source lost and back: " + std::to_string(outcome.reconnections) +
            " times (gaps in the stream)\n";
  }
  if (outcome.timestampJumps != 0) {
    text += "timestamp jumps: " + std::to_string(outcome.timestampJumps) +
            " (left out of the times)\n";
  }
  if (!outcome.ending.empty() && outcome.ending != "the input ended") {
    text += "ended: " + outcome.ending + "\n";
  }
  return text;
}

}  // namespace HostMedia
}  // namespace Nimbo
