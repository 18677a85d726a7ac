/*
 * Redraws one terminal line in place: a carriage return goes back to its start and an escape
 * sequence erases what a longer earlier text left. Update sets drawn_, which starts the rate limit
 * and tells Finish that there is a line to clear.
 */
#include "nimbo-search/Progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace nimbo_search {

Progress::Progress(std::string label)
    : label_(std::move(label)), enabled_(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { Finish(); }

void Progress::Update(double fraction, const std::string& detail) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  drawn_ = true;
  constexpr int kWidth = 30;
  if (fraction < 0) {
    std::fprintf(stderr, "\r%s %s\033[K", label_.c_str(), detail.c_str());
  } else {
    // Keeps kWidth - filled from going negative below; 0.5 gives 15 marks and 15 dots.
    if (fraction > 1) fraction = 1;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %3d%% %s\033[K", label_.c_str(),
                 bar.c_str(), static_cast<int>(fraction * 100), detail.c_str());
  }
  std::fflush(stderr);
}

void Progress::Finish() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace nimbo_search
