/*
 * Hands out ids from a rising counter and remembers the live ones in a set, both behind one mutex
 * in a registry that is created on first use and never deleted.
 */
#include "Nimbo/Base/MediaId.h"

#include <mutex>
#include <unordered_set>

namespace Nimbo {

namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 1;                  // Guarded by mutex.
  std::unordered_set<std::uint64_t> live;  // Guarded by mutex.
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // Outlives static destructors.
  return *registry;
}

}  // namespace

std::uint64_t CreateMediaId() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  try {
    for (;;) {
      const std::uint64_t id = r.next++;
      // After the largest 64-bit value the counter wraps, and it skips 0 because 0 means no id.
      if (r.next == 0) r.next = 1;
      // The insert fails for an id still live from before a wrap, and the loop then tries the next
      // number.
      if (id != 0 && r.live.insert(id).second) return id;
    }
  } catch (...) {
    return 0;  // No memory: no id; DestroyMediaId(0) is harmless.
  }
}

void DestroyMediaId(std::uint64_t& id) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.erase(id);
  id = 0;
}

bool IsMediaIdLive(std::uint64_t id) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.count(id) != 0;
}

}  // namespace Nimbo
