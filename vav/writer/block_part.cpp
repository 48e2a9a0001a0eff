/*
 * Collects a block's per-band precinct parts until every band has arrived, then serialises them
 * into one or two memory streams. Add takes ownership of each part's sub-band buffers.
 * GenerateBlockStream writes the offset table, copies the buffers after it and frees them. The
 * destructor frees whatever buffers were never copied.
 */
#include "vav/writer/block_part.h"

#include <string>

#include "runtime/memory.h"

namespace QRX::VAV {

namespace {

// The first size of a block's stream; it grows by what a write needs.
constexpr uint32_t kFirstStreamBytes = 16384;

std::unique_ptr<CMemoryIOStream> NewBlockStream(const char* pszStem, uint64_t nBlock)
{
    // Each stream is named from the stem and the block number, so block 12 gets "VAV_BLK_MEM_12".
    // If opening fails, the freshly allocated bytes are freed here and nullptr is returned.
    auto* pData = static_cast<uint8_t*>(QRXMemAlloc(kFirstStreamBytes, false));
    if (pData == nullptr)
        return nullptr;
    auto pStream = std::make_unique<CMemoryIOStream>();
    const std::string name = std::string(pszStem) + "_" + std::to_string(nBlock);
    if (pStream->OpenBuffer(pData, kFirstStreamBytes, true, true, CWideText(name.c_str())).Failed()) {
        QRXMemFree(pData);
        return nullptr;
    }
    return pStream;
}

}  // namespace

CBlockPart::CBlockPart(uint16_t nBands, uint8_t nLevel)
    : m_Arrived(nBands, false), m_nLevel(nLevel), m_nPartsMissing(nBands)
{
    // All four sub-band vectors get one zeroed entry per band, so every band index below nBands is
    // valid in Add and GenerateBlockStream.
    for (auto& subBand : m_SubBands)
        subBand.resize(nBands);
}

std::unique_ptr<CBlockPart> CBlockPart::MakeEmpty()
{
    // With zero bands every Add is refused. IsAssembled stays false because m_bEmpty is tested
    // there as well.
    auto pBlock = std::make_unique<CBlockPart>(0, 0);
    pBlock->m_bEmpty = true;
    return pBlock;
}

CBlockPart::~CBlockPart()
{
    // Buffers already copied by GenerateBlockStream were nulled there, so only parts that were
    // never serialised are freed here.
    for (auto& subBand : m_SubBands)
        for (SEntry& entry : subBand)
            QRXMemFree(entry.pBuffer);
}

CBlockPart::EAdd CBlockPart::Add(const PackedPrecinct& part)
{
    if (m_bEmpty || part.nBand >= m_Arrived.size())
        return EAdd::Refused;
    if (m_Arrived[part.nBand])
        return EAdd::Repeat;
    m_Arrived[part.nBand] = true;
    for (int s = 0; s < 4; ++s)
        m_SubBands[s][part.nBand] = {part.nLengths[s], part.pStreams[s]};
    // When more than one part is flagged as opacity, the last one to arrive decides
    // m_nOpacityBand.
    if (part.bOpacity)
        m_nOpacityBand = part.nBand;
    --m_nPartsMissing;
    return EAdd::Taken;
}

bool CBlockPart::GenerateBlockStream(bool bSeparateOpacity, uint64_t nBlock)
{
    const auto nBands = static_cast<int32_t>(m_Arrived.size());
    const bool bSeparate = bSeparateOpacity && m_nOpacityBand >= 0;
    m_pMain = NewBlockStream("VAV_BLK_MEM", nBlock);
    if (m_pMain == nullptr)
        return false;
    if (bSeparate) {
        m_pOpacity = NewBlockStream("VAV_BLK_OP_MEM", nBlock);
        // An early false leaves every part buffer in place, so the destructor still frees them.
        if (m_pOpacity == nullptr)
            return false;
    }
    // Level 0 always carries LL. Above it, band 0's LL length decides for every band.
    const bool bWithLL = m_nLevel == 0 || (nBands > 0 && m_SubBands[0][0].nLength != 0);
    // The last band of each stream leaves out its HH end: nothing follows it.
    const int32_t nLastMain = bSeparate ? nBands - 2 : nBands - 1;
    auto Target = [&](int32_t b) { return bSeparate && b == m_nOpacityBand ? m_pOpacity.get() : m_pMain.get(); };
    // Each stream has its own running sum, counted from its first byte after the table.
    uint32_t nMainSum = 0, nOpacitySum = 0;
    bool bWritten = true;
    for (int32_t b = 0; b < nBands; ++b) {
        CMemoryIOStream* pTarget = Target(b);
        const bool bOpacity = pTarget == m_pOpacity.get();
        uint32_t& nSum = bOpacity ? nOpacitySum : nMainSum;
        // The table holds end offsets. For sub-band lengths 10 and 20 it writes 10, then 30. With
        // 3 bands and LL there are 12 sub-bands and 11 ends.
        for (int s = bWithLL ? 0 : 1; s < 4; ++s) {
            nSum += m_SubBands[s][size_t(b)].nLength;
            const bool bLastOfStream = s == 3 && (bOpacity || b >= nLastMain);
            // A failed write does not stop the loop. It only makes the final result false.
            if (!bLastOfStream)
                bWritten = pTarget->WriteMSB(nSum) && bWritten;
        }
    }
    for (int32_t b = 0; b < nBands; ++b) {
        for (int s = bWithLL ? 0 : 1; s < 4; ++s) {
            SEntry& entry = m_SubBands[s][size_t(b)];
            if (entry.nLength != 0 && entry.pBuffer != nullptr)
                bWritten = Target(b)->Write(entry.pBuffer, entry.nLength) && bWritten;
            // Every entry is freed and nulled, including zero-length ones, so the destructor
            // cannot free it a second time.
            QRXMemFree(entry.pBuffer);
            entry.pBuffer = nullptr;
        }
    }
    return bWritten;
}

}  // namespace QRX::VAV
