// The length-framed protocol-buffer sockets: the web shield's events (the
// first byte chooses where the input is cut into reads) and the WAF
// daemon's reply to an allow-list look-up, read from a real socket.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/fuzz/fuzz.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/plugins/sensor/calvernet/calvernet.h"
#include "tarrowind/protos/frame.h"
#include "tarrowind/protos/message.pb.h"
#include "tarrowind/protos/morl.pb.h"
#include "tarrowind/subsys/morl/morl.h"

namespace tarrowind::fuzz::protobuf_frames {
namespace {

using namespace ::qtel::fuzz;

// The sensor is made once and serves all later inputs, so state it keeps carries over. After each
// piece is appended, the inner loop takes out every body completed so far; an unfinished frame
// waits for more bytes and is dropped at the end of the input.
void WebShield(std::string_view in) {
  static auto sensor = plugins::sensor::calvernet::New("/nonexistent/calvernet.sock", "root");
  // A byte of 3 gives pieces of 4: a two-byte length and two bytes of body come first. The added 1
  // keeps the cut above zero; a zero cut would never shorten `in` and the loop would not end.
  const size_t cut = TakeByte(in).value_or(0) + 1u;
  protos::FrameSplitter frames;
  while (!in.empty()) {
    frames.Append(in.substr(0, cut));
    in.remove_prefix(std::min(cut, in.size()));
    while (auto body = frames.Next()) sensor->ProcessMessage(*body);
  }
}

// One thread plays both ends: the whole reply is written and the writing side shut before
// GetIPLists reads, so a truncated reply meets end of file rather than a wait for more.
void WafDaemonReply(std::string_view in) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // The reply waits in the socket; the request goes the other way.
  for (std::string_view rest = in; !rest.empty();) {
    ssize_t n = ::write(fds[1], rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fds[1], SHUT_WR);
  subsys::morl::Conn conn(fds[0], "/fuzz/iplist.sock", std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto addr = common::ip::ParseAddr("192.0.2.1");
  (void)subsys::morl::GetIPLists(conn, {*addr});
  ::close(fds[1]);
}

void Run(std::string_view in) {
  const auto which = TakeByte(in);
  if (!which) return;
  // Replies beyond what one socket buffer holds would block the writer.
  if (*which % 2 == 0) WebShield(in);
  else if (in.size() <= 65536) WafDaemonReply(in);
}

// Two-byte length, high byte first, then the body: 300 bytes give 1 and 44. The length holds 65535
// at most, so only small messages belong here.
std::string Frame(const google::protobuf::MessageLite& m) {
  std::string body = m.SerializeAsString();
  return std::string{static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)} + body;
}

Seeds MakeSeeds(const std::string&) {
  qtelparcel::SendInfo passed;
  passed.set_method(qtelparcel::SendInfo::CALVERNET);
  passed.set_ip("198.51.100.7");
  passed.set_timestamp(1700000000);
  passed.mutable_calvn()->set_captcha(qtelparcel::CalverNetData::PASSED);
  auto* req = passed.mutable_calvn()->mutable_request_data();
  req->set_uri("/login");
  auto* h = req->add_header();
  h->set_name("Host");
  h->set_value("example.com");
  qtelparcel::SendInfo proactive;
  proactive.set_method(qtelparcel::SendInfo::PROACTIVE);
  proactive.set_ip("::1");
  proactive.set_timestamp(-1);
  proactive.mutable_proactive()->set_version(1);
  proactive.mutable_proactive()->set_recognizer_id(7);

  quorvantelmorl::SearchIPResponse white, error, empty;
  auto* a = white.add_ips();
  a->set_ip("192.0.2.1");
  a->set_category(quorvantelmorl::CATEGORY_BLACK);
  // The same address under both categories, and the very one WafDaemonReply looks up.
  auto* b = white.add_ips();
  b->set_ip("192.0.2.1");
  b->set_category(quorvantelmorl::CATEGORY_WHITE);
  error.set_error("lookup failed");
  const std::string split = Frame(passed);
  // Literals with zero bytes need explicit lengths. The second seed cuts by 4 and ends inside a
  // frame; the last announces 4 bytes of body but brings 2.
  return {
      std::string("\0\0", 2) + Frame(passed) + Frame(proactive),
      std::string("\0\3", 2) + Frame(passed) + split.substr(0, 3),
      std::string("\0\0\0\5abcde", 9),
      "\1" + Frame(white), "\1" + Frame(error), "\1" + Frame(empty), std::string("\1\0", 2), std::string("\1\0\4\x08\x01", 5),
  };
}

QTEL_FUZZ_TARGET("protobuf_frames", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::protobuf_frames
