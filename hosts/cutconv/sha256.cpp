// SHA-256 as FIPS 180-4 defines it.
#include "hosts/cutconv/sha256.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Hashes bytes in blocks of 64, and a file by feeding what it reads through the same class. add()
// passes full blocks to block(), which mixes them into state_, and keeps the remainder in
// pending_, with held_ as its length. hex() pads the message through add() itself and then prints
// state_, so it must come once, after the last add().
constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// bits must be 1 to 31, as a shift by 32 is undefined; the callers here pass constants from 2 to
// 25.
uint32_t rotateRight(uint32_t value, int bits)
{
    return (value >> bits) | (value << (32 - bits));
}

} // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}
{
}

void Sha256::block(const uint8_t *bytes)
{
    uint32_t words[64];
    // Big-endian whatever the host's byte order: 61 62 63 80 becomes 0x61626380.
    for (int i = 0; i < 16; ++i)
        words[i] = uint32_t{bytes[4 * i]} << 24 | uint32_t{bytes[4 * i + 1]} << 16 |
                   uint32_t{bytes[4 * i + 2]} << 8 | bytes[4 * i + 3];
    // Word 16, for example, comes from words 0, 1, 9 and 14. The sums wrap modulo 2^32, as the
    // algorithm requires.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 =
            rotateRight(words[i - 15], 7) ^ rotateRight(words[i - 15], 18) ^ (words[i - 15] >> 3);
        const uint32_t s1 =
            rotateRight(words[i - 2], 17) ^ rotateRight(words[i - 2], 19) ^ (words[i - 2] >> 10);
        words[i] = words[i - 16] + s0 + words[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
        const uint32_t choice = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + choice + ROUND_CONSTANTS[i] + words[i];
        const uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + majority;
        // The order matters: each variable takes its neighbour's old value before that neighbour
        // is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::add(const uint8_t *bytes, size_t count)
{
    length_ += count;
    if (held_ > 0) {
        // With 60 bytes held and 10 given, 4 complete the block and the other 6 are held
        // afterwards.
        const size_t part = count < 64 - held_ ? count : 64 - held_;
        memcpy(pending_ + held_, bytes, part);
        held_ += part;
        bytes += part;
        count -= part;
        // Without this return the copy at the end would overwrite the start of pending_.
        if (held_ < 64)
            return;
        block(pending_);
        held_ = 0;
    }
    for (; count >= 64; bytes += 64, count -= 64)
        block(bytes);
    memcpy(pending_, bytes, count);
    held_ = count;
}

std::string Sha256::hex()
{
    // Taken before the padding, which add() counts in length_ too.
    const uint64_t bits = length_ * 8;
    const uint8_t one = 0x80;
    add(&one, 1);
    const uint8_t zero = 0;
    // Leaves 8 bytes of the block for the length. A 3-byte message gets the 0x80 and 52 zeros; one
    // that already holds 56 bytes runs on into a further block.
    while (held_ != 56)
        add(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = uint8_t(bits >> (56 - 8 * i));
    add(length, 8);
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (uint32_t word : state_)
        for (int shift = 28; shift >= 0; shift -= 4)
            text += DIGITS[(word >> shift) & 15];
    return text;
}

std::string fileSha256(const std::string &path)
{
    // Only a regular file: opened without waiting, so that a FIFO or a
    // device is never read.
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return "";
    struct stat status;
    // Asked of the descriptor, not the path, so the file checked is the file read.
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(file);
        return "";
    }
    Sha256 hash;
    uint8_t buffer[1 << 16];
    ssize_t got;
    while ((got = read(file, buffer, sizeof buffer)) != 0) {
        // A read broken by a signal is tried again; another error gives "", never the digest of a
        // part.
        if (got < 0) {
            if (errno == EINTR)
                continue;
            close(file);
            return "";
        }
        hash.add(buffer, size_t(got));
    }
    close(file);
    return hash.hex();
}
