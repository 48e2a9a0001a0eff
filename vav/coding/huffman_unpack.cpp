// The Huffman readers of VAV blocks. Each rebuilds the code tree from the stream's description into
// a table of node slots, builds a fast table for the next few code bits, and decodes until the
// output is full. Every read is bounded by the stream length: bytes past it read as 0, and a reader
// that consumes more bits than the stream holds fails with 87.

#include <algorithm>
#include <cstring>

#include "runtime/log.h"
#include "vav/coding/huffman_coder.h"
#include "vav/coding/huffman_forms.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the code bits are fetched as little-endian words");

namespace QRX::VAV {
namespace {

using detail::CountFieldBytes;
using detail::CScratch;
using detail::EForm;
using detail::HasWordUnits;
using detail::UnitBytes;

// Logs the reader's failure; its error carries no message and no location.
void LogReaderError(const char16_t* pFormat, int32_t nCode) noexcept
{
    try {
        if (QRXLogIsEnabled(QRXLogCategoryCodec, detail::kLogLevelFlat)) {
            detail::LogError(detail::kLogLevelFlat, pFormat, CError(static_cast<QRXError>(nCode), "", CWideText()));
        }
    } catch (...) {
    }
}

// One slot of the decode table. nWord: 0 for an empty slot; kLeaf (with kRun for a zero run) for a
// leaf; else the slot of the first child (never 0, which is the root's), the second child being in
// the next slot.
struct SDecodeNode {
    uint32_t nWord;
    uint32_t nValue;  // the sample, or the run length
};
constexpr uint32_t kLeaf = 0x80000000u;
constexpr uint32_t kRun = 0x40000000u;

// A fast-table entry: what the next table bits lead to after nBits of them. A leaf carries its
// sample or run length; an internal node (all table bits used) its slot, where the walk goes on.
enum class EFastKind : uint8_t { kValue, kRun, kInternal, kEmpty };
struct SFastEntry {
    uint32_t nValue;  // sample, run length, or slot
    uint8_t nBits;
    EFastKind eKind;
};

// Reads the stream; bytes past its end read as 0.
class CStreamBytes {
public:
    CStreamBytes(const uint8_t* pStream, uint64_t nBytes) : m_pStream(pStream), m_nBytes(nBytes) {}

    uint32_t Read(uint32_t nBytes)
    {
        uint32_t nValue = 0;
        for (uint32_t i = 0; i < nBytes; ++i, ++m_nPosition) {
            if (m_nPosition < m_nBytes) {
                nValue |= static_cast<uint32_t>(m_pStream[m_nPosition]) << (8 * i);
            }
        }
        return nValue;
    }
    uint64_t Position() const { return m_nPosition; }
    bool Overrun() const { return m_nPosition > m_nBytes; }

    // 64 bits starting at a bit position counted from byte nStart; at least 57 of them are stream
    // bits (or zeros past the end).
    uint64_t Fetch(uint64_t nStart, uint64_t nBitPosition) const
    {
        const uint64_t nByte = nStart + (nBitPosition >> 3);
        uint64_t nValue = 0;
        if (nByte + 8 <= m_nBytes) {
            std::memcpy(&nValue, m_pStream + nByte, 8);
        } else {
            for (uint64_t i = 0; nByte + i < m_nBytes; ++i) {
                nValue |= static_cast<uint64_t>(m_pStream[nByte + i]) << (8 * i);
            }
        }
        return nValue >> (nBitPosition & 7);
    }

private:
    const uint8_t* m_pStream;
    uint64_t m_nBytes;
    uint64_t m_nPosition = 0;
};

// The leaf's word as the stream form gives it (readers are more lenient than the writers).
uint32_t ReadLeafWord(EForm eForm, uint32_t nFirstUnit, CStreamBytes& stream)
{
    switch (eForm) {
    case EForm::kRunWords16:
        if (nFirstUnit & 0x40) {
            return (nFirstUnit & 0x20 ? 0x8000u : 0) | (nFirstUnit & 0x10 ? 0x4000u : 0) | (nFirstUnit & 0x0F);
        }
        return stream.Read(2);
    case EForm::kPlain16:
        if (nFirstUnit & 0x40) {
            return nFirstUnit & 0x0F;
        }
        return stream.Read(nFirstUnit == 0x80 ? 2 : 1);
    case EForm::kBytes:
        return nFirstUnit & 0x40 ? nFirstUnit & 0x0F : stream.Read(1);
    case EForm::kRunWords32Words:
    case EForm::kRunWords32Bytes:
        if (nFirstUnit & 0x40) {
            return (nFirstUnit & 0x20 ? 0x80000000u : 0) | (nFirstUnit & 0x10 ? 0x40000000u : 0) | (nFirstUnit & 0x0F);
        }
        if (eForm == EForm::kRunWords32Words) {
            return stream.Read(4);
        }
        switch (nFirstUnit) {
        case 0x80:
        case 0x82:
        case 0x84:
        case 0x86:
            return stream.Read((nFirstUnit - 0x80) / 2 + 1);
        case 0x81:
        case 0x83:
        case 0x85:
            return stream.Read((nFirstUnit - 0x81) / 2 + 1) | 0x40000000u;
        default:
            return stream.Read(4) | 0x40000000u;
        }
    }
    return 0;
}

// What a leaf means: for the zero-run kinds a run (length 1 is a plain zero), a negative value or a
// value; the other kinds take the word as it is.
SDecodeNode MakeLeaf(EForm eForm, uint32_t nWord)
{
    uint32_t nRunFlag = 0x8000;
    uint32_t nNegativeFlag = 0x4000;
    switch (eForm) {
    case EForm::kPlain16:
    case EForm::kBytes:
        return SDecodeNode{kLeaf, nWord};
    case EForm::kRunWords16:
        break;
    case EForm::kRunWords32Words:
    case EForm::kRunWords32Bytes:
        nRunFlag = 0x80000000u;
        nNegativeFlag = 0x40000000u;
        break;
    }
    if (nWord & nRunFlag) {
        const uint32_t nLength = nWord & (nRunFlag - 1);
        return nLength == 1 ? SDecodeNode{kLeaf, 0} : SDecodeNode{kLeaf | kRun, nLength};
    }
    if (nWord & nNegativeFlag) {
        return SDecodeNode{kLeaf, 0u - (nWord & (nNegativeFlag - 1))};
    }
    return SDecodeNode{kLeaf, nWord};
}

template <typename TSample>
class CHuffmanReader {
public:
    CHuffmanReader(EForm eForm, const uint8_t* pStream, uint64_t nStreamBytes)
        : m_eForm(eForm), m_Stream(pStream, nStreamBytes), m_nStreamBytes(nStreamBytes)
    {
    }

    int32_t Read(TSample* pOutput, uint64_t nSamples)
    {
        const int32_t nCode = ReadDescription();
        if (nCode != QRX_ERROR_NONE || nSamples == 0) {
            return nCode;
        }
        const SDecodeNode& root = m_Nodes[0];
        if (root.nWord == 0 || (root.nWord & kRun && root.nValue == 0)) {
            return QRX_ERROR_FILE_INVALID;  // no tree, or a zero-length run that would repeat forever
        }
        if (root.nWord & kLeaf) {
            return DecodeSingleLeaf(pOutput, nSamples);
        }
        if (!BuildFastTable()) {
            return QRX_ERROR_OUT_OF_MEMORY;
        }
        return Decode(pOutput, nSamples);
    }

private:
    // Codes of up to 8 bits (16 in the 16-bit-unit stream) take one lookup; a shallower tree needs
    // no more table bits than its depth.
    uint32_t FastBits() const { return std::min<uint32_t>(HasWordUnits(m_eForm) ? 16 : 8, m_nMaxDepth); }

    // Pre-order: the root into slot 0; an internal node reserves the next two free slots for its
    // children. At most n nodes are read; slots the description leaves unread stay empty.
    int32_t ReadDescription()
    {
        const uint32_t nUnitBytes = UnitBytes(m_eForm);
        const uint64_t nCount = m_Stream.Read(CountFieldBytes(m_eForm));
        if (m_Stream.Overrun()) {
            return QRX_ERROR_FILE_INVALID;
        }
        // Every node read takes a unit, so no more slots can be reserved than the stream's units allow.
        const uint64_t nUnits = (m_nStreamBytes - m_Stream.Position()) / nUnitBytes;
        const uint64_t nSlots = std::min(nCount, 2 * nUnits + 1) + 1;
        struct SPending {
            uint32_t nSlot;
            uint32_t nDepth;
        };
        CScratch<SPending> pending;
        if (!m_Nodes.Allocate(nSlots, true) || !pending.Allocate(nSlots, false)) {
            return QRX_ERROR_OUT_OF_MEMORY;
        }
        uint64_t nPending = 0;
        pending[nPending++] = SPending{0, 0};
        uint64_t nNextFree = 1;
        uint64_t nRead = 0;
        while (nPending > 0 && nRead < nCount) {
            const auto [nSlot, nDepth] = pending[--nPending];
            m_nMaxDepth = std::max(m_nMaxDepth, nDepth);
            const uint32_t nUnit = m_Stream.Read(nUnitBytes);
            ++nRead;
            if (nUnit != 0) {
                m_Nodes[nSlot] = MakeLeaf(m_eForm, ReadLeafWord(m_eForm, nUnit, m_Stream));
            } else {
                const uint64_t nFirstChild = nNextFree;
                nNextFree += 2;
                if (nFirstChild + 1 > nCount || nFirstChild + 1 >= nSlots) {
                    return QRX_ERROR_FILE_INVALID;
                }
                m_Nodes[nSlot].nWord = static_cast<uint32_t>(nFirstChild);
                pending[nPending++] = SPending{static_cast<uint32_t>(nFirstChild + 1), nDepth + 1};
                pending[nPending++] = SPending{static_cast<uint32_t>(nFirstChild), nDepth + 1};
            }
            if (m_Stream.Overrun()) {
                return QRX_ERROR_FILE_INVALID;
            }
        }
        m_nCodeStart = m_Stream.Position();
        return QRX_ERROR_NONE;
    }

    // For every value of the next table bits (taken least significant first) the node reached: a
    // leaf after d bits fills every index that shares those d low bits.
    bool BuildFastTable()
    {
        const uint32_t nTableBits = FastBits();
        if (!m_FastTable.Allocate(uint64_t{1} << nTableBits, false)) {
            return false;
        }
        struct SWalk {
            uint32_t nSlot;
            uint32_t nBits;
            uint32_t nPath;
        };
        SWalk aPending[2 * 16 + 2];
        uint32_t nPending = 0;
        aPending[nPending++] = SWalk{0, 0, 0};
        while (nPending > 0) {
            const SWalk walk = aPending[--nPending];
            const SDecodeNode& node = m_Nodes[walk.nSlot];
            const uint32_t nWord = node.nWord;
            if (nWord == 0 || (nWord & kLeaf) || walk.nBits == nTableBits) {
                SFastEntry entry{walk.nSlot, static_cast<uint8_t>(walk.nBits), EFastKind::kInternal};
                if (nWord == 0) {
                    entry.eKind = EFastKind::kEmpty;
                } else if (nWord & kLeaf) {
                    entry.nValue = node.nValue;
                    entry.eKind = nWord & kRun ? EFastKind::kRun : EFastKind::kValue;
                }
                for (uint32_t nIndex = walk.nPath; nIndex < (1u << nTableBits); nIndex += 1u << walk.nBits) {
                    m_FastTable[nIndex] = entry;
                }
                continue;
            }
            aPending[nPending++] = SWalk{nWord, walk.nBits + 1, walk.nPath};
            aPending[nPending++] = SWalk{nWord + 1, walk.nBits + 1, walk.nPath | (1u << walk.nBits)};
        }
        return true;
    }

    int32_t DecodeSingleLeaf(TSample* pOutput, uint64_t nSamples) const
    {
        const SDecodeNode& root = m_Nodes[0];
        if (!(root.nWord & kRun)) {
            std::fill(pOutput, pOutput + nSamples, static_cast<TSample>(root.nValue));
            return QRX_ERROR_NONE;
        }
        const uint64_t nWhole = nSamples - nSamples % root.nValue;
        std::fill(pOutput, pOutput + nWhole, TSample{0});
        return nWhole == nSamples ? QRX_ERROR_NONE : QRX_ERROR_FILE_INVALID;
    }

    // The code bits pass through a bit buffer that always holds at least the table's bits; the
    // buffer's bit 0 is at nPosition.
    int32_t Decode(TSample* pOutput, uint64_t nSamples) const
    {
        constexpr uint32_t kFetchedBits = 57;  // what one fetch is sure to hold
        const uint64_t nCodeBits = (m_nStreamBytes - m_nCodeStart) * 8;
        const uint32_t nTableBits = FastBits();
        const uint64_t nTableMask = (uint64_t{1} << nTableBits) - 1;
        uint64_t nPosition = 0;
        uint64_t nBuffer = m_Stream.Fetch(m_nCodeStart, 0);
        uint32_t nAvailable = kFetchedBits;
        auto consume = [&](uint32_t nBits) {
            nBuffer >>= nBits;
            nAvailable -= nBits;
            nPosition += nBits;
        };
        uint64_t nDone = 0;
        while (nDone < nSamples) {
            if (nAvailable < nTableBits) {
                nBuffer = m_Stream.Fetch(m_nCodeStart, nPosition);
                nAvailable = kFetchedBits;
            }
            const SFastEntry& entry = m_FastTable[nBuffer & nTableMask];
            if (entry.eKind == EFastKind::kValue) {
                consume(entry.nBits);
                if (nPosition > nCodeBits) {
                    return QRX_ERROR_FILE_INVALID;
                }
                pOutput[nDone++] = static_cast<TSample>(entry.nValue);
                continue;
            }
            if (entry.eKind == EFastKind::kEmpty) {
                return QRX_ERROR_FILE_INVALID;  // the walk reached an empty slot
            }
            consume(entry.nBits);
            SDecodeNode leaf{kLeaf | (entry.eKind == EFastKind::kRun ? kRun : 0), entry.nValue};
            if (entry.eKind == EFastKind::kInternal) {
                // A longer code goes on down the tree one bit at a time, fetching afresh as needed.
                uint32_t nSlot = entry.nValue;
                uint32_t nWord = m_Nodes[nSlot].nWord;
                while (nWord != 0 && !(nWord & kLeaf)) {
                    if (nAvailable == 0) {
                        nBuffer = m_Stream.Fetch(m_nCodeStart, nPosition);
                        nAvailable = kFetchedBits;
                    }
                    nSlot = nWord + static_cast<uint32_t>(nBuffer & 1);
                    nWord = m_Nodes[nSlot].nWord;
                    consume(1);
                }
                if (nWord == 0) {
                    return QRX_ERROR_FILE_INVALID;
                }
                leaf = m_Nodes[nSlot];
            }
            if (nPosition > nCodeBits) {
                return QRX_ERROR_FILE_INVALID;
            }
            if (leaf.nWord & kRun) {
                if (leaf.nValue > nSamples - nDone) {
                    return QRX_ERROR_FILE_INVALID;
                }
                std::fill(pOutput + nDone, pOutput + nDone + leaf.nValue, TSample{0});
                nDone += leaf.nValue;
            } else {
                pOutput[nDone++] = static_cast<TSample>(leaf.nValue);
            }
        }
        return QRX_ERROR_NONE;
    }

    EForm m_eForm;
    CStreamBytes m_Stream;
    uint64_t m_nStreamBytes;
    uint64_t m_nCodeStart = 0;
    uint32_t m_nMaxDepth = 0;  // of the slots the description filled or reserved
    CScratch<SDecodeNode> m_Nodes;
    CScratch<SFastEntry> m_FastTable;
};

template <typename TSample>
int32_t ReadStream(EForm eForm, const char16_t* pLogFormat, const uint8_t* pStream, uint64_t nStreamBytes,
                   TSample* pOutput, uint64_t nSamples)
{
    CHuffmanReader<TSample> reader(eForm, pStream, nStreamBytes);
    const int32_t nCode = reader.Read(pOutput, nSamples);
    if (nCode != QRX_ERROR_NONE) {
        LogReaderError(pLogFormat, nCode);
    }
    return nCode;
}

}  // namespace
}  // namespace QRX::VAV

int32_t unpack_huffman(const uint8_t* pStream, uint32_t nStreamBytes, int16_t* pOutput, uint32_t nOutputBytes)
{
    return QRX::VAV::ReadStream(QRX::VAV::EForm::kRunWords16, u"unpack_huffman %ls", pStream, nStreamBytes, pOutput,
                                nOutputBytes / 2);
}

int32_t unpack_huffman8to16(const uint8_t* pStream, uint32_t nStreamBytes, uint16_t* pOutput, uint32_t nOutputBytes)
{
    return QRX::VAV::ReadStream(QRX::VAV::EForm::kPlain16, u"unpack_huffman8to16 %ls", pStream, nStreamBytes,
                                pOutput, nOutputBytes / 2);
}

int32_t unpack_huffman8to8(const uint8_t* pStream, uint32_t nStreamBytes, uint8_t* pOutput, uint32_t nOutputBytes)
{
    return QRX::VAV::ReadStream(QRX::VAV::EForm::kBytes, u"unpack_huffman8to8 %ls", pStream, nStreamBytes, pOutput,
                                nOutputBytes);
}

int32_t unpack_huffman16(const uint8_t* pStream, uint32_t nStreamUnits, int32_t* pOutput, uint32_t nOutputUnits)
{
    return QRX::VAV::ReadStream(QRX::VAV::EForm::kRunWords32Words, u"unpack_huffman16 %ls", pStream,
                                2ull * nStreamUnits, pOutput, nOutputUnits / 2);
}

int32_t unpack_huffman8to32(const uint8_t* pStream, uint32_t nStreamBytes, int32_t* pOutput, uint32_t nOutputBytes)
{
    return QRX::VAV::ReadStream(QRX::VAV::EForm::kRunWords32Bytes, u"unpack_huffman8to32 %ls", pStream, nStreamBytes,
                                pOutput, nOutputBytes / 4);
}
