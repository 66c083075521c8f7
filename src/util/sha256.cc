// Copyright (c) corvane developers.

#include "util/sha256.h"

#include <openssl/evp.h>

namespace corvane::internal {

namespace {

// The SHA-256 implementation, fetched from the default provider once.
// Never freed: it lives as long as the process.
const EVP_MD* Sha256Method() {
  static const EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

// One digest context per thread, freed when the thread ends.
class ThreadDigestContext {
 public:
  ThreadDigestContext() : ctx_(EVP_MD_CTX_new()) {}
  ~ThreadDigestContext() { EVP_MD_CTX_free(ctx_); }
  ThreadDigestContext(const ThreadDigestContext&) = delete;
  ThreadDigestContext& operator=(const ThreadDigestContext&) = delete;
  EVP_MD_CTX* get() const { return ctx_; }

 private:
  EVP_MD_CTX* const ctx_;
};

}  // namespace

bool Sha256(std::string_view data, unsigned char* out) {
  thread_local ThreadDigestContext context;
  EVP_MD_CTX* ctx = context.get();
  const EVP_MD* method = Sha256Method();
  if (ctx == nullptr || method == nullptr) return false;
  unsigned int length = 0;
  return EVP_DigestInit_ex(ctx, method, nullptr) == 1 &&
         EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, out, &length) == 1 && length == kSha256Bytes;
}

}  // namespace corvane::internal
