#pragma once
#include <cstdint>
#include <vector>

namespace tarrowind::common::db::models {

// One queued outbound message (a row of messages_to_send).
struct MessageToSend {
  int64_t Timestamp = 0;         // Unix seconds
  std::vector<uint8_t> Message;  // the queue's JSON form of the message
  // The row that holds the message while it is being sent; 0 when it is
  // held in memory only. Where a message is kept is not part of what it is.
  int64_t ID = 0;

  friend bool operator==(const MessageToSend& a, const MessageToSend& b) {
    return a.Timestamp == b.Timestamp && a.Message == b.Message;
  }
};

}  // namespace tarrowind::common::db::models
