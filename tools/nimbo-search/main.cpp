// nimbo-search: records media into a record store, lists its streams,
// searches them through the search media service and exports clips.
#include <cstdio>
#include <string>

#include "Nimbo/HostMedia/Ffmpeg.h"
#include "nimbo-search/Args.h"
#include "nimbo-search/Commands.h"
#include "nimbo-search/Interrupt.h"

int main(int argc, char** argv) {
  using nimbo_search::Invocation;
  nimbo_search::Invocation inv;
  std::string error;
  if (!nimbo_search::ParseArguments(argc, argv, &inv, &error)) {
    std::fprintf(stderr, "nimbo-search: %s\n%s", error.c_str(),
                 nimbo_search::UsageText(argc >= 2 ? argv[1] : "").c_str());
    return 2;
  }
  Nimbo::HostMedia::QuietFfmpegLog();
  nimbo_search::InstallInterruptHandler();
  switch (inv.command) {
    case Invocation::Command::kRecord:
      return nimbo_search::RunRecord(inv.record);
    case Invocation::Command::kStreams:
      return nimbo_search::RunStreams(inv.streams);
    case Invocation::Command::kSearch:
      return nimbo_search::RunSearch(inv.search);
    case Invocation::Command::kDemo:
      return nimbo_search::RunDemo(inv.demo);
    case Invocation::Command::kHelp:
      break;
  }
  std::fputs(nimbo_search::HelpText(inv.helpTopic).c_str(), stdout);
  return 0;
}
