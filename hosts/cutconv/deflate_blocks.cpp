// Deflate's blocks (RFC 1951): a header of three bits (final, type), then a
// stored block's bytes, or Huffman codes (fixed, or given in the header)
// up to the end-of-block code. Codes of up to FAST bits are decoded with
// one table lookup, longer ones bit by bit over the code lengths' counts.
#include "hosts/cutconv/deflate_blocks.h"

#include <algorithm>
#include <string.h>

namespace {

// The stream's bits, lowest first; past its end they read as zeros, which
// overrun() then catches.
class Bits {
  public:
    Bits(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint32_t peek(unsigned count)
    {
        fill();
        return static_cast<uint32_t>(buffer_ & ((uint64_t(1) << count) - 1));
    }
    void skip(unsigned count)
    {
        buffer_ >>= count;
        held_ -= count;
        position_ += count;
    }
    uint32_t take(unsigned count)
    {
        const uint32_t value = peek(count);
        skip(count);
        return value;
    }
    void seek(uint64_t bit)
    {
        next_ = bit / 8;
        buffer_ = 0;
        held_ = 0;
        position_ = bit - bit % 8;
        fill();
        skip(static_cast<unsigned>(bit % 8));
    }
    uint64_t position() const { return position_; }
    bool overrun() const { return position_ > uint64_t(size_) * 8; }

  private:
    // At least 32 bits held: a code (15) and its extra bits (13) at the most.
    void fill()
    {
        if (held_ >= 32)
            return;
        if (size_ - std::min(size_, next_) >= 8) {
            // Eight bytes at once; the bits of those not wholly taken sit
            // above held_ as they are, and are put there again next time.
            uint64_t word;
            memcpy(&word, data_ + next_, 8);
            buffer_ |= word << held_;
            const unsigned bytes = (63 - held_) / 8;
            next_ += bytes;
            held_ += bytes * 8;
            return;
        }
        while (held_ <= 56) {
            const uint64_t byte = next_ < size_ ? data_[next_] : 0;
            ++next_;
            buffer_ |= byte << held_;
            held_ += 8;
        }
    }

    const uint8_t *data_;
    size_t size_;
    size_t next_ = 0;
    uint64_t buffer_ = 0;
    unsigned held_ = 0;
    uint64_t position_ = 0;
};

constexpr unsigned FAST = 11;
constexpr unsigned LONGEST = 15;

// A Huffman code from its code lengths, for decoding.
class Code {
  public:
    // False for lengths that no prefix code has (too many codes of a length).
    bool build(const uint8_t *lengths, unsigned symbols)
    {
        memset(counts_, 0, sizeof counts_);
        for (unsigned s = 0; s < symbols; ++s)
            ++counts_[lengths[s]];
        counts_[0] = 0;
        int left = 1;
        for (unsigned length = 1; length <= LONGEST; ++length) {
            left = left * 2 - counts_[length];
            if (left < 0)
                return false;
        }
        uint16_t offsets[LONGEST + 2] = {};
        for (unsigned length = 1; length <= LONGEST; ++length)
            offsets[length + 1] = static_cast<uint16_t>(offsets[length] + counts_[length]);
        for (unsigned s = 0; s < symbols; ++s)
            if (lengths[s] != 0)
                ordered_[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
        // Canonical codes, first of each length; the table is indexed by
        // the next FAST bits of the stream, which hold a code reversed.
        uint32_t next[LONGEST + 1] = {};
        for (unsigned length = 1, code = 0; length <= LONGEST; ++length) {
            code = (code + counts_[length - 1]) << 1;
            next[length] = code;
        }
        memset(fast_, 0, sizeof fast_);
        for (unsigned s = 0; s < symbols; ++s) {
            const unsigned length = lengths[s];
            if (length == 0 || length > FAST)
                continue;
            const uint32_t code = next[length]++;
            uint32_t reversed = 0;
            for (unsigned b = 0; b < length; ++b)
                reversed |= ((code >> b) & 1) << (length - 1 - b);
            for (uint32_t i = reversed; i < (1u << FAST); i += 1u << length)
                fast_[i] = static_cast<uint16_t>(s << 4 | length);
        }
        return true;
    }

    // The next symbol, or -1 for bits that are no code.
    int decode(Bits *bits) const
    {
        const uint32_t ahead = bits->peek(LONGEST);
        const uint16_t entry = fast_[ahead & ((1u << FAST) - 1)];
        if (entry != 0) {
            bits->skip(entry & 15);
            return entry >> 4;
        }
        int code = 0, first = 0, index = 0;
        for (unsigned length = 1; length <= LONGEST; ++length) {
            code |= static_cast<int>((ahead >> (length - 1)) & 1);
            const int count = counts_[length];
            if (code - count < first) {
                bits->skip(length);
                return ordered_[index + (code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

  private:
    uint16_t fast_[1u << FAST];
    uint16_t counts_[LONGEST + 1];
    uint16_t ordered_[288];
};

const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Skips a block's codes up to its end-of-block code.
bool skipCodes(Bits *bits, const Code &literals, const Code &distances)
{
    for (;;) {
        int symbol = literals.decode(bits);
        if (symbol < 256) {
            if (symbol < 0 || bits->overrun())
                return false;
            continue;
        }
        if (symbol == 256)
            return !bits->overrun();
        symbol -= 257;
        if (symbol >= 29)
            return false;
        bits->skip(LENGTH_EXTRA[symbol]);
        const int distance = distances.decode(bits);
        if (distance < 0 || distance >= 30 || bits->overrun())
            return false;
        bits->skip(DISTANCE_EXTRA[distance]);
    }
}

// The codes that a dynamic block's header gives.
bool readCodes(Bits *bits, Code *literals, Code *distances)
{
    static const uint8_t ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
    const unsigned literalCount = bits->take(5) + 257;
    const unsigned distanceCount = bits->take(5) + 1;
    const unsigned lengthCount = bits->take(4) + 4;
    if (literalCount > 286 || distanceCount > 30)
        return false;
    uint8_t lengths[320] = {};
    for (unsigned i = 0; i < lengthCount; ++i)
        lengths[ORDER[i]] = static_cast<uint8_t>(bits->take(3));
    Code lengthCode;
    if (!lengthCode.build(lengths, 19))
        return false;
    memset(lengths, 0, sizeof lengths);
    const unsigned total = literalCount + distanceCount;
    for (unsigned index = 0; index < total;) {
        const int symbol = lengthCode.decode(bits);
        if (symbol < 0 || bits->overrun())
            return false;
        if (symbol < 16) {
            lengths[index++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        unsigned times;
        if (symbol == 16) {
            if (index == 0)
                return false;
            repeated = lengths[index - 1];
            times = 3 + bits->take(2);
        } else if (symbol == 17) {
            times = 3 + bits->take(3);
        } else {
            times = 11 + bits->take(7);
        }
        if (index + times > total)
            return false;
        memset(lengths + index, repeated, times);
        index += times;
    }
    return lengths[256] != 0 && literals->build(lengths, literalCount) &&
           distances->build(lengths + literalCount, distanceCount);
}

} // namespace

bool findFinalBlock(const uint8_t *data, size_t size, uint64_t *finalBlock, uint64_t *end)
{
    static const struct Fixed {
        Code literals, distances;
        Fixed()
        {
            uint8_t lengths[288];
            memset(lengths, 8, 144);
            memset(lengths + 144, 9, 112);
            memset(lengths + 256, 7, 24);
            memset(lengths + 280, 8, 8);
            literals.build(lengths, 288);
            memset(lengths, 5, 30);
            distances.build(lengths, 30);
        }
    } fixed;
    Bits bits(data, size);
    Code literals, distances;
    for (;;) {
        const uint64_t start = bits.position();
        const bool final = bits.take(1) != 0;
        const unsigned type = bits.take(2);
        if (type == 0) {
            bits.seek((bits.position() + 7) / 8 * 8);
            const uint32_t length = bits.take(16), complement = bits.take(16);
            if (length != (~complement & 0xFFFF))
                return false;
            bits.seek(bits.position() + uint64_t(length) * 8);
        } else if (type == 1) {
            if (!skipCodes(&bits, fixed.literals, fixed.distances))
                return false;
        } else if (type == 2) {
            if (!readCodes(&bits, &literals, &distances) || !skipCodes(&bits, literals, distances))
                return false;
        } else {
            return false;
        }
        if (bits.overrun())
            return false;
        if (final) {
            *finalBlock = start;
            *end = bits.position();
            return (*end + 7) / 8 == size;
        }
    }
}
