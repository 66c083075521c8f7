// Copyright (c) corvane developers.
//
// Connection: one client. Reads requests from its socket, runs them on the
// server's worker pool and writes the replies back, in order.
//
// A connection alternates between reading and running: it reads what the
// client sent, parses every complete request in it (a pipeline), runs
// them in arrival order as one job on the worker pool, writes all their
// replies at once, then reads again. So replies keep the order of the
// requests, the I/O thread never waits for the store, and a slow request
// of one client holds up no other client. Memory per connection stays
// bounded: the requests of one read are parsed at a time, a request is
// bounded by the server's RequestLimits, and a job stops running requests
// once its replies pass kMaxReplyBytes, writes them, and goes on after.
//
// A protocol error is answered after the replies to the requests before
// it, and the connection is closed. Every operation of a connection runs
// on its strand; the job on the worker pool touches only state the strand
// leaves alone while the job runs.

#ifndef CORVANE_SERVER_CONNECTION_H_
#define CORVANE_SERVER_CONNECTION_H_

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "server/command.h"
#include "server/request_parser.h"

namespace corvane::server {

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Replies gathered by one job before they are written.
  static constexpr size_t kMaxReplyBytes = 1u << 20;
  // Requests parsed ahead of running them, at most.
  static constexpr size_t kMaxPendingRequests = 4096;

  // `socket`'s executor must be a strand of the server's io_context.
  Connection(asio::ip::tcp::socket socket, Server* server, uint64_t id);

  // Starts reading. Call once, right after construction.
  void Start();

  // Closes the connection once the job running (if any) has been answered;
  // a connection waiting for a request closes at once. Any thread.
  void Shutdown();

 private:
  void Read();
  void OnRead(const asio::error_code& error, size_t bytes);
  // Parses buffered input into pending_ requests.
  void Parse();
  // Runs pending requests, writes a protocol error, or reads more.
  void Advance();
  // On a worker thread: runs pending requests into output_.
  void RunPending();
  void Write();
  void OnWrite(const asio::error_code& error);
  // Closes the connection when the read or write now started has not
  // completed within the idle timeout: a client that neither sends nor
  // takes its replies gives its slot back.
  void ArmIdleTimer();
  void Close();

  Server* const server_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer idle_timer_;
  RequestParser parser_;
  Session session_;

  std::array<char, 64 * 1024> read_buffer_;
  std::string input_;        // Received bytes not yet parsed.
  std::deque<std::vector<std::string>> pending_;  // Parsed, not yet run.
  std::string protocol_error_;  // Set once the parser fails.
  std::string output_;          // Replies not yet written.

  bool busy_ = false;         // A job runs or a write is in flight.
  bool job_running_ = false;  // A job runs on the worker pool.
  bool stopping_ = false;  // Shutdown asked for.
  bool closed_ = false;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_CONNECTION_H_
