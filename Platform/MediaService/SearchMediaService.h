// SearchMediaService streams recorded media that a database search finds.
//
// The host constructs it on a Ferrow::Database, registers an observer, sets
// its identifiers, then calls Create and Start and steers the search with
// StartStream and StopStream. The database calls OnDatabaseQueryResultStream
// on its own thread; the service reads the result record by record, turns
// each record into media frames and hands them to the observer, pausing while
// the observer is busy or the host has paused, and ends each read with an
// end-of-stream frame.
//
// Threads: control operations come from the host's threads, the delivery loop
// runs on the database's thread. One lock (the Service's Cs) guards the
// condition, the flags and the pause state (GUARDED_BY below, which clang's
// -Wthread-safety checks) and every write of the observer, the stop flag and
// the identifiers; the loop polls those without it (atomics), and never
// holds the lock across a wait or a call to the observer. No exception leaves
// an operation: an allocation failure answers ResultNoMemory (131).
//
// Destruction: Destroy (also run by the destructor) makes teardown safe in
// this order:
//  1. Stop sets the stop flag, which ends every wait of the delivery loop
//     within 50 ms (busy observer, manual pause); the loop offers the rest of
//     the record it is delivering and then leaves.
//  2. The event is closed. A wait that is still running on it keeps its 50 ms
//     pace and then sees the stop flag.
//  3. The read query is taken out of the service under the lock (no new
//     query can start) and the stop flag is set again there, since a query
//     accepted after step 1 cleared it. The read query is finished outside
//     the lock. Finish ends the database's read and returns only once its
//     thread has left the delivery loop, so once Destroy returns the service
//     touches nothing of the database.
//  4. The current condition is deleted.
// The caller keeps `db` alive until Destroy returns.
//
// A host may call Destroy from inside OnStreamData: Finish is then called on
// the database's own thread and does not wait for itself. The loop then
// offers the rest of the record without waiting and returns to the database
// (its last calls on the result are still inside the database's callback).
// The destructor waits for such a loop to return when it runs on another
// thread; never delete the service from inside OnStreamData.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Nimbo/Base/Event.h"
#include "Nimbo/Base/SerialBuffer.h"
#include "Nimbo/Base/ThreadAnnotations.h"
#include "Nimbo/Ferrow/Database.h"
#include "Nimbo/Ferrow/ReadCondition.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Platform/MediaService/MediaService.h"
#include "Platform/MediaService/PauseState.h"
#include "Platform/MediaService/SearchMediaServiceObserver.h"

namespace Nimbo {

class ReadQueryHelper;

class NIMBO_MEDIA_API SearchMediaService
    : public MediaService,
      public Ferrow::ReadQueryResultObserver {
 public:
  explicit SearchMediaService(Ferrow::Database& db);
  ~SearchMediaService() override;
  SearchMediaService(const SearchMediaService&) = delete;
  SearchMediaService& operator=(const SearchMediaService&) = delete;

  // Finds the database's read query and registers the service with it.
  // ResultAlreadyCreated (116) when created; ResultNoReadQuery (130) when the
  // database has none, ResultNoMemory (131) when its lookup threw (Create
  // may then be tried again).
  int Create() override;
  void Destroy() override;
  int Start() override;
  void Stop() override;

  // Starts a read, adds the command's streams to the running read (same
  // range, mode and direction) or moves it in time (no streams, both ends
  // nonzero). May write the merged streams back into `*command`.
  // ResultNotStarted (124), ResultNoMemory (131), ResultInvalidArgument (133)
  // for a null command, ResultNoReadQuery (130) without a read query, 1 when
  // the database refuses the read.
  int StartStream(Command* command) override;
  // Takes the command's streams out of the running read and re-reads the
  // rest with default options, or stops the service when none is left, the
  // command does not match the running read or `command` is null (then 0).
  // ResultNotStarted (124), ResultNoMemory (131), 1 when the database
  // refuses the re-read.
  //
  // A stop (here, Stop or Destroy) ends the running read after the record
  // it is delivering, also when a query follows before the loop saw the stop.
  // A stopped read gets an end-of-stream frame only when the database's
  // result ends there, with the result's code as for any read (1723 for a
  // record failure, else 0): the host that stopped it knows it was cut.
  int StopStream(Command* command) override;

  // Null unregisters; the observer is not owned. The loop loads the observer
  // before each frame it delivers and before each CheckStreamBuffer poll, so
  // once SetObserver returns the old observer gets at most one more call:
  // the one under way, or one the loop loaded it for just before. A host
  // frees the old observer once Destroy returned, or when SetObserver ran on
  // the loop's thread (from inside that observer's OnStreamData or
  // CheckStreamBuffer) and that call returned. A busy observer that is
  // replaced or removed is not waited for: the next frame goes to the
  // observer registered then.
  void SetObserver(SearchMediaServiceObserver* observer);

  // Each stores its value and returns 1 while the service is not started;
  // else returns 0 and changes nothing.
  int SetSessionId(const std::uint64_t& id);
  std::uint64_t GetSessionId() const;
  int SetClientSessionId(const std::uint64_t& id);
  std::uint64_t GetClientSessionId() const;
  int SetStreamFlowId(const std::uint8_t& id);
  std::uint8_t GetStreamFlowId() const;

  // `manual` nonzero: the host's pause, which holds delivery after the frame
  // being offered until ResumeStream(1) or Stop. Both return 0.
  int PauseStream(int manual);
  int ResumeStream(int manual);
  // 1 while the host's pause holds, else 0.
  int IsManualPauseStream();

 protected:
  // Sends the command's read to the database and makes it current.
  // 0; ResultNoMemory; ResultNoReadQuery (nothing called, nothing changed)
  // without a read query; 1 when the database refuses (the previous
  // condition stays).
  int QueryStreams(const Command& command) EXCLUDES(GetCs());
  static void MergeStreams(StreamSet& target, const StreamSet& source);
  static void EraseStreams(StreamSet& target, const StreamSet& source);
  int IsStopStreaming() const;
  // The pause state, read under the lock; for subclasses and tests.
  PauseState GetPauseState() const EXCLUDES(GetCs());

 private:
  class DeliveryLoop;  // One run of OnDatabaseQueryResultStream.
  class LoopScope;     // Counts the running loops for the destructor.

  // Called on the database's thread, for one result at a time. Always
  // returns 0, also when an exception escaped the database's or the
  // observer's code (the read then ends without an end-of-stream frame).
  int OnDatabaseQueryResultStream(Ferrow::ReadQueryResult* result) override;
  int IsStarted() const EXCLUDES(GetCs());
  // Runs `copy` on the current condition under the lock; false when there
  // is none.
  template <typename Copy>
  bool CopyCurrentCondition(Copy&& copy) const EXCLUDES(GetCs());
  // Stores an identifier unless the service is started: identifiers stay
  // fixed while it runs. Answers 1 when stored, else 0.
  template <typename T>
  int StoreUnlessStarted(std::atomic<T>& field, T value) EXCLUDES(GetCs());
  // The pause state's two moves that a busy observer shares with the
  // host's automatic pause: to StreamPaused unless paused already (either
  // way), and from StreamPaused to StreamResumed.
  void EnterPause() REQUIRES(GetCs());
  void LeavePause() REQUIRES(GetCs());

  // Written under the lock, read without it by the delivery loop (once per
  // frame); atomic.
  std::atomic<SearchMediaServiceObserver*> observer_{nullptr};
  Ferrow::Database* const database_;  // Not owned.
  // Set by Create and taken out by Destroy, both under the lock;
  // QueryStreams calls it under the lock and tests it for null without it
  // first (atomic).
  std::atomic<Ferrow::ReadQuery*> readQuery_{nullptr};
  // Owned; the condition that the database accepted last.
  ReadCondition* currentCondition_ GUARDED_BY(GetCs()) = nullptr;
  // Owned; null only when the constructor found no memory for it.
  ReadQueryHelper* readQueryHelper_ = nullptr;
  Event event_;  // Never signalled; only paces the 50 ms waits.
  // Written under the lock, read without it (the getters, the delivery
  // loop's frames); atomic.
  std::atomic<std::uint8_t> streamFlowId_{0};
  std::atomic<std::uint64_t> clientSessionId_{0};
  std::atomic<std::uint64_t> sessionId_{0};
  std::int32_t created_ GUARDED_BY(GetCs()) = 0;
  std::int32_t started_ GUARDED_BY(GetCs()) = 0;
  // Written under the lock, polled without it by the delivery loop; atomic.
  std::atomic<std::int32_t> stopStreaming_{0};
  // How many Stops there were (incremented under the lock with
  // stopStreaming_, read without it by the loop; atomic). A loop notes it
  // with its condition and is stopped once it moved, even if a later query
  // cleared stopStreaming_ before the loop looked.
  std::atomic<std::uint64_t> stops_{0};
  std::int32_t pauseState_ GUARDED_BY(GetCs()) = StreamRunning;
  // Whether pauseState_ is StreamManualPaused: written with it under the
  // lock, read without it by the delivery loop after every frame, which
  // takes the lock only while the manual pause holds (atomic).
  std::atomic<bool> manualPaused_{false};
  SerialBuffer recordBuffer_;  // Used by the delivery loop only.
  // How many delivery loops run, and on which thread the last one started;
  // the destructor waits for a loop that outlived a Destroy called from
  // inside OnStreamData. (std::mutex carries no capability annotations.)
  std::mutex loopsMutex_;
  std::condition_variable loopsDone_;  // Notified when a loop returns.
  int runningLoops_ = 0;               // Guarded by loopsMutex_.
  std::thread::id loopThread_;         // Guarded by loopsMutex_.
};

}  // namespace Nimbo
