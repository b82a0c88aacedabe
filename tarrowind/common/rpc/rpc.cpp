/*
 * Turns a payload into one line of JSON and sends it over a fresh Unix socket connection, so no
 * state passes from one request to the next. SendRequest encodes, connects, writes and, if asked,
 * hands over to ReadReply. A stage that fails ends the call with an error text that names that
 * stage.
 */
#include "tarrowind/common/rpc/rpc.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/fdio.h"
#include "base/oserror.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::rpc {
namespace {

constexpr size_t kChunk = 1024;

class Link : public AgentCommunicator {
 public:
  Link(std::string path, base::Duration reply_timeout)
      : path_(std::move(path)), reply_timeout_(reply_timeout), logger_(logger::Named("AgentCommunicator")) {}

  base::Result<std::string> SendRequest(const AgentPayload& payload, bool wait) override {
    auto line = EncodePayload(payload);
    if (!line) return base::Fail(base::Errorf("failed to marshal message: {}", line.error()));
    line->push_back('\n');

    // The whole call has the reply timeout as its deadline: a companion
    // agent that stops accepting must not hold the caller (and with it the
    // agent's shutdown) for ever.
    const auto deadline = base::Clock::now() + reply_timeout_;
    const auto& ctx = base::Context::Background();
    auto conn = base::DialUnix(ctx, path_, deadline);
    if (!conn) {
      return base::Fail(fmt::format("unable to connect to rpc socket on: {}, error: {}", path_, conn.error().Message()));
    }
    if (auto st = base::WriteAll(ctx, conn->Get(), *line, deadline); !st) {
      return base::Fail(fmt::format("unable to send message to rpc socket. error: {}: {}", OpText("write"),
                                    st.error().Message()));
    }
    // Success here means just that the line was written; whether the peer has read it or acted on
    // it stays unknown.
    if (!wait) return std::string();

    // The reply gets a fresh limit counted from here, so with 20 s a waiting call can last nearly
    // 40 s in all.
    auto reply = ReadReply(conn->Get(), base::DeadlineAfter(reply_timeout_));
    if (!reply) return base::Fail(fmt::format("error reading response from rpc socket: {}", reply.error().Message()));
    return reply;
  }

 private:
  // Texts as the companion agent's operators have always seen them.
  std::string OpText(std::string_view op) const { return fmt::format("{} unix @->{}", op, path_); }

  base::Result<std::string> ReadReply(int fd, base::Clock::time_point deadline) const {
    std::string reply;
    char buf[kChunk];
    for (;;) {
      auto n = base::Read(base::Context::Background(), fd, buf, deadline);
      if (!n) return base::Fail(fmt::format("{}: {}", OpText("read"), n.error().Message()));
      // End of stream is a normal end: what has come so far is returned, even if that is nothing.
      if (*n == 0) return reply;
      reply.append(buf, *n);
      // Just the last byte of a read is tested, so "a\nb" read in one piece does not stop at its
      // inner newline. The count is above 0 here, which keeps the index in range.
      if (buf[*n - 1] == '\n') return reply;
    }
  }

  const std::string path_;
  const base::Duration reply_timeout_;
  std::shared_ptr<logger::Logger> logger_;
};

}  // namespace

base::Result<std::string> EncodePayload(const AgentPayload& payload) {
  // The ordered type writes the keys in the order they are set. The dump below is compact and
  // escapes line breaks inside strings, so the text stays on one line.
  nlohmann::ordered_json j;
  j["command"] = payload.Command;
  j["params"] = payload.Params;
  try {
    // Text that is not UTF-8 is replaced rather than refused.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

std::shared_ptr<AgentCommunicator> NewAgentCommunicator(std::string socket_path, base::Duration reply_timeout) {
  return std::make_shared<Link>(std::move(socket_path), reply_timeout);
}

}  // namespace tarrowind::common::rpc
