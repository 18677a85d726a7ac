// The body of GET /api/streams: the store's streams with their recorded
// spans, as JSON. Pure functions; any thread.
//
//   {"streams":[{"id":"{GUID}:0","name":"door","records":120,
//                "spans":[{"from":T,"to":T}]}]}
//
// A stream without records has no span; the gaps of a stream's recordings
// (Database::DescribeStreams) cut its first-to-last span into one span per
// recording. Times are milliseconds since the Unix epoch, record baseTimes.
#pragma once

#include <string>
#include <vector>

#include "Nimbo/RecordStore/Database.h"

namespace nimbo_server {

// What DescribeStreams is asked for the list: enough gaps for a page's time
// line. With more, the last span runs over the gaps beyond those.
Nimbo::RecordStore::StreamDetailOptions StreamsJsonOptions();

std::string StreamsJson(
    const std::vector<Nimbo::RecordStore::StreamDetails>& streams);

}  // namespace nimbo_server
