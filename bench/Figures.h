// Figures are the numbers a benchmark exists to show: one counter of one of
// its runs, usually a ratio to a baseline measured in the same run, with the
// target it aims at. Benchmarks register their figures next to themselves;
// after the run, the summary prints every figure with its target and whether
// the run met it (and, with --nimbo_summary=FILE, writes them as a Markdown
// table for the documentation).
//
// Registration happens during static initialisation or before the
// benchmarks run; nothing here is shared between threads.
#pragma once

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace NimboBench {

enum class Goal {
  kNone,     // shown for information
  kAtLeast,  // met when value >= limit
  kAtMost,   // met when value <= limit
};

struct Figure {
  std::string run;      // benchmark name, or a prefix ending before a '/'
  std::string counter;  // counter of that run
  std::string what;     // one line for a reader
  Goal goal = Goal::kNone;
  double limit = 0;
};

// Returns true, so that a file can register at namespace scope:
//   const bool kRegistered = NimboBench::AddFigure({...});
bool AddFigure(Figure figure);
const std::vector<Figure>& Figures();

// A console reporter that keeps the runs and prints the figures at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(std::string markdownPath)
      : markdownPath_(std::move(markdownPath)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // The number of figures whose target the run missed.
  int Missed() const { return missed_; }

 private:
  std::string markdownPath_;
  std::vector<Run> runs_;
  int missed_ = 0;
};

}  // namespace NimboBench
