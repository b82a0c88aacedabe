/*
 * Checks the framing and the socket schemas against exact bytes, exact error texts and real socket
 * pairs. FullSendInfo supplies a message with its required fields set, and Partial encodes
 * messages that lack some, which EncodeFrame would refuse. The first tests work in memory on
 * encoding, missing fields, defaults and unknown fields. The last ones cover the size limit,
 * frames split over several reads, end of stream and time-outs.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tarrowind/protos/frame.h"
#include "tarrowind/protos/message.pb.h"
#include "tarrowind/protos/morl.pb.h"

namespace tarrowind::protos {
namespace {

// The same content: the encodings of the same fields in the same order.
bool SameMessage(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b) {
  // The partial form is used because it does not insist on required fields. The type names are
  // compared too, as different types can encode to the same bytes.
  return a.GetTypeName() == b.GetTypeName() && a.SerializePartialAsString() == b.SerializePartialAsString();
}

// Sets the required fields at every level, so a test can clear one and know it is the only one
// missing. The second header has a name but no value, and the queue holds the largest 32-bit
// number.
qtelparcel::SendInfo FullSendInfo() {
  qtelparcel::SendInfo m;
  m.set_method(qtelparcel::SendInfo::CALVERNET);
  m.set_ip("2001:db8::7");
  m.set_timestamp(-5);
  auto* c = m.mutable_calvn();
  c->set_user_id("u1");
  c->set_captcha(qtelparcel::CalverNetData::PASSED);
  auto* rd = c->mutable_request_data();
  auto* h = rd->add_header();
  h->set_name("Host");
  h->set_value("example.org");
  rd->add_header()->set_name("X-Empty");
  rd->set_uri("/wp-login.php");
  auto* ms = c->mutable_modsec_data();
  ms->set_access_denied(true);
  ms->add_opt()->set_name("rule");
  ms->add_tags("a");
  ms->add_tags("b");
  auto* p = m.mutable_proactive();
  p->set_version(2);
  p->set_recognizer_id(7);
  p->set_recognizer_sub_id(3);
  p->set_action(qtelparcel::ProactiveQueue::BLOCK);
  p->add_queue(1);
  p->add_queue(0xffffffffu);
  p->add_env("PATH=/bin");
  p->set_script("x.php");
  p->set_recognizer_name("shell");
  return m;
}

// A body from a message that may lack required fields.
std::string Partial(const google::protobuf::MessageLite& m) {
  std::string s;
  EXPECT_TRUE(m.SerializePartialToString(&s));
  return s;
}

TEST(Protos, RoundTripThroughFrames) {
  auto sent = FullSendInfo();
  quorvantelmorl::SearchIPResponse resp;
  auto* f = resp.add_ips();
  f->set_ip("192.0.2.1");
  f->set_category(quorvantelmorl::CATEGORY_GRAYSPLASH);
  // Set but empty: the field must still count as present after the round trip.
  resp.set_error("");

  FrameSplitter split;
  // The casts give both pointers one type, without which the braced list could not be deduced.
  for (const google::protobuf::MessageLite* m : {static_cast<const google::protobuf::MessageLite*>(&sent),
                                                 static_cast<const google::protobuf::MessageLite*>(&resp)}) {
    auto frame = EncodeFrame(*m);
    ASSERT_TRUE(frame) << frame.error().Message();
    // Both frames are in the buffer before the first Next(), so the splitter has to find the
    // border between them by the length alone.
    split.Append(*frame);
  }
  auto b1 = split.Next(), b2 = split.Next();
  ASSERT_TRUE(b1 && b2);
  EXPECT_FALSE(split.Next());
  EXPECT_EQ(split.Buffered(), 0u);

  qtelparcel::SendInfo got;
  ASSERT_TRUE(Decode(*b1, got));
  EXPECT_TRUE(SameMessage(sent, got));
  quorvantelmorl::SearchIPResponse got_resp;
  ASSERT_TRUE(Decode(*b2, got_resp));
  EXPECT_TRUE(SameMessage(resp, got_resp));
  EXPECT_TRUE(got_resp.has_error());
  EXPECT_EQ(quorvantelmorl::IpCategory_Name(got_resp.ips(0).category()), "CATEGORY_GRAYSPLASH");
}

// The agent's own request: only `ips`, one entry per address, nothing else.
TEST(Protos, RequestWireBytes) {
  quorvantelmorl::SearchIPRequest req;
  req.add_ips("1.2.3.4");
  auto frame = EncodeFrame(req);
  ASSERT_TRUE(frame);
  // The body has 9 bytes: tag 0x0a (field 1, length-delimited), length 7 and the 7 characters. The
  // count 11 is needed because the text starts with a zero byte, and the literal is split so that
  // "\x07" does not take the digit 1 into its escape.
  EXPECT_EQ(*frame, std::string("\x00\x09\x0a\x07" "1.2.3.4", 11));
  EXPECT_FALSE(req.has_allowtousecache());
  EXPECT_FALSE(req.has_requesttimeout());
}

TEST(Protos, MissingRequiredFieldDoesNotDecode) {
  struct Case {
    const char* name;
    std::string body;
    const char* missing;
  };
  // Starts from the full message and applies one change, so each case lacks exactly the field it
  // names.
  auto without = [](auto clear) {
    auto m = FullSendInfo();
    clear(m);
    return Partial(m);
  };
  // The first entry lacks its category and the second is complete, so the error must point to
  // index 0.
  quorvantelmorl::SearchIPResponse no_category;
  no_category.add_ips()->set_ip("192.0.2.1");
  no_category.add_ips()->set_ip("192.0.2.2");
  no_category.mutable_ips(1)->set_category(quorvantelmorl::CATEGORY_WHITE);
  const Case cases[] = {
      {"timestamp", without([](auto& m) { m.clear_timestamp(); }), "timestamp"},
      {"method", without([](auto& m) { m.clear_method(); }), "method"},
      {"ip", without([](auto& m) { m.clear_ip(); }), "ip"},
      {"nested header name",
       without([](auto& m) { m.mutable_calvn()->mutable_request_data()->mutable_header(1)->clear_name(); }),
       "calvn.request_data.header[1].name"},
      {"proactive recognizer", without([](auto& m) { m.mutable_proactive()->clear_recognizer_id(); }),
       "proactive.recognizer_id"},
      {"empty frame", "", "method"},
  };
  // An empty body parses without error, as it holds no malformed bytes; it fails only on the
  // required fields, of which method comes first.
  for (const auto& c : cases) {
    qtelparcel::SendInfo m;
    auto st = Decode(c.body, m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.missing), std::string::npos) << c.name << ": " << st.error().Message();
  }
  quorvantelmorl::SearchIPResponse r;
  qtelparcel::SendInfo m2;
  auto st = Decode(Partial(no_category), r);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("ips[0].category"), std::string::npos) << st.error().Message();

  // Every missing field, named as the full runtime names them.
  qtelparcel::SendInfo many;
  // Lacks fields at several depths. Header 0 is complete, so only header[1] may be named.
  many.set_method(qtelparcel::SendInfo::CALVERNET);
  auto* rd = many.mutable_calvn()->mutable_request_data();
  rd->add_header()->set_name("Host");
  rd->add_header();
  many.mutable_calvn()->mutable_modsec_data()->add_opt();
  // Calling the mutable getter is enough to make the sub-message present, and with that its
  // required fields count.
  many.mutable_proactive();
  st = Decode(Partial(many), m2);
  ASSERT_FALSE(st);
  // The message's own fields come first, then calvn, then proactive. Decode puts the type name in
  // front; EncodeFrame below gives the same list without it.
  EXPECT_EQ(st.error().Message(),
            "proto: required field not set: qtelparcel.SendInfo.ip, timestamp, calvn.request_data.header[1].name, "
            "calvn.modsec_data.opt[0].name, proactive.version, proactive.recognizer_id");
  auto encoded = EncodeFrame(many);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().Message(),
            "proto: required field not set: ip, timestamp, calvn.request_data.header[1].name, "
            "calvn.modsec_data.opt[0].name, proactive.version, proactive.recognizer_id");
  quorvantelmorl::SearchIPResponse two;
  two.add_ips();
  two.add_ips()->set_ip("192.0.2.9");
  // `r` may still hold entries of the earlier decode. Parsing clears the message first, so the
  // indexes start at 0 again.
  st = Decode(Partial(two), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "proto: required field not set: quorvantelmorl.SearchIPResponse.ips[0].ip, ips[0].category, ips[1].category");

  // Bytes that are no encoding at all.
  EXPECT_FALSE(Decode(std::string("\x0a\xff", 2), r));
  // Nor can a message lacking a required field be framed.
  qtelparcel::SendInfo incomplete;
  incomplete.set_ip("192.0.2.1");
  EXPECT_FALSE(EncodeFrame(incomplete));
}

// Getters of absent fields return the defaults of the schema. Reading a sub-message this way does
// not create it, so has_request_data() stays false after the two reads before it.
TEST(Protos, DefaultsOfAbsentFields) {
  qtelparcel::CalverNetData c;
  EXPECT_EQ(c.user_id(), std::string(40, '0'));
  EXPECT_EQ(c.captcha(), qtelparcel::CalverNetData::NA);
  EXPECT_EQ(c.request_data().method(), "GET");
  EXPECT_EQ(c.request_data().uri(), "");
  EXPECT_FALSE(c.has_request_data());
  qtelparcel::ProactiveQueue p;
  EXPECT_EQ(p.version(), 1u);
  EXPECT_EQ(p.action(), qtelparcel::ProactiveQueue::LOG);
  EXPECT_EQ(p.queue_size(), 0);

  // A received event without the web shield's data still reads sensibly.
  qtelparcel::SendInfo m;
  // Field 1 is 1, field 2 is the 9 characters of the address and field 4 is the timestamp 0. The
  // zero is written out, so the required field counts as set.
  ASSERT_TRUE(Decode(std::string("\x08\x01\x12\x09" "192.0.2.7" "\x20\x00", 15), m));
  EXPECT_EQ(m.method(), qtelparcel::SendInfo::CALVERNET);
  EXPECT_EQ(m.ip(), "192.0.2.7");
  EXPECT_FALSE(m.has_calvn());
  EXPECT_EQ(m.calvn().captcha(), qtelparcel::CalverNetData::NA);
  EXPECT_EQ(qtelparcel::SendInfo::Method_Name(m.method()), "CALVERNET");
}

TEST(Protos, PackedAndUnpackedQueueAgreeAndUnknownFieldsStay) {
  // version 1, recognizer_id 2, then the queue [5, 6].
  std::string head("\x08\x01\x10\x02", 4);
  // Unpacked, each element has its own tag 0x25 (field 4, fixed 32 bits) and four little-endian
  // bytes. Packed, one tag 0x22 and the length 8 cover both elements. A parser must accept either
  // form.
  std::string unpacked = head + std::string("\x25\x05\x00\x00\x00\x25\x06\x00\x00\x00", 10);
  std::string packed = head + std::string("\x22\x08\x05\x00\x00\x00\x06\x00\x00\x00", 10);
  qtelparcel::ProactiveQueue a, b;
  ASSERT_TRUE(Decode(unpacked, a));
  ASSERT_TRUE(Decode(packed, b));
  ASSERT_EQ(a.queue_size(), 2);
  EXPECT_EQ(a.queue(1), 6u);
  EXPECT_TRUE(SameMessage(a, b));
  // Written one entry per element.
  EXPECT_EQ(a.SerializeAsString(), unpacked);

  // Field 99 (varint 42) is unknown: carried along and written back.
  std::string with_unknown = unpacked + std::string("\x98\x06\x2a", 3);
  // The tag of field 99 is 99 * 8 + 0 = 792, as a varint 0x98 0x06. It stands at the end of the
  // input because unknown fields are written after the known ones; elsewhere the bytes would not
  // compare equal.
  qtelparcel::ProactiveQueue u;
  ASSERT_TRUE(Decode(with_unknown, u));
  EXPECT_EQ(u.SerializeAsString(), with_unknown);
}

TEST(Protos, FrameLimit) {
  auto at_limit = Frame(std::string(kMaxFrameBody, 'x'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->substr(0, 2), "\xff\xff");
  auto over = Frame(std::string(kMaxFrameBody + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrFrameTooLarge()));
  // 300 is 1 * 256 + 44, and 44 is 0x2c.
  EXPECT_EQ(Frame(std::string(300, 'x'))->substr(0, 2), "\x01\x2c");

  quorvantelmorl::SearchIPRequest big;
  // An entry takes two bytes plus its text, 13 to 16 in all, which adds up to 78890 bytes and so
  // exceeds the limit.
  for (int i = 0; i < 5000; ++i) big.add_ips("2001:db8::" + std::to_string(i));
  ASSERT_GT(big.ByteSizeLong(), kMaxFrameBody);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto st = WriteFrame(fds[0], big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFrameTooLarge()));
  // With the writing end closed, the read below returns 0 when nothing was sent, instead of
  // blocking.
  close(fds[0]);
  // Nothing at all went out.
  char c;
  EXPECT_EQ(read(fds[1], &c, 1), 0);
  close(fds[1]);
}

TEST(Protos, ReadFrameAcrossReads) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  quorvantelmorl::SearchIPResponse resp;
  for (int i = 0; i < 200; ++i) {  // a body larger than one read chunk
    auto* f = resp.add_ips();
    f->set_ip("198.51.100." + std::to_string(i));
    // The last entry differs from the others, so a lost or repeated tail would show in the
    // comparison.
    f->set_category(i == 199 ? quorvantelmorl::CATEGORY_WHITE : quorvantelmorl::CATEGORY_BLACK);
  }
  auto frame = *EncodeFrame(resp);
  ASSERT_GT(frame.size(), 2 * kReadChunk);
  auto second = *EncodeFrame(FullSendInfo());

  FrameSplitter split;
  std::thread writer([&] {
    // Length bytes alone, then the body in two parts, then the next frame
    // together with one byte of a third, which never completes.
    auto put = [&](std::string_view s) { EXPECT_EQ(write(fds[1], s.data(), s.size()), (ssize_t)s.size()); };
    put(std::string_view(frame).substr(0, 2));
    // The pauses give the reader time to take each part by itself, so that ReadFrame meets an
    // incomplete frame.
    usleep(20000);
    put(std::string_view(frame).substr(2, 1500));
    usleep(20000);
    put(std::string_view(frame).substr(1502));
    put(second + std::string("\x00", 1));
    // Ends the stream, so the third ReadFrame gets EOF rather than waiting for the rest.
    close(fds[1]);
  });
  auto b1 = ReadFrame(fds[0], split);
  auto b2 = ReadFrame(fds[0], split);
  auto b3 = ReadFrame(fds[0], split);
  // Joined before the first ASSERT on the results: a failing one returns from the test, and
  // destroying a thread that is still joinable ends the process.
  writer.join();
  close(fds[0]);
  ASSERT_TRUE(b1) << b1.error().Message();
  quorvantelmorl::SearchIPResponse got;
  ASSERT_TRUE(Decode(*b1, got));
  EXPECT_TRUE(SameMessage(resp, got));
  ASSERT_TRUE(b2);
  qtelparcel::SendInfo info;
  EXPECT_TRUE(Decode(*b2, info));
  ASSERT_FALSE(b3);
  EXPECT_TRUE(b3.error().Is(ErrEOF()));
  EXPECT_EQ(b3.error().Message(), "EOF");
  // The one byte of the third frame's length is still held after EOF.
  EXPECT_EQ(split.Buffered(), 1u);
}

TEST(Protos, ReadTimeoutIsAnErrorNotEOF) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // 50000 microseconds, so the blocked read gives up after 50 ms.
  timeval tv{0, 50000};
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  // Announces a body of 5 bytes that never comes. The splitter stays incomplete and ReadFrame has
  // to go back to the socket, which remains open, so the outcome is a time-out and not EOF.
  ASSERT_EQ(write(fds[1], "\x00\x05", 2), 2);
  FrameSplitter split;
  auto r = ReadFrame(fds[0], split);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrEOF()));
  EXPECT_EQ(r.error().Message(), "read: i/o timeout");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tarrowind::protos
