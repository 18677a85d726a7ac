/*
 * Turns the record command's limits into a retention policy and, if the store can keep it, creates
 * a keeper wired to the recording. The request's observer is replaced by one that reports each
 * committed stream to the keeper and nudges it, then passes every event on to the previous
 * observer.
 */
#include "nimbo-search/RecordRetention.h"

#include <cstdio>
#include <utility>

namespace nimbo_search {

using Nimbo::HostMedia::RecordingEvent;
using Nimbo::RecordStore::RetentionKeeper;
using Nimbo::RecordStore::RetentionPolicy;

std::unique_ptr<RetentionKeeper> StartRetention(
    const RecordArgs& args, Nimbo::HostMedia::RecordRequest* request,
    std::string* error) {
  error->clear();
  RetentionPolicy policy;
  policy.keepDays = args.keepDays;
  policy.keepBytes = args.keepBytes;
  policy.minFree = args.minFree;
  policy.minFreePercent = args.minFreePercent;
  if (!policy.Any()) return nullptr;
  if (!Nimbo::RecordStore::CheckRetention(args.db, policy, error)) {
    return nullptr;
  }
  RetentionKeeper::Options options;
  options.store = args.db;
  options.policy = policy;
  // The per-stream limits cover the recorded stream, known at the first
  // commit (its motion stream goes with the store's floor only).
  if (args.hasStream) options.streams.push_back(args.stream);
  options.streamsFromCommits = true;
  options.notice = [](const std::string& line) {
    std::fprintf(stderr, "nimbo-search: %s\n", line.c_str());
  };
  auto keeper = std::make_unique<RetentionKeeper>(std::move(options));
  // The observer holds a plain pointer because ownership goes to the caller. The previous observer
  // is moved out first, as the assignment below overwrites it.
  RetentionKeeper* k = keeper.get();
  auto inner = std::move(request->observe);
  request->observe = [k, inner](const RecordingEvent& e) {
    if (e.kind == RecordingEvent::Kind::kCommitted) {
      k->AddStream(e.stream);
      k->Nudge();
    }
    if (inner) inner(e);
  };
  return keeper;
}

}  // namespace nimbo_search
