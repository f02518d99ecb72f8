#include "pkg/stun/binding.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "pkg/fsm/strand_loop_testing.h"
#include "pkg/stun/attributes.h"
#include "tests/testsupport/shell.h"

namespace cv::stun {
namespace {

using namespace std::chrono_literals;

const base::AddrPort kServer = base::MustParseAddrPort("192.0.2.9:3478");
const base::AddrPort kMapped = base::MustParseAddrPort("198.51.100.7:40001");

// Records every request; the test answers them through the receivers.
class RecordingWriter : public Writer {
 public:
  struct Sent {
    Message msg;
    base::AddrPort to;
    ReceiverFn receiver;
  };
  base::Error WriteSTUNTo(const Message& message, const base::AddrPort& to,
                          ReceiverFn receiver) override {
    sent.push_back({message, to, std::move(receiver)});
    return {};
  }
  std::vector<Sent> sent;
};

// A success answer to the request; with echo_req the transmit counter says that Req.
Message Success(const Message& req, std::optional<std::uint8_t> echo_req = std::nullopt,
                std::string_view password = "") {
  Message m = Message::WithTransactionID(kBindingSuccess, req.ID());
  EXPECT_FALSE((XorMappedAddress{kMapped}.AddTo(m)));
  if (echo_req) {
    const TransactionTransmitCounterAttr counter{std::uint32_t{*echo_req} << 8};
    EXPECT_FALSE(counter.AddTo(m));
  }
  if (!password.empty()) {
    EXPECT_FALSE(m.AddMessageIntegrity(password));
  }
  EXPECT_FALSE(m.AddFingerprint());
  return m;
}

class BindingTest : public ::testing::Test {
 protected:
  std::shared_ptr<Binding> Start(BindingConfig config = {}) {
    config.server_addr = kServer;
    config.writer = writer_;
    config.strand = strand_;
    config.result_handler = [this](const BindingRes& res) { results_.push_back(res); };
    auto binding = SendBinding(std::move(config));
    EXPECT_TRUE(binding.ok());
    strand_->RunPending();
    return *binding;
  }
  void Answer(std::size_t i, const Message& response) {
    ASSERT_LT(i, writer_->sent.size());
    EXPECT_FALSE(writer_->sent[i].receiver(response, kServer));
    strand_->RunPending();
  }
  // Moves the clock in small steps until the n-th request has gone out.
  void AdvanceUntilSent(std::size_t n) {
    for (int i = 0; i < 10000 && writer_->sent.size() < n; ++i) strand_->Advance(1ms);
  }
  // Cancel without blocking the thread that runs the strand.
  void CancelNow(const std::shared_ptr<Binding>& binding) {
    bool done = false;
    binding->CancelThen([&done] { done = true; });
    strand_->RunPending();
    EXPECT_TRUE(done);
  }

  std::shared_ptr<fsm::testing::ManualStrand> strand_ =
      std::make_shared<fsm::testing::ManualStrand>();
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  std::vector<BindingRes> results_;
};

TEST_F(BindingTest, TwoAnswersGiveTheLowerRTT) {
  auto binding = Start();
  ASSERT_EQ(writer_->sent.size(), 1u);
  strand_->Advance(200ms);  // before the first retransmission (at 250 ms or later)
  Answer(0, Success(writer_->sent[0].msg, 1));
  EXPECT_TRUE(results_.empty());
  AdvanceUntilSent(2);
  ASSERT_EQ(writer_->sent.size(), 2u);
  strand_->Advance(300ms);  // before the third request (at 375 ms or later)
  ASSERT_EQ(writer_->sent.size(), 2u);
  Answer(1, Success(writer_->sent[1].msg, 2));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_FALSE(results_[0].err);
  EXPECT_EQ(results_[0].rtt, 200ms);
  EXPECT_EQ(results_[0].mapped_address, kMapped);
  EXPECT_TRUE(binding->Done());
  EXPECT_EQ(strand_->Armed(), 0);
}

TEST_F(BindingTest, AnswersMatchTheirRequestsByTransactionID) {
  // A server that echoes a counter of 1 to every request: matching by the counter would store
  // both answers on the first request and never reach two successes.
  auto binding = Start();
  AdvanceUntilSent(2);
  ASSERT_EQ(writer_->sent.size(), 2u);
  Answer(1, Success(writer_->sent[1].msg, 1));
  Answer(0, Success(writer_->sent[0].msg, 1));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_FALSE(results_[0].err);
  // The second request was answered within the clock step in which it went out.
  EXPECT_LE(results_[0].rtt, 1ms);
}

TEST_F(BindingTest, TwoAnswersToOneRequestCountOnce) {
  auto binding = Start();
  Answer(0, Success(writer_->sent[0].msg));
  Answer(0, Success(writer_->sent[0].msg));
  EXPECT_TRUE(results_.empty());
  EXPECT_FALSE(binding->Done());
  CancelNow(binding);
}

TEST_F(BindingTest, WithoutAnswersRetransmitsOnAGrowingTimerThenNoResponse) {
  auto binding = Start();
  std::vector<fsm::LoopClock::time_point> sent_at{strand_->Now()};
  for (int i = 0; i < 60000 && !binding->Done(); ++i) {
    const std::size_t before = writer_->sent.size();
    strand_->Advance(1ms);
    if (writer_->sent.size() != before) sent_at.push_back(strand_->Now());
  }
  ASSERT_TRUE(binding->Done());
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].err.Message(), "no STUN response received");
  // Nominal intervals 0.5 s, 0.75 s, 1.125 s ... each drawn from [0.5, 1.5) of it, until 5 s:
  // 4 to 7 requests.
  EXPECT_GE(writer_->sent.size(), 4u);
  EXPECT_LE(writer_->sent.size(), 7u);
  std::chrono::nanoseconds nominal = 500ms;
  for (std::size_t i = 1; i < sent_at.size(); ++i) {
    const auto gap = sent_at[i] - sent_at[i - 1];
    EXPECT_GE(gap, nominal / 2 - 1ms);
    EXPECT_LT(gap, nominal * 3 / 2 + 1ms);
    nominal = nominal * 3 / 2;
  }
  std::set<TransactionID> ids;
  for (std::size_t i = 0; i < writer_->sent.size(); ++i) {
    const Message& req = writer_->sent[i].msg;
    ids.insert(req.ID());
    TransactionTransmitCounterAttr counter;
    ASSERT_FALSE(counter.GetFrom(req));
    EXPECT_EQ(counter.Req(), i + 1);
    EXPECT_EQ(counter.value & 0xff, 0u);
    EXPECT_EQ(writer_->sent[i].to, kServer);
  }
  EXPECT_EQ(ids.size(), writer_->sent.size());
}

TEST_F(BindingTest, ErrorAnswersAloneEndWithNoResponse) {
  auto binding = Start();
  for (int i = 0; i < 600 && !binding->Done(); ++i) {
    for (std::size_t j = 0; j < writer_->sent.size(); ++j) {
      Message err = Message::WithTransactionID(kBindingError, writer_->sent[j].msg.ID());
      ASSERT_FALSE((ErrorCodeAttr{400, ""}.AddTo(err)));
      Answer(j, err);
    }
    strand_->Advance(100ms);
  }
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].err.Message(), "no STUN response received");
  ASSERT_TRUE(results_[0].msg.has_value());
  EXPECT_EQ(results_[0].msg->Class(), Class::kError);
  EXPECT_EQ(results_[0].remote_address, kServer);
}

// A 487 ends the check at once only when it is signed with the request's password.
TEST_F(BindingTest, SignedRoleConflictEndsAtOnce) {
  struct Case {
    int code;
    std::string_view key;  // empty: unsigned
    bool ends;
  };
  const Case cases[] = {
      {487, "peer-pass", true},
      {487, "other", false},
      {487, "", false},
      {400, "peer-pass", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.key);
    results_.clear();
    writer_->sent.clear();
    BindingConfig config;
    config.password = "peer-pass";
    auto binding = Start(config);
    ASSERT_EQ(writer_->sent.size(), 1u);
    Message err = Message::WithTransactionID(kBindingError, writer_->sent[0].msg.ID());
    ASSERT_FALSE((ErrorCodeAttr{c.code, ""}.AddTo(err)));
    if (!c.key.empty()) {
      ASSERT_FALSE(err.AddMessageIntegrity(c.key));
    }
    ASSERT_FALSE(err.AddFingerprint());
    Answer(0, err);
    EXPECT_EQ(binding->Done(), c.ends);
    if (c.ends) {
      ASSERT_EQ(results_.size(), 1u);
      EXPECT_TRUE(results_[0].err);
      ASSERT_TRUE(results_[0].msg.has_value());
      EXPECT_EQ(results_[0].msg->ID(), writer_->sent[0].msg.ID());
    } else {
      EXPECT_TRUE(results_.empty());
      CancelNow(binding);
    }
  }
}

TEST_F(BindingTest, OneRequiredSuccessEndsAtTheFirstAndStopsTheTimer) {
  BindingConfig config;
  config.required_successes = 1;
  auto binding = Start(config);
  Answer(0, Success(writer_->sent[0].msg));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(strand_->Armed(), 0);
}

TEST_F(BindingTest, CancelBeforeAnyAnswerNeverCallsTheHandler) {
  auto binding = Start();
  CancelNow(binding);
  EXPECT_TRUE(binding->Done());
  strand_->Advance(10s);
  Answer(0, Success(writer_->sent[0].msg));
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(writer_->sent.size(), 1u);
  binding->Cancel();  // on an ended binding: returns at once
}

TEST_F(BindingTest, ResponsesWithoutTheRightIntegrityAreDropped) {
  BindingConfig config;
  config.password = "secret";
  config.required_successes = 1;
  auto binding = Start(config);
  Answer(0, Success(writer_->sent[0].msg));
  Answer(0, Success(writer_->sent[0].msg, std::nullopt, "other"));
  EXPECT_TRUE(results_.empty());
  AdvanceUntilSent(2);
  EXPECT_EQ(writer_->sent.size(), 2u);
  Answer(1, Success(writer_->sent[1].msg, std::nullopt, "secret"));
  EXPECT_EQ(results_.size(), 1u);
}

TEST_F(BindingTest, OtherMessagesAreRefusedByTheReceiver) {
  auto binding = Start();
  Message request = Message::WithTransactionID(kBindingRequest, writer_->sent[0].msg.ID());
  EXPECT_EQ(writer_->sent[0].receiver(request, kServer).Message(),
            "unexpected STUN message: request");
  Message other = Message::WithTransactionID(0x0103, writer_->sent[0].msg.ID());
  EXPECT_EQ(writer_->sent[0].receiver(other, kServer).Message(), "unexpected STUN message: 0x0103");
  CancelNow(binding);
}

TEST_F(BindingTest, NoServerFailsAtOnce) {
  BindingConfig config;
  auto binding = SendBinding(config);
  ASSERT_FALSE(binding.ok());
  EXPECT_EQ(binding.error().Message(), "no STUN server address/URL provided");
}

TEST_F(BindingTest, NoWriterEndsTheBinding) {
  BindingConfig config;
  config.server_addr = kServer;
  config.strand = strand_;
  config.result_handler = [this](const BindingRes& res) { results_.push_back(res); };
  auto binding = SendBinding(config);
  ASSERT_TRUE(binding.ok());
  strand_->RunPending();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].err.Message(), "no STUN writer set");
}

// A resolver that answers from a table, at once.
class TableResolver : public Resolver {
 public:
  void Resolve(const std::string& host, Done done) override {
    if (host == "stun.example") {
      done(std::vector<base::Addr>{base::MustParseAddr("2001:db8::9"),
                                   base::MustParseAddr("192.0.2.9")});
    } else {
      done(base::Error::New("no such host"));
    }
  }
};

TEST_F(BindingTest, NamesAreResolved) {
  struct Case {
    const char* url;
    const char* want_to;   // where the request goes; empty: none sent
    const char* want_err;  // the result's error
  };
  const Case cases[] = {
      {"stun:stun.example:3479", "192.0.2.9:3479", ""},
      {"stun:[2001:db8::5]", "[2001:db8::5]:3478", ""},
      {"stun:missing.example", "",
       "failed to resolve STUN server: missing.example:3478: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    writer_->sent.clear();
    results_.clear();
    BindingConfig config;
    config.server_url = *ParseURI(c.url);
    config.resolver = std::make_shared<TableResolver>();
    config.writer = writer_;
    config.strand = strand_;
    config.result_handler = [this](const BindingRes& res) { results_.push_back(res); };
    auto binding = SendBinding(config);
    ASSERT_TRUE(binding.ok());
    strand_->RunPending();
    if (*c.want_to != 0) {
      ASSERT_EQ(writer_->sent.size(), 1u);
      EXPECT_EQ(writer_->sent[0].to.String(), c.want_to);
      CancelNow(*binding);
    } else {
      EXPECT_TRUE(writer_->sent.empty());
      ASSERT_EQ(results_.size(), 1u);
      EXPECT_EQ(results_[0].err.Message(), c.want_err);
    }
  }
}

// The request checked by Python's own hmac and zlib: attribute order, integrity, fingerprint.
TEST_F(BindingTest, RequestsVerifyWithPython) {
  BindingConfig config;
  config.priority = 0x6e0001ff;
  config.username = "evtj:h6vY";
  config.password = "VOkJxbRl1RmTxUk/WvJxBt";
  config.ice_controlling = 0x1122334455667788u;
  config.use_candidate = true;
  auto binding = Start(config);
  ASSERT_EQ(writer_->sent.size(), 1u);
  const std::string hex = base::HexLower(writer_->sent[0].msg.Raw());
  const std::string script = R"PY(
import hmac, hashlib, struct, sys, zlib
raw = bytes.fromhex(sys.argv[1]); pw = sys.argv[2].encode()
assert struct.unpack('>H', raw[2:4])[0] == len(raw) - 20
attrs = []; at = 20
while at < len(raw):
    t, n = struct.unpack('>HH', raw[at:at+4]); attrs.append((t, at, raw[at+4:at+4+n])); at += 4 + (n + 3) // 4 * 4
types = [t for t, _, _ in attrs]
for t, start, value in attrs:
    if t == 0x0008:
        head = bytearray(raw[:start]); head[2:4] = struct.pack('>H', start - 20 + 24)
        assert hmac.new(pw, bytes(head), hashlib.sha1).digest() == value, 'integrity'
    if t == 0x8028:
        assert struct.pack('>I', zlib.crc32(raw[:start]) ^ 0x5354554e) == value, 'fingerprint'
print(' '.join('%04x' % t for t in types))
)PY";
  const auto result =
      testsupport::RunShell("/usr/bin/python3 -c " + testsupport::ShellQuote(script) + " " + hex +
                            " " + testsupport::ShellQuote(config.password));
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "8025 0024 0006 802a 0025 0008 8028\n");
  CancelNow(binding);
}

}  // namespace
}  // namespace cv::stun
