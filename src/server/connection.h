// Copyright (c) corvane developers.
//
// Connection: one client. Reads requests from its socket, runs them on the
// server's worker pool and writes the replies back, in order.
//
// A connection alternates between reading and running: it reads what the
// client sent, parses every complete request in it (a pipeline), runs
// them in arrival order as one job on the worker pool, writes all their
// replies at once, then reads again. A few small point reads and writes
// (GET, MGET, EXISTS, SET, MSET, DEL; at most 16 requests and 64 KiB) run
// on the I/O thread instead, costing less than the hand-off. So replies keep the order of the
// requests, the I/O thread never waits for the store, and a slow request
// of one client holds up no other client. Memory per connection stays
// bounded: the requests of one read are parsed at a time, a request is
// bounded by the server's RequestLimits (kUnauthenticatedLimits before
// AUTH, when requests are parsed one at a time so that AUTH lifts them
// for the next), and a job stops running requests once its replies pass
// kMaxReplyBytes, writes them, and goes on after. Memory for all clients
// together stays bounded too: a partly received request holding more
// than kFreeRequestBytes draws the rest from the server's
// max_request_memory, and a connection refused more gets an error reply
// and is closed.
//
// Time is bounded as well: a connection whose next request has not
// arrived whole within the idle timeout of its last reply (or of its
// start) is closed, so a client trickling a request byte by byte gives its
// slot back as an idle one does.
//
// The job itself writes its replies while the socket takes them without
// waiting (the usual case) and starts the next read: a pipeline costs one
// hand-off to the worker pool and none back to the I/O thread, which only
// learns of the connection again when the next requests arrive. Replies
// the socket does not take at once are written by an asynchronous write.
//
// A protocol error is answered after the replies to the requests before
// it, and the connection is closed.
//
// Threads: at any time one step of a connection runs (a job on the worker
// pool, or a read or write completion on the connection's strand) and it
// alone touches the socket and the buffers. Shutdown and the idle timeout
// run on the strand beside a step; mu_ orders them with the hand-offs
// between steps, where the connection starts waiting for its client.
#ifndef CORVANE_SERVER_CONNECTION_H_
#define CORVANE_SERVER_CONNECTION_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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
  // Requests already run whose argument strings the parser reads the next
  // requests into, at most, and the most bytes of strings one may keep.
  static constexpr size_t kMaxSpareRequests = 32;
  static constexpr size_t kMaxSpareRequestBytes = 8u << 10;
  // Bytes of a partly received request that a connection holds without
  // drawing on the server's max_request_memory: what one read brings.
  static constexpr size_t kFreeRequestBytes = 64u << 10;

  // `socket` (TCP or Unix)'s executor must be a strand of the server's
  // io_context.
  Connection(asio::generic::stream_protocol::socket socket, Server* server,
             uint64_t id);

  // Starts reading. Call once, right after construction.
  void Start();

  // Closes the connection once the job running (if any) has been answered;
  // a connection waiting for a request closes at once. Any thread.
  void Shutdown();

 private:
  // Starts waiting for requests (the step ends). Any thread.
  void Read();
  void OnRead(const asio::error_code& error, size_t bytes);
  // Makes room in input_ for `bytes` more. False when the server refuses
  // the memory.
  bool ReserveInput(size_t bytes);
  // Parses buffered input into pending_ requests; sets protocol_error_
  // when a request breaks the limits or the server refuses its memory.
  void Parse();
  // Gives back input_'s room when it is mostly unused, and charges the
  // server for what the partly received request holds now. False when
  // the server refuses more.
  bool ChargeInput();
  // Charges the server for `held` bytes in all (see kFreeRequestBytes).
  bool Charge(size_t held);
  // Keeps the requests ran, at the front of pending_, for Parse to reuse,
  // and drops them from pending_.
  void Recycle(size_t ran);
  // Runs pending requests, writes a protocol error, or reads more.
  void Advance();
  // On a worker thread: runs pending requests into output_.
  void RunPending();
  // On a worker thread, after RunPending: writes what the socket takes
  // without waiting, then goes on as OnWrite does, or leaves the rest of
  // the replies to an asynchronous write.
  void FinishJob();
  // Starts an asynchronous write of output_ (the step ends). Any thread.
  void Write();
  void OnWrite(const asio::error_code& error);
  // After every reply is written: closes the connection when asked to, or
  // goes on with the next requests.
  void AfterReplies();
  // Closes the connection when the read or write now started has not
  // completed within the idle timeout counted from `since`: a client that
  // neither sends a whole request nor takes its replies gives its slot
  // back. Called with mu_ held.
  void ArmIdleTimer(std::chrono::steady_clock::time_point since);
  // Called with mu_ held.
  void Close();
  void LockAndClose();

  Server* const server_;
  asio::generic::stream_protocol::socket socket_;
  asio::steady_timer idle_timer_;
  RequestParser parser_;
  Session session_;

  std::array<char, 64 * 1024> read_buffer_;
  std::string input_;        // Received bytes not yet parsed.
  std::deque<std::vector<std::string>> pending_;  // Parsed, not yet run.
  std::vector<std::vector<std::string>> spare_;   // See Recycle.
  std::string protocol_error_;  // Set once the parser fails.
  std::string output_;          // Replies not yet written.
  // When the connection last started waiting for a request: its start, or
  // the end of its last replies. Reads time out counting from it.
  std::chrono::steady_clock::time_point waiting_since_;
  size_t charged_ = 0;  // Request memory charged to the server.

  std::mutex mu_;  // Guards the flags below; see "Threads" above.
  bool busy_ = false;         // A step runs: a job, a read's or a write's completion.
  bool job_running_ = false;  // The step is a job on the worker pool.
  bool stopping_ = false;     // Shutdown asked for.
  bool closed_ = false;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_CONNECTION_H_
