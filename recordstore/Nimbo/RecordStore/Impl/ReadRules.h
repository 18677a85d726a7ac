// The read rules of every engine (Database.h: where a read starts, which
// streams take part, backward key-frame groups, key-frame-only reads, the
// merge by time then StreamId, supersede, failures) over a cursor source of
// one engine. RuleReader<Source> calls its source directly, so that an
// engine's per-record steps inline into MoveNext and ReadRecord.
//
// A Source provides:
//   struct Cursor : RuleCursor { ... };  // one scan of one stream
//   const std::string& display() const;  // the store's name for messages
//   bool BeginRead(std::string* why);    // before a read's first look-up
//   bool FindStream(const StreamId&, bool* found, std::int64_t* key,
//                   std::string* why);
//   bool Seek(SeekTo, std::int64_t key, std::int64_t time, std::int64_t id,
//             bool* found, std::int64_t* foundTime, std::int64_t* foundId,
//             std::string* why);
//   bool InitCursor(Cursor*, std::string* why);     // once per new cursor
//   bool Scan(Cursor*, bool keysOnly, std::int64_t fromTime,
//             std::int64_t fromId, std::int64_t toTime, std::int64_t toId,
//             std::string* why);  // ascending, both ends inclusive
//   bool Step(Cursor*, std::string* why);
//   bool Record(Cursor*, const std::uint8_t** body, std::size_t* size,
//               bool* key, std::string* why);  // the row's columns
//   std::int64_t RecordId(const Cursor*);      // for messages
//   void Release(Cursor*);                     // the read is over
// Scan and Step set the cursor's `hasRow`, and `time` when on a row. A false
// answer fails the read; `why` then says what failed ("cannot read: ...").
// The body stays valid until the next Step, Scan or Release of its cursor.
//
// Used on one thread at a time (the ReadQuery's thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Ferrow/ReadCondition.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Impl/Reader.h"
#include "Nimbo/RecordStore/Impl/RecordCodec.h"
#include "Nimbo/RecordStore/Impl/StoreLog.h"

namespace Nimbo {
namespace RecordStore {

// The positions a read looks up: the last key-frame record or the last
// record at or before (time, id), the first record at or after it.
enum class SeekTo { kPrecedingKey, kPrecedingRecord, kFollowingRecord };

// What the rules keep per stream of a read.
struct RuleCursor {
  StreamId streamId;
  std::int64_t key = 0;    // the stream's key in the store
  bool hasRow = false;     // the scan is on a row
  std::int64_t time = 0;   // of that row (of the last one once it ended)
  bool timeKnown = false;  // a row was seen in this read

  // Backward reads: the time of the group's first record (the merge key),
  // where the group starts (the next group ends just before it), whether no
  // further group follows, and whether no key frame lies below.
  std::int64_t groupTime = 0;
  std::int64_t groupStartTime = 0;
  std::int64_t groupStartId = 0;
  bool lastGroup = true;
  bool noKeysBelow = false;
  // Backward reads: a key frame of the stream lies above the groups read so
  // far (so the records below its first key frame are not delivered), and
  // whether that was looked up.
  bool keysAbove = false;
  bool keysChecked = false;
};

template <class Source>
class RuleReader final : public Reader {
 public:
  using Cursor = typename Source::Cursor;

  template <class... Args>
  explicit RuleReader(Args&&... args) : source_(std::forward<Args>(args)...) {}
  ~RuleReader() override { End(); }
  RuleReader(const RuleReader&) = delete;
  RuleReader& operator=(const RuleReader&) = delete;

  Source& source() { return source_; }

  // One cursor up front, so that a store whose scans cannot be set up is
  // refused when the reader opens rather than at its first read.
  bool Prepare(std::string* why) { return AcquireCursor(why) != nullptr; }

  void Start(const ReadCondition& condition,
             const std::atomic<std::uint64_t>* generation,
             std::uint64_t mine) override;
  void End() override;
  int ReadRecord(SerialBuffer& buffer) override;
  int MoveNext() override;

 private:
  static constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

  bool Superseded() const {
    return generation_ != nullptr &&
           generation_->load(std::memory_order_acquire) != mine_;
  }
  void Fail(const std::string& what, const Cursor* cursor);
  Cursor* AcquireCursor(std::string* why);
  bool Seek(SeekTo to, std::int64_t key, std::int64_t time, std::int64_t id,
            bool* found, std::int64_t* foundTime, std::int64_t* foundId);
  bool Scan(Cursor* c, std::int64_t fromTime, std::int64_t fromId,
            std::int64_t toTime, std::int64_t toId);
  // Positions a forward read's cursor, or leaves it without a row when its
  // stream has no record in [beginTime, endTime].
  bool StartForward(Cursor* c, std::int64_t beginTime, std::int64_t endTime);
  bool StartGroup(Cursor* c, std::int64_t toTime, std::int64_t toId);
  // The stream's first key frame after (time, id), for a stream with no key
  // frame at or before it: `*found` false when it has none there either.
  bool FollowingKey(Cursor* c, std::int64_t time, std::int64_t id, bool* found,
                    std::int64_t* keyTime, std::int64_t* keyId);
  void Choose();

  Source source_;
  std::vector<std::unique_ptr<Cursor>> cursors_;  // the pool; grows
  std::size_t count_ = 0;      // cursors of the running read, in StreamId order
  Cursor* current_ = nullptr;  // the cursor on the current record, or null
  bool failed_ = false;
  bool forward_ = true;
  bool keysOnly_ = false;
  std::int64_t endTime_ = 0;
  const std::atomic<std::uint64_t>* generation_ = nullptr;
  std::uint64_t mine_ = 0;
  std::string why_;  // the source's last failure
};

template <class Source>
void RuleReader<Source>::Fail(const std::string& what, const Cursor* cursor) {
  failed_ = true;
  std::string text = source_.display() + ": " + what;
  if (cursor != nullptr) {
    text += " (stream " + cursor->streamId.guid.ToString() + ":" +
            std::to_string(cursor->streamId.index);
    if (cursor->timeKnown) text += ", time " + std::to_string(cursor->time);
    text += ")";
  }
  NIMBO_STORE_FAILURE(text);
}

template <class Source>
typename RuleReader<Source>::Cursor* RuleReader<Source>::AcquireCursor(
    std::string* why) {
  if (count_ < cursors_.size()) return cursors_[count_].get();
  auto c = std::make_unique<Cursor>();
  if (!source_.InitCursor(c.get(), why)) return nullptr;
  cursors_.push_back(std::move(c));
  return cursors_.back().get();
}

template <class Source>
bool RuleReader<Source>::Seek(SeekTo to, std::int64_t key, std::int64_t time,
                              std::int64_t id, bool* found,
                              std::int64_t* foundTime, std::int64_t* foundId) {
  if (!source_.Seek(to, key, time, id, found, foundTime, foundId, &why_)) {
    Fail(why_, nullptr);
    return false;
  }
  return true;
}

template <class Source>
bool RuleReader<Source>::Scan(Cursor* c, std::int64_t fromTime,
                              std::int64_t fromId, std::int64_t toTime,
                              std::int64_t toId) {
  if (!source_.Scan(c, keysOnly_, fromTime, fromId, toTime, toId, &why_)) {
    Fail(why_, c);
    return false;
  }
  if (c->hasRow) c->timeKnown = true;
  return true;
}

template <class Source>
bool RuleReader<Source>::StartGroup(Cursor* c, std::int64_t toTime,
                                    std::int64_t toId) {
  bool found = false;
  std::int64_t t = 0;
  std::int64_t id = 0;
  if (!c->noKeysBelow) {
    if (!Seek(SeekTo::kPrecedingKey, c->key, toTime, toId, &found, &t, &id)) {
      return false;
    }
    c->noKeysBelow = !found;
    if (found) c->keysAbove = true;
  }
  if (!found) {
    if (keysOnly_) {
      c->hasRow = false;
      return true;
    }
    // Below the first key frame of a stream that has one nothing decodes:
    // the read ends there. Only a stream without any key frame reads its
    // records one by one.
    if (!c->keysAbove && !c->keysChecked) {
      c->keysChecked = true;
      if (!FollowingKey(c, toTime, toId, &c->keysAbove, &t, &id)) return false;
    }
    if (c->keysAbove) {
      c->hasRow = false;
      return true;
    }
    if (!Seek(SeekTo::kPrecedingRecord, c->key, toTime, toId, &found, &t,
              &id)) {
      return false;
    }
    if (!found || t < endTime_) {
      c->hasRow = false;
      return true;
    }
    toTime = t;
    toId = id;
  }
  c->groupStartTime = t;
  c->groupStartId = id;
  c->lastGroup = t <= endTime_;
  if (!Scan(c, t, id, toTime, toId)) return false;
  c->groupTime = c->time;
  return true;
}

template <class Source>
void RuleReader<Source>::Start(const ReadCondition& condition,
                               const std::atomic<std::uint64_t>* generation,
                               std::uint64_t mine) {
  generation_ = generation;
  mine_ = mine;
  failed_ = false;
  current_ = nullptr;
  count_ = 0;
  forward_ = condition.direction != 0;
  keysOnly_ = condition.mode == kModeKeyFramesOnly;
  endTime_ = condition.endTime;
  const std::int64_t beginTime = condition.beginTime;
  if (forward_ ? condition.endTime < beginTime
               : beginTime < condition.endTime) {
    return;
  }
  if (!source_.BeginRead(&why_)) {
    Fail(why_, nullptr);
    return;
  }

  // The union of both sets, in StreamId order: a stream in both is read
  // once.
  auto a = condition.streamSet1.begin();
  auto b = condition.streamSet2.begin();
  const auto aEnd = condition.streamSet1.end();
  const auto bEnd = condition.streamSet2.end();
  while (a != aEnd || b != bEnd) {
    StreamId id;
    if (b == bEnd || (a != aEnd && *a < *b)) {
      id = *a++;
    } else {
      if (a != aEnd && *a == *b) ++a;
      id = *b++;
    }
    bool found = false;
    std::int64_t key = 0;
    if (!source_.FindStream(id, &found, &key, &why_)) {
      Fail(why_, nullptr);
      return;
    }
    if (!found) continue;  // not a stream of this store
    Cursor* c = AcquireCursor(&why_);
    if (c == nullptr) {
      Fail(why_, nullptr);
      return;
    }
    ++count_;
    c->streamId = id;
    c->key = key;
    c->hasRow = false;
    c->timeKnown = false;
    c->noKeysBelow = false;
    c->keysAbove = false;
    c->keysChecked = false;
    c->lastGroup = true;
  }

  // A stream takes part only with a record inside the range: without one,
  // its key-frame lead-in (or a backward read's last group) would be a clip
  // of a time it did not record.
  for (std::size_t i = 0; i < count_; ++i) {
    Cursor* c = cursors_[i].get();
    if (forward_) {
      if (!StartForward(c, beginTime, condition.endTime)) return;
      continue;
    }
    bool found = false;
    std::int64_t t = 0;
    std::int64_t id = 0;
    if (!Seek(SeekTo::kPrecedingRecord, c->key, beginTime, kMax, &found, &t,
              &id)) {
      return;
    }
    if (!found || t < endTime_) continue;
    if (!StartGroup(c, beginTime, kMax)) return;
  }
  Choose();
}

template <class Source>
bool RuleReader<Source>::StartForward(Cursor* c, std::int64_t beginTime,
                                      std::int64_t endTime) {
  bool found = false;
  std::int64_t t = 0;
  std::int64_t id = 0;
  if (!Seek(SeekTo::kFollowingRecord, c->key, beginTime, kMin, &found, &t,
            &id)) {
    return false;
  }
  if (!found || t > endTime) return true;  // takes no part
  // The lead-in: from the last key frame at or before beginTime.
  if (!Seek(SeekTo::kPrecedingKey, c->key, beginTime, kMax, &found, &t, &id)) {
    return false;
  }
  if (!found) {
    // Records before a stream's first key frame cannot be decoded: the read
    // starts at that key frame (a stream whose start was cut mid-group, by
    // a crash or an older prune). A stream without any key frame starts at
    // its first record at or after beginTime.
    if (!FollowingKey(c, beginTime, kMin, &found, &t, &id)) return false;
    if (found && t > endTime) {
      c->hasRow = false;  // nothing decodable inside the range
      return true;
    }
    if (!found) {
      t = beginTime;
      id = kMin;
    }
  }
  return Scan(c, t, id, endTime, kMax);
}

template <class Source>
bool RuleReader<Source>::FollowingKey(Cursor* c, std::int64_t time,
                                      std::int64_t id, bool* found,
                                      std::int64_t* keyTime,
                                      std::int64_t* keyId) {
  // A key-frame scan's first row; the caller's own scan replaces it.
  if (!source_.Scan(c, true, time, id, kMax, kMax, &why_)) {
    Fail(why_, c);
    return false;
  }
  *found = c->hasRow;
  if (*found) {
    *keyTime = c->time;
    *keyId = source_.RecordId(c);
  }
  c->hasRow = false;
  return true;
}

template <class Source>
void RuleReader<Source>::Choose() {
  current_ = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    Cursor* c = cursors_[i].get();
    if (!c->hasRow) continue;
    // Strict comparisons: on equal times the earlier StreamId wins.
    if (current_ == nullptr ||
        (forward_ ? c->time < current_->time
                  : c->groupTime > current_->groupTime)) {
      current_ = c;
    }
  }
}

template <class Source>
void RuleReader<Source>::End() {
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    Cursor* c = cursors_[i].get();
    source_.Release(c);
    c->hasRow = false;
  }
  count_ = 0;
  current_ = nullptr;
  generation_ = nullptr;
}

template <class Source>
int RuleReader<Source>::ReadRecord(SerialBuffer& buffer) {
  if (Superseded()) return DbNoMoreRecords;
  if (failed_) return DbRecordFailure;
  if (current_ == nullptr) return DbNoMoreRecords;
  const std::uint8_t* body = nullptr;
  std::size_t size = 0;
  bool key = false;
  if (!source_.Record(current_, &body, &size, &key, &why_)) {
    Fail(why_, current_);
    return DbRecordFailure;
  }
  // The entries point into the source's row: it stays put until MoveNext
  // steps the cursor, and a record only has to last until the next call.
  switch (DecodeRecordBody(body, size, current_->streamId, current_->time, key,
                           buffer, BodyBytes::kBorrow)) {
    case DecodeResult::kOk:
      return 0;
    case DecodeResult::kInvalid:
      Fail("a record body that does not decode (record " +
               std::to_string(source_.RecordId(current_)) + ")",
           current_);
      return DbRecordFailure;
    case DecodeResult::kNoMemory:
      Fail("no memory for a record", current_);
      return DbRecordFailure;
  }
  return DbRecordFailure;
}

template <class Source>
int RuleReader<Source>::MoveNext() {
  if (Superseded()) return DbNoMoreRecords;
  if (failed_) return DbRecordFailure;
  if (current_ == nullptr) return DbNoMoreRecords;
  Cursor* c = current_;
  if (!source_.Step(c, &why_)) {
    Fail(why_, c);
    return DbRecordFailure;
  }
  if (forward_) {
    // A read of one stream (the usual case) has nothing to merge.
    if (count_ != 1) {
      Choose();
    } else if (!c->hasRow) {
      current_ = nullptr;
    }
  } else if (!c->hasRow) {
    // The group is done: the stream's next group competes with the others.
    if (!c->lastGroup &&
        !StartGroup(c, c->groupStartTime, c->groupStartId - 1)) {
      return DbRecordFailure;
    }
    Choose();
  }
  return current_ != nullptr ? 0 : DbNoMoreRecords;
}

}  // namespace RecordStore
}  // namespace Nimbo
