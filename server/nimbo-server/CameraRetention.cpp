/*
 * Turns configured limits into retention keepers, for one camera's streams or for the store's free
 * space. Both functions build a policy, have CheckRetention accept it for this store, and only
 * then make the keeper. An unset limit gives null silently; a refused one gives null with the
 * reason in the log and `*inForce`.
 */
#include "nimbo-server/CameraRetention.h"

#include <utility>

#include "Nimbo/HostMedia/MotionRecord.h"

namespace nimbo_server {

using Nimbo::RecordStore::RetentionKeeper;
using Nimbo::RecordStore::RetentionPolicy;

std::unique_ptr<RetentionKeeper> StartCameraRetention(
    const std::string& store, const CameraConfig& camera,
    const std::function<void(const std::string&)>& log, std::string* inForce) {
  RetentionPolicy policy;
  policy.keepDays = camera.keepDays;
  policy.keepBytes = camera.keepBytes;
  if (!policy.Any()) {
    *inForce = "none: every record is kept until the store is pruned";
    return nullptr;
  }
  std::string error;
  if (!Nimbo::RecordStore::CheckRetention(store, policy, &error)) {
    *inForce = "none: " + error;
    log("camera '" + camera.name + "': retention not kept: " + error);
    return nullptr;
  }
  RetentionKeeper::Options options;
  options.store = store;
  options.policy = policy;
  options.streams.push_back(camera.stream);
  // Index 1 is the id Cameras::Apply gives the second URL's feed. It is listed even when no second
  // URL is set, so the limits are still asked for on records made under an earlier configuration.
  Nimbo::StreamId second = camera.stream;
  second.index = 1;
  options.streams.push_back(second);
  Nimbo::StreamId motion;
  Nimbo::HostMedia::MotionStreamOf(camera.stream, &motion);
  options.streams.push_back(motion);
  // Copied, as the notice outlives this call and the `camera` reference.
  const std::string name = camera.name;
  options.notice = [log, name](const std::string& line) {
    log("camera '" + name + "': " + line);
  };
  *inForce = "kept by the daemon:";
  // With 7 days and a keepSize of "20GB" the sentence ends "records older than 7 days go; the
  // oldest go beyond 20GB per stream".
  if (policy.keepDays > 0) {
    *inForce +=
        " records older than " + std::to_string(policy.keepDays) + " days go";
  }
  if (policy.keepBytes > 0) {
    *inForce += std::string(policy.keepDays > 0 ? ";" : "") +
                " the oldest go beyond " + camera.keepSize + " per stream";
  }
  return std::make_unique<RetentionKeeper>(std::move(options));
}

std::unique_ptr<RetentionKeeper> StartStoreFloor(
    const std::string& store, const std::string& minFree,
    const std::function<void(const std::string&)>& log, std::string* inForce) {
  if (minFree.empty()) {
    *inForce = "none";
    return nullptr;
  }
  RetentionKeeper::Options options;
  options.store = store;
  std::string error;
  // Parsing fills the policy that the check then reads, so the order matters; either failure
  // leaves its reason in `error`.
  if (!Nimbo::RecordStore::ParseMinFree(minFree, &options.policy, &error) ||
      !Nimbo::RecordStore::CheckRetention(store, options.policy, &error)) {
    *inForce = "none: " + error;
    log("store: min-free not kept: " + error);
    return nullptr;
  }
  options.notice = [log](const std::string& line) { log("store: " + line); };
  *inForce = minFree;
  return std::make_unique<RetentionKeeper>(std::move(options));
}

}  // namespace nimbo_server
