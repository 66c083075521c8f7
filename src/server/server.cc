// Copyright (c) corvane developers.

#include "server/server.h"

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>

#include "server/connection.h"

namespace corvane::server {
namespace {

// How long a stopping server waits for running requests before it gives
// up on their replies.
constexpr std::chrono::seconds kDrainDeadline{60};

}  // namespace

Server::Server(const ServerConfig& config, Store* store)
    : config_(config),
      workers_(config.workers),
      strand_(asio::make_strand(io_)),
      acceptor_(strand_),
      signals_(strand_, SIGINT, SIGTERM),
      drain_deadline_(strand_),
      accept_retry_(strand_),
      state_{store, &config, config.port, {}} {}

Server::~Server() {
  workers_.join();
}

bool Server::Listen(std::string* error) {
  asio::error_code ec;
  const std::string host = config_.bind == "localhost" ? "127.0.0.1" : config_.bind;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    *error = "cannot use bind address '" + config_.bind +
             "': not a numeric IP address";
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, config_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + config_.bind + ":" +
             std::to_string(config_.port) + ": " + ec.message();
    return false;
  }
  state_.port = acceptor_.local_endpoint().port();
  return true;
}

void Server::Run() {
  std::signal(SIGPIPE, SIG_IGN);
  WaitForSignal();
  Accept();
  std::vector<std::thread> threads;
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

void Server::Accept() {
  acceptor_.async_accept(
      asio::make_strand(io_),
      [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted) return;
        if (error) {
          // Out of descriptors or memory, for example: try again shortly
          // rather than spin.
          accept_retry_.expires_after(std::chrono::milliseconds(100));
          accept_retry_.async_wait([this](const asio::error_code& e) {
            if (!e) Accept();
          });
          return;
        }
        asio::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        std::shared_ptr<Connection> connection;
        {
          std::lock_guard<std::mutex> lock(mu_);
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
        if (connection) {
          connection->Start();
        } else {
          // Redis's reply when it is full; best effort, then close.
          static constexpr char kFull[] = "-ERR max number of clients reached\r\n";
          asio::write(socket, asio::buffer(kFull, sizeof(kFull) - 1), ignored);
          socket.close(ignored);
        }
        Accept();
      });
}

void Server::Remove(uint64_t id) {
  bool drained;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections_.erase(id);
    state_.stats.connected_clients.store(connections_.size());
    drained = stopping_ && connections_.empty();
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

bool Server::ChargeRequestMemory(size_t bytes) {
  uint64_t held = request_memory_.load();
  do {
    if (bytes > config_.max_request_memory - std::min<uint64_t>(
                    held, config_.max_request_memory)) {
      return false;
    }
  } while (!request_memory_.compare_exchange_weak(held, held + bytes));
  return true;
}

void Server::ReleaseRequestMemory(size_t bytes) {
  request_memory_.fetch_sub(bytes);
}

void Server::Stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, weak] : connections_) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  asio::error_code ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  if (open.empty()) return;  // Nothing to drain: Run returns.
  WaitForSignal();
  for (auto& connection : open) connection->Shutdown();
  drain_deadline_.expires_after(kDrainDeadline);
  drain_deadline_.async_wait([this](const asio::error_code& error) {
    if (!error) io_.stop();
  });
}

}  // namespace corvane::server
