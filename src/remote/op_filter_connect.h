#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "filters/op_filter.h"
#include "util/unique_fd.h"

namespace Veltrane {

// Client of a remote executor ("StreamConnect"): records go out over TCP unchanged, and the
// executor's fetch results come back into this filter's read flags.
class OpFilter_Connect : public OpFilter {
 public:
  OpFilter_Connect();
  ~OpFilter_Connect() override;

  void put_instructions(const QPUOp* ops, uint64_t num_ops) override;
  void connect(const std::string& host, int32_t port, double timeout_s, std::string& status) override;
  void disconnect(std::string& status) override;
  void get_status(std::string& status) override;
  // Waits for as many fetch-result records as the batch holds fetch requests; throws the
  // time-out text (after the lost-connection text when the executor went away) when fewer came.
  // After a time-out the connection refuses further records until `connect` is called again:
  // answers that come late could not be told from the answers to later requests.
  virtual void handle_fetch_requests(const QPUOp* ops, uint64_t num_ops);

  UniqueFd socket;  // -1 while not connected; closed with the filter
  std::string host = "(not connected)";
  int32_t port = -1;
  double fetch_timeout = 1800.0;

 private:
  void close_connection();
  // Sends every byte or gives the connection up; never leaves a partial record behind silently.
  bool send_all(const uint8_t* data, uint64_t size);
  // Reads what the socket has now into `received`; notices a lost connection.
  void receive();
  void connection_lost();
  // Applies every complete record of `received` not yet examined; returns the number of
  // fetch results among them.
  uint64_t examine_received();

  // Bytes from the executor not yet examined. Kept across waits: a record split between two
  // waits is completed by the next one instead of shifting every later record.
  std::vector<uint8_t> received;
  // The connection was lost during the current put_instructions.
  bool lost_in_call = false;
  // Why the current connection takes no more records (a wait timed out or was interrupted, so
  // answers could be taken for the wrong requests); null while it does.
  const char* out_of_step = nullptr;
  // Ends the stream after a wait that did not see its answers: nothing more is sent, and what
  // arrives later is not examined.
  void stop_in_step(const char* why);
  // Why the executor ended the connection, as it said in refusal records (empty when it did not).
  std::string refusal;
  bool refusal_complete = false;
  void take_refusal(const QPUOp& op);
  // The text that ends a failure of a lost connection: the executor's reason or where to look.
  std::string lost_reason() const;
};

}  // namespace Veltrane
