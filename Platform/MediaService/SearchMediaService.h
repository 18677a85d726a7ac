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
// condition, the flags and the pause state; the loop polls the stop flag and
// the observer without it.
//
// Destruction: Destroy (also run by the destructor) stops the service, closes
// its event and finishes the read query. Finish ends the database's read and
// guarantees no further call into the service, so once Destroy returns the
// service touches nothing of the database. The caller keeps `db` alive until
// Destroy returns. A host may call Destroy from inside OnStreamData.
#pragma once

#include <atomic>
#include <cstdint>

#include "Nimbo/Base/Event.h"
#include "Nimbo/Base/SerialBuffer.h"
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
  // database has none (Create may then be tried again).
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
  // Takes the command's streams out of the running read, or stops the
  // service when none is left, the range differs or `command` is null.
  int StopStream(Command* command) override;

  // Null unregisters. A replaced observer may still receive the frame that
  // is being delivered when SetObserver returns.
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
  // 0; ResultNoMemory; ResultNoReadQuery; 1 when the database refuses.
  int QueryStreams(const Command& command);
  static void MergeStreams(StreamSet& target, const StreamSet& source);
  static void EraseStreams(StreamSet& target, const StreamSet& source);
  int IsStopStreaming() const;
  // The pause state, read under the lock; for subclasses and tests.
  PauseState GetPauseState() const;

 private:
  // Called on the database's thread. Returns 0.
  int OnDatabaseQueryResultStream(Ferrow::ReadQueryResult* result) override;

  // Read without the lock by the delivery loop; written under the lock.
  std::atomic<SearchMediaServiceObserver*> observer_{nullptr};
  Ferrow::Database* const database_;  // Not owned.
  // Set by Create, cleared by Destroy; read without the lock.
  std::atomic<Ferrow::ReadQuery*> readQuery_{nullptr};
  // Owned. Guarded by the Cs; tested for null without it (atomic).
  std::atomic<ReadCondition*> currentCondition_{nullptr};
  // Owned; null only when the constructor found no memory for it.
  ReadQueryHelper* readQueryHelper_ = nullptr;
  Event event_;  // Never signalled; only paces the 50 ms waits.
  // Written under the Cs, read without it.
  std::atomic<std::uint8_t> streamFlowId_{0};
  std::atomic<std::uint64_t> clientSessionId_{0};
  std::atomic<std::uint64_t> sessionId_{0};
  std::int32_t created_ = 0;  // Guarded by the Cs.
  std::int32_t started_ = 0;  // Guarded by the Cs.
  // Written under the Cs, polled without it by the delivery loop.
  std::atomic<std::int32_t> stopStreaming_{0};
  std::int32_t pauseState_ = StreamRunning;  // Guarded by the Cs.
  SerialBuffer recordBuffer_;                // Used by the delivery loop only.
};

}  // namespace Nimbo
