#pragma once
#include <cstdint>
#include <vector>

namespace tarrowind::common::db::models {

// One queued outbound message (a row of messages_to_send).
struct MessageToSend {
  int64_t Timestamp = 0;         // Unix seconds
  std::vector<uint8_t> Message;  // the queue's JSON form of the message

  friend bool operator==(const MessageToSend&, const MessageToSend&) = default;
};

}  // namespace tarrowind::common::db::models
