#include "tools/png_writer.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace QRX::tools {

namespace {

// The canvas is a working picture, drawn again at will: the fastest level with the "sub" filter suits
// it, and the file stays lossless.
constexpr int kLevel = 1;
constexpr uint8_t kSubFilter = 1;
// Enough bands for every thread to have several, none so small that its flush costs much, none so large
// that the bands done ahead of the writer hold much memory.
constexpr uint32_t kBandsPerThread = 4;
constexpr size_t kMinBandBytes = size_t{1} << 20;
constexpr size_t kMaxBandBytes = size_t{8} << 20;
constexpr size_t kChunkBytes = size_t{256} << 10;  // rows filtered at a time

unsigned AvailableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void AppendBigEndian(std::vector<uint8_t>& bytes, uint32_t nValue)
{
    for (int nShift = 24; nShift >= 0; nShift -= 8)
        bytes.push_back(static_cast<uint8_t>(nValue >> nShift));
}

// Bytes that deflate writes: new room is not zeroed first, so that only the bytes written touch memory.
struct ByteRun {
    std::unique_ptr<uint8_t[]> pBytes;
    size_t nSize = 0;
    size_t nCapacity = 0;

    bool Reserve(size_t nWanted)
    {
        if (nWanted <= nCapacity)
            return true;
        std::unique_ptr<uint8_t[]> pNew(new (std::nothrow) uint8_t[nWanted]);
        if (pNew == nullptr)
            return false;
        if (nSize != 0)
            std::memcpy(pNew.get(), pBytes.get(), nSize);
        pBytes = std::move(pNew);
        nCapacity = nWanted;
        return true;
    }
    void Release() { *this = ByteRun(); }
};

// One band of rows, compressed as deflate blocks that end on a byte boundary, so that the bands joined
// in order make one stream; its Adler-32 is joined to the others' by the writer.
struct Band {
    ByteRun compressed;
    uint32_t nAdler = 0;
    size_t nRawBytes = 0;
    bool bDone = false;  // guarded by the writer's mutex
    bool bFailed = false;
};

// A PNG row: the filter byte, then R, G, B, A of each cell less those of the cell to its left.
void FilterRow(const uint8_t* pCells, uint32_t nWidth, uint8_t* pOut)
{
    *pOut++ = kSubFilter;
    uint8_t left[4] = {0, 0, 0, 0};
    for (uint32_t x = 0; x < nWidth; ++x, pCells += 4, pOut += 4) {
        const uint8_t rgba[4] = {pCells[2], pCells[1], pCells[0], pCells[3]};
        for (int i = 0; i < 4; ++i) {
            pOut[i] = static_cast<uint8_t>(rgba[i] - left[i]);
            left[i] = rgba[i];
        }
    }
}

// Feeds the input to the stream with the flush given, growing the output as it fills.
bool Feed(z_stream& stream, uint8_t* pInput, size_t nInput, int nFlush, ByteRun& out)
{
    stream.next_in = pInput;
    stream.avail_in = static_cast<uInt>(nInput);
    for (;;) {
        if (out.nSize == out.nCapacity && !out.Reserve(out.nCapacity * 2 + 64))
            return false;
        stream.next_out = out.pBytes.get() + out.nSize;
        stream.avail_out = static_cast<uInt>(out.nCapacity - out.nSize);
        const int nResult = deflate(&stream, nFlush);
        out.nSize = out.nCapacity - stream.avail_out;
        if (nResult == Z_STREAM_END)
            return true;
        if (nResult != Z_OK && nResult != Z_BUF_ERROR)
            return false;
        // Room left over means the stream took all it was given and, for a flush, put all out.
        if (nFlush != Z_FINISH && stream.avail_in == 0 && stream.avail_out != 0)
            return true;
    }
}

// The band's rows are filtered a few at a time into a small buffer that stays in the cache and fed to
// the stream, which ends the band with a flush (or, for the last band, with the stream's end).
bool CompressBand(const uint8_t* pCells, uint32_t nWidth, uint32_t nFirstRow, uint32_t nRows, bool bLast, Band& band)
{
    const size_t nRowBytes = size_t{nWidth} * 4 + 1;
    const auto nChunkRows = static_cast<uint32_t>(std::max<size_t>(1, kChunkBytes / nRowBytes));
    band.nRawBytes = nRowBytes * nRows;
    std::unique_ptr<uint8_t[]> pRaw(new (std::nothrow) uint8_t[nRowBytes * std::min(nChunkRows, nRows)]);
    z_stream stream{};
    if (pRaw == nullptr || deflateInit2(&stream, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // The bound is for a finished stream; the flush marker adds a few bytes.
    bool bOk = band.compressed.Reserve(deflateBound(&stream, static_cast<uLong>(band.nRawBytes)) + 16);
    uLong nAdler = adler32(0, nullptr, 0);
    for (uint32_t y = 0; bOk && y < nRows; y += nChunkRows) {
        const uint32_t nCount = std::min(nChunkRows, nRows - y);
        for (uint32_t i = 0; i < nCount; ++i)
            FilterRow(pCells + (size_t{nFirstRow} + y + i) * nWidth * 4, nWidth, pRaw.get() + i * nRowBytes);
        const size_t nBytes = nRowBytes * nCount;
        nAdler = adler32_z(nAdler, pRaw.get(), nBytes);
        const bool bBandEnd = y + nCount == nRows;
        const int nFlush = !bBandEnd ? Z_NO_FLUSH : bLast ? Z_FINISH : Z_SYNC_FLUSH;
        bOk = Feed(stream, pRaw.get(), nBytes, nFlush, band.compressed);
    }
    deflateEnd(&stream);
    band.nAdler = static_cast<uint32_t>(nAdler);
    return bOk;
}

class ChunkWriter {
public:
    explicit ChunkWriter(std::FILE* pFile) : m_pFile(pFile) {}

    bool Signature()
    {
        static constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
        return Put(kSignature, sizeof kSignature);
    }

    // One chunk of `type` whose data is the pieces in order.
    bool Chunk(const char* pszType, std::initializer_list<std::pair<const uint8_t*, size_t>> pieces)
    {
        size_t nLength = 0;
        for (const auto& piece : pieces)
            nLength += piece.second;
        std::vector<uint8_t> head;
        AppendBigEndian(head, static_cast<uint32_t>(nLength));
        head.insert(head.end(), pszType, pszType + 4);
        uLong nCrc = crc32(0, reinterpret_cast<const Bytef*>(pszType), 4);
        for (const auto& piece : pieces)
            nCrc = crc32_z(nCrc, piece.first, piece.second);
        std::vector<uint8_t> tail;
        AppendBigEndian(tail, static_cast<uint32_t>(nCrc));
        bool bOk = Put(head.data(), head.size());
        for (const auto& piece : pieces)
            bOk = bOk && Put(piece.first, piece.second);
        return bOk && Put(tail.data(), tail.size());
    }

private:
    bool Put(const uint8_t* pBytes, size_t nCount)
    {
        return nCount == 0 || std::fwrite(pBytes, 1, nCount, m_pFile) == nCount;
    }

    std::FILE* m_pFile;
};

bool WriteHeader(ChunkWriter& writer, uint32_t nWidth, uint32_t nHeight)
{
    std::vector<uint8_t> header;
    AppendBigEndian(header, nWidth);
    AppendBigEndian(header, nHeight);
    const uint8_t kRest[5] = {8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, adaptive filters, not interlaced
    header.insert(header.end(), kRest, kRest + 5);
    const uint8_t kPerceptual = 0;  // the canvas holds sRGB colours
    return writer.Signature() && writer.Chunk("IHDR", {{header.data(), header.size()}}) &&
           writer.Chunk("sRGB", {{&kPerceptual, 1}});
}

// The bands are claimed in order by the threads and by the writer, which writes each band as soon as
// it and those before it are done, and frees it.
class BandWriter {
public:
    BandWriter(const uint8_t* pCells, uint32_t nWidth, uint32_t nHeight, uint32_t nBandRows)
        : m_pCells(pCells), m_nWidth(nWidth), m_nHeight(nHeight), m_nBandRows(nBandRows),
          m_bands((nHeight + nBandRows - 1) / nBandRows)
    {
    }

    uint32_t BandCount() const { return static_cast<uint32_t>(m_bands.size()); }

    // Compresses claimed bands until none is left.
    void Work()
    {
        while (CompressNext()) {
        }
    }

    // Any failure leaves the bands not yet claimed to nobody, so that the threads end soon.
    bool WriteAll(ChunkWriter& writer, std::string& sProblem)
    {
        try {
            if (WriteInOrder(writer, sProblem))
                return true;
        } catch (const std::bad_alloc&) {
            sProblem = "out of memory";
        }
        m_nNext.store(static_cast<uint32_t>(m_bands.size()), std::memory_order_relaxed);
        return false;
    }

private:
    bool WriteInOrder(ChunkWriter& writer, std::string& sProblem)
    {
        static constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};  // deflate, 32 KB window, fastest level
        uLong nAdler = adler32(0, nullptr, 0);
        for (size_t i = 0; i < m_bands.size(); ++i) {
            Band& band = WaitFor(i);
            if (band.bFailed) {
                sProblem = "out of memory";
                return false;
            }
            nAdler = adler32_combine(nAdler, band.nAdler, static_cast<z_off_t>(band.nRawBytes));
            const ByteRun& bytes = band.compressed;
            const bool bWritten =
                writer.Chunk("IDAT", {{kZlibHeader, i == 0 ? 2u : 0u}, {bytes.pBytes.get(), bytes.nSize}});
            band.compressed.Release();
            if (!bWritten) {
                sProblem = std::strerror(errno);
                return false;
            }
        }
        std::vector<uint8_t> trailer;
        AppendBigEndian(trailer, static_cast<uint32_t>(nAdler));
        if (!writer.Chunk("IDAT", {{trailer.data(), trailer.size()}}) || !writer.Chunk("IEND", {})) {
            sProblem = std::strerror(errno);
            return false;
        }
        return true;
    }

    bool CompressNext()
    {
        const uint32_t nBand = m_nNext.fetch_add(1, std::memory_order_relaxed);
        if (nBand >= m_bands.size())
            return false;
        const uint32_t nFirstRow = nBand * m_nBandRows;
        const uint32_t nRows = std::min(m_nBandRows, m_nHeight - nFirstRow);
        Band& band = m_bands[nBand];
        const bool bOk = CompressBand(m_pCells, m_nWidth, nFirstRow, nRows, nBand + 1 == m_bands.size(), band);
        std::lock_guard<std::mutex> lock(m_Mutex);
        band.bFailed = !bOk;
        band.bDone = true;
        m_Done.notify_all();
        return true;
    }

    // The writer helps with the bands still unclaimed while the one it needs is in other hands.
    Band& WaitFor(size_t nBand)
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_Mutex);
                if (m_bands[nBand].bDone)
                    return m_bands[nBand];
                if (m_nNext.load(std::memory_order_relaxed) >= m_bands.size()) {
                    m_Done.wait(lock, [&] { return m_bands[nBand].bDone; });
                    return m_bands[nBand];
                }
            }
            (void)CompressNext();
        }
    }

    const uint8_t* m_pCells;
    uint32_t m_nWidth;
    uint32_t m_nHeight;
    uint32_t m_nBandRows;
    std::vector<Band> m_bands;
    std::atomic<uint32_t> m_nNext{0};
    std::mutex m_Mutex;
    std::condition_variable m_Done;
};

}  // namespace

bool WriteBgraPng(std::FILE* pFile, const uint8_t* pCells, uint32_t nWidth, uint32_t nHeight, unsigned nThreads,
                  std::string& sProblem)
{
    const size_t nRowBytes = size_t{nWidth} * 4 + 1;
    if (nWidth == 0 || nHeight == 0 || nWidth > 0x7FFFFFFFu || nHeight > 0x7FFFFFFFu || nRowBytes > kMaxBandBytes) {
        sProblem = "the canvas is empty or too large for a PNG file";
        return false;
    }
    const unsigned nCpus = nThreads != 0 ? nThreads : AvailableCpus();
    const uint32_t nEvenRows = (nHeight + nCpus * kBandsPerThread - 1) / (nCpus * kBandsPerThread);
    const auto nFewestRows = static_cast<uint32_t>((kMinBandBytes + nRowBytes - 1) / nRowBytes);
    const auto nMostRows = static_cast<uint32_t>(kMaxBandBytes / nRowBytes);
    const uint32_t nBandRows = std::min(std::max(nEvenRows, nFewestRows), nMostRows);
    try {
        BandWriter bands(pCells, nWidth, nHeight, nBandRows);
        ChunkWriter writer(pFile);
        if (!WriteHeader(writer, nWidth, nHeight)) {
            sProblem = std::strerror(errno);
            return false;
        }
        std::vector<std::thread> threads;
        const unsigned nHelpers = std::min<unsigned>(nCpus - 1, bands.BandCount() - 1);
        for (unsigned i = 0; i < nHelpers; ++i) {
            try {
                threads.emplace_back([&bands] { bands.Work(); });
            } catch (const std::system_error&) {
                break;  // the writer and the threads made carry the bands
            }
        }
        const bool bWritten = bands.WriteAll(writer, sProblem);
        for (std::thread& thread : threads)
            thread.join();
        return bWritten;
    } catch (const std::bad_alloc&) {
        sProblem = "out of memory";
        return false;
    }
}

}  // namespace QRX::tools
