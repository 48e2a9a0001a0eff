/*
 * Builds a list of a fixture's code blocks by running the library's own parse on the bytes. The
 * code stream file is opened inside the result and kept there; its tiles are created and their
 * tile parts located, and image geometry and component depths come from SIZ. Each tile is then
 * parsed, tile 0's first component supplies the coding values, and every precinct of every
 * resolution reads its packets before its non-empty blocks are listed. Listed blocks copy their
 * segment bytes but also point at the stream's CCodeBlock objects, so the file must outlive the
 * list.
 */
#include "tests/jpc/support/fixture_blocks.h"

#include <cstring>

#include "jpc/codestream/code_block.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/memory.h"
#include "tests/jpc/support/code_stream_file.h"

namespace QRX::test {

namespace {

using namespace QRX::JPC;

// Copies the block's rectangle and header values, and takes the component index and resolution
// level from the precinct's resolution; nBand is the band index the caller looped over.
void ListBlock(CCodeBlock& block, const CPrecinct& precinct, uint32_t nBand, int32_t nTile, SFixtureBlocks& blocks)
{
    SFixtureBlock listed;
    listed.m_nTile = nTile;
    listed.m_nComponent = precinct.GetResolution()->GetComponent()->GetComponentIndex();
    listed.m_nResolution = precinct.GetResolution()->GetLevel();
    listed.m_nBand = int32_t(nBand);
    listed.m_nX0 = block.m_nX0;
    listed.m_nY0 = block.m_nY0;
    listed.m_nX1 = block.m_nX1;
    listed.m_nY1 = block.m_nY1;
    listed.m_nZeroBitplanes = block.m_nZeroBitPlanes;
    (void)block.GetNumBitPlanes(listed.m_nMagnitudeBitplanes);
    // A block counts as included once at least one coding pass has reached it.
    listed.m_bIncluded = block.m_nPasses > 0;
    // Each segment gets a buffer of its own through CopySegment, so the listed bytes stay apart
    // from the block's.
    for (const JPC::CSegment& segment : block.GetSegments())
        listed.m_vSegments.push_back(CopySegment(segment));
    // Not owned: valid only while blocks.m_pFile holds the code stream.
    listed.m_pCodeBlock = &block;
    blocks.m_vBlocks.push_back(std::move(listed));
}

// Reads every precinct of a tile and lists its non-empty blocks; false on a failed read.
bool ListTile(CTilePartHeader& tile, int32_t nTile, SFixtureBlocks& blocks, std::string& error)
{
    for (CComponent* pComponent : tile.m_vComponents) {
        // Resolutions run from 0 up to and including GetLevels, so a component with 2 levels has
        // 3.
        for (uint32_t r = 0; r <= pComponent->GetLevels(); ++r) {
            CPrecinctMap& map = pComponent->GetResolutionObject(r)->m_PrecinctMap;
            for (uint32_t y = 0; y < map.GetPrecinctsHigh(); ++y) {
                for (uint32_t x = 0; x < map.GetPrecinctsWide(); ++x) {
                    // The map keeps the precinct: the listed blocks point into it.
                    CPrecinct* pPrecinct = map.GetPrecinct(x, y);
                    // A missing precinct or a failed packet read ends the whole listing; each read
                    // is prepared with a new key from NextContextKey.
                    if (pPrecinct == nullptr || !pPrecinct->ReadPackets(pPrecinct->PrepareContext(SDK::CNode2D::NextContextKey(), -1))) {
                        error = "precinct " + std::to_string(x) + "," + std::to_string(y) + " of tile " +
                                std::to_string(nTile) + " could not read its packets";
                        return false;
                    }
                    for (uint32_t b = pPrecinct->GetFirstBand(); b <= pPrecinct->GetLastBand(); ++b) {
                        CSubBand* pSubBand = pPrecinct->GetSubBand(b);
                        for (uint32_t n = 0; n < pSubBand->GetCodeBlockCount(); ++n) {
                            // Blocks reporting IsEmpty are left out, so the list can be shorter
                            // than the block grid.
                            if (!pSubBand->GetCodeBlock(n)->IsEmpty())
                                ListBlock(*pSubBand->GetCodeBlock(n), *pPrecinct, b, nTile, blocks);
                        }
                    }
                }
            }
        }
    }
    return true;
}

}  // namespace

// Copies the counts and per-layer vectors as they are and allocates m_nLength + 2 bytes, so the
// two bytes past the data come along: a 10-byte segment copies 12. Bytes are copied only when both
// buffers exist.
JPC::CSegment CopySegment(const JPC::CSegment& source)
{
    JPC::CSegment copy;
    copy.m_nIndex = source.m_nIndex;
    copy.m_nPasses = source.m_nPasses;
    copy.m_nLength = source.m_nLength;
    copy.m_vPassesPerLayer = source.m_vPassesPerLayer;
    copy.m_vLengthPerLayer = source.m_vLengthPerLayer;
    copy.m_pData = static_cast<uint8_t*>(QRXMemAlloc(source.m_nLength + 2, false));
    if (copy.m_pData != nullptr && source.m_pData != nullptr)
        std::memcpy(copy.m_pData, source.m_pData, source.m_nLength + 2);
    return copy;
}

SFixtureBlocks::SFixtureBlocks() = default;
SFixtureBlocks::SFixtureBlocks(SFixtureBlocks&&) noexcept = default;
SFixtureBlocks& SFixtureBlocks::operator=(SFixtureBlocks&&) noexcept = default;
// The listed blocks point into the code stream: they go first.
SFixtureBlocks::~SFixtureBlocks()
{
    // Members are destroyed in reverse order of declaration, so without this clear m_pFile,
    // declared after m_vBlocks, would be destroyed first.
    m_vBlocks.clear();
}

bool LoadFixtureBlocks(const std::string& bytes, SFixtureBlocks& blocks, std::string& error)
{
    // Resetting drops any earlier file and list, so a failed load keeps nothing from a previous
    // one.
    blocks = SFixtureBlocks();
    // The file lives on the heap so that moving SFixtureBlocks keeps the address the CCodeBlock
    // pointers depend on.
    blocks.m_pFile = std::make_unique<CCodeStreamFile>();
    CCodeStreamFile& file = *blocks.m_pFile;
    // Opening, tile creation and locating the tile parts must all succeed, in this order; any
    // failure gives the same message.
    if (file.OpenBytes(std::vector<uint8_t>(bytes.begin(), bytes.end())).Failed() ||
        !file.CreateTiles(&file, 0, 0xFFFFFFFFu) || file.CalcTPOffsets(file, *file.GetStream()).Failed()) {
        error = "not a code stream that opens";
        return false;
    }
    const CSIZMarker& siz = file.m_SIZ;
    // Sizes are measured from the image origin: Xsiz 10 with XOsiz 2 gives a width of 8.
    blocks.m_nWidth = siz.m_nXsiz - siz.m_nXOsiz;
    blocks.m_nHeight = siz.m_nYsiz - siz.m_nYOsiz;
    blocks.m_nOriginX = siz.m_nXOsiz;
    blocks.m_nOriginY = siz.m_nYOsiz;
    for (const auto& component : siz.m_vComponents)
        blocks.m_vComponents.push_back({component.m_nDepth, component.m_bSigned, 0});
    for (uint32_t t = 0; t < file.GetNumTiles(); ++t) {
        CTilePartHeader* pTile = file.GetTile(int32_t(t), true, true);
        // A tile with no components counts as unparsed as well.
        if (pTile == nullptr || pTile->m_vComponents.empty()) {
            error = "tile " + std::to_string(t) + " could not be parsed";
            return false;
        }
        // Only tile 0 sets the stream-wide values, and only from its first component; other tiles
        // and components are not compared.
        if (t == 0) {
            const CComponent& first = *pTile->m_vComponents[0];
            blocks.m_nLayers = first.m_CodingStyle.m_nLayers;
            blocks.m_nLevels = first.GetLevels();
            blocks.m_nStyle = first.m_CodingStyle.m_CodingStyle.m_nCodeBlockStyle;
            // Every transform other than the irreversible 9/7 counts as reversible.
            blocks.m_bReversible = first.m_CodingStyle.m_CodingStyle.m_eTransform != TRANSFORM_IRREVERSIBLE_9_7;
            blocks.m_Quantisation = first.m_Quantisation;
            // Bounded by both sizes; a component without an RGN entry, or whose entry is not
            // present, keeps shift 0.
            for (size_t c = 0; c < blocks.m_vComponents.size() && c < pTile->m_vRGN.size(); ++c)
                blocks.m_vComponents[c].m_nRoiShift = pTile->m_vRGN[c].m_bHave ? pTile->m_vRGN[c].m_nSPrgn : 0;
        }
        const bool bListed = ListTile(*pTile, int32_t(t), blocks, error);
        // The tile reference is released on both outcomes, before the result is acted on.
        pTile->UnRef();
        if (!bListed)
            return false;
    }
    return true;
}

}  // namespace QRX::test
