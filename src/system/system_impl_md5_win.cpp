// MD5 from the system's cryptography (bcrypt) on Windows.
#include <windows.h>
#include <bcrypt.h>

#include "system/digest.hpp"
#include "zbase/errors.hpp"

namespace Digest {

// Computes an MD5 digest piece by piece in a CNG hash object: the constructor opens it, update
// feeds it and final returns the 16 raw bytes.
struct Md5::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    // The hash goes first, as it was created from the provider.
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  if (BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0 ||
      BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0)
    throw Failure("MD5 is not available");
}

Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    // The API takes a 32-bit length, so 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    ULONG n = len > 0x40000000 ? 0x40000000 : static_cast<ULONG>(len);
    BCryptHashData(state_->hash, const_cast<PUCHAR>(p), n, 0);
    p += n;
    len -= n;
  }
}

std::string Md5::final() {
  unsigned char out[16];
  BCryptFinishHash(state_->hash, out, sizeof out, 0);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace Digest
