// Copyright (c) corvane developers.

#include "server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "server/connection.h"

namespace corvane::server {
namespace {

// How long a stopping server waits for running requests before it gives
// up on their replies.
constexpr std::chrono::seconds kDrainDeadline{60};

// Whether a server answers on the Unix socket at `path`.
bool SocketAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Relies on ListenUnix having refused paths that do not fit sun_path with a final NUL; the
  // zeroed address supplies that NUL.
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answers;
}

// Removes what is at `path` when it is a socket of this user left by a
// server that died. False with *error set when something else is there.
bool ClearStaleSocket(const std::string& path, std::string* error) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link at the path is judged as itself and refused,
  // even when it points to a socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = "cannot use unix socket " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    *error = "cannot use unix socket " + path +
             ": the path exists and is not a socket of this user";
    return false;
  }
  if (SocketAnswers(path)) {
    *error = "cannot use unix socket " + path +
             ": another server is listening on it";
    return false;
  }
  // ENOENT is fine here: the socket vanished after the checks above, and the path is free either
  // way.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove stale unix socket " + path + ": " +
             std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// The acceptors, timers and signal set share strand_, so their handlers never run at the same time
// even with several I/O threads. state_.port starts as the configured port and is replaced once
// ListenTcp has bound.
Server::Server(const ServerConfig& config, Store* store)
    : config_(config),
      workers_(config.workers),
      strand_(asio::make_strand(io_)),
      acceptor_(strand_),
      unix_acceptor_(strand_),
      signals_(strand_, SIGINT, SIGTERM),
      idle_exit_(strand_),
      drain_deadline_(strand_),
      accept_retry_(strand_),
      unix_accept_retry_(strand_),
      state_{store, &config, config.port, {}, {}, {}} {}

// Joins the workers before the members they may use go away. The socket file is removed only if
// its inode is still the one recorded in ListenUnix, so a socket that another server has since put
// at the same path is left in place.
Server::~Server() {
  workers_.join();
  struct stat st;
  if (unix_inode_ != 0 && ::lstat(config_.unix_socket.c_str(), &st) == 0 &&
      st.st_ino == unix_inode_) {
    ::unlink(config_.unix_socket.c_str());
  }
}

bool Server::Listen(std::string* error) {
  if (config_.listen_tcp && !ListenTcp(error)) return false;
  if (!config_.unix_socket.empty() && !ListenUnix(error)) return false;
  return true;
}

bool Server::ListenUnix(std::string* error) {
  const std::string& path = config_.unix_socket;
  // The path needs room for a final NUL, so a length equal to the array size is already too long:
  // with the 108 bytes of Linux, 107 is the most.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = "cannot use unix socket " + path + ": the path is longer than " +
             std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
    return false;
  }
  if (!ClearStaleSocket(path, error)) return false;
  const asio::local::stream_protocol::endpoint endpoint(path);
  asio::error_code ec;
  unix_acceptor_.open(endpoint.protocol(), ec);
  if (!ec) {
    // Made 0600 from the start: no other user may connect, not even for
    // the moment before a chmod.
    const mode_t old_mask = ::umask(0177);
    unix_acceptor_.bind(endpoint, ec);
    ::umask(old_mask);
  }
  if (!ec) unix_acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on unix socket " + path + ": " + ec.message();
    return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) unix_inode_ = st.st_ino;
  return true;
}

bool Server::ListenTcp(std::string* error) {
  asio::error_code ec;
  // make_address parses numeric addresses only and resolves no names, so "localhost" is translated
  // by hand.
  const std::string host = config_.bind == "localhost" ? "127.0.0.1" : config_.bind;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    *error = "cannot use bind address '" + config_.bind +
             "': not a numeric IP address";
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, config_.port);
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + config_.bind + ":" +
             std::to_string(config_.port) + ": " + ec.message();
    return false;
  }
  // With a configured port of 0 the system picks a free one, so the real number is known only
  // after the bind.
  state_.port = acceptor_.local_endpoint().port();
  return true;
}

void Server::Run() {
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  WaitForSignal();
  if (acceptor_.is_open()) Accept(acceptor_, accept_retry_);
  if (unix_acceptor_.is_open()) Accept(unix_acceptor_, unix_accept_retry_);
  asio::post(strand_, [this] { ArmIdleExit(); });
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs io_ as well: io_threads of 4 creates 3 threads.
  for (size_t i = 1; i < config_.io_threads; ++i) {
    threads.emplace_back([this] { io_.run(); });
  }
  io_.run();
  for (std::thread& t : threads) t.join();
  // Jobs still running (past the drain deadline) finish; their replies
  // are dropped with the connections.
  workers_.join();
}

void Server::WaitForSignal() {
  // One async_wait delivers one signal, so noticing a second one takes another call, which Stop
  // makes when there are connections to drain.
  signals_.async_wait([this](const asio::error_code& error, int) {
    if (error) return;
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping = stopping_;
    }
    if (stopping) {
      // A second signal: stop without waiting for the requests running.
      io_.stop();
      return;
    }
    Stop();
  });
}

template <typename Acceptor>
void Server::Accept(Acceptor& acceptor, asio::steady_timer& retry) {
  acceptor.async_accept(
      asio::make_strand(io_),
      [this, &acceptor, &retry](const asio::error_code& error,
                                typename Acceptor::protocol_type::socket socket) {
        // Stop closes the acceptor, which ends the accept loop here.
        if (error == asio::error::operation_aborted) return;
        if (error) {
          // Out of descriptors or memory, for example: try again shortly
          // rather than spin.
          retry.expires_after(std::chrono::milliseconds(100));
          retry.async_wait([this, &acceptor, &retry](const asio::error_code& e) {
            if (!e) Accept(acceptor, retry);
          });
          return;
        }
        asio::error_code ignored;
        // Sends small replies at once instead of letting the kernel hold them back to merge them;
        // Unix sockets have no such option.
        if constexpr (std::is_same_v<typename Acceptor::protocol_type,
                                     asio::ip::tcp>) {
          socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        }
        const auto protocol = socket.local_endpoint(ignored).protocol();
        auto executor = socket.get_executor();
        // release() gives up the descriptor without closing it, so TCP and Unix connections
        // continue as one generic socket type on the same strand.
        Admit(asio::generic::stream_protocol::socket(
            executor,
            asio::generic::stream_protocol(protocol.family(),
                                           protocol.protocol()),
            socket.release()));
        Accept(acceptor, retry);
      });
}

void Server::Admit(asio::generic::stream_protocol::socket socket) {
  idle_exit_.cancel();
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Returning destroys the socket, which closes the connection without a reply.
    if (stopping_) return;
    if (connections_.size() >= config_.max_clients) {
      state_.stats.rejected_connections.fetch_add(1);
    } else {
      const uint64_t id = next_id_++;
      connection = std::make_shared<Connection>(std::move(socket), this, id);
      connections_.emplace(id, connection);
      state_.stats.connected_clients.store(connections_.size());
      state_.stats.total_connections.fetch_add(1);
    }
  }
  // Runs after mu_ is released: Remove takes the same mutex, so reaching it from here with the
  // lock held would deadlock.
  if (connection) return connection->Start();
  // Redis's reply when it is full; best effort, then close.
  static constexpr char kFull[] = "-ERR max number of clients reached\r\n";
  asio::error_code ignored;
  asio::write(socket, asio::buffer(kFull, sizeof(kFull) - 1), ignored);
  socket.close(ignored);
}

void Server::ArmIdleExit() {
  if (config_.idle_exit_seconds == 0) return;
  // Setting a new expiry cancels a wait still pending, so arming again restarts the full idle
  // period.
  idle_exit_.expires_after(std::chrono::seconds(config_.idle_exit_seconds));
  idle_exit_.async_wait([this](const asio::error_code& error) {
    if (error) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Cancelling the timer cannot recall a handler that is already queued, so a connection
      // admitted in that moment is caught by this check.
      if (stopping_ || !connections_.empty()) return;
    }
    // With no connections Stop returns early, and a signal wait left pending would keep io_.run()
    // from returning.
    signals_.cancel();
    Stop();
  });
}

void Server::Remove(uint64_t id) {
  bool drained;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections_.erase(id);
    state_.stats.connected_clients.store(connections_.size());
    drained = stopping_ && connections_.empty();
    // Posted rather than called, since idle_exit_ may only be touched on strand_ and this method
    // can be called from elsewhere.
    if (!stopping_ && connections_.empty()) {
      asio::post(strand_, [this] { ArmIdleExit(); });
    }
  }
  // The last connection is gone: with nothing left to wait for, the
  // io_context runs out of work and Run returns.
  if (drained) {
    asio::post(strand_, [this] {
      drain_deadline_.cancel();
      signals_.cancel();
    });
  }
}

// Reserves bytes against the limit shared by all callers, or changes nothing and returns false.
// When another thread changes the total first, the exchange fails and reloads held, and the check
// is repeated with the new value.
bool Server::ChargeRequestMemory(size_t bytes) {
  uint64_t held = request_memory_.load();
  do {
    // Compares with the room left rather than adding, so a huge request cannot overflow the sum:
    // with a limit of 100 and 70 held, 30 is accepted and 31 refused. The min keeps the
    // subtraction from going below zero.
    if (bytes > config_.max_request_memory - std::min<uint64_t>(
                    held, config_.max_request_memory)) {
      return false;
    }
  } while (!request_memory_.compare_exchange_weak(held, held + bytes));
  return true;
}

// Must be given only bytes that ChargeRequestMemory accepted, each once; the total is unsigned and
// would wrap below zero.
void Server::ReleaseRequestMemory(size_t bytes) {
  request_memory_.fetch_sub(bytes);
}

void Server::Stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, weak] : connections_) {
      // The table holds weak pointers, so a connection already being destroyed yields null and is
      // skipped. The strong ones keep the rest alive until Shutdown is called below, without mu_,
      // which Remove needs.
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  asio::error_code ignored;
  acceptor_.close(ignored);
  unix_acceptor_.close(ignored);
  accept_retry_.cancel();
  unix_accept_retry_.cancel();
  idle_exit_.cancel();
  if (open.empty()) return;  // Nothing to drain: Run returns.
  WaitForSignal();
  for (auto& connection : open) connection->Shutdown();
  drain_deadline_.expires_after(kDrainDeadline);
  // Remove cancels this timer when the last connection goes, and the handler then does nothing. If
  // it expires first, io_ is stopped and Run goes on to join the workers.
  drain_deadline_.async_wait([this](const asio::error_code& error) {
    if (!error) io_.stop();
  });
}

}  // namespace corvane::server
