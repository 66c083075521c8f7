// Copyright (c) corvane developers.
//
// Server: listens for clients and serves one open store to them, on TCP,
// on a Unix socket, or both.
//
// Network I/O runs on config.io_threads threads of one asio io_context
// (standalone Asio, header-only); store calls run on a pool of
// config.workers threads. SIGTERM and SIGINT stop it: it stops accepting,
// lets every connection finish the requests it is running and write their
// replies, closes the connections, and Run returns. The caller then
// flushes and closes the store. With config.idle_exit_seconds, it stops
// the same way once it has had no connection for that long.

#ifndef CORVANE_SERVER_SERVER_H_
#define CORVANE_SERVER_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <sys/types.h>

#include <asio.hpp>

#include "server/command.h"
#include "server/server_config.h"

namespace corvane::server {

class Connection;

class Server {
 public:
  // Serves `store` (not owned; it must outlive the server).
  Server(const ServerConfig& config, Store* store);
  ~Server();

  // Binds and listens. False with *error set when the address cannot be
  // used. A Unix socket is made with mode 0600; a file already at its path
  // is replaced only when it is a socket of this user that no server
  // answers on (one left by a server that died), else refused. The socket
  // is removed when the server is destroyed.
  bool Listen(std::string* error);

  // The port listened on (after Listen).
  uint16_t port() const { return state_.port; }

  // Serves until SIGTERM or SIGINT, then drains as described above. Runs
  // on the calling thread and config.io_threads - 1 more.
  void Run();

  // For connections.
  ServerState& state() { return state_; }
  asio::thread_pool& workers() { return workers_; }
  asio::io_context& io() { return io_; }
  // A closed connection leaves the server.
  void Remove(uint64_t id);

  // Counts `bytes` more memory held by partly received requests; false,
  // counting nothing, when that would pass config.max_request_memory.
  // Any thread.
  bool ChargeRequestMemory(size_t bytes);
  // Counts `bytes` charged before as released. Any thread.
  void ReleaseRequestMemory(size_t bytes);

 private:
  bool ListenTcp(std::string* error);
  bool ListenUnix(std::string* error);
  // Accepts from `acceptor` for ever, waiting on `retry` after a failure.
  template <typename Acceptor>
  void Accept(Acceptor& acceptor, asio::steady_timer& retry);
  // Takes a new client: a Connection, or Redis's refusal when full.
  void Admit(asio::generic::stream_protocol::socket socket);
  // Stops the server once config.idle_exit_seconds pass with no
  // connection. On strand_.
  void ArmIdleExit();
  void WaitForSignal();
  // Stops accepting and asks every connection to shut down.
  void Stop();

  const ServerConfig& config_;
  asio::io_context io_;
  asio::thread_pool workers_;
  // Serialises the acceptor, the signal set and the deadline, which run
  // their handlers on it.
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::local::stream_protocol::acceptor unix_acceptor_;
  // The Unix socket's inode, to remove only the file this server made.
  ino_t unix_inode_ = 0;
  asio::signal_set signals_;
  asio::steady_timer idle_exit_;
  asio::steady_timer drain_deadline_;
  asio::steady_timer accept_retry_;
  asio::steady_timer unix_accept_retry_;
  ServerState state_;
  std::atomic<uint64_t> request_memory_{0};  // See ChargeRequestMemory.

  std::mutex mu_;  // Guards the members below.
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_SERVER_H_
