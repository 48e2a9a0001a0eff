/*
 * Turns a block's table entry into an offset and a length, reading the entry from memory or from
 * the stream. The 8-byte forms take the length as the difference of two consecutive entries and
 * add the data offset. The 12-byte forms read the offset and length directly. Every result is
 * checked for wrap in 64-bit arithmetic.
 */
#include "vav/file/block_location.h"

#include <cstring>

#include "runtime/io_stream.h"

namespace QRX::VAV::detail {

namespace {

// Little-endian: the loop starts at the highest byte and shifts it up. For example, bytes 01 02
// give 0x0201 = 513.
uint64_t LoadLE(const uint8_t* p, int nBytes)
{
    uint64_t nValue = 0;
    for (int n = nBytes - 1; n >= 0; --n)
        nValue = (nValue << 8) | p[n];
    return nValue;
}

// The entry bytes of block nBlock (16 for the 8-byte form: entries k and k + 1; 12 for the other).
bool FetchEntries(const SBlockTable& table, CIOStream* pStream, uint32_t nBlock, uint8_t* pOut, uint32_t nBytes,
                  uint64_t nEntrySize)
{
    const uint64_t nStart = static_cast<uint64_t>(nBlock) * nEntrySize;
    switch (table.eForm) {
    case EBlockTableForm::Memory8:
    case EBlockTableForm::Memory12:
        // The room test subtracts, so nStart + nBytes cannot wrap. The 8-byte form needs 16 bytes,
        // so block k also needs entry k + 1. With 80 entry bytes (10 entries), block 9 starts at
        // 72 and only 8 bytes remain, so the fetch fails.
        if (!table.pEntries || nStart > table.nEntryBytes || table.nEntryBytes - nStart < nBytes)
            return false;
        std::memcpy(pOut, table.pEntries + nStart, nBytes);
        return true;
    case EBlockTableForm::File8:
    case EBlockTableForm::File12:
        // A negative entry position means the table has no place in the file.
        if (!pStream || table.nEntriesPos < 0)
            return false;
        return pStream->ReadAt(table.nEntriesPos + static_cast<int64_t>(nStart), pOut, nBytes);
    case EBlockTableForm::None:
        break;
    }
    return false;
}

}  // namespace

SBlockLocation LocateBlock(const SBlockTable& table, CIOStream* pStream, uint32_t nBlock)
{
    SBlockLocation location;
    if (table.eForm == EBlockTableForm::None) {
        location.eResult = ELocateResult::Found;
        return location;
    }
    uint8_t entries[16];
    if (table.eForm == EBlockTableForm::Memory12 || table.eForm == EBlockTableForm::File12) {
        // A failed fetch leaves the default ReadFailed result.
        if (!FetchEntries(table, pStream, nBlock, entries, 12, 12))
            return location;
        location.nOffset = LoadLE(entries, 8);
        location.nLength = LoadLE(entries + 8, 4);
    } else {
        if (!FetchEntries(table, pStream, nBlock, entries, 16, 8))
            return location;
        location.nEntry0 = LoadLE(entries, 8);
        location.nEntry1 = LoadLE(entries + 8, 8);
        if (location.nEntry1 < location.nEntry0) {
            location.eResult = ELocateResult::Decreasing;
            return location;
        }
        location.nLength = location.nEntry1 - location.nEntry0;
        // Example: data offset 1000 with entries 40 and 100 gives length 60 at offset 1040.
        location.nOffset = static_cast<uint64_t>(table.nDataOffset) + location.nEntry0;
        // A sum below nEntry0 can only come from unsigned wrap. A negative data offset is also
        // rejected, since its cast wraps.
        if (table.nDataOffset < 0 || location.nOffset < location.nEntry0) {
            location.eResult = ELocateResult::OutOfRange;
            return location;
        }
    }
    // The end of the block must fit in 64 bits. This covers a 12-byte offset close to 2^64.
    if (location.nOffset + location.nLength < location.nOffset) {
        location.eResult = ELocateResult::OutOfRange;
        return location;
    }
    location.eResult = ELocateResult::Found;
    return location;
}

}  // namespace QRX::VAV::detail
