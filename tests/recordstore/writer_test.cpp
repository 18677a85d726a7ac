/*
 * Exercises the record store's writer: adding streams, appending records inside batches, and the
 * refusals that must leave the store unchanged. Each test starts on a fresh store with one open
 * writer and checks results two ways. List asks the writer itself, so it also counts what an open
 * batch holds, while ReadTimes opens a separate query on the same store and sees committed records
 * only. Tests that hold a batch open rely on this difference.
 */
#include "Nimbo/RecordStore/Writer.h"

#include <gtest/gtest.h>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::StreamSummary;
using RecordStore::Writer;
using test::MakeRecord;
using test::MakeStreamId;

class WriterTest : public test::EngineTest {
 protected:
  // The IsSkipped check is needed because a skip raised in the base SetUp returns from that
  // function only; without it this body would go on to open a store for a skipped test. A failed
  // ASSERT here keeps the test body from running, so tests may use writer_ without a null check.
  void SetUp() override {
    test::EngineTest::SetUp();
    if (IsSkipped()) return;
    store_ = FreshStore();
    ASSERT_FALSE(store_.empty());
    std::string error;
    writer_ =
        test::OpenWriter(store_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer_) << error;
  }

  std::vector<StreamSummary> List() {
    std::vector<StreamSummary> streams;
    std::string error;
    EXPECT_TRUE(writer_->ListStreams(&streams, &error)) << error;
    return streams;
  }

  // Times of every record of `id` as a reader sees them, forward over all
  // time.
  std::vector<std::int64_t> ReadTimes(const StreamId& id) {
    // Opens a new query on each call, so the result reflects what is committed at that moment and
    // not a view kept from an earlier call.
    test::ReadCollector collector;
    test::OpenedQuery q = test::OpenQuery(store_, &collector);
    if (q.query == nullptr) return {};
    const ReadCondition c = test::MakeCondition({id}, {}, INT64_MIN, INT64_MAX);
    EXPECT_EQ(q.query->Query(&c), 0);
    // The records are taken from the collector only after one read has been reported; reads.at(0)
    // throws if none arrived.
    EXPECT_TRUE(collector.WaitForReads(1));
    std::vector<std::int64_t> times;
    const std::vector<test::SeenRead> reads = collector.Reads();
    for (const auto& r : reads.at(0).records) {
      times.push_back(r.baseTime);
    }
    return times;
  }

  // The store as error texts name it.
  std::string Shown() const { return RecordStore::StoreDisplayName(store_); }

  std::string store_;
  std::unique_ptr<Writer> writer_;
};

TEST_P(WriterTest, ListsStreamsWithCountsAndTimes) {
  // b is added second but has the lower id, so the listing must put it at index 0 for the order
  // check to mean anything.
  const StreamId a = MakeStreamId(2), b = MakeStreamId(1, 3);
  std::string error;
  ASSERT_TRUE(writer_->AddStream({a, "front door", {1, 2, 3}}, &error));
  ASSERT_TRUE(writer_->AddStream({b, "mic", {}}, &error));
  // Times go in as 50, 40, 90, 10, so firstTime 10 and lastTime 90 can only come from the minimum
  // and maximum, not from the order of appending.
  ASSERT_TRUE(writer_->AppendBatch(
      {MakeRecord(a, 50, true), MakeRecord(a, 40, false)}, &error));
  ASSERT_TRUE(writer_->BeginBatch(&error));
  ASSERT_TRUE(writer_->Append(MakeRecord(a, 90, false), &error));
  ASSERT_TRUE(writer_->Append(MakeRecord(a, 10, true), &error));

  std::vector<StreamSummary> streams = List();  // the open batch counts
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].info.id, b);  // StreamId order
  EXPECT_EQ(streams[0].info.name, "mic");
  EXPECT_EQ(streams[0].recordCount, 0u);
  EXPECT_EQ(streams[0].firstTime, 0);
  EXPECT_EQ(streams[1].info.name, "front door");
  EXPECT_EQ(streams[1].info.codec, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(streams[1].recordCount, 4u);
  EXPECT_EQ(streams[1].firstTime, 10);
  EXPECT_EQ(streams[1].lastTime, 90);

  // Listing in the middle of a batch must not close it: this append joins the same batch and
  // brings the count from 4 to 5.
  ASSERT_TRUE(writer_->Append(MakeRecord(a, 95, false), &error));
  ASSERT_TRUE(writer_->CommitBatch(&error)) << error;
  // Reads the committed figures through a separate Database. The vector still holds the two
  // earlier entries, so a size of 2 also shows that ListStreams replaces its contents.
  std::unique_ptr<RecordStore::Database> db =
      RecordStore::Database::Open(store_, &error);
  ASSERT_TRUE(db) << error;
  ASSERT_TRUE(db->ListStreams(&streams, &error)) << error;
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].recordCount, 5u);
  EXPECT_EQ(streams[1].lastTime, 95);
}

TEST_P(WriterTest, RefusedCallsNameTheFileAndChangeNothing) {
  const StreamId a = MakeStreamId(1);
  std::string error;
  ASSERT_TRUE(writer_->AddStream({a, "a", {}}, &error));
  // The name differs, so the refusal rests on the repeated id alone.
  EXPECT_FALSE(writer_->AddStream({a, "again", {}}, &error));
  EXPECT_NE(error.find(Shown() + ": stream "), std::string::npos) << error;

  EXPECT_FALSE(writer_->Append(MakeRecord(a, 1, true), &error));
  EXPECT_NE(error.find("no batch is open"), std::string::npos) << error;
  EXPECT_FALSE(writer_->CommitBatch(&error));

  ASSERT_TRUE(writer_->BeginBatch(&error));
  // The second BeginBatch fails but leaves the first batch open, which the following Append
  // depends on.
  EXPECT_FALSE(writer_->BeginBatch(&error));
  ASSERT_TRUE(writer_->Append(MakeRecord(a, 1, true), &error));
  EXPECT_FALSE(writer_->Append(MakeRecord(MakeStreamId(9), 2, true), &error));
  EXPECT_NE(error.find(Shown() + ": unknown stream"), std::string::npos)
      << error;
  EXPECT_TRUE(writer_->InBatch());  // the refused record only is dropped
  ASSERT_TRUE(writer_->Append(MakeRecord(a, 3, true), &error));
  ASSERT_TRUE(writer_->CommitBatch(&error)) << error;
  // Time 2 belonged to the refused record; 1 and 3, appended on either side of it, are both
  // committed.
  EXPECT_EQ(ReadTimes(a), (std::vector<std::int64_t>{1, 3}));
}

TEST_P(WriterTest, RollbackDropsTheBatchWithItsStreams) {
  const StreamId a = MakeStreamId(1), b = MakeStreamId(2);
  std::string error;
  // Stream a and its record at time 1 are stored before the batch begins, so the rollback must
  // keep them while dropping b, b's record and a's record at time 3.
  ASSERT_TRUE(writer_->AddStream({a, "a", {}}, &error));
  ASSERT_TRUE(writer_->AppendBatch({MakeRecord(a, 1, true)}, &error));
  ASSERT_TRUE(writer_->BeginBatch(&error));
  ASSERT_TRUE(writer_->AddStream({b, "b", {}}, &error));
  ASSERT_TRUE(writer_->Append(MakeRecord(b, 2, true), &error));
  ASSERT_TRUE(writer_->Append(MakeRecord(a, 3, true), &error));
  writer_->RollbackBatch();
  EXPECT_FALSE(writer_->InBatch());
  const std::vector<StreamSummary> streams = List();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].recordCount, 1u);
  EXPECT_EQ(ReadTimes(a), (std::vector<std::int64_t>{1}));
  // The stream that was rolled back can be added again.
  EXPECT_TRUE(writer_->AddStream({b, "b", {}}, &error)) << error;
}

TEST_P(WriterTest, AppendBatchIsAllOrNothing) {
  const StreamId a = MakeStreamId(1);
  std::string error;
  ASSERT_TRUE(writer_->AddStream({a, "a", {}}, &error));
  // The first record is valid and the second names an unknown stream, so time 1 must vanish too.
  // This differs from Append in an open batch, where the refused record alone is lost.
  EXPECT_FALSE(writer_->AppendBatch(
      {MakeRecord(a, 1, true), MakeRecord(MakeStreamId(5), 2, true)}, &error));
  EXPECT_FALSE(writer_->InBatch());
  EXPECT_TRUE(ReadTimes(a).empty());
  EXPECT_EQ(List().at(0).recordCount, 0u);
}

TEST_P(WriterTest, ReadersSeeCommittedBatchesOnly) {
  const StreamId a = MakeStreamId(1);
  std::string error;
  ASSERT_TRUE(writer_->AddStream({a, "a", {}}, &error));
  ASSERT_TRUE(writer_->AppendBatch({MakeRecord(a, 1, true)}, &error));
  ASSERT_TRUE(writer_->BeginBatch(&error));
  ASSERT_TRUE(writer_->Append(MakeRecord(a, 2, true), &error));
  // The record at time 2 is in the open batch, so the reader gets {1} now and {1, 2} after the
  // commit.
  EXPECT_EQ(ReadTimes(a), (std::vector<std::int64_t>{1}));
  ASSERT_TRUE(writer_->CommitBatch(&error));
  EXPECT_EQ(ReadTimes(a), (std::vector<std::int64_t>{1, 2}));
}

// Names are shared unless a stream is added as the only one of its name;
// such an add fails, on its own or in a batch, when another stream has the
// name, and leaves nothing of it or of its batch.
TEST_P(WriterTest, StreamAddedAsTheOnlyOneOfItsNameIsRefusedWhenTaken) {
  using Name = Writer::StreamName;
  const StreamId first = MakeStreamId(1), second = MakeStreamId(2);
  std::string error;
  // With no mode given, the add behaves as shared: the name is still available to the second
  // stream.
  ASSERT_TRUE(writer_->AddStream({first, "gate", {}}, &error)) << error;
  ASSERT_TRUE(writer_->AddStream({second, "gate", {}}, Name::kShared, &error))
      << error;
  EXPECT_FALSE(writer_->NameTaken());

  EXPECT_FALSE(
      writer_->AddStream({MakeStreamId(3), "gate", {}}, Name::kOwn, &error));
  // NameTaken tells this refusal from other failures, and a later successful add clears it again.
  EXPECT_TRUE(writer_->NameTaken());
  EXPECT_FALSE(writer_->InBatch());
  EXPECT_NE(error.find(Shown() + ": stream " + first.guid.ToString() +
                       ":0 is named 'gate' already"),
            std::string::npos)
      << error;

  // In a batch: refused at the add on SQLite, at the commit on a server.
  ASSERT_TRUE(writer_->BeginBatch(&error)) << error;
  ASSERT_TRUE(writer_->Append(MakeRecord(first, 1, true), &error)) << error;
  // The chain stops at the first refusal, so one expression covers both engines: it may end at
  // AddStream or get as far as CommitBatch.
  const bool committed =
      writer_->AddStream({MakeStreamId(4), "gate", {}}, Name::kOwn, &error) &&
      writer_->Append(MakeRecord(MakeStreamId(4), 2, true), &error) &&
      writer_->CommitBatch(&error);
  EXPECT_FALSE(committed);
  EXPECT_TRUE(writer_->NameTaken());
  writer_->RollbackBatch();
  const std::vector<StreamSummary> streams = List();
  ASSERT_EQ(streams.size(), 2u);
  // The record appended to first before the refusal must be gone as well, hence a sum of 0 over
  // both streams.
  EXPECT_EQ(streams[0].recordCount + streams[1].recordCount, 0u);

  // A name of no stream goes in, on its own and in a batch.
  const StreamId yard = MakeStreamId(5), porch = MakeStreamId(6);
  EXPECT_TRUE(writer_->AddStream({yard, "yard", {}}, Name::kOwn, &error))
      << error;
  EXPECT_FALSE(writer_->NameTaken());
  ASSERT_TRUE(writer_->BeginBatch(&error)) << error;
  ASSERT_TRUE(writer_->AddStream({porch, "porch", {}}, Name::kOwn, &error))
      << error;
  ASSERT_TRUE(writer_->Append(MakeRecord(porch, 3, true), &error)) << error;
  ASSERT_TRUE(writer_->CommitBatch(&error)) << error;
  EXPECT_FALSE(writer_->NameTaken());
  // Two streams named gate, plus yard and porch.
  EXPECT_EQ(List().size(), 4u);
  EXPECT_EQ(ReadTimes(porch), (std::vector<std::int64_t>{3}));
}

TEST_P(WriterTest, ReopenedStoreKeepsStreamsAndRecords) {
  const StreamId a = MakeStreamId(1);
  std::string error;
  ASSERT_TRUE(writer_->AddStream({a, "a", {7}}, &error));
  ASSERT_TRUE(writer_->AppendBatch({MakeRecord(a, 5, true)}, &error));
  // The first writer is destroyed before the store is opened again, so what follows relies on
  // stored data and not on state held in the writer.
  writer_.reset();
  writer_ = test::OpenWriter(store_, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(writer_) << error;
  EXPECT_FALSE(writer_->AddStream({a, "a", {}}, &error));
  ASSERT_TRUE(writer_->AppendBatch({MakeRecord(a, 6, false)}, &error));
  EXPECT_EQ(ReadTimes(a), (std::vector<std::int64_t>{5, 6}));
}

// TEST_P bodies run only once the suite is instantiated with parameters.
NIMBO_ON_BOTH_ENGINES(WriterTest);

}  // namespace
}  // namespace Nimbo
