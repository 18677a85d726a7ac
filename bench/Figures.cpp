/*
 * Keeps a copy of the benchmark runs as they are reported to the console, then judges them against
 * a list of registered figures. AddFigure fills that list, and table rows follow the order of
 * registration. Finalize does the matching and counting, so it sees only what ReportRuns stored
 * before it. The Markdown table goes to the output stream and, when a path is set, to a file as
 * well.
 */
#include "Figures.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace NimboBench {
namespace {

// A function-local static is built on first use, so figures can be registered from static
// initializers in other source files, whatever order those run in.
std::vector<Figure>& Registry() {
  static std::vector<Figure> figures;
  return figures;
}

// Keeps three significant digits: 0.98765 gives 0.988 and 1234.5 gives 1.23e+03.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

std::string TargetText(const Figure& f) {
  switch (f.goal) {
    case Goal::kAtLeast:
      return ">= " + Number(f.limit);
    case Goal::kAtMost:
      return "<= " + Number(f.limit);
    case Goal::kNone:
      break;
  }
  return "";
}

// The slash test keeps longer names apart: a figure for Parse accepts Parse/64 but not ParseAll.
bool NameMatches(const std::string& name, const std::string& run) {
  if (name == run) return true;
  return name.size() > run.size() && name.compare(0, run.size(), run) == 0 &&
         name[run.size()] == '/';
}

// The run that stands for `f`: its median over repetitions when there are
// any, else its only run.
const benchmark::BenchmarkReporter::Run* Find(
    const std::vector<benchmark::BenchmarkReporter::Run>& runs,
    const Figure& f) {
  const benchmark::BenchmarkReporter::Run* found = nullptr;
  for (const auto& run : runs) {
    if (!NameMatches(run.run_name.str(), f.run)) continue;
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) {
      // A median wins even when single repetitions came earlier; other aggregates, such as the
      // mean, never stand for the figure.
      if (run.aggregate_name == "median") return &run;
      continue;
    }
    if (found == nullptr) found = &run;
  }
  return found;
}

}  // namespace

bool AddFigure(Figure figure) {
  Registry().push_back(std::move(figure));
  return true;
}

const std::vector<Figure>& Figures() { return Registry(); }

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  runs_.insert(runs_.end(), runs.begin(), runs.end());
}

void SummaryReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::ostringstream table;
  table << "| figure | benchmark | value | target | result |\n"
        << "|---|---|---|---|---|\n";
  missed_ = 0;
  int met = 0;
  int targets = 0;
  for (const Figure& f : Figures()) {
    if (f.goal != Goal::kNone) ++targets;
    const Run* run = Find(runs_, f);
    std::string value;
    std::string result;
    if (run == nullptr) {
      result = "not run";
    } else if (run->error_occurred) {
      result = "skipped: " + run->error_message;
    } else {
      const auto counter = run->counters.find(f.counter);
      if (counter == run->counters.end()) {
        result = "no counter " + f.counter;
      } else {
        const double v = counter->second.value;
        value = Number(v);
        // Compares the unrounded value, so 1.996 misses a minimum of 2 although the table shows 2.
        const bool ok =
            f.goal == Goal::kNone ||
            (f.goal == Goal::kAtLeast ? v >= f.limit : v <= f.limit);
        if (f.goal != Goal::kNone) {
          result = ok ? "met" : "MISSED";
          ++(ok ? met : missed_);
        }
      }
      if (!run->report_label.empty()) {
        result += (result.empty() ? "" : "; ") + run->report_label;
      }
    }
    table << "| " << f.what << " | `" << f.run << "` " << f.counter << " | "
          << value << " | " << TargetText(f) << " | " << result << " |\n";
  }
  std::ostream& out = GetOutputStream();
  out << "\nFigures of this run (each against its baseline measured in the "
         "same run):\n\n"
      << table.str() << "\n"
      << "Targets: " << met << " met, " << missed_ << " missed, "
      << targets - met - missed_ << " without a value in this run.\n";
  if (!markdownPath_.empty()) {
    std::ofstream file(markdownPath_);
    file << table.str();
    if (!file) GetErrorStream() << "cannot write " << markdownPath_ << "\n";
  }
}

}  // namespace NimboBench
