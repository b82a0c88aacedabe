#pragma once
// The stored JSON form of one queued API message.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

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

}  // namespace tarrowind::common::persistent_message_queue
