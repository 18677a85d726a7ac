#include "nimbo-server/StreamsJson.h"

#include <nlohmann/json.hpp>

#include "Nimbo/HostMedia/Utf8Text.h"
#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {

Nimbo::RecordStore::StreamDetailOptions StreamsJsonOptions() {
  Nimbo::RecordStore::StreamDetailOptions options;
  options.maxGaps = 1000;
  return options;
}

std::string StreamsJson(
    const std::vector<Nimbo::RecordStore::StreamDetails>& streams) {
  nlohmann::json list = nlohmann::json::array();
  for (const Nimbo::RecordStore::StreamDetails& d : streams) {
    const Nimbo::RecordStore::StreamSummary& s = d.summary;
    nlohmann::json spans = nlohmann::json::array();
    if (s.recordCount > 0) {
      std::int64_t from = s.firstTime;
      for (const Nimbo::RecordStore::StreamGap& gap : d.gaps) {
        spans.push_back({{"from", from}, {"to", gap.from}});
        from = gap.to;
      }
      spans.push_back({{"from", from}, {"to", s.lastTime}});
    }
    list.push_back({{"id", StreamIdText(s.info.id)},
                    {"name", Nimbo::HostMedia::ValidUtf8(s.info.name)},
                    {"records", s.recordCount},
                    {"spans", spans}});
  }
  // A name that is not UTF-8 (an old store's) is shown with U+FFFD, as
  // nimbo-search shows it.
  return nlohmann::json{{"streams", list}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimbo_server
