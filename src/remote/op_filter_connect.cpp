#include "remote/op_filter_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "util/interrupt.h"
#include "util/messages.h"

namespace Veltrane {

namespace {

constexpr size_t kRecordBytes = sizeof(QPUOp);
constexpr size_t kChunkBytes = 4096;
// One receive step reads at most this much before the records are examined, so that a peer that
// never stops sending cannot grow the buffer without bound.
constexpr size_t kMaxReceiveStep = 1 << 20;
// While a send waits for room, incoming bytes are drained (so that neither side blocks on a full
// buffer) but only up to this much.
constexpr size_t kMaxDrainedBytes = 16 << 20;
// A send that makes no progress gives up after the fetch time-out, but never sooner than this: a
// time-out of 0 means "do not wait for answers", not "drop the connection when the buffer is full".
constexpr double kMinSendStallSeconds = 1.0;

const char* const kLostText = " ...connection lost.";
const char* const kTimeoutText = "Error: Timeout waiting to fetch measurement results. Measurement results are not valid.";
const char* const kOutOfStepText =
    "Error: a fetch timed out on this connection, so later answers could be taken for the wrong "
    "requests; connect again.";
const char* const kInterruptedText =
    "Error: a wait on this connection was interrupted, so later answers could be taken for the "
    "wrong requests; connect again.";
const char* const kNoReasonText =
    "The connection to the executor ended; if the executor refused this client (a record, a limit "
    "or the address), its log says why (the standard error of the executor process).";
const char* const kReasonText = "The executor's reason: ";
// Bytes of text one refusal record carries (words 2 to 10), and the most kept of a reason.
constexpr size_t kRefusalPiece = 72;
constexpr size_t kMaxRefusal = 4096;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Milliseconds for one poll: at most `cap_ms`, and no more than the `left_s` seconds that remain.
int poll_ms(double left_s, int cap_ms) {
  if (!(left_s > 0)) return 0;
  const double ms = left_s * 1000.0;
  return ms < cap_ms ? static_cast<int>(ms) + 1 : cap_ms;
}

// Connects without blocking beyond the time-out (never less than a second, as for a stalled
// send): a listener whose accept queue is full drops the handshake, and a blocking connect would
// then wait for the system's retries (minutes). Leaves the socket non-blocking.
bool connect_within(int fd, const sockaddr_in& address, double timeout_s, InterruptPoll& interrupts) {
  if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  const double limit = timeout_s > kMinSendStallSeconds ? timeout_s : kMinSendStallSeconds;
  const Clock::time_point start = Clock::now();
  for (;;) {
    interrupts.check();
    const double left = limit - seconds_since(start);
    if (!(left > 0)) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, poll_ms(left, 100));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    return error == 0;
  }
}

}  // namespace

OpFilter_Connect::OpFilter_Connect() = default;

OpFilter_Connect::~OpFilter_Connect() { close_connection(); }

void OpFilter_Connect::close_connection() {
  socket.reset();
  host = "(not connected)";
  port = -1;
  // `received` is kept: records that arrived before a lost connection still count in the wait
  // under way. A new connection or an explicit disconnect drops them.
}

void OpFilter_Connect::connect(const std::string& host_name, int32_t port_number, double timeout_s,
                               std::string& status) {
  fetch_timeout = timeout_s;
  // A new connection replaces the old one; the old socket must not leak or keep receiving.
  close_connection();
  received.clear();
  out_of_step = nullptr;
  refusal.clear();
  refusal_complete = false;

  socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) {
    show_message(MessageStream::err, "ERROR opening socket");
  } else {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host_name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      if (found) freeaddrinfo(found);
      show_message(MessageStream::err, "ERROR, no such host");
    } else {
      sockaddr_in address;
      std::memcpy(&address, found->ai_addr, sizeof address);
      freeaddrinfo(found);
      address.sin_port = htons(static_cast<uint16_t>(port_number));
      // A port outside 0..65535 would otherwise wrap to a different, valid port.
      bool connected = false;
      try {
        InterruptPoll interrupts;
        connected = port_number >= 0 && port_number <= 65535 && connect_within(socket, address, timeout_s, interrupts);
      } catch (const Interrupted&) {
        close_connection();
        throw;
      }
      if (!connected) {
        show_message(MessageStream::err, "ERROR connecting");
      } else {
        // Fetch requests and their answers are small writes that wait on each other.
        int one = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        show_message(MessageStream::out, "Connected ok.");
        host = host_name;
        port = port_number;
        return;
      }
    }
    close_connection();
  }
  status += "Error: failed to connect to host " + host_name + ":" + std::to_string(port_number) + "\n";
}

void OpFilter_Connect::disconnect(std::string&) {
  if (socket >= 0) {
    close_connection();
    received.clear();
    out_of_step = nullptr;
  }
}

void OpFilter_Connect::stop_in_step(const char* why) {
  out_of_step = why;
  ::shutdown(socket, SHUT_WR);
  received.clear();
}

void OpFilter_Connect::get_status(std::string& status) {
  status = socket >= 0 ? "{\"connected\":true}" : "{\"connected\":false}";
}

void OpFilter_Connect::connection_lost() {
  close_connection();
  lost_in_call = true;
}

void OpFilter_Connect::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  if (socket < 0) throw std::runtime_error("Error: instructions pushed while there is no connection.");
  if (out_of_step) throw std::runtime_error(out_of_step);
  lost_in_call = false;
  bool sent;
  try {
    // A failed send drops the connection; the wait below then ends at once.
    sent = num_ops == 0 || send_all(reinterpret_cast<const uint8_t*>(ops), num_ops * kRecordBytes);
    handle_fetch_requests(ops, num_ops);
  } catch (const Interrupted&) {
    // Part of the batch may be unsent, and its answers may come later: as after a time-out.
    if (socket >= 0) stop_in_step(kInterruptedText);
    throw;
  }
  // Records that never reached the executor are a failure even when no answer was due.
  if (!sent) throw std::runtime_error(std::string(kLostText) + "\n" + lost_reason());
  // Everything went out and every answer came in; the executor just closed afterwards.
  if (lost_in_call) {
    show_message(MessageStream::out, kLostText);
  }
}

std::string OpFilter_Connect::lost_reason() const {
  return refusal.empty() ? std::string(kNoReasonText) : kReasonText + refusal;
}

void OpFilter_Connect::take_refusal(const QPUOp& op) {
  if (refusal_complete) return;
  const uint64_t size = op.target_mask < kRefusalPiece ? op.target_mask : kRefusalPiece;
  const char* text = reinterpret_cast<const char*>(&op) + 2 * sizeof(uint64_t);
  for (uint64_t i = 0; i < size && refusal.size() < kMaxRefusal; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The text ends up in an error message: no control characters from the peer.
    refusal += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  if (size < kRefusalPiece) refusal_complete = true;
}

bool OpFilter_Connect::send_all(const uint8_t* data, uint64_t size) {
  const double stall_limit = fetch_timeout > kMinSendStallSeconds ? fetch_timeout : kMinSendStallSeconds;
  Clock::time_point progress = Clock::now();
  InterruptPoll interrupts;
  uint64_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      interrupts.check();
      const double left = stall_limit - seconds_since(progress);
      if (!(left > 0)) break;
      pollfd p{socket, POLLOUT, 0};
      if (received.size() < kMaxDrainedBytes) p.events |= POLLIN;
      if (::poll(&p, 1, poll_ms(left, 100)) > 0 && (p.revents & POLLIN)) {
        receive();
        if (socket < 0) return false;
      }
      continue;
    }
    break;  // the peer is gone or the socket failed
  }
  if (sent == size) return true;
  // What the executor sent before it went away (its answers, the reason it refused) still counts.
  receive();
  // The stream cannot continue after a partial record: the executor would read every later
  // record out of step.
  connection_lost();
  return false;
}

void OpFilter_Connect::receive() {
  if (socket < 0) return;
  uint8_t chunk[kChunkBytes];
  size_t step = 0;
  for (;;) {
    const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
    if (n > 0) {
      received.insert(received.end(), chunk, chunk + n);
      step += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < sizeof chunk || step >= kMaxReceiveStep) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An orderly close by the peer reads 0 and sets no error code; it is a lost connection too.
    if (n == 0 || errno == ETIMEDOUT || errno == EEXIST) connection_lost();
    return;
  }
}

uint64_t OpFilter_Connect::examine_received() {
  const size_t whole = received.size() / kRecordBytes * kRecordBytes;
  uint64_t answers = 0;
  for (size_t at = 0; at < whole; at += kRecordBytes) {
    QPUOp op;
    std::memcpy(&op, received.data() + at, kRecordBytes);
    if (op.opcode == OP_executor_refusal) take_refusal(op);
    if (op.opcode != OP_qc_fetch_result) continue;
    const uint64_t first = op.target_mask;
    const uint64_t count = op.condition_mask < 64 ? op.condition_mask : 64;
    const uint64_t carry = static_cast<uint64_t>(op.classical_condition);
    const uint64_t values = static_cast<uint64_t>(op.result_flag);
    for (uint64_t j = 0; j < count; ++j) {
      // Unsigned sum: a reference near the end of the range wraps instead of overflowing.
      if ((carry >> j) & 1) qpu->set_read_flag(static_cast<int64_t>(first + j), static_cast<int>((values >> j) & 1));
    }
    ++answers;
  }
  received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(whole));
  return answers;
}

void OpFilter_Connect::handle_fetch_requests(const QPUOp* ops, uint64_t num_ops) {
  uint64_t requests = 0;
  for (uint64_t i = 0; i < num_ops; ++i)
    if (ops[i].opcode == OP_qc_fetch) ++requests;
  if (requests == 0) return;

  uint64_t answered = 0;
  Clock::time_point activity = Clock::now();
  InterruptPoll interrupts;
  for (;;) {
    interrupts.check();
    // Once the connection is gone nothing more can arrive: waiting out the time-out would only
    // hold the caller. What arrived before the end (also while sending) still counts.
    if (socket < 0) {
      answered += examine_received();
      if (answered >= requests) return;
    }
    if (!(seconds_since(activity) < fetch_timeout) || socket < 0) {
      // The flags that did arrive are stored; the caller must not read the others as results.
      if (answered < requests) {
        if (lost_in_call)
          throw std::runtime_error(std::string(kLostText) + "\n" + kTimeoutText + "\n" + lost_reason());
        // The missing answers may still come and would be counted for the next batch's requests.
        // Nothing more is sent either: the executor sees the end of the stream.
        stop_in_step(kOutOfStepText);
        throw std::runtime_error(kTimeoutText);
      }
      return;
    }
    receive();
    const bool got_records = received.size() >= kRecordBytes;
    answered += examine_received();
    if (got_records) activity = Clock::now();
    if (answered >= requests) return;
    if (socket < 0) continue;
    // Wait up to 10 ms between passes, waking early when bytes arrive.
    pollfd p{socket, POLLIN, 0};
    ::poll(&p, 1, poll_ms(fetch_timeout - seconds_since(activity), 10));
  }
}

}  // namespace Veltrane
