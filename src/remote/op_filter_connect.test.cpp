#include "remote/op_filter_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Veltrane;

namespace {

using Bytes = std::vector<uint8_t>;

// Bounds every wait of the scripted peer, so a faulty client fails the test instead of hanging it.
constexpr int kPeerWaitMs = 10000;

QPUOp record(uint64_t opcode, uint64_t target = 0, uint64_t condition = 0, int64_t classical = 0,
             int64_t result = 0) {
  QPUOp op{};
  op.opcode = opcode;
  op.target_mask = target;
  op.condition_mask = condition;
  op.classical_condition = classical;
  op.result_flag = result;
  return op;
}

QPUOp fetch_result(int64_t first, uint64_t count, uint64_t carry, uint64_t values) {
  return record(OP_qc_fetch_result, static_cast<uint64_t>(first), count, static_cast<int64_t>(carry),
                static_cast<int64_t>(values));
}

Bytes bytes_of(const std::vector<QPUOp>& ops) {
  Bytes out(ops.size() * sizeof(QPUOp));
  if (!ops.empty()) std::memcpy(out.data(), ops.data(), out.size());
  return out;
}

// Reads exactly n bytes; fewer when the client closes or nothing comes for kPeerWaitMs.
Bytes read_bytes(int fd, size_t n) {
  Bytes out;
  uint8_t buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPeerWaitMs) <= 0) break;
    const size_t want = std::min(sizeof buf, n - out.size());
    const ssize_t got = recv(fd, buf, want, 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

void write_bytes(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
    if (put <= 0) return;
    data += put;
    n -= static_cast<size_t>(put);
  }
}
void write_bytes(int fd, const Bytes& b) { write_bytes(fd, b.data(), b.size()); }
void write_records(int fd, const std::vector<QPUOp>& ops) { write_bytes(fd, bytes_of(ops)); }

// True when the client closes its end within kPeerWaitMs (everything it still sends is dropped).
bool wait_for_close(int fd) {
  uint8_t buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPeerWaitMs) <= 0) return false;
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A peer on 127.0.0.1 with an ephemeral port: accepts one client and runs a script against it on
// its own thread.
class Peer {
 public:
  explicit Peer(std::function<void(int)> script) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0)
      throw std::runtime_error("peer cannot listen");
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    worker = std::thread([this, script] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, kPeerWaitMs) <= 0) return;
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      close(fd);
    });
  }
  ~Peer() {
    if (worker.joinable()) worker.join();
    close(listener);
  }
  void join() { worker.join(); }

  int listener = -1;
  int port = 0;
  std::thread worker;
};

// A port that nobody listens on: bound once for its number, then closed again.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(a.sin_port);
}

using Client = std::unique_ptr<OpFilter_Connect>;

Client connected_client(int port, double timeout_s) {
  Client c(new OpFilter_Connect());
  std::string status;
  testing::internal::CaptureStdout();
  c->connect("127.0.0.1", port, timeout_s, status);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, "");
  EXPECT_EQ(out, "Connected ok.\n");
  return c;
}

void push(OpFilter_Connect& c, const std::vector<QPUOp>& ops) { c.put_instructions(ops.data(), ops.size()); }

std::string push_capturing(OpFilter_Connect& c, const std::vector<QPUOp>& ops) {
  testing::internal::CaptureStdout();
  push(c, ops);
  return testing::internal::GetCapturedStdout();
}

// A push that must fail: the error text it throws; nothing may go to standard output instead.
std::string push_failing(OpFilter_Connect& c, const std::vector<QPUOp>& ops) {
  testing::internal::CaptureStdout();
  std::string what = "(returned normally)";
  try {
    push(c, ops);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  return what;
}

const std::string kTimeoutText =
    "Error: Timeout waiting to fetch measurement results. Measurement results are not valid.";
const std::string kLostText = " ...connection lost.";
const std::string kNoReasonText =
    "The connection to the executor ended; if the executor refused this client (a record, a limit "
    "or the address), its log says why (the standard error of the executor process).";
const std::string kOutOfStepText =
    "Error: a fetch timed out on this connection, so later answers could be taken for the wrong "
    "requests; connect again.";

// A refusal as an executor sends it: the text in pieces of 72 bytes, the last one shorter.
std::vector<QPUOp> refusal_records(const std::string& text) {
  std::vector<QPUOp> out;
  for (size_t at = 0;; at += 72) {
    QPUOp op = record(OP_executor_refusal);
    const size_t piece = std::min<size_t>(72, text.size() - at);
    op.target_mask = piece;
    std::memcpy(reinterpret_cast<char*>(&op) + 16, text.data() + at, piece);
    out.push_back(op);
    if (piece < 72) return out;
  }
}

}  // namespace

TEST(OpFilterConnect, StartsUnconnectedAndRefusesRecords) {
  Client c(new OpFilter_Connect());
  EXPECT_EQ(c->socket, -1);
  EXPECT_EQ(c->host, "(not connected)");
  EXPECT_EQ(c->port, -1);
  EXPECT_EQ(c->fetch_timeout, 1800.0);
  std::string status = "old";
  c->get_status(status);
  EXPECT_EQ(status, "{\"connected\":false}");
  const std::vector<QPUOp> ops{record(OP_qc_x, 1)};
  try {
    push(*c, ops);
    FAIL() << "records were accepted without a connection";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: instructions pushed while there is no connection.");
  }
}

TEST(OpFilterConnect, FailedConnectionsReportThroughTheStatusText) {
  const int closed_port = unused_port();
  struct Case {
    std::string host;
    int32_t port;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"no-such-host.invalid", 5000, "ERROR, no such host\n"},
      {"127.0.0.1", closed_port, "ERROR connecting\n"},
      // Would wrap to port 4464 if it were cut to 16 bits.
      {"127.0.0.1", 70000, "ERROR connecting\n"},
      {"127.0.0.1", -3, "ERROR connecting\n"},
  };
  for (const Case& k : cases) {
    Client c(new OpFilter_Connect());
    std::string status = "before. ";
    testing::internal::CaptureStderr();
    c->connect(k.host, k.port, 12.5, status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.stderr_text) << k.host << ":" << k.port;
    EXPECT_EQ(status, "before. Error: failed to connect to host " + k.host + ":" + std::to_string(k.port) + "\n");
    EXPECT_EQ(c->socket, -1);
    EXPECT_EQ(c->host, "(not connected)");
    EXPECT_EQ(c->port, -1);
    EXPECT_EQ(c->fetch_timeout, 12.5);  // taken even when the connection fails
    const std::vector<QPUOp> ops{record(OP_qc_fetch)};
    EXPECT_THROW(push(*c, ops), std::runtime_error);
  }
}

TEST(OpFilterConnect, SendsEveryRecordUnchangedAndReadsNothingWithoutAFetch) {
  // Records the client must pass on verbatim, including ones a simulator would act on or refuse.
  std::vector<QPUOp> batch{record(OP_qc_x, 1, 2, -7, 9), record(OP_qc_scope_begin), record(0x5461726E10000416ull),
                           record(OP_qc_jump_back), record(0x1234ull, ~0ull, ~0ull, INT64_MIN, INT64_MAX)};
  batch[0].angle = -12.25;
  batch[0].spare1 = 0xdeadbeefcafef00dull;
  batch[4].spare2 = 1;
  const Bytes expected = bytes_of(batch);
  Bytes seen;
  Peer peer([&](int fd) {
    // An answer that is already waiting must not be consumed by a batch without fetches.
    write_records(fd, {fetch_result(20, 1, 1, 1)});
    seen = read_bytes(fd, expected.size());
    const Bytes more = read_bytes(fd, sizeof(QPUOp));  // the fetch of the second batch
    wait_for_close(fd);
  });
  Client c = connected_client(peer.port, 10.0);
  pause_ms(50);  // let the early answer arrive
  push(*c, batch);
  EXPECT_EQ(c->qpu->get_read_flag(20), 0);
  std::vector<QPUOp> empty;
  c->put_instructions(empty.data(), 0);
  push(*c, {record(OP_qc_fetch)});  // the waiting answer now counts for this request
  EXPECT_EQ(c->qpu->get_read_flag(20), 1);
  c.reset();
  peer.join();
  EXPECT_EQ(seen, expected);
}

TEST(OpFilterConnect, AppliesFetchResultsBitByBit) {
  Peer peer([](int fd) {
    read_bytes(fd, sizeof(QPUOp));
    write_records(fd, {
        fetch_result(10, 3, 0b101, 0b001),            // flags 10 and 12; 11 is not carried
        fetch_result(-30, 1, 1, 1),                   // a negative reference stores the inverse
        record(OP_qc_read, 40, 1, 1, 1),              // not a fetch result: passed over
        fetch_result(100, 200, ~0ull, 0xF0F0F0F0F0F0F0F0ull),  // bit count beyond 64: 64 bits
        fetch_result(INT64_MAX, 2, 0b11, 0b11),       // wraps to INT64_MIN for the second bit
        fetch_result(0, 3, 0b111, 0b111),             // constants 0 and 1 take nothing; flag 2 does
    });
    wait_for_close(fd);
  });
  Client c = connected_client(peer.port, 10.0);
  QPU_Base& q = *c->qpu;
  for (int64_t f : {11, 12, 30, 164}) q.set_read_flag(f, 1);
  push(*c, {record(OP_qc_fetch), record(OP_qc_fetch), record(OP_qc_fetch), record(OP_qc_fetch), record(OP_qc_fetch)});
  EXPECT_EQ(q.get_read_flag(10), 1);
  EXPECT_EQ(q.get_read_flag(11), 1);
  EXPECT_EQ(q.get_read_flag(12), 0);
  EXPECT_EQ(q.get_read_flag(30), 0);
  EXPECT_EQ(q.get_read_flag(40), 0);
  for (int j = 0; j < 64; ++j) EXPECT_EQ(q.get_read_flag(100 + j), (0xF0F0F0F0F0F0F0F0ull >> j) & 1) << j;
  EXPECT_EQ(q.get_read_flag(164), 1);
  EXPECT_EQ(q.get_read_flag(INT64_MAX), 1);
  EXPECT_EQ(q.get_read_flag(INT64_MIN), 1);
  EXPECT_EQ(q.get_read_flag(2), 1);
  EXPECT_EQ(q.get_read_flag(1), 1);
  EXPECT_EQ(q.get_read_flag(0), 0);
}

TEST(OpFilterConnect, CountsAnswerRecordsNotRequests) {
  std::atomic<bool> second_sent{false};
  Peer peer([&](int fd) {
    read_bytes(fd, 3 * sizeof(QPUOp));
    // Both answers for the first request; none carries a bit for the second.
    write_records(fd, {fetch_result(5, 1, 1, 1)});
    pause_ms(100);
    second_sent = true;
    write_records(fd, {fetch_result(6, 0, 0, 0)});
    wait_for_close(fd);
  });
  Client c = connected_client(peer.port, 10.0);
  push(*c, {record(OP_qc_fetch), record(OP_qc_x), record(OP_qc_fetch)});
  EXPECT_TRUE(second_sent.load());  // it waited for the second record
  EXPECT_EQ(c->qpu->get_read_flag(5), 1);
}

TEST(OpFilterConnect, CompletesRecordsSplitAcrossReadsAndAcrossWaits) {
  const Bytes a = bytes_of({fetch_result(7, 1, 1, 1)});
  const Bytes b = bytes_of({fetch_result(8, 2, 0b11, 0b10)});
  Peer peer([&](int fd) {
    read_bytes(fd, sizeof(QPUOp));
    write_bytes(fd, a.data(), 40);
    pause_ms(60);
    // The rest of the first answer and the first 30 bytes of the second in one go: the first
    // wait ends with those 30 bytes read but incomplete.
    Bytes joined(a.begin() + 40, a.end());
    joined.insert(joined.end(), b.begin(), b.begin() + 30);
    write_bytes(fd, joined);
    read_bytes(fd, sizeof(QPUOp));
    write_bytes(fd, b.data() + 30, b.size() - 30);
    wait_for_close(fd);
  });
  Client c = connected_client(peer.port, 10.0);
  push(*c, {record(OP_qc_fetch)});
  EXPECT_EQ(c->qpu->get_read_flag(7), 1);
  EXPECT_EQ(c->qpu->get_read_flag(9), 0);
  c->qpu->set_read_flag(9, 0);
  pause_ms(50);  // the 30 bytes are surely read by now
  push(*c, {record(OP_qc_fetch)});
  EXPECT_EQ(c->qpu->get_read_flag(8), 0);
  EXPECT_EQ(c->qpu->get_read_flag(9), 1);
}

TEST(OpFilterConnect, ZeroTimeoutReturnsAtOnce) {
  Peer peer([](int fd) { wait_for_close(fd); });
  Client c = connected_client(peer.port, 0.0);
  EXPECT_EQ(push_failing(*c, {record(OP_qc_fetch)}), kTimeoutText);
  std::string status;
  c->get_status(status);
  EXPECT_EQ(status, "{\"connected\":true}");
}

TEST(OpFilterConnect, SilentPeerTimesOutAndKeepsTheConnection) {
  Peer peer([](int fd) {
    read_bytes(fd, 2 * sizeof(QPUOp));
    write_records(fd, {fetch_result(3, 1, 1, 1)});  // one answer for two requests
    wait_for_close(fd);
  });
  Client c = connected_client(peer.port, 1.0);
  c->qpu->set_read_flag(4, 1);
  EXPECT_EQ(push_failing(*c, {record(OP_qc_fetch), record(OP_qc_fetch)}), kTimeoutText);
  EXPECT_EQ(c->qpu->get_read_flag(3), 1);
  EXPECT_EQ(c->qpu->get_read_flag(4), 1);  // unanswered flags keep their values
  EXPECT_GE(c->socket, 0);
}

TEST(OpFilterConnect, AfterATimeOutNoLateAnswerIsTakenForALaterRequest) {
  bool stream_ended = false;
  Peer peer([&](int fd) {
    read_bytes(fd, sizeof(QPUOp));
    // The client gives up and ends its stream; only then does the answer come.
    stream_ended = read_bytes(fd, 1).empty();
    write_records(fd, {fetch_result(5, 1, 1, 1)});
    wait_for_close(fd);
  });
  Client c = connected_client(peer.port, 0.3);
  EXPECT_EQ(push_failing(*c, {record(OP_qc_fetch)}), kTimeoutText);
  pause_ms(50);  // the late answer is there by now
  // Every later batch is refused, with or without fetches, and the late answer stays unread.
  for (const std::vector<QPUOp>& later : {std::vector<QPUOp>{record(OP_qc_fetch)}, std::vector<QPUOp>{record(OP_qc_x, 1)}})
    EXPECT_EQ(push_failing(*c, later), kOutOfStepText);
  EXPECT_EQ(c->qpu->get_read_flag(5), 0);
  std::string status;
  c->get_status(status);
  EXPECT_EQ(status, "{\"connected\":true}");
  c.reset();
  peer.join();
  EXPECT_TRUE(stream_ended);
  // A new connection works again.
  Peer good([](int fd) {
    read_bytes(fd, sizeof(QPUOp));
    write_records(fd, {fetch_result(5, 1, 1, 1)});
    wait_for_close(fd);
  });
  Client again(new OpFilter_Connect());
  testing::internal::CaptureStdout();
  again->connect("127.0.0.1", good.port, 0.3, status);
  testing::internal::GetCapturedStdout();
  push(*again, {record(OP_qc_fetch)});
  EXPECT_EQ(again->qpu->get_read_flag(5), 1);
}

TEST(OpFilterConnect, ReconnectingAfterATimeOutClearsTheRefusal) {
  Peer silent([](int fd) { wait_for_close(fd); });
  Peer good([](int fd) {
    read_bytes(fd, sizeof(QPUOp));
    write_records(fd, {fetch_result(6, 1, 1, 1)});
    wait_for_close(fd);
  });
  Client c = connected_client(silent.port, 0.0);
  EXPECT_EQ(push_failing(*c, {record(OP_qc_fetch)}), kTimeoutText);
  std::string status;
  testing::internal::CaptureStdout();
  c->connect("127.0.0.1", good.port, 10.0, status);
  testing::internal::GetCapturedStdout();
  push(*c, {record(OP_qc_fetch)});
  EXPECT_EQ(c->qpu->get_read_flag(6), 1);
}

TEST(OpFilterConnect, ConnectGivesUpWithinItsTimeOutWhenTheAcceptQueueIsFull) {
  // A listener that never accepts, with room for one connection in its queue: the handshake of
  // every further one is dropped.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) break;  // this one is not let in: the queue is full
  }
  struct Outcome {
    std::atomic<bool> done{false};
    std::string status;
    OpFilter_Connect client;
  };
  auto outcome = std::make_shared<Outcome>();
  testing::internal::CaptureStderr();
  std::thread([outcome, port] {
    outcome->client.connect("127.0.0.1", port, 0.5, outcome->status);
    outcome->done = true;
  }).detach();
  // Generous: the bound only tells a wait within the time-out from the system's minutes of retries.
  for (int waited = 0; waited < 30000 && !outcome->done; waited += 10) pause_ms(10);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome->done) << "connect still blocked after 30 s with a time-out of 0.5 s";
  EXPECT_EQ(outcome->status, "Error: failed to connect to host 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(err, "ERROR connecting\n");
  EXPECT_EQ(outcome->client.socket, -1);
  for (int fd : queued) close(fd);
  close(listener);
}

TEST(OpFilterConnect, ALostConnectionNamesTheExecutorsReason) {
  // The reason as sent (one record, two records, exactly one full record and an empty one) and
  // as the error shows it: control characters become spaces.
  const std::string two = "refused: qc.reset() to 7 qubits, more than this executor's limit of 6 "
                          "(--max-qubits), in two records";
  const std::pair<std::string, std::string> cases[] = {
      {"Error: Unknown opcode: 0x5461726e00000007\n", "Error: Unknown opcode: 0x5461726e00000007 "},
      {two, two},
      {std::string(72, 'r'), std::string(72, 'r')},
  };
  for (const auto& [sent, shown] : cases) {
    Peer peer([&](int fd) {
      read_bytes(fd, sizeof(QPUOp));
      write_records(fd, {fetch_result(3, 1, 1, 1)});
      write_records(fd, refusal_records(sent));
    });
    Client c = connected_client(peer.port, 20.0);
    EXPECT_EQ(push_failing(*c, {record(OP_qc_fetch), record(OP_qc_fetch)}),
              kLostText + "\n" + kTimeoutText + "\nThe executor's reason: " + shown);
    EXPECT_EQ(c->qpu->get_read_flag(3), 1);
  }
}

TEST(OpFilterConnect, PeerThatClosesEndsTheWaitAndTheConnection) {
  Peer peer([](int fd) {
    read_bytes(fd, sizeof(QPUOp));
    write_records(fd, {fetch_result(3, 1, 1, 1)});
    write_bytes(fd, Bytes(50, 0xAB));  // and a broken record
  });
  // A long time-out: the wait must end because the peer is gone, not because time ran out.
  Client c = connected_client(peer.port, 20.0);
  EXPECT_EQ(push_failing(*c, {record(OP_qc_fetch), record(OP_qc_fetch)}),
            kLostText + "\n" + kTimeoutText + "\n" + kNoReasonText);
  EXPECT_EQ(c->qpu->get_read_flag(3), 1);
  std::string status;
  c->get_status(status);
  EXPECT_EQ(status, "{\"connected\":false}");
  EXPECT_EQ(c->host, "(not connected)");
  EXPECT_EQ(c->port, -1);
  EXPECT_THROW(push(*c, {record(OP_qc_fetch)}), std::runtime_error);
}

TEST(OpFilterConnect, AnswersReadBeforeTheCloseAreStillApplied) {
  // 512 records are exactly eleven full chunks, so the read after them is the one that sees the
  // end of the stream. A socket pair makes that order certain: everything, including the end,
  // is there before the client reads.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  std::vector<QPUOp> answers(512, fetch_result(2, 0, 0, 0));
  answers.back() = fetch_result(9, 1, 1, 1);
  write_records(ends[1], answers);
  shutdown(ends[1], SHUT_WR);
  Client c(new OpFilter_Connect());
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  c->socket = ends[0];
  EXPECT_EQ(push_capturing(*c, {record(OP_qc_fetch), record(OP_qc_fetch)}), " ...connection lost.\n");
  EXPECT_EQ(c->qpu->get_read_flag(9), 1);
  EXPECT_EQ(c->socket, -1);
  close(ends[1]);
}

TEST(OpFilterConnect, StalledSendDropsTheConnectionButKeepsWhatArrived) {
  // The peer answers but never reads: the send stalls, and the answer it drained meanwhile
  // still counts once the connection is given up.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  write_records(ends[1], {fetch_result(9, 1, 1, 1)});
  Client c(new OpFilter_Connect());
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  c->socket = ends[0];
  c->fetch_timeout = 0.0;  // the stall limit is then its floor of one second
  std::vector<QPUOp> batch(200000, record(OP_qc_x, 1));
  batch.back() = record(OP_qc_fetch);
  // Every request was answered, but not every record reached the peer.
  EXPECT_EQ(push_failing(*c, batch), kLostText + "\n" + kNoReasonText);
  EXPECT_EQ(c->qpu->get_read_flag(9), 1);
  EXPECT_EQ(c->socket, -1);
  close(ends[1]);
}

TEST(OpFilterConnect, PeerThatClosesWhileRecordsAreSentDropsTheConnection) {
  Peer peer([](int fd) {
    read_bytes(fd, sizeof(QPUOp));
    // Leaves with the rest of the batch unread.
  });
  Client c = connected_client(peer.port, 20.0);
  std::vector<QPUOp> batch(200000, record(OP_qc_x, 1));
  batch.back() = record(OP_qc_fetch);
  EXPECT_EQ(push_failing(*c, batch), kLostText + "\n" + kTimeoutText + "\n" + kNoReasonText);
  EXPECT_EQ(c->socket, -1);
  EXPECT_THROW(push(*c, {record(OP_qc_fetch)}), std::runtime_error);
}

TEST(OpFilterConnect, DisconnectAndReconnectCloseTheEarlierSocket) {
  bool first_closed = false, second_closed = false;
  Peer first([&](int fd) { first_closed = wait_for_close(fd); });
  Peer second([&](int fd) { second_closed = wait_for_close(fd); });
  Client c = connected_client(first.port, 5.0);
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, first.port);
  std::string status;
  testing::internal::CaptureStdout();
  c->connect("127.0.0.1", second.port, 5.0, status);
  testing::internal::GetCapturedStdout();
  first.join();
  EXPECT_TRUE(first_closed);
  EXPECT_EQ(c->port, second.port);
  status = "kept";
  c->disconnect(status);
  EXPECT_EQ(status, "kept");
  second.join();
  EXPECT_TRUE(second_closed);
  c->get_status(status);
  EXPECT_EQ(status, "{\"connected\":false}");
  c->disconnect(status);  // not connected: nothing happens
  EXPECT_EQ(c->socket, -1);
}

TEST(OpFilterConnect, LargeBatchArrivesWholeWhileThePeerIsTalking) {
  // 16 MB of records and 8 MB coming the other way at the same time: neither side's buffers can
  // hold that, so the client must complete short writes and drain what arrives while it waits.
  const size_t n = 200000;
  std::vector<QPUOp> batch(n);
  for (size_t i = 0; i < n; ++i) batch[i] = record(OP_qc_x, i, i * 3, static_cast<int64_t>(i), -static_cast<int64_t>(i));
  batch.back() = record(OP_qc_fetch);
  const Bytes expected = bytes_of(batch);
  bool intact = false;
  Peer peer([&](int fd) {
    std::vector<QPUOp> chatter(100000, record(OP_qc_x));
    write_records(fd, chatter);
    intact = read_bytes(fd, expected.size()) == expected;
    write_records(fd, {fetch_result(2, 1, 1, 1)});
    wait_for_close(fd);
  });
  Client c = connected_client(peer.port, 30.0);
  EXPECT_EQ(push_capturing(*c, batch), "");
  EXPECT_EQ(c->qpu->get_read_flag(2), 1);
  c.reset();
  peer.join();
  EXPECT_TRUE(intact);
}

TEST(OpFilterConnect, DeletingTheFilterClosesTheConnection) {
  bool closed = false;
  Peer peer([&](int fd) { closed = wait_for_close(fd); });
  Client c = connected_client(peer.port, 5.0);
  c.reset();
  peer.join();
  EXPECT_TRUE(closed);
}

// Whatever the peer sends - noise, truncated records, stray opcodes, early closes - the client
// returns, keeps its memory bounded and can connect again and work normally afterwards.
TEST(OpFilterConnect, SurvivesRandomPeers) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 12; ++round) {
    const uint64_t seed = rng();
    Peer peer([seed](int fd) {
      std::mt19937_64 r(seed);
      const int steps = 1 + static_cast<int>(r() % 8);
      for (int s = 0; s < steps; ++s) {
        Bytes out;
        switch (r() % 5) {
          case 0:  // noise of any length
            out.resize(r() % 700);
            for (auto& b : out) b = static_cast<uint8_t>(r());
            break;
          case 1: {  // fetch results with arbitrary words
            std::vector<QPUOp> ops;
            for (int k = 0; k < 1 + static_cast<int>(r() % 4); ++k) {
              QPUOp op = fetch_result(static_cast<int64_t>(r() % 2 ? r() : r() % 1000), r() % 3 ? r() % 80 : r(), r(), r());
              ops.push_back(op);
            }
            out = bytes_of(ops);
            break;
          }
          case 2: {  // a record cut short
            out = bytes_of({fetch_result(static_cast<int64_t>(r() % 500), 64, r(), r())});
            out.resize(r() % sizeof(QPUOp));
            break;
          }
          case 3:
            pause_ms(static_cast<int>(r() % 30));
            break;
          default:
            if (r() % 3 == 0) return;  // close early
            break;
        }
        write_bytes(fd, out);
      }
      wait_for_close(fd);
    });
    Client c = connected_client(peer.port, 0.05);
    for (int b = 0; b < 4 && c->socket >= 0; ++b) {
      std::vector<QPUOp> ops(1 + rng() % 4, record(OP_qc_fetch));
      testing::internal::CaptureStdout();
      try {
        push(*c, ops);
      } catch (const std::runtime_error&) {
        // time-outs and lost connections are expected here
      }
      testing::internal::GetCapturedStdout();
    }
    c.reset();
    peer.join();
  }
  // A well-behaved peer afterwards.
  Peer good([](int fd) {
    read_bytes(fd, sizeof(QPUOp));
    write_records(fd, {fetch_result(2, 2, 0b11, 0b01)});
    wait_for_close(fd);
  });
  Client c = connected_client(good.port, 10.0);
  push(*c, {record(OP_qc_fetch)});
  EXPECT_EQ(c->qpu->fetch_read_result(2, 2), 1u);
}
