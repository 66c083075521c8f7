// Copyright (c) corvane developers.
//
// EVAL, EVALSHA and SCRIPT. corvane runs no Lua: it knows the scripts that
// client libraries send for their locks (redis-py's Lock) by their text,
// whitespace aside, and runs each as a native command with the script's
// effect, as one step no other command's write comes between. Any other
// script is refused.
//
// SCRIPT LOAD of a known script answers the SHA-1 of the text sent, as
// Redis does, and remembers it, so that EVALSHA of that digest runs the
// script; EVALSHA of a digest never loaded answers NOSCRIPT, and the
// client loads the script and tries again.

#include <openssl/evp.h>
#include <strings.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/command.h"

namespace corvane::server {
namespace {

using Arguments = std::vector<std::string_view>;
// Runs a known script with its KEYS and ARGV.
using ScriptHandler = void (*)(CommandCall& call, const Arguments& keys,
                               const Arguments& argv);

bool Is(const std::string& arg, const char* word) {
  return strcasecmp(arg.c_str(), word) == 0;
}

// redis-py's Lock.release: deletes the lock when it holds the caller's
// token; 1 when it did, 0 otherwise.
void LockRelease(CommandCall& call, const Arguments& keys,
                 const Arguments& argv) {
  const std::string key(keys[0]);
  const std::string token(argv[0]);
  RunWrite(call, {key}, [&](CommandCall& inner) {
    std::string value;
    bool found = false;
    if (!ReadKey(inner, key, &value, &found)) return;
    if (!found || value != token) {
      inner.reply.Integer(0);
      return;
    }
    inner.txn->Delete(key);
    inner.reply.Integer(1);
  });
}

struct KnownScript {
  // The script's text with each run of whitespace made one space.
  const char* text;
  size_t keys;  // KEYS it needs
  size_t argv;  // ARGV it needs
  ScriptHandler handler;
};

const std::vector<KnownScript>& KnownScripts() {
  static const std::vector<KnownScript> scripts = {
      {"local token = redis.call('get', KEYS[1]) if not token or token ~= "
       "ARGV[1] then return 0 end redis.call('del', KEYS[1]) return 1",
       1, 1, LockRelease},
  };
  return scripts;
}

std::string CollapseWhitespace(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

const KnownScript* FindScript(std::string_view text) {
  const std::string collapsed = CollapseWhitespace(text);
  for (const KnownScript& script : KnownScripts()) {
    if (collapsed == script.text) return &script;
  }
  return nullptr;
}

std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The digests of the known scripts loaded, shared by every connection.
// Only known scripts are kept, each under the digests of the texts sent
// for it: a handful.
class LoadedScripts {
 public:
  static constexpr size_t kMaxDigests = 1024;

  void Add(const std::string& sha, const KnownScript* script) {
    std::lock_guard<std::mutex> lock(mu_);
    if (by_sha_.size() < kMaxDigests) by_sha_.emplace(sha, script);
  }
  const KnownScript* Find(std::string sha) const {
    for (char& c : sha) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_sha_.find(sha);
    return it == by_sha_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, const KnownScript*> by_sha_;
};

LoadedScripts& Loaded() {
  static LoadedScripts loaded;
  return loaded;
}

void RefuseScript(CommandCall& call) {
  call.reply.Error(
      "ERR corvane runs no Lua scripts: it knows only the lock scripts of "
      "redis-py");
}

// Runs `script` with the KEYS and ARGV of args[2...] (args[2] their
// number), checking them as Redis does.
void RunScript(CommandCall& call, const KnownScript& script) {
  const auto& args = call.args;
  int64_t count = 0;
  const char* end = args[2].data() + args[2].size();
  auto [ptr, ec] = std::from_chars(args[2].data(), end, count);
  if (ec != std::errc() || ptr != end) {
    call.reply.Error("ERR value is not an integer or out of range");
    return;
  }
  if (count < 0) {
    call.reply.Error("ERR Number of keys can't be negative");
    return;
  }
  if (static_cast<uint64_t>(count) > args.size() - 3) {
    call.reply.Error(
        "ERR Number of keys can't be greater than number of args");
    return;
  }
  const Arguments keys(args.begin() + 3, args.begin() + 3 + count);
  const Arguments argv(args.begin() + 3 + count, args.end());
  if (keys.size() != script.keys || argv.size() < script.argv) {
    call.reply.Error("ERR the script takes " + std::to_string(script.keys) +
                     " keys and " + std::to_string(script.argv) +
                     " arguments");
    return;
  }
  script.handler(call, keys, argv);
}

void Eval(CommandCall& call) {
  const KnownScript* script = FindScript(call.args[1]);
  if (script == nullptr) return RefuseScript(call);
  RunScript(call, *script);
}

void EvalSha(CommandCall& call) {
  const KnownScript* script = Loaded().Find(call.args[1]);
  if (script == nullptr) {
    call.reply.Error("NOSCRIPT No matching script. Please use EVAL.");
    return;
  }
  RunScript(call, *script);
}

// SCRIPT LOAD, EXISTS and FLUSH (which forgets nothing: the known scripts
// stay known).
void Script(CommandCall& call) {
  const auto& args = call.args;
  if (Is(args[1], "LOAD") && args.size() == 3) {
    const KnownScript* script = FindScript(args[2]);
    if (script == nullptr) return RefuseScript(call);
    const std::string sha = Sha1Hex(args[2]);
    Loaded().Add(sha, script);
    call.reply.Bulk(sha);
  } else if (Is(args[1], "EXISTS") && args.size() > 2) {
    call.reply.ArrayHeader(args.size() - 2);
    for (size_t i = 2; i < args.size(); ++i) {
      call.reply.Integer(Loaded().Find(args[i]) != nullptr ? 1 : 0);
    }
  } else if (Is(args[1], "FLUSH") && args.size() <= 3) {
    call.reply.Simple("OK");
  } else {
    call.reply.Error("ERR unknown subcommand or wrong number of arguments for '" +
                     args[1].substr(0, 128) + "'. Try SCRIPT HELP.");
  }
}

}  // namespace

const std::vector<CommandSpec>& ScriptCommands() {
  static const std::vector<CommandSpec> commands = {
      {"EVAL", -3, Eval, false, "noscript stale skip_monitor"},
      {"EVALSHA", -3, EvalSha, false, "noscript stale skip_monitor"},
      {"SCRIPT", -2, Script, false, "noscript"},
  };
  return commands;
}

}  // namespace corvane::server
