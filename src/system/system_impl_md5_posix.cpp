// MD5 from OpenSSL's crypto library (the POSIX build).
#include <openssl/evp.h>

#include "system/digest.hpp"
#include "zbase/errors.hpp"

namespace Digest {

// Computes an MD5 digest piece by piece in an OpenSSL context owned by State: the constructor
// starts it, update feeds it, and final ends it and returns the raw digest bytes, not hex.
struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // A throw here still frees the context, since state_ is already built.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) != 1)
    throw Failure("MD5 is not available");
}

Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t len) {
  if (len > 0) EVP_DigestUpdate(state_->ctx, data, len);
}

std::string Md5::final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace Digest
