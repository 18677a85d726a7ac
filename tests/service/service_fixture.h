// What the search media service's tests share: a service with its protected
// members opened, a log capture, stream ids and a fixture that wires a
// service to a scripted database and a recording observer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Nimbo/Base/SysLog.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "RecordingObserver.h"
#include "TestDatabase.h"

namespace Nimbo {
namespace test {

constexpr std::chrono::milliseconds kLong{10000};

class TestableService : public SearchMediaService {
 public:
  using SearchMediaService::EraseStreams;
  using SearchMediaService::GetPauseState;
  using SearchMediaService::IsStopStreaming;
  using SearchMediaService::MergeStreams;
  using SearchMediaService::QueryStreams;
  using SearchMediaService::SearchMediaService;

  // The database's entry point, called the way the database calls it.
  int Deliver(Ferrow::ReadQueryResult* result) {
    Ferrow::ReadQueryResultObserver& observer = *this;
    return observer.OnDatabaseQueryResultStream(result);
  }
};

inline StreamId Stream(std::uint8_t b) {
  StreamId id;
  id.guid.bytes[0] = b;
  id.index = b;
  return id;
}

// Collects the module's log lines at trace level while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(SysLog::GetLevel()) {
    SysLog::SetLevel(SysLog::kTrace);
    SysLog::SetSink([this](const SysLog::Line& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() {
    SysLog::SetSink(nullptr);
    SysLog::SetLevel(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<SysLog::Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The texts of the lines that `function` wrote, in order.
  std::vector<std::wstring> TextsOf(const std::string& function) const {
    std::vector<std::wstring> texts;
    for (const SysLog::Line& line : Lines()) {
      if (line.function == function) texts.push_back(line.text);
    }
    return texts;
  }
  bool Has(SysLog::Level level, const std::wstring& text) const {
    for (const SysLog::Line& line : Lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  int previous_;
  mutable std::mutex mutex_;
  std::vector<SysLog::Line> lines_;
};

// Members in this order so that the service goes first and the observer
// outlives every delivery.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() : service(std::make_unique<TestableService>(db)) {}

  void CreateAndStart() {
    ASSERT_EQ(service->Create(), 0);
    ASSERT_EQ(service->Start(), 0);
  }

  static MediaService::Command Cmd(StreamSet set1, std::int64_t begin,
                                   std::int64_t end, std::int32_t mode = 3,
                                   std::int32_t direction = 1) {
    MediaService::Command c;
    c.streamSet1 = std::move(set1);
    c.beginTime = begin;
    c.endTime = end;
    c.mode = mode;
    c.direction = direction;
    return c;
  }

  TestDatabase db;
  RecordingObserver observer;
  std::unique_ptr<TestableService> service;
};

}  // namespace test
}  // namespace Nimbo
