#include "hosts/cutconv/png_writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <errno.h>
#include <mutex>
#include <string.h>
#include <system_error>
#include <thread>
#include <vector>
#include <zlib.h>

#if defined(CUTCONV_LIBDEFLATE)
#include "hosts/cutconv/deflate_blocks.h"

#include <libdeflate.h>
#endif

namespace {

#if !defined(CUTCONV_LIBDEFLATE)
constexpr size_t WINDOW = 32 * 1024; // deflate's window: a stripe's dictionary
#endif
constexpr size_t ONE_STREAM_CHUNK = 65536;   // IDAT size of the one-stream writer
constexpr size_t KEPT_BUFFER_MOST = 4 << 20; // whole pictures' buffers kept for the next
constexpr size_t IN_FLIGHT = 4 << 20;        // rows given to the pool and not yet written, at least

void putBigEndian(uint8_t *at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// The zlib header for a level: deflate with a 32 KiB window, no preset
// dictionary, the level's class, and the check bits.
void zlibHeader(int level, uint8_t header[2])
{
    const int levelClass = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    header[0] = 0x78;
    header[1] = static_cast<uint8_t>(levelClass << 6);
    header[1] = static_cast<uint8_t>(header[1] + 31 - (header[0] * 256 + header[1]) % 31);
}

// A chunk's CRC-32, libdeflate's where it is built in (the faster).
uint32_t checksum(uint32_t crc, const uint8_t *data, size_t size)
{
#if defined(CUTCONV_LIBDEFLATE)
    return libdeflate_crc32(crc, data, size);
#else
    return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
#endif
}

struct Part {
    const uint8_t *data;
    size_t size;
};

// One stripe of rows on its way through the pool. Stripes are reused, so
// their buffers keep their size from one to the next.
struct Stripe {
    std::vector<uint8_t> input; // the dictionary (zlib only), then the rows
    size_t dictionary = 0;
    bool last = false;
    std::vector<uint8_t> output;
    uint32_t adler = 1;
    bool done = false;
    bool failed = false;
};

#if defined(CUTCONV_LIBDEFLATE)
// Makes a stripe that libdeflate compressed alone into a piece of a longer
// deflate stream: its final block is marked not final, and it ends with an
// empty stored block, which brings it to a byte boundary (as zlib's sync
// flush does), so that the next stripe's blocks can follow. False if the
// data is not the one deflate stream it should be.
bool openEnd(std::vector<uint8_t> *data)
{
    uint64_t finalBlock = 0, end = 0;
    if (!findFinalBlock(data->data(), data->size(), &finalBlock, &end))
        return false;
    uint8_t *bytes = data->data();
    bytes[finalBlock / 8] &= static_cast<uint8_t>(~(1u << (finalBlock % 8)));
    // The stored block's three header bits (not final, stored) go where the
    // final block ended: into the unused bits of the last byte if they fit
    // there, else into a byte of their own.
    const unsigned used = static_cast<unsigned>(end % 8);
    if (used != 0)
        bytes[data->size() - 1] &= static_cast<uint8_t>((1u << used) - 1);
    if (used == 0 || used > 5)
        data->push_back(0);
    data->insert(data->end(), {0x00, 0x00, 0xFF, 0xFF});
    return true;
}
#endif

// Compresses stripes as raw deflate on its threads; the caller collects
// them in the order they were given.
class StripePool {
  public:
    // Starts up to threads workers; fewer when the system will not start
    // more (threads() says how many).
    StripePool(unsigned threads, int level) : level_(level)
    {
        try {
            for (unsigned i = 0; i < threads; ++i)
                workers_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
        }
    }
    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
    int level() const { return level_; }
    ~StripePool()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &worker : workers_)
            worker.join();
    }
    void give(Stripe *stripe)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stripe->done = false;
            queue_.push_back(stripe);
        }
        wake_.notify_one();
    }
    void wait(Stripe *stripe)
    {
        std::unique_lock<std::mutex> hold(lock_);
        awaited_ = stripe;
        finished_.wait(hold, [stripe] { return stripe->done; });
        awaited_ = nullptr;
    }

  private:
    // What a worker keeps from one stripe to the next.
    struct Tools {
        z_stream deflater = {};
        bool deflaterReady = false;
#if defined(CUTCONV_LIBDEFLATE)
        libdeflate_compressor *compressor = nullptr;
#endif
        ~Tools()
        {
            if (deflaterReady)
                deflateEnd(&deflater);
#if defined(CUTCONV_LIBDEFLATE)
            if (compressor != nullptr)
                libdeflate_free_compressor(compressor);
#endif
        }
    };

    void work()
    {
        Tools tools;
#if defined(CUTCONV_LIBDEFLATE)
        tools.compressor = libdeflate_alloc_compressor(level_);
        const bool ready = tools.compressor != nullptr;
#else
        tools.deflaterReady =
            deflateInit2(&tools.deflater, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        const bool ready = tools.deflaterReady;
#endif
        for (;;) {
            Stripe *stripe;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty())
                    break;
                stripe = queue_.front();
                queue_.pop_front();
            }
            const bool compressed = ready && compress(&tools, stripe);
            bool awaited;
            {
                std::lock_guard<std::mutex> hold(lock_);
                stripe->failed = !compressed;
                stripe->done = true;
                awaited = stripe == awaited_;
            }
            // The caller waits for one stripe at a time, the first given:
            // it is woken for that one only.
            if (awaited)
                finished_.notify_one();
        }
    }

    static bool compress(Tools *tools, Stripe *stripe)
    {
        try {
            const uint8_t *rows = stripe->input.data() + stripe->dictionary;
            const size_t size = stripe->input.size() - stripe->dictionary;
#if defined(CUTCONV_LIBDEFLATE)
            stripe->adler = libdeflate_adler32(1, rows, size);
            stripe->output.resize(libdeflate_deflate_compress_bound(tools->compressor, size));
            const size_t written = libdeflate_deflate_compress(
                tools->compressor, rows, size, stripe->output.data(), stripe->output.size());
            if (written == 0)
                return false;
            stripe->output.resize(written);
            return stripe->last || openEnd(&stripe->output);
#else
            z_stream *stream = &tools->deflater;
            if (deflateReset(stream) != Z_OK)
                return false;
            if (stripe->dictionary > 0 &&
                deflateSetDictionary(stream, stripe->input.data(),
                                     static_cast<uInt>(stripe->dictionary)) != Z_OK)
                return false;
            stripe->adler = static_cast<uint32_t>(adler32(1, rows, static_cast<uInt>(size)));
            stripe->output.resize(deflateBound(stream, size) + 64);
            stream->next_in = const_cast<uint8_t *>(rows);
            stream->avail_in = static_cast<uInt>(size);
            size_t written = 0;
            for (;;) {
                stream->next_out = stripe->output.data() + written;
                stream->avail_out = static_cast<uInt>(stripe->output.size() - written);
                const int status = deflate(stream, stripe->last ? Z_FINISH : Z_SYNC_FLUSH);
                written = stripe->output.size() - stream->avail_out;
                if (status == Z_STREAM_END || (!stripe->last && status == Z_OK &&
                                               stream->avail_in == 0 && stream->avail_out > 0))
                    break;
                if (status != Z_OK && status != Z_BUF_ERROR)
                    return false;
                stripe->output.resize(stripe->output.size() * 2);
            }
            stripe->output.resize(written);
            return true;
#endif
        } catch (const std::bad_alloc &) {
            return false;
        }
    }

    int level_;
    std::mutex lock_;
    std::condition_variable wake_, finished_;
    std::deque<Stripe *> queue_;
    Stripe *awaited_ = nullptr;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace

// What a thread that writes PNGs keeps from one picture to the next (in a
// batch, from one file to the next): its compression threads, spare
// stripes, and for whole pictures a compressor and buffers.
struct Kept {
    std::unique_ptr<StripePool> pool;
    std::vector<std::unique_ptr<Stripe>> spare;
#if defined(CUTCONV_LIBDEFLATE)
    libdeflate_compressor *compressor = nullptr;
    int compressorLevel = 0;
#endif
    std::vector<uint8_t> rows, packed;
    ~Kept()
    {
#if defined(CUTCONV_LIBDEFLATE)
        if (compressor != nullptr)
            libdeflate_free_compressor(compressor);
#endif
    }
};
thread_local Kept kept;

struct PngWriter::State {
    enum class Mode { Whole, Striped, OneStream } mode = Mode::Striped;
    FILE *file = nullptr;
    uint32_t width = 0, height = 0, rowsGiven = 0;
    PngSettings settings;
    std::string error;
    std::string note; // fewer threads than asked could start

    // Whole: the rows not yet compressed.
    std::vector<uint8_t> rows;
    // Striped: the pool, the stripe being filled, the stripes given and not
    // yet written, the zlib header still to write before the first, and the
    // Adler-32 so far; for zlib, the last 32 KiB of rows given to the pool.
    std::unique_ptr<StripePool> pool;
    std::unique_ptr<Stripe> filling;
    std::deque<std::unique_ptr<Stripe>> inFlight;
    std::vector<uint8_t> window;
    bool headerWritten = false;
    uLong adler = 1;
    // One stream.
    z_stream stream = {};
    bool streamReady = false;
    std::vector<uint8_t> out;

    // A stripe to fill, the rows of the last one as its dictionary (zlib).
    void startStripe()
    {
        if (!kept.spare.empty()) {
            filling = std::move(kept.spare.back());
            kept.spare.pop_back();
        } else {
            filling = std::make_unique<Stripe>();
        }
        filling->input.clear();
#if defined(CUTCONV_LIBDEFLATE)
        filling->dictionary = 0;
#else
        filling->input.insert(filling->input.end(), window.begin(), window.end());
        filling->dictionary = window.size();
#endif
        filling->input.reserve(filling->dictionary + STRIPE_SIZE + width + 1);
    }

    bool fail(const std::string &why)
    {
        if (error.empty())
            error = why;
        return false;
    }

    bool chunk(const char type[4], std::initializer_list<Part> parts)
    {
        size_t length = 0;
        for (const Part &part : parts)
            length += part.size;
        if (length > 0x7FFFFFFF)
            return fail("a PNG chunk would be too large");
        errno = 0;
        uint8_t head[8];
        putBigEndian(head, static_cast<uint32_t>(length));
        memcpy(head + 4, type, 4);
        uint32_t crc = checksum(0, head + 4, 4);
        bool written = fwrite(head, 1, 8, file) == 8;
        for (const Part &part : parts) {
            crc = checksum(crc, part.data, part.size);
            written = written && fwrite(part.data, 1, part.size, file) == part.size;
        }
        uint8_t tail[4];
        putBigEndian(tail, static_cast<uint32_t>(crc));
        written = written && fwrite(tail, 1, 4, file) == 4;
        return written || fail(std::string("cannot write: ") + strerror(errno ? errno : EIO));
    }

    // Gives the stripe being filled to the pool, and writes out finished
    // stripes while too many are waiting.
    bool giveStripe(bool last)
    {
        Stripe *stripe = filling.get();
        stripe->last = last;
#if !defined(CUTCONV_LIBDEFLATE)
        const size_t keep = std::min(WINDOW, stripe->input.size());
        window.assign(stripe->input.end() - static_cast<ptrdiff_t>(keep), stripe->input.end());
#endif
        pool->give(stripe);
        inFlight.push_back(std::move(filling));
        const size_t most =
            std::max<size_t>(2 * std::max(1u, settings.threads), IN_FLIGHT / STRIPE_SIZE);
        while (inFlight.size() > (last ? 0 : most - 1))
            if (!writeFirstStripe())
                return false;
        if (!last)
            startStripe();
        return true;
    }

    bool writeFirstStripe()
    {
        Stripe *stripe = inFlight.front().get();
        pool->wait(stripe);
        if (stripe->failed)
            return fail("out of memory, or the compressor failed");
        adler = adler32_combine(adler, stripe->adler,
                                static_cast<z_off_t>(stripe->input.size() - stripe->dictionary));
        uint8_t header[2];
        zlibHeader(settings.level, header);
        uint8_t check[4];
        putBigEndian(check, static_cast<uint32_t>(adler));
        const Part first = headerWritten ? Part{header, 0} : Part{header, 2};
        const Part end = stripe->last ? Part{check, 4} : Part{check, 0};
        headerWritten = true;
        const bool written =
            chunk("IDAT", {first, Part{stripe->output.data(), stripe->output.size()}, end});
        kept.spare.push_back(std::move(inFlight.front()));
        inFlight.pop_front();
        return written;
    }

    bool drainOneStream(int flush)
    {
        for (;;) {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            const int status = deflate(&stream, flush);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                return fail("the compressor failed");
            const size_t produced = out.size() - stream.avail_out;
            if (produced > 0 && !chunk("IDAT", {Part{out.data(), produced}}))
                return false;
            if (status == Z_STREAM_END || (flush != Z_FINISH && stream.avail_out > 0))
                return true;
        }
    }

    bool compressWhole()
    {
#if defined(CUTCONV_LIBDEFLATE)
        if (kept.compressor == nullptr || kept.compressorLevel != settings.level) {
            if (kept.compressor != nullptr)
                libdeflate_free_compressor(kept.compressor);
            kept.compressor = libdeflate_alloc_compressor(settings.level);
            kept.compressorLevel = settings.level;
        }
        if (kept.compressor == nullptr)
            return fail("out of memory");
        size_t size = 0;
        try {
            kept.packed.resize(libdeflate_zlib_compress_bound(kept.compressor, rows.size()));
            size = libdeflate_zlib_compress(kept.compressor, rows.data(), rows.size(),
                                            kept.packed.data(), kept.packed.size());
        } catch (const std::bad_alloc &) {
            return fail("out of memory");
        }
        if (size == 0)
            return fail("the compressor failed");
        return chunk("IDAT", {Part{kept.packed.data(), size}});
#else
        return fail("this cutconv cannot compress whole pictures");
#endif
    }
};

PngWriter::PngWriter() : state_(new State) {}

PngWriter::~PngWriter()
{
    State &s = *state_;
    if (s.pool) {
        // The workers finish what they hold; the pool and the stripes are
        // kept for this thread's next picture.
        for (auto &stripe : s.inFlight)
            s.pool->wait(stripe.get());
        for (auto &stripe : s.inFlight)
            kept.spare.push_back(std::move(stripe));
        if (s.filling)
            kept.spare.push_back(std::move(s.filling));
        kept.pool = std::move(s.pool);
    }
    // Buffers of small pictures are kept; those of large ones go back.
    if (s.rows.capacity() <= KEPT_BUFFER_MOST) {
        s.rows.clear();
        kept.rows.swap(s.rows);
    }
    if (kept.packed.capacity() > KEPT_BUFFER_MOST)
        std::vector<uint8_t>().swap(kept.packed);
    if (s.streamReady)
        deflateEnd(&s.stream);
}

const std::string &PngWriter::error() const
{
    return state_->error;
}

const std::string &PngWriter::note() const
{
    return state_->note;
}

bool PngWriter::hasWholeCompression()
{
#if defined(CUTCONV_LIBDEFLATE)
    return true;
#else
    return false;
#endif
}

bool PngWriter::begin(FILE *file, uint32_t width, uint32_t height, const uint8_t colours[256][3],
                      const PngSettings &settings)
{
    State &s = *state_;
    s.file = file;
    s.width = width;
    s.height = height;
    s.settings = settings;
    s.settings.level = std::clamp(settings.level, 1, 9);
    const uint64_t rowBytes = static_cast<uint64_t>(height) * (width + 1);
    using Method = PngSettings::Method;
    const bool wholeFits = hasWholeCompression() && rowBytes <= WHOLE_LIMIT;
    if (settings.method == Method::OneStream)
        s.mode = State::Mode::OneStream;
    else if (settings.method == Method::Whole && !wholeFits)
        return s.fail("this picture cannot be compressed whole");
    else if (settings.method == Method::Whole ||
             (settings.method == Method::Chosen && wholeFits &&
              (settings.threads <= 1 || rowBytes <= SMALL_LIMIT)))
        s.mode = State::Mode::Whole;
    else
        s.mode = State::Mode::Striped;
    // No more threads than stripes.
    s.settings.threads = static_cast<unsigned>(std::clamp<uint64_t>(
        (rowBytes + STRIPE_SIZE - 1) / STRIPE_SIZE, 1, std::max(1u, settings.threads)));
    try {
        if (s.mode == State::Mode::Whole) {
            s.rows.swap(kept.rows);
            s.rows.clear();
            s.rows.reserve(static_cast<size_t>(rowBytes));
        } else if (s.mode == State::Mode::Striped) {
            // This thread's pool from its last picture, if it fits this one.
            if (kept.pool && kept.pool->threads() == s.settings.threads &&
                kept.pool->level() == s.settings.level)
                s.pool = std::move(kept.pool);
            else
                s.pool = std::make_unique<StripePool>(s.settings.threads, s.settings.level);
            kept.pool.reset();
            // The threads that would start, or none: then one zlib stream
            // on this thread.
            if (s.pool->threads() < s.settings.threads)
                s.note = "only " + std::to_string(s.pool->threads()) + " of " +
                         std::to_string(s.settings.threads) + " compression threads could start";
            if (s.pool->threads() == 0) {
                s.pool.reset();
                s.mode = State::Mode::OneStream;
            }
            s.settings.threads = std::max(1u, s.pool ? s.pool->threads() : 1u);
            if (s.pool)
                s.startStripe();
        }
        if (s.mode == State::Mode::OneStream) {
            s.out.resize(ONE_STREAM_CHUNK);
            s.streamReady = deflateInit2(&s.stream, s.settings.level, Z_DEFLATED, 15, 8,
                                         Z_DEFAULT_STRATEGY) == Z_OK;
            if (!s.streamReady)
                return s.fail("out of memory");
        }
    } catch (const std::exception &) {
        return s.fail("out of memory, or no threads for the compressor");
    }

    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    errno = 0;
    if (fwrite(signature, 1, 8, file) != 8)
        return s.fail(std::string("cannot write: ") + strerror(errno ? errno : EIO));
    uint8_t header[13];
    putBigEndian(header, width);
    putBigEndian(header + 4, height);
    header[8] = 8;  // bits per index
    header[9] = 3;  // indexed colour
    header[10] = 0; // deflate
    header[11] = 0; // the adaptive filters
    header[12] = 0; // not interlaced
    uint8_t palette[768];
    memcpy(palette, colours, sizeof palette);
    return s.chunk("IHDR", {Part{header, 13}}) && s.chunk("PLTE", {Part{palette, 768}});
}

bool PngWriter::row(const uint8_t *indices)
{
    State &s = *state_;
    if (!s.error.empty() || s.rowsGiven >= s.height)
        return s.fail("more rows than the picture has");
    ++s.rowsGiven;
    static const uint8_t noFilter = 0;
    if (s.mode == State::Mode::OneStream) {
        for (const Part &part : {Part{&noFilter, 1}, Part{indices, s.width}}) {
            s.stream.next_in = const_cast<uint8_t *>(part.data);
            s.stream.avail_in = static_cast<uInt>(part.size);
            while (s.stream.avail_in > 0)
                if (!s.drainOneStream(Z_NO_FLUSH))
                    return false;
        }
        return true;
    }
    std::vector<uint8_t> &rows = s.mode == State::Mode::Striped ? s.filling->input : s.rows;
    try {
        rows.push_back(noFilter);
        rows.insert(rows.end(), indices, indices + s.width);
    } catch (const std::bad_alloc &) {
        return s.fail("out of memory");
    }
    if (s.mode == State::Mode::Striped && rows.size() - s.filling->dictionary >= STRIPE_SIZE &&
        s.rowsGiven < s.height)
        return s.giveStripe(false);
    return true;
}

bool PngWriter::finish(const std::string &comment)
{
    State &s = *state_;
    if (!s.error.empty())
        return false;
    if (s.rowsGiven != s.height)
        return s.fail("fewer rows than the picture has");
    bool finished;
    if (s.mode == State::Mode::OneStream)
        finished = s.drainOneStream(Z_FINISH);
    else if (s.mode == State::Mode::Whole)
        finished = s.compressWhole();
    else
        finished = s.giveStripe(true);
    if (!finished)
        return false;
    if (!comment.empty()) {
        static const uint8_t keyword[] = "Comment"; // and its terminator
        if (!s.chunk("tEXt",
                     {Part{keyword, sizeof keyword},
                      Part{reinterpret_cast<const uint8_t *>(comment.data()), comment.size()}}))
            return false;
    }
    return s.chunk("IEND", {});
}
