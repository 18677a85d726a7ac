/*
 * Turns FFmpeg error codes into text, closes and frees output contexts, and sets FFmpeg's
 * process-wide log level.
 */
#include "Nimbo/HostMedia/Ffmpeg.h"

#include <cstdlib>

namespace Nimbo {
namespace HostMedia {

std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

void OutputCloser::operator()(AVFormatContext* c) const {
  if (c == nullptr) return;
  if (c->oformat != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) {
    // avformat_free_context leaves pb alone, so the file must be closed first, while c still holds
    // it.
    avio_closep(&c->pb);
  }
  avformat_free_context(c);
}

void QuietFfmpegLog() {
  av_log_set_level(std::getenv("NIMBO_FFMPEG_LOG") != nullptr ? AV_LOG_VERBOSE
                                                              : AV_LOG_FATAL);
}

}  // namespace HostMedia
}  // namespace Nimbo
