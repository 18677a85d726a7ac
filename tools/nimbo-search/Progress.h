// A one-line progress bar on standard error, drawn only when standard error
// is a terminal and at most ten times a second. Used from one thread; the
// destructor clears the line.
#pragma once

#include <chrono>
#include <string>

namespace nimbo_search {

class Progress {
 public:
  explicit Progress(std::string label);
  ~Progress();

  // `fraction` from 0 to 1, or below 0 when unknown; `detail` follows the
  // bar.
  void Update(double fraction, const std::string& detail);
  // Clears the line.
  void Finish();

 private:
  const std::string label_;
  const bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace nimbo_search
