/*
 * Checks a block read back from a file against the FixtureBlock that MakeBlock wrote. The raw
 * bytes must match first. Then each stream is found through the offset table at the block's start,
 * unpacked with unpack_data16 or unpack_data32, widened to int32 and compared with the recorded
 * coefficients. The first mismatch returns an AssertionFailure naming the block, and the stream
 * where there is one.
 */
#include "tests/vav/support/vav_block_check.h"

#include <cstring>
#include <vector>

#include "runtime/memory.h"
#include "vav/coding/block_unpack.h"

namespace QRX::test::vav {

namespace {

// Big-endian, matching the U32BE offsets that MakeBlock writes ahead of the streams.
uint32_t ReadBE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

::testing::AssertionResult BlockMatches(const uint8_t* pBytes, uint64_t nLength, const FixtureBlock& block,
                                        bool bWide)
{
    // Comparing bytes first means the stream offsets read below come from the written table.
    // memcmp is skipped for empty blocks, where the data pointer may be null.
    if (nLength != block.bytes.size() || (nLength != 0 && std::memcmp(pBytes, block.bytes.data(), nLength) != 0))
        return ::testing::AssertionFailure() << "block " << block.nNumber << " bytes differ (length " << nLength
                                             << " against " << block.bytes.size() << ")";
    const uint64_t nStreams = block.streams.size();
    // The table holds one 4-byte start per stream after the first, counted from the table's end.
    // For example, with 3 streams it is 8 bytes: stream 0 starts at 8, stream 1 at 8 plus the
    // first entry, and the last stream ends at nLength.
    const uint64_t nTable = 4 * (nStreams - 1);
    for (uint64_t s = 0; s < nStreams; ++s) {
        const uint64_t nStart = nTable + (s == 0 ? 0 : ReadBE32(pBytes + 4 * (s - 1)));
        const uint64_t nEnd = s + 1 == nStreams ? nLength : nTable + ReadBE32(pBytes + 4 * s);
        // Rejects a start past its end or an end past the block before any pointer reaches the
        // unpacker.
        if (nStart > nEnd || nEnd > nLength)
            return ::testing::AssertionFailure() << "block " << block.nNumber << " stream " << s << " out of place";
        const FixtureStream& stream = block.streams[s];
        // The recorded coefficient count sets the output size in bytes passed to the unpacker, at
        // 2 or 4 bytes per value.
        const uint64_t nCount = stream.coefficients.size();
        const uint32_t nWidth = bWide ? 4 : 2;
        void* pOut = nullptr;
        const int32_t nResult =
            bWide ? unpack_data32(&pOut, pBytes + nStart, static_cast<uint32_t>(nCount * nWidth),
                                  static_cast<uint32_t>(nEnd - nStart), 1)
                  : unpack_data16(&pOut, pBytes + nStart, static_cast<uint32_t>(nCount * nWidth),
                                  static_cast<uint32_t>(nEnd - nStart), 1);
        if (nResult != 0)
            return ::testing::AssertionFailure() << "block " << block.nNumber << " stream " << s
                                                 << " does not unpack (" << nResult << ")";
        std::vector<int32_t> values(nCount);
        for (uint64_t i = 0; i < nCount; ++i)
            values[i] = bWide ? static_cast<const int32_t*>(pOut)[i] : static_cast<const int16_t*>(pOut)[i];
        // Freed before the comparison so that a mismatch return does not leak the unpacked buffer.
        QRXMemFree(pOut);
        if (values != stream.coefficients)
            return ::testing::AssertionFailure() << "block " << block.nNumber << " stream " << s
                                                 << " unpacks to other coefficients";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace QRX::test::vav
