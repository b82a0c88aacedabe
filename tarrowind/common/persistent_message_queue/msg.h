#pragma once
// The stored JSON form of one queued API message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::common::persistent_message_queue {

struct Msg {
  std::string Method;                 // "method"
  nlohmann::json Content;             // "content"; null when there is none
  std::string RawContent;             // JSON text sent verbatim in place of Content
  int ApiRetriesCount = 0;            // "tries"
  std::string TransID;                // "transaction_id"; read, never written

  // {"content":...,"method":...,"raw":true,"tries":N}; "raw" only for raw
  // content, which must be valid JSON and is written compacted.
  base::Result<std::string> ToJSON() const;
  // Raw content comes back as the exact bytes of the "content" value;
  // otherwise content is decoded with every number as a double.
  static base::Result<Msg> FromJSON(std::string_view text);
  // The method of a stored message, refusing exactly what FromJSON refuses,
  // without building its content: counting rows the queue lets go reads
  // only their methods.
  static base::Result<std::string> MethodOf(std::string_view text);
};

// The stored message for a list of incidents: byte for byte what Msg writes
// with the list's JSON array as Content, but written one incident at a time,
// so that an aggregation flush of thousands of incidents never exists as one
// JSON document (several kilobytes per incident). In the queue's own form,
// the only copy of the text.
base::Result<std::vector<uint8_t>> IncidentListMessage(const std::string& method,
                                                       const std::vector<messages::Incident>& list);
// The stored message for one alert, byte for byte what Msg writes with the
// alert's JSON as Content, written straight from the record: an attack
// queues one per alert.
base::Result<std::string> AlertMessage(const std::string& method, const messages::MessageSensorAlert& alert);

}  // namespace tarrowind::common::persistent_message_queue
