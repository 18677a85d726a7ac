// SearchSession drives a SearchMediaService on a record store as a platform
// host does: it constructs the service on the store's database, registers
// its receiver with SetObserver, sets the session ids, then Create and
// Start; each Run sends one command with StartStream and waits until that
// read has ended; End stops and destroys the service.
//
// The receiver always takes the frame it is given. It puts each one into a
// bounded FrameQueue that a writer thread drains; when the queue is full it
// waits a moment (kRoomWait) for the writer to make room, and answers busy
// (136) only when it did not, so that a writer that keeps pace never makes
// the service sleep its 50 ms; CheckStreamBuffer answers ready once the
// queue has drained, so the service's flow control paces the read and no
// frame is lost. The writer counts what arrives (SearchSummary) and, when
// asked, writes every frame as it came into a file and hands it to a sink
// (an export).
//
// A Run ends when the service's result callback returns (see
// WatchedDatabase.h): right after the end-of-stream frame, or without one when
// the read's last delivery failed. A read in which no frame arrives and the
// writer takes none for a long time (ReadOptions::stallTimeout) is given up:
// while the service holds back for a full queue, a slow writer still counts
// as progress. Used from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/SearchSummary.h"
#include "Nimbo/HostMedia/StreamCodecs.h"
#include "Nimbo/HostMedia/WatchedDatabase.h"
#include "Nimbo/RecordStore/Database.h"
#include "Platform/MediaService/SearchMediaService.h"

namespace Nimbo {
namespace HostMedia {

class Receiver;

struct ReadOptions {
  std::size_t queueFrames = 256;
  std::size_t queueBytes = 64u << 20;
  int writerDelayMs = 0;
  std::string framesPath;  // empty: frames are counted only
  // Given every frame as it came, on the writer thread, before it is
  // released (the caller keeps it). Empty: nothing.
  std::function<void(const std::uint8_t* frame, std::size_t size)> frameSink;
  // Polled while the read runs, on the caller's thread; true stops the
  // service and the run fails with "interrupted". Empty: never.
  std::function<bool()> stopRequested;
  // Told the frames received so far, on the caller's thread, about five
  // times a second while the read runs. Empty: nothing.
  std::function<void(std::uint64_t frames)> progress;
  // The read is given up when for this long no frame arrives and the writer
  // takes none.
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
};

class SearchSession {
 public:
  // Opens the store `store` (a file path or a server name, see
  // Nimbo/RecordStore/StoreName.h); null with `error` naming the store (by
  // its display name, without a password) when it is missing, cannot be
  // reached or is not a record store.
  static std::unique_ptr<SearchSession> Open(const std::string& store,
                                             std::string* error);
  ~SearchSession();
  SearchSession(const SearchSession&) = delete;
  SearchSession& operator=(const SearchSession&) = delete;

  // The store's streams, and the codecs that the recorder stored for them.
  const std::vector<Nimbo::RecordStore::StreamSummary>& streams() const {
    return streams_;
  }
  const std::map<Nimbo::StreamId, StreamCodecs>& codecs() const {
    return codecs_;
  }

  // Constructs, registers and starts the service.
  bool Begin(std::string* error);
  // Sends `command` with StartStream (which may change it, as the service
  // merges it with the running read) and waits for the read to end.
  // REQUIRES: Begin succeeded.
  bool Run(Nimbo::MediaService::Command* command, const ReadOptions& options,
           SearchSummary* summary, std::string* error);
  // StopStream(nullptr) and Destroy. Also run by the destructor.
  void End();

  // How long the receiver waits for room in a full queue before it answers
  // busy.
  static constexpr std::chrono::microseconds kRoomWait{1000};

 private:
  SearchSession(std::unique_ptr<Nimbo::RecordStore::Database> db,
                std::string store);

  const std::string display_;  // the store's name for messages
  std::unique_ptr<Nimbo::RecordStore::Database> db_;
  std::unique_ptr<WatchedDatabase> watched_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<Nimbo::SearchMediaService> service_;
  std::uint64_t clientSessionId_ = 0;
  std::vector<Nimbo::RecordStore::StreamSummary> streams_;
  std::map<Nimbo::StreamId, StreamCodecs> codecs_;
};

}  // namespace HostMedia
}  // namespace Nimbo
