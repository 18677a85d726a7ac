// The body of GET /api/streams: the store's streams with their recorded
// spans, as JSON. A pure function; any thread.
//
//   {"streams":[{"id":"{GUID}:0","name":"door","records":120,
//                "spans":[{"from":T,"to":T}]}]}
//
// A stream without records has no span. Times are milliseconds since the
// Unix epoch, the first and last record's baseTime.
#pragma once

#include <string>
#include <vector>

#include "Nimbo/RecordStore/Record.h"

namespace nimbo_server {

std::string StreamsJson(
    const std::vector<Nimbo::RecordStore::StreamSummary>& streams);

}  // namespace nimbo_server
