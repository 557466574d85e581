#include "system/digest.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "system/system.hpp"
#include "zbase/errors.hpp"

namespace Digest {

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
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

std::string string(std::string_view bytes) {
  Md5 m;
  m.update(bytes);
  return m.final();
}

std::string channel(System::in_channel& c, std::int64_t len) {
  // Large reads go past the channel's buffer straight into this one: one
  // for each thread, made once, since hashing runs once per file of a scan.
  constexpr std::size_t chunk = 1 << 20;
  thread_local const std::unique_ptr<char[]> buffer(new char[chunk]);
  char* const data = buffer.get();
  Md5 m;
  if (len < 0) {
    for (;;) {
      std::size_t n = c.input(data, chunk);
      if (n == 0) break;
      m.update(data, n);
    }
  } else {
    while (len > 0) {
      std::size_t want = std::size_t(std::min<std::int64_t>(len, chunk));
      std::size_t n = c.input(data, want);
      if (n == 0) throw EndOfFile();
      m.update(data, n);
      len -= std::int64_t(n);
    }
  }
  return m.final();
}

std::string file(const std::string& path) { return System::fingerprint(path); }

std::string toHex(std::string_view digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char c : digest) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fromHex(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 2 * length) throw InvalidArgument("Digest.from_hex");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) throw InvalidArgument("Digest.from_hex");
    out += char(hi * 16 + lo);
  }
  return out;
}

}  // namespace Digest
