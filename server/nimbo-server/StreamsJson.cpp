#include "nimbo-server/StreamsJson.h"

#include <nlohmann/json.hpp>

#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {

std::string StreamsJson(
    const std::vector<Nimbo::RecordStore::StreamSummary>& streams) {
  nlohmann::json list = nlohmann::json::array();
  for (const Nimbo::RecordStore::StreamSummary& s : streams) {
    nlohmann::json spans = nlohmann::json::array();
    if (s.recordCount > 0) {
      spans.push_back({{"from", s.firstTime}, {"to", s.lastTime}});
    }
    list.push_back({{"id", StreamIdText(s.info.id)},
                    {"name", s.info.name},
                    {"records", s.recordCount},
                    {"spans", spans}});
  }
  // A name that is not UTF-8 is shown with replacement characters.
  return nlohmann::json{{"streams", list}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimbo_server
