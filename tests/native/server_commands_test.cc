// Copyright (c) corvane developers.
//
// The server runs a pipeline's consecutive SETs as one PutMany and its
// consecutive GETs as one GetMany (ExecuteCommands). A client must not be
// able to tell: every reply, and what the store holds after, is what the
// same requests run one at a time give.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "server/command_table.h"
#include "support/store_test_access.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using Request = std::vector<std::string>;
using server::ReplyWriter;
using server::ServerConfig;
using server::ServerState;
using server::Session;

std::unique_ptr<Store> OpenStore(const std::string& path,
                                 const Options& options = {}) {
  std::unique_ptr<Store> store;
  rocksdb::Status s = Store::Open(path, &store, options);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return store;
}

// Runs `requests` as the connection does: ExecuteCommands until none is
// left. Returns the replies and the sizes of the groups run.
std::string RunGrouped(Store* store, const ServerConfig& config,
                       Session& session, std::deque<Request> requests,
                       std::vector<size_t>* groups = nullptr) {
  ServerState state{store, &config, 0, {}};
  std::string out;
  ReplyWriter reply(&out, 2);
  while (!requests.empty()) {
    const size_t ran = server::ExecuteCommands(requests, session, state, reply);
    EXPECT_GE(ran, 1u);
    if (groups != nullptr) groups->push_back(ran);
    requests.erase(requests.begin(), requests.begin() + ran);
  }
  return out;
}

// Runs `requests` one at a time.
std::string RunAlone(Store* store, const ServerConfig& config,
                     Session& session, const std::deque<Request>& requests) {
  ServerState state{store, &config, 0, {}};
  std::string out;
  ReplyWriter reply(&out, 2);
  for (const Request& request : requests) {
    server::ExecuteCommand(request, session, state, reply);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Contents(Store& store) {
  std::vector<std::pair<std::string, std::string>> contents;
  std::vector<std::string> keys;
  EXPECT_TRUE(store.ListKeysAfter(&keys, 100000, "", "").ok());
  for (const std::string& key : keys) {
    std::string value;
    rocksdb::Status s = store.Get(key, &value);
    contents.emplace_back(key, s.ok() ? value : "<" + s.ToString() + ">");
  }
  return contents;
}

struct PipelineCase {
  const char* name;
  std::deque<Request> requests;
  bool password = false;  // The server asks for AUTH (the session has none).
};

class GroupedPipelineTest : public ::testing::TestWithParam<PipelineCase> {};

// The same pipeline against two fresh stores, grouped and one at a time:
// byte-identical replies, the same keys and values, both consistent.
TEST_P(GroupedPipelineTest, AnswersAsRequestsRunAlone) {
  const PipelineCase& c = GetParam();
  ServerConfig config;
  if (c.password) config.password = "secret";
  test::TempDir grouped_dir, alone_dir;
  auto grouped = OpenStore(grouped_dir.path());
  auto alone = OpenStore(alone_dir.path());
  Session grouped_session, alone_session;
  grouped_session.authenticated = alone_session.authenticated = !c.password;

  std::vector<size_t> groups;
  const std::string replies =
      RunGrouped(grouped.get(), config, grouped_session, c.requests, &groups);
  EXPECT_EQ(replies, RunAlone(alone.get(), config, alone_session, c.requests));
  EXPECT_EQ(Contents(*grouped), Contents(*alone));
  EXPECT_CONSISTENT(*grouped);
  EXPECT_EQ(grouped_session.in_multi, alone_session.in_multi);
}

std::deque<Request> ManySets(const std::string& value, size_t n) {
  std::deque<Request> requests;
  for (size_t i = 0; i < n; ++i) {
    requests.push_back({"SET", "k" + std::to_string(i % 7), value});
  }
  return requests;
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, GroupedPipelineTest,
    ::testing::Values(
        PipelineCase{"one_content_many_keys_and_repeats",
                     ManySets("shared", 600)},
        PipelineCase{"sets_and_gets_of_the_same_keys_interleaved",
                     {{"SET", "a", "1"}, {"SET", "a", "2"}, {"GET", "a"},
                      {"GET", "b"}, {"SET", "b", "1"}, {"set", "c", "1"},
                      {"GET", "b"}, {"get", "a"}, {"GET", "c"},
                      {"SET", "a", "3"}, {"GET", "a"}}},
        PipelineCase{"errors_between_and_inside_runs",
                     {{"SET", "a", "1"}, {"SET", "b", "1", "EX", "10"},
                      {"SET", "c", "1"}, {"SET", "d"}, {"SET", "e", "2"},
                      {"NOSUCH", "x"}, {"GET", "a"}, {"GET"},
                      {"GET", "e", "extra"}, {"GET", "c"}, {"MSET", "f", "1"},
                      {"MSET", "f", "1", "g", "2"}, {"SET", "g", "3"},
                      {"DEL", "a"}, {"SET", "a", "1"}, {"GET", "a"}}},
        PipelineCase{"a_transaction_stops_a_run",
                     {{"SET", "a", "1"}, {"MULTI"}, {"SET", "b", "1"},
                      {"SET", "c", "1"}, {"GET", "a"}, {"GET", "b"},
                      {"EXEC"}, {"SET", "c", "2"}, {"SET", "d", "1"},
                      {"GET", "b"}, {"GET", "c"}}},
        PipelineCase{"nothing_runs_before_auth",
                     {{"SET", "a", "1"}, {"SET", "b", "1"}, {"GET", "a"},
                      {"GET", "b"}, {"PING"}},
                     true}),
    [](const ::testing::TestParamInfo<PipelineCase>& info) {
      return std::string(info.param.name);
    });

TEST(GroupedSets, RunsOfSetsAndGetsRunAsOneGroupEach) {
  test::TempDir dir;
  auto store = OpenStore(dir.path());
  ServerConfig config;
  Session session;
  session.authenticated = true;
  std::deque<Request> requests = ManySets("v", 300);
  for (int i = 0; i < 20; ++i) requests.push_back({"GET", "k1"});
  requests.push_back({"PING"});
  std::vector<size_t> groups;
  RunGrouped(store.get(), config, session, requests, &groups);
  // At most 256 SETs and 16 GETs a group.
  EXPECT_EQ(groups, (std::vector<size_t>{256, 44, 16, 4, 1}));
}

// When the group's PutMany fails (here a key whose lock another writer
// holds), each SET runs alone: the others are stored and only the SET of
// the locked key answers the error a lone SET gets.
TEST(GroupedSets, AFailedGroupFallsBackToOneSetEach) {
  test::TempDir dir;
  Options options;
  options.lock_timeout_ms = 0;
  options.max_retries = 1;
  auto store = OpenStore(dir.path(), options);
  ServerConfig config;
  Session session;
  session.authenticated = true;
  auto holder = StoreTestAccess::HoldLock(*store, Family::kUserKv, "locked");

  const std::string lone_error =
      RunAlone(store.get(), config, session, {{"SET", "locked", "v"}});
  ASSERT_EQ(lone_error.rfind("-ERR ", 0), 0u) << lone_error;

  std::vector<size_t> groups;
  const std::string replies = RunGrouped(
      store.get(), config, session,
      {{"SET", "a", "v"}, {"SET", "locked", "v"}, {"SET", "b", "w"}}, &groups);
  EXPECT_EQ(groups, (std::vector<size_t>{3}));
  EXPECT_EQ(replies, "+OK\r\n" + lone_error + "+OK\r\n");
  holder.reset();
  EXPECT_EQ(Contents(*store),
            (std::vector<std::pair<std::string, std::string>>{{"a", "v"},
                                                              {"b", "w"}}));
  EXPECT_CONSISTENT(*store);
}

}  // namespace
}  // namespace corvane
