// The benchmarks' entry point: Google Benchmark's flags, plus
// --nimbo_summary=FILE to write the figures as a Markdown table. Traces are
// off so that no log line lands in a timed loop.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Figures.h"
#include "Nimbo/Base/SysLog.h"

int main(int argc, char** argv) {
  constexpr char kSummaryFlag[] = "--nimbo_summary=";
  std::string summaryPath;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], kSummaryFlag, sizeof kSummaryFlag - 1) == 0) {
      summaryPath = argv[i] + sizeof kSummaryFlag - 1;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  Nimbo::SysLog::SetLevel(Nimbo::SysLog::kError);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  NimboBench::SummaryReporter reporter(summaryPath);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
