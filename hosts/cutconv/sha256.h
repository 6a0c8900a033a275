// SHA-256 (FIPS 180-4) of a file's bytes, for check's reports: the digest by
// which an archive knows a file it holds.
#ifndef CUTCONV_SHA256_H
#define CUTCONV_SHA256_H

#include <stddef.h>
#include <stdint.h>
#include <string>

class Sha256 {
  public:
    Sha256();
    void add(const uint8_t *bytes, size_t count);
    // The digest in lower-case hexadecimal; the hash is spent.
    std::string hex();

  private:
    void block(const uint8_t *bytes);

    uint32_t state_[8];
    uint8_t pending_[64];
    size_t held_ = 0;
    uint64_t length_ = 0;
};

// The SHA-256 of the file at path in hexadecimal, or "" when it cannot be
// read whole.
std::string fileSha256(const std::string &path);

#endif
