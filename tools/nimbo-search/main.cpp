// nimbo-search: records media into a record store, lists its streams,
// searches them through the search media service, exports clips and removes
// old recordings.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "Nimbo/HostMedia/Ffmpeg.h"
#include "nimbo-search/Args.h"
#include "nimbo-search/Commands.h"
#include "nimbo-search/Interrupt.h"
#include "nimbo-search/MotionCommands.h"
#include "nimbo-search/StoreCommands.h"

namespace {

int Run(int argc, char** argv) {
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
  int rc = 0;
  switch (inv.command) {
    case Invocation::Command::kRecord:
      rc = nimbo_search::RunRecord(inv.record);
      break;
    case Invocation::Command::kStreams:
      rc = nimbo_search::RunStreams(inv.streams);
      break;
    case Invocation::Command::kSearch:
      rc = nimbo_search::RunSearch(inv.search);
      break;
    case Invocation::Command::kPrune:
      rc = nimbo_search::RunPrune(inv.prune);
      break;
    case Invocation::Command::kFrames:
      rc = nimbo_search::RunFrames(inv.frames);
      break;
    case Invocation::Command::kDemo:
      rc = nimbo_search::RunDemo(inv.demo);
      break;
    case Invocation::Command::kMotion:
      rc = nimbo_search::RunMotion(inv.motion);
      break;
    case Invocation::Command::kMotionScan:
      rc = nimbo_search::RunMotionScan(inv.motionScan);
      break;
    case Invocation::Command::kMigrate:
      rc = nimbo_search::RunMigrate(inv.storePair);
      break;
    case Invocation::Command::kBackup:
      rc = nimbo_search::RunBackup(inv.storePair);
      break;
    case Invocation::Command::kVersion:
      std::printf("nimbo-search %s\n", NIMBO_VERSION);
      return 0;
    case Invocation::Command::kHelp:
      std::fputs(nimbo_search::HelpText(inv.helpTopic).c_str(), stdout);
      return 0;
  }
  return nimbo_search::InterruptExitCode(rc);
}

}  // namespace

// Nothing is thrown past here: what a library throws (out of memory, JSON
// it cannot write) ends the command with one line and exit code 1, not an
// abort.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return nimbo_search::Fail("out of memory");
  } catch (const std::exception& e) {
    return nimbo_search::Fail(std::string("unexpected error: ") + e.what());
  } catch (...) {
    return nimbo_search::Fail("unexpected error");
  }
}
