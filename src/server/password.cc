// Copyright (c) corvane developers.

#include "server/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane::server {
namespace {

// Both passwords are hashed with SHA-256, so texts of any length compare as 32 bytes.
bool Digest(std::string_view text, unsigned char* out) {
  unsigned int length = 0;
  return EVP_Digest(text.data(), text.size(), out, &length, EVP_sha256(),
                    nullptr) == 1 &&
         length == 32;
}

}  // namespace

bool PasswordMatches(std::string_view given, std::string_view expected) {
  unsigned char a[EVP_MAX_MD_SIZE];
  unsigned char b[EVP_MAX_MD_SIZE];
  // A failed digest never matches.
  if (!Digest(given, a) || !Digest(expected, b)) return false;
  // Unlike memcmp, the time taken does not depend on where the digests first differ.
  return CRYPTO_memcmp(a, b, 32) == 0;
}

}  // namespace corvane::server
