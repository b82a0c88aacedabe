#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarrowind::common::db::models {

// One queued outbound message (a row of messages_to_send).
struct MessageToSend {
  int64_t Timestamp = 0;         // Unix seconds
  std::vector<uint8_t> Message;  // the queue's JSON form of the message
  // The row that holds the message while it is being sent; 0 when it is
  // held in memory only. Where a message is kept is not part of what it is.
  int64_t ID = 0;
  // The id the message goes out under, the same on every attempt; stored
  // with it. Empty until its first attempt, for a row written without one.
  std::string MessageID;
  // A message of a gateway that keeps order: that gateway's later messages
  // wait until this one is sent. Stored with it.
  bool InOrder = false;
  // The method of a message whose queue wrote it from a record in this
  // process, so that it is known without reading the bytes again; empty
  // when not known. Not stored, and not part of what the message is.
  std::string Method;

  friend bool operator==(const MessageToSend& a, const MessageToSend& b) {
    return a.Timestamp == b.Timestamp && a.Message == b.Message;
  }
};

}  // namespace tarrowind::common::db::models
