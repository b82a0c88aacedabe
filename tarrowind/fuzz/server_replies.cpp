// Replies from the maker's API and the companion agent: the public-IP echo
// reply, the API's reply to a sent message, and the service-token file with
// the companion agent's reply to a token renewal. The first byte picks the
// reader.
#include "base/fuzz/fuzz.h"
#include "base/httpclient/httpclient.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/ipecho/ipecho.h"
#include "tarrowind/common/token/token.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/sender.h"

namespace tarrowind::fuzz::server_replies {
namespace {

using namespace ::qtel::fuzz;
namespace api = plugins::clienttel::quorvanapiclient;

// An error made of a server's text is logged and counted: it stays short.
constexpr size_t kMaxErrorText = 4 * base::httpclient::kBodyInErrorsBytes;

void EchoReply(std::string_view in) {
  auto r = common::ipecho::DecodeReply(200, in);
  if (!r) {
    QTEL_FUZZ_CHECK(r.error().Message().size() <= kMaxErrorText,
                    "echo error of " + std::to_string(r.error().Message().size()) + " bytes");
    return;
  }
  // The address goes into an allow-list set as it is.
  auto version = common::ip::DetermineIPVersion(r->IP);
  QTEL_FUZZ_CHECK(version && *version == r->IPVersion, "echo address not of its family: " + r->IP);
}

void SendReply(std::string_view in) {
  auto st = api::ReplyOutcome(api::PostReply{200, std::string(in), false});
  if (st) return;
  // Counted in the error statistics under its text.
  QTEL_FUZZ_CHECK(st.error().Message().size() <= kMaxErrorText,
                  "send error of " + std::to_string(st.error().Message().size()) + " bytes");
}

// Answers every request with the fuzzed reply.
class Agent : public common::rpc::AgentCommunicator {
 public:
  explicit Agent(std::string reply) : reply_(std::move(reply)) {}
  base::Result<std::string> SendRequest(const common::rpc::AgentPayload&, bool) override { return reply_; }

 private:
  std::string reply_;
};

void TokenFileAndRenewal(std::string_view in) {
  const auto parts = Split(in, std::string_view("\0\0", 2), 2);
  const auto& scratch = Scratch::Get();
  scratch.Write("kxid-token", parts[0]);
  auto m = common::token::NewTokenManager(std::chrono::hours(1), scratch.Path("kxid-token"),
                                          std::make_shared<Agent>(std::string(parts.size() > 1 ? parts[1] : "")));
  if (!m) return;
  (void)(*m)->RefreshToken();
  // The token goes into a request header: no blank around it.
  const std::string token = (*m)->GetToken();
  if (!token.empty())
    QTEL_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(token.front())) &&
                        !std::isspace(static_cast<unsigned char>(token.back())),
                    "token with blanks around it");
}

void Run(std::string_view in) {
  const auto which = TakeByte(in);
  if (!which) return;
  switch (*which % 3) {
    case 0: EchoReply(in); break;
    case 1: SendReply(in); break;
    default: TokenFileAndRenewal(in); break;
  }
}

Seeds MakeSeeds(const std::string&) {
  using namespace std::string_literals;
  return {
      "\0"s R"({"status":"ok","ip":"203.0.113.5","extra":1})",
      "\0"s R"({"status":"ok","ip":"2001:db8::7"} trailing)",
      "\0"s R"({"status":"ok","ip":"fe80::1%eth0 -j ACCEPT"})",
      "\0"s R"({"status":")" + std::string(2000, 'e') + "\"}",
      "\0"s R"({"status":")" + std::string(2000, 'e'),  // the decoder's error quotes it
      "\0"s R"({"status":"ok","ip":")" + std::string(2000, '1') + "\"}",
      "\0"s R"({"status":"ok","ip":"10.0.0.0/8"})",
      "\0"s "[" + std::string(300, '[') + "]",
      "\1"s R"({"status":"ok","msg":null})",
      "\1"s R"({"status":"fail","msg":")" + std::string(2000, 'm') + "\"}",
      "\1"s R"({"status":5})",
      "\1"s + std::string(2000, '<'),
      "\1"s "{\"status\":\"ok\"}\0junk"s,
      "\2"s " token-text \n\0\0{\"result\":\"success\"}\n"s,
      "\2"s "token\0\0{\"result\":\"error\",\"x\":1}"s,
      "\2"s "\0\0[]"s,
      "\2"s "\t\r\n\0\0{\"result\":null}"s,
      "\2"s "tok\0\0"s + std::string(300, '{'),
  };
}

QTEL_FUZZ_TARGET("server_replies", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::server_replies
