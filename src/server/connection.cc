// Copyright (c) corvane developers.

#include "server/connection.h"

#include <algorithm>
#include <array>
#include <utility>

#include "server/command_table.h"
#include "server/server.h"

namespace corvane::server {
namespace {

// At most this many requests, of this many bytes of arguments in all, run
// on the I/O thread (see RunsInline).
constexpr size_t kMaxInlineRequests = 16;
constexpr size_t kMaxInlineBytes = 64u << 10;

constexpr char kRequestMemoryFull[] =
    "ERR max request memory reached: the server holds too much of partly "
    "received requests; send again later";

// Whether `requests` are few small point reads and writes, which cost
// less than the hand-off to the worker pool and back: they run on the I/O
// thread. Anything else (a scan, maintenance, large values) runs on the
// pool, so that it holds up no other client.
bool RunsInline(const std::deque<std::vector<std::string>>& requests) {
  static const std::array<const CommandSpec*, 6> kPointCommands = {
      FindCommand("GET"),    FindCommand("MGET"), FindCommand("EXISTS"),
      FindCommand("SET"),    FindCommand("MSET"), FindCommand("DEL")};
  if (requests.size() > kMaxInlineRequests) return false;
  size_t bytes = 0;
  for (const std::vector<std::string>& args : requests) {
    const CommandSpec* spec = FindCommand(args[0]);
    if (std::find(kPointCommands.begin(), kPointCommands.end(), spec) ==
        kPointCommands.end()) {
      return false;
    }
    for (const std::string& arg : args) bytes += arg.size();
    if (bytes > kMaxInlineBytes) return false;
  }
  return true;
}

}  // namespace

Connection::Connection(asio::generic::stream_protocol::socket socket,
                       Server* server, uint64_t id)
    : server_(server),
      socket_(std::move(socket)),
      idle_timer_(socket_.get_executor()),
      parser_(server->state().config->limits),
      waiting_since_(std::chrono::steady_clock::now()) {
  session_.id = id;
  session_.authenticated = !server->state().config->password.has_value();
  // Jobs write replies with write_some, which must return would_block
  // rather than wait for a client that does not read.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

void Connection::Start() {
  asio::post(socket_.get_executor(),
             [self = shared_from_this()] { self->Read(); });
}

void Connection::Shutdown() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->stopping_ = true;
    if (!self->busy_) self->Close();
  });
}

void Connection::ArmIdleTimer(std::chrono::steady_clock::time_point since) {
  const uint64_t idle = server_->state().config->idle_timeout_seconds;
  if (idle == 0) return;
  idle_timer_.expires_at(since + std::chrono::seconds(idle));
  idle_timer_.async_wait(
      [self = shared_from_this()](const asio::error_code& error) {
        // A newer wait, or the read or write completing, cancelled this
        // one. A job on the worker pool is the server's own time.
        if (error) return;
        std::lock_guard<std::mutex> lock(self->mu_);
        if (self->job_running_) return;
        self->Close();
      });
}

void Connection::Read() {
  std::lock_guard<std::mutex> lock(mu_);
  busy_ = false;
  job_running_ = false;
  if (closed_) return;
  if (stopping_) return Close();
  // Bytes of a request arriving do not put the deadline off: only the
  // whole request does.
  ArmIdleTimer(waiting_since_);
  socket_.async_read_some(
      asio::buffer(read_buffer_),
      [self = shared_from_this()](const asio::error_code& error, size_t n) {
        self->OnRead(error, n);
      });
}

void Connection::OnRead(const asio::error_code& error, size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    idle_timer_.cancel();
    if (error) return Close();
    busy_ = true;
  }
  if (!ReserveInput(bytes)) {
    protocol_error_ = kRequestMemoryFull;
    return Advance();
  }
  input_.append(read_buffer_.data(), bytes);
  Parse();
  Advance();
}

bool Connection::ReserveInput(size_t bytes) {
  const size_t needed = input_.size() + bytes;
  if (needed <= input_.capacity()) return true;
  const size_t capacity = std::max(needed, 2 * input_.capacity());
  if (!Charge(capacity + parser_.buffered_bytes())) return false;
  input_.reserve(capacity);
  return true;
}

bool Connection::ChargeInput() {
  if (input_.capacity() > kFreeRequestBytes &&
      input_.size() < input_.capacity() / 4) {
    std::string(input_).swap(input_);
  }
  return Charge(input_.capacity() + parser_.buffered_bytes());
}

bool Connection::Charge(size_t held) {
  const size_t bytes = held > kFreeRequestBytes ? held - kFreeRequestBytes : 0;
  if (bytes > charged_ && !server_->ChargeRequestMemory(bytes - charged_)) {
    return false;
  }
  if (bytes < charged_) server_->ReleaseRequestMemory(charged_ - bytes);
  charged_ = bytes;
  return true;
}

void Connection::Parse() {
  const bool authenticated = session_.authenticated;
  parser_.SetLimits(authenticated ? server_->state().config->limits
                                  : kUnauthenticatedLimits);
  size_t offset = 0;
  while (protocol_error_.empty() && pending_.size() < kMaxPendingRequests) {
    // The parser keeps the strings of the vector it is given to read
    // later requests into.
    std::vector<std::string> args;
    if (!spare_.empty()) {
      args = std::move(spare_.back());
      spare_.pop_back();
    }
    size_t consumed = 0;
    RequestParser::Result result = parser_.Parse(
        std::string_view(input_).substr(offset), &consumed, &args,
        &protocol_error_);
    offset += consumed;
    if (result != RequestParser::Result::kRequest) {
      // kNeedMore, or kError with protocol_error_ set.
      spare_.push_back(std::move(args));
      break;
    }
    pending_.push_back(std::move(args));
    // Before AUTH, one request at a time: the next one is parsed after
    // this one ran, with the limits its AUTH may have lifted.
    if (!authenticated) break;
  }
  input_.erase(0, offset);
  if (!ChargeInput() && protocol_error_.empty()) {
    protocol_error_ = kRequestMemoryFull;
  }
}

void Connection::Recycle(size_t ran) {
  for (size_t i = 0; i < ran && spare_.size() < kMaxSpareRequests; ++i) {
    std::vector<std::string>& args = pending_[i];
    size_t bytes = 0;
    for (const std::string& arg : args) bytes += arg.capacity();
    if (bytes <= kMaxSpareRequestBytes) spare_.push_back(std::move(args));
  }
  pending_.erase(pending_.begin(), pending_.begin() + ran);
}

void Connection::Advance() {
  if (!pending_.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_running_ = true;
    }
    if (RunsInline(pending_)) {
      RunPending();
      return FinishJob();
    }
    asio::post(server_->workers(),
               [self = shared_from_this(),
                work = asio::make_work_guard(server_->io())] {
                 self->RunPending();
                 self->FinishJob();
               });
    return;
  }
  if (!protocol_error_.empty()) {
    ReplyWriter(&output_, session_.protocol).Error(protocol_error_);
    session_.close_after_reply = true;
    return Write();
  }
  Read();
}

void Connection::RunPending() {
  ServerState& state = server_->state();
  ReplyWriter reply(&output_, session_.protocol);
  reply.set_status_codes(session_.status_codes);
  while (!pending_.empty() && output_.size() < kMaxReplyBytes &&
         !session_.close_after_reply) {
    Recycle(ExecuteCommands(pending_, session_, state, reply));
  }
  if (session_.close_after_reply) pending_.clear();
}

void Connection::FinishJob() {
  size_t written = 0;
  asio::error_code error;
  while (written < output_.size()) {
    written += socket_.write_some(
        asio::buffer(output_.data() + written, output_.size() - written),
        error);
    if (error) break;
  }
  if (error && error != asio::error::would_block &&
      error != asio::error::try_again) {
    return LockAndClose();
  }
  output_.erase(0, written);
  if (!output_.empty()) return Write();
  AfterReplies();
}

void Connection::Write() {
  std::lock_guard<std::mutex> lock(mu_);
  job_running_ = false;
  if (closed_) return;
  ArmIdleTimer(std::chrono::steady_clock::now());
  asio::async_write(socket_, asio::buffer(output_),
                    [self = shared_from_this()](const asio::error_code& error,
                                                size_t) {
                      self->OnWrite(error);
                    });
}

void Connection::OnWrite(const asio::error_code& error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    idle_timer_.cancel();
    if (error) return Close();
  }
  output_.clear();
  AfterReplies();
}

void Connection::AfterReplies() {
  waiting_since_ = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_running_ = false;
    if (closed_) return;
    if (session_.close_after_reply || stopping_) return Close();
  }
  // Requests left over from a job that stopped early, or already
  // buffered, run before anything new is read.
  Parse();
  Advance();
}

void Connection::LockAndClose() {
  std::lock_guard<std::mutex> lock(mu_);
  job_running_ = false;
  Close();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  idle_timer_.cancel();
  server_->ReleaseRequestMemory(charged_);
  charged_ = 0;
  asio::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  server_->Remove(session_.id);
}

}  // namespace corvane::server
