#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velto {

// The SHA-256 (FIPS 180-4) of bytes fed in order, in pieces of any size. Its errors begin with
// "해시를 계산하는 중 오류 발생: " and carry OpenSSL's reason.
class Sha256Stream {
 public:
  // A stream fed nothing yet; fails only when OpenSSL cannot set up a digest.
  static Result<Sha256Stream> create();

  // Continues the digest with bytes.
  Status update(std::string_view bytes);

  // Forgets every byte fed so far, as if made anew.
  Status restart();

  // The digest of everything fed, as 64 lowercase hexadecimal digits. The stream then starts
  // afresh.
  Result<std::string> finishHex();

 private:
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

  explicit Sha256Stream(Context context) : context_(std::move(context)) {}

  Context context_;
};

}  // namespace velto
