#pragma once

// Where a block of a VAV file lies, from its block table. Two entry forms exist:
//   - 8 bytes (header-format files and appended opacity files): little-endian offsets relative to the
//     first block; block k spans entries k and k + 1;
//   - 12 bytes (box-format files): a little-endian u64 absolute offset and a u32 length per block.
// Either form is held in memory (an unpacked table) or read from the file on demand.
// All arithmetic is 64-bit: lengths and offsets come from the file and are not trusted.

#include <cstdint>

namespace QRX {
class CIOStream;
}

namespace QRX::VAV::detail {

enum class EBlockTableForm : uint8_t {
    None,      // no table (a streamed file): every block answers length 0 at offset 0
    Memory8,   // 8-byte entries at pEntries
    File8,     // 8-byte entries in the file from nEntriesPos
    Memory12,  // 12-byte entries at pEntries
    File12,    // 12-byte entries in the file from nEntriesPos
};

struct SBlockTable {
    EBlockTableForm eForm = EBlockTableForm::None;
    const uint8_t* pEntries = nullptr;  // memory forms: the entries (not owned)
    uint64_t nEntryBytes = 0;           // memory forms: bytes readable at pEntries
    int64_t nEntriesPos = 0;            // file forms: absolute position of entry 0
    int64_t nDataOffset = 0;            // 8-byte forms: absolute position of the first block
};

enum class ELocateResult : uint8_t {
    Found,
    ReadFailed,     // the entries could not be read (file forms) or lie outside the table
    Decreasing,     // 8-byte forms: entry k + 1 below entry k (both returned for the log)
    OutOfRange,     // an offset plus length that does not fit 64 bits
};

struct SBlockLocation {
    ELocateResult eResult = ELocateResult::ReadFailed;
    uint64_t nLength = 0;
    uint64_t nOffset = 0;
    uint64_t nEntry0 = 0;  // the two 8-byte entries, for the decreasing-pair message
    uint64_t nEntry1 = 0;
};

// Locates block nBlock. pStream is read (ReadAt, the position is kept) only for the file forms.
// The caller checks nBlock against the block count.
SBlockLocation LocateBlock(const SBlockTable& table, CIOStream* pStream, uint32_t nBlock);

// True for the forms that read entries from the file (their locations are worth caching).
inline bool IsFileForm(EBlockTableForm eForm)
{
    return eForm == EBlockTableForm::File8 || eForm == EBlockTableForm::File12;
}

}  // namespace QRX::VAV::detail
