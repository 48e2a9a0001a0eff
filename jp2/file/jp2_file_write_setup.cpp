// Setting up a JP2 file for writing: the main header from the compression parameters, the tiles with
// their resolutions ready for the write path, the boxes and the georeferencing outputs.

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "jp2/file/jp2_file.h"
#include "jp2/file/jp2_write_memory.h"
#include "jp2/geo/geo_transform.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/file_system.h"
#include "runtime/memory.h"
#include "runtime/temp_names.h"
#include "runtime/thread_error.h"
#include "view/channel_kinds.h"
#include "buffers/cell_type.h"
#include "view/process_values.h"

namespace QRX::JP2 {

namespace detail {

namespace {
// Zero means no override, so the writer falls back to the system's physical memory size.
std::atomic<uint64_t> g_nPinnedPhysicalMemory{0};
}

uint64_t WriterPhysicalMemorySize()
{
    // The override wins whenever it is non-zero. SetUpPrecinctsAndCodeBlocks allows the code-block
    // working set a quarter of this figure.
    const uint64_t nPinned = g_nPinnedPhysicalMemory.load(std::memory_order_relaxed);
    return nPinned != 0 ? nPinned : QRXPhysicalMemorySize64();
}

CScopedPhysicalMemoryOverride::CScopedPhysicalMemoryOverride(uint64_t nBytes)
{
    // While this object lives, code-block heights are chosen against nBytes instead of the
    // machine's memory. Its destructor stores zero rather than a previous value, so the system
    // figure comes back.
    g_nPinnedPhysicalMemory.store(nBytes, std::memory_order_relaxed);
}

CScopedPhysicalMemoryOverride::~CScopedPhysicalMemoryOverride()
{
    g_nPinnedPhysicalMemory.store(0, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

constexpr const char* kWriteLocation = "QRX::JP2::CFile::OpenForWrite";
// Precinct parameters at or above this mean one precinct per resolution.
constexpr uint32_t kNoPrecinctPartition = 32768;
// One guard bit is announced in QCD and is also added to every step exponent written by
// SetUpQuantisation.
constexpr uint8_t kGuardBits = 1;
// The deepest component the code stream can describe.
constexpr uint8_t kMaxDepth = 38;
// The decomposition levels a coding style can announce.
constexpr uint32_t kMaxLevels = 32;

// How often v can be halved while it is above 1.
uint8_t Halvings(uint64_t v)
{
    // This is floor(log2 v) for v of 1 or more, and 0 for v of 0. For example, 100 halves through
    // 50, 25, 12, 6, 3 and 1, giving 6.
    uint8_t n = 0;
    while (v > 1) {
        v /= 2;
        ++n;
    }
    return n;
}

// The automatic number of levels for a tile side: the halvings of side / 32.
uint8_t AutomaticLevels(uint32_t nSide)
{
    // A side of 1024 gives 1024 / 32 = 32 and so 5 levels. Any side under 64 gives 0 levels.
    return Halvings(nSide / 32);
}

bool FitsPrecinctCount(uint64_t nWidth, uint64_t nHeight, uint64_t nPW, uint64_t nPH)
{
    // The estimate counts blocks of 2·nPW by 2·nPH, assumes 16 precincts per block, and requires
    // the total to stay within a signed 32-bit count.
    return (nWidth / (2 * nPW)) * (nHeight / (2 * nPH)) * 16 <= static_cast<uint64_t>(INT32_MAX);
}

int64_t CeilShift(int64_t nValue, uint32_t nShift)
{
    // This is a ceiling division by 2^nShift for the non-negative tile coordinates it is given.
    // For example, 5 with a shift of 1 gives 3.
    const int64_t nScale = int64_t{1} << nShift;
    return (nValue + nScale - 1) / nScale;
}

bool IsNamed(const char* pText, const char* pName)
{
    // A null text never matches, and letter case is ignored.
    return pText != nullptr && strcasecmp(pText, pName) == 0;
}

}  // namespace

CError CFile::OpenForWrite(const QRXFileInfo& info)
{
    CIOStream* pStream = GetStream();
    // The order matters: validation, then the main header, then the levels (which the quantisation
    // steps depend on), then the temporary directory, the tiles and the boxes. A failure in
    // ChooseLevels or later leaves m_FileInfo already replaced.
    if (pStream == nullptr || !pStream->IsWrite())
        return CError(QRX_ERROR_INVALID_PARAMETER, kWriteLocation, CWideText(u"No write stream"));
    // What the code stream cannot describe is refused before anything changes.
    const uint64_t nTileWidth = m_TileWidth != 0 ? m_TileWidth : info.nWidth;
    const uint64_t nTileHeight = m_TileHeight != 0 ? m_TileHeight : info.nHeight;
    // The zero-size tests come first, so the tile-count divisions never divide by zero. The tile
    // count uses ceiling divisions: 1000 x 1000 cells in 256 x 256 tiles gives 4 x 4 = 16.
    if (info.nWidth == 0 || info.nHeight == 0 || info.nBands == 0 || info.nBands > 16384 ||
        (info.nWidth + nTileWidth - 1) / nTileWidth * ((info.nHeight + nTileHeight - 1) / nTileHeight) >
            JPC::detail::kMaxTiles) {
        QRXSetThreadError(QRX_ERROR_INVALID_PARAMETER, ": cannot write %u x %u cells in %u bands with %u x %u tiles",
                          info.nWidth, info.nHeight, uint32_t{info.nBands}, static_cast<uint32_t>(nTileWidth),
                          static_cast<uint32_t>(nTileHeight));
        return CError(QRX_ERROR_INVALID_PARAMETER, kWriteLocation, CWideText(u"Image or tile size out of range"));
    }
    // Without band info no depth is checked, and SetUpMainHeader then gives every component 8
    // bits.
    for (uint16_t b = 0; info.pBandInfo != nullptr && b < info.nBands; ++b) {
        if (info.pBandInfo[b].nBits == 0 || info.pBandInfo[b].nBits > kMaxDepth) {
            QRXSetThreadError(QRX_ERROR_INVALID_PARAMETER, ": band %u has %u bits", uint32_t{b},
                              uint32_t{info.pBandInfo[b].nBits});
            return CError(QRX_ERROR_INVALID_PARAMETER, kWriteLocation, CWideText(u"Band depth out of range"));
        }
    }
    QRXFileInfoCopy(&m_FileInfo, &info);
    SetUpMainHeader(m_FileInfo);
    QRX_RETURN_IF_FAILED(ChooseLevels(), kWriteLocation, u"Choosing the decomposition levels");
    SetUpQuantisation();

    DeleteTempStreams();
    std::u16string directory(4097, u'\0');
    char16_t* pBase = QRXGetTempDirW();
    const QRXError eTemp = QRXMakeTempDirW(directory.data(), 4096, pBase, pStream->GetName());
    QRXMemFree(pBase);
    if (eTemp != QRX_ERROR_NONE)
        return CError(eTemp, kWriteLocation, CWideText(u"Making the compression directory"));
    directory.resize(std::char_traits<char16_t>::length(directory.c_str()));
    m_TempDirectory = directory;

    QRX_RETURN_IF_FAILED(SetUpTiles(), kWriteLocation, u"Making the tiles");
    if (m_CodestreamOnly == 0)
        SetUpBoxes();
    return CError();
}

void CFile::SetUpMainHeader(const QRXFileInfo& info)
{
    JPC::CMainHeader::m_bValid = true;
    m_SIZ.m_bHave = m_SIZ.m_bValid = true;
    m_SIZ.m_nXsiz = info.nWidth;
    m_SIZ.m_nYsiz = info.nHeight;
    m_SIZ.m_nXOsiz = m_SIZ.m_nYOsiz = m_SIZ.m_nXTOsiz = m_SIZ.m_nYTOsiz = 0;
    m_SIZ.m_nXTsiz = m_TileWidth != 0 ? m_TileWidth : info.nWidth;
    m_SIZ.m_nYTsiz = m_TileHeight != 0 ? m_TileHeight : info.nHeight;
    m_SIZ.m_nCsiz = info.nBands;
    // Profiles 0 to 4 map through this table and any other profile gets 0. SetUpTiles and
    // SetUpResolutionValues may later lower the value to 0.
    static constexpr uint16_t kRsizByProfile[] = {1, 2, 0, 2, 2};
    m_SIZ.m_nRsiz = m_Profile < 5 ? kRsizByProfile[m_Profile] : 0;
    m_SIZ.m_vComponents.assign(info.nBands, JPC::CSIZMarker::CComponentInfo());
    for (uint16_t c = 0; c < info.nBands; ++c) {
        JPC::CSIZMarker::CComponentInfo& component = m_SIZ.m_vComponents[c];
        component.m_bSigned = info.pBandInfo != nullptr && info.pBandInfo[c].bSigned != 0;
        component.m_nDepth = info.pBandInfo != nullptr ? info.pBandInfo[c].nBits : 8;
        component.m_nXRsiz = component.m_nYRsiz = 1;
    }
    // SIZ holds 38 fixed bytes plus 3 per component, so 3 bands give 47.
    m_SIZ.m_nLength = static_cast<uint16_t>(38 + 3 * uint32_t{info.nBands});

    m_COD.m_bHave = m_COD.m_bValid = true;
    // The component transform is enabled only for the YUV colour space.
    m_COD.m_bMCT = info.eColourSpace == QRX_COLOURSPACE_YUV;
    m_COD.m_CodingStyle.m_nCodeBlockStyle = 0;
    m_COD.m_nScod = static_cast<uint8_t>(JPC::CCODMarker::SCOD_PRECINCTS | (m_IncludeSOP ? JPC::CCODMarker::SCOD_SOP : 0) |
                                         (m_IncludeEPH ? JPC::CCODMarker::SCOD_EPH : 0));
    m_COD.m_nLayers = m_Layers != 0 ? m_Layers : 1;
    // Progression values above 4 are clamped to order 4.
    m_COD.m_ProgressionOrder.m_eOrder = static_cast<JPC::EProgressionOrder>(std::min<uint32_t>(m_Progression, 4));
    m_COD.m_CodingStyle.m_eTransform = JPC::TRANSFORM_REVERSIBLE_5_3;
}

void CFile::SetUpPrecinctsAndCodeBlocks(uint32_t nAutoWidth, uint32_t nAutoHeight)
{
    JPC::CCodingStyleParameter& style = m_COD.m_CodingStyle;
    const uint8_t nLevels = style.m_nLevels;
    uint64_t nPW = nAutoWidth;
    uint64_t nPH = nAutoHeight;
    style.m_vPrecinctSizes.clear();
    // If either precinct parameter is 32768 or more, the precinct flag is cleared and no sizes are
    // listed. The COD length at the end then carries no precinct bytes.
    if (m_PrecinctWidth >= kNoPrecinctPartition || m_PrecinctHeight >= kNoPrecinctPartition) {
        m_COD.m_nScod = static_cast<uint8_t>(m_COD.m_nScod & ~JPC::CCODMarker::SCOD_PRECINCTS);
    } else {
        m_COD.m_nScod = static_cast<uint8_t>(m_COD.m_nScod | JPC::CCODMarker::SCOD_PRECINCTS);
        // A given size becomes floor(log2) of itself. In automatic mode resolution 0 gets 6,
        // resolutions 1 and 2 get 7 when there are at least 5 levels, and all others get
        // Halvings(2·nAuto), so an nAuto of 64 gives 7.
        auto exponent = [nLevels](uint32_t nGiven, uint64_t nAuto, uint32_t j) -> uint8_t {
            if (nGiven != 0)
                return Halvings(nGiven);
            if (j == 0)
                return 6;
            return j <= 2 && nLevels >= 5 ? 7 : Halvings(2 * nAuto);
        };
        if (m_PrecinctWidth != 0)
            nPW = m_PrecinctWidth;
        if (m_PrecinctHeight != 0)
            nPH = m_PrecinctHeight;
        for (uint32_t j = 0; j <= nLevels; ++j) {
            const uint8_t nPPx = exponent(m_PrecinctWidth, nAutoWidth, j);
            const uint8_t nPPy = exponent(m_PrecinctHeight, nAutoHeight, j);
            // PPx goes into the low nibble and PPy into the high one, so PPx 7 with PPy 6 packs to
            // 0x67.
            style.m_vPrecinctSizes.push_back(static_cast<uint8_t>((nPPx & 0x0F) | (nPPy << 4)));
        }
    }
    if (m_Profile == 3 || m_Profile == 4) {
        // The profile 3 and 4 streams always use 64 x 64 code blocks, which is exponent 6.
        style.m_nXcb = style.m_nYcb = 6;
    } else {
        // Code-block exponents follow the precinct size capped at 64, so a precinct width of 32
        // gives 5.
        style.m_nXcb = Halvings(std::min<uint64_t>(nPW, 64));
        style.m_nYcb = Halvings(std::min<uint64_t>(nPH, 64));
        // Each component adds 2 plus 2 for every whole 12 bits of depth: 8 bits add 2, 16 bits add
        // 4.
        uint64_t nS = 0;
        for (const JPC::CSIZMarker::CComponentInfo& component : m_SIZ.m_vComponents)
            nS += (component.m_nDepth / 12) * 2 + 2;
        const uint64_t nWidth = m_SIZ.m_nXsiz;
        const uint64_t nLimit = detail::WriterPhysicalMemorySize() / 4;
        auto estimate = [&]() {
            return ((nPW >> style.m_nXcb) * (nPH >> style.m_nYcb) * 536 + 1680) * (nWidth / nPW) +
                   (2 * (uint64_t{1} << style.m_nYcb) + 14) * nWidth * nS;
        };
        // The code-block height is halved until the estimated working set fits a quarter of
        // memory, but the exponent never drops below 2.
        while (style.m_nYcb > 2 && estimate() > nLimit)
            --style.m_nYcb;
    }
    // COD is 12 bytes, plus one precinct byte per resolution when precincts are on.
    m_COD.m_nLength = static_cast<uint16_t>(12 + (m_COD.HasPrecincts() ? uint32_t{nLevels} + 1 : 0));
}

CError CFile::ChooseLevels()
{
    uint64_t nPW = 64;
    uint64_t nPH = 64;
    const uint64_t nWidth = m_SIZ.m_nXsiz;
    const uint64_t nHeight = m_SIZ.m_nYsiz;
    // Precincts start at 64 x 64 samples. For images so large that the precinct estimate overflows
    // the count, the width is doubled each round and the height only when doubling the width alone
    // still does not fit.
    if ((nWidth / 128) * (nHeight / 128) * 16 > static_cast<uint64_t>(INT32_MAX)) {
        do {
            nPW *= 2;
            if (!FitsPrecinctCount(nWidth, nHeight, nPW, nPH))
                nPH *= 2;
        } while (!FitsPrecinctCount(nWidth, nHeight, nPW, nPH));
    }
    // Explicit levels must fit the smallest side, and a failure here is final. Automatic levels
    // take the smaller value of the two tile sides.
    if (m_Levels != 0 && !LevelsFitTile(m_Levels)) {
        QRXSetThreadError(QRX_ERROR_INVALID_PARAMETER, ": %u levels do not fit tiles of %u x %u", uint32_t{m_Levels},
                          m_SIZ.m_nXTsiz, m_SIZ.m_nYTsiz);
        return CError(QRX_ERROR_INVALID_PARAMETER, kWriteLocation, CWideText(u"Too many decomposition levels"));
    }
    uint8_t nLevels = m_Levels != 0 ? m_Levels
                                    : std::min(AutomaticLevels(m_SIZ.m_nXTsiz), AutomaticLevels(m_SIZ.m_nYTsiz));
    // Every analysis step must start on an even row and column, and every resolution on its precinct
    // grid or within one precinct row, or the write path would lose rows; automatic levels give way.
    for (;;) {
        // Precincts and code blocks depend on the level count, so they are rebuilt on every try
        // before the grid test.
        m_COD.m_CodingStyle.m_nLevels = nLevels;
        SetUpPrecinctsAndCodeBlocks(static_cast<uint32_t>(nPW), static_cast<uint32_t>(nPH));
        if (ResolutionsOnGrid())
            return CError();
        // Explicit levels fail at the first miss. Automatic levels step down one at a time and
        // give up only after 0 fails too.
        if (m_Levels != 0 || nLevels == 0)
            break;
        --nLevels;
    }
    QRXSetThreadError(QRX_ERROR_INVALID_PARAMETER,
                      ": tiles of %u x %u put a resolution off its analysis or precinct grid", m_SIZ.m_nXTsiz,
                      m_SIZ.m_nYTsiz);
    return CError(QRX_ERROR_INVALID_PARAMETER, kWriteLocation, CWideText(u"Tile size off the resolution grid"));
}

bool CFile::LevelsFitTile(uint32_t nLevels) const
{
    // A code stream holds at most 32 levels, and a level past a one-sample resolution halves nothing.
    const uint64_t nSide = std::min({uint64_t{m_SIZ.m_nXTsiz}, uint64_t{m_SIZ.m_nYTsiz}, uint64_t{m_SIZ.m_nXsiz},
                                     uint64_t{m_SIZ.m_nYsiz}});
    // A count of n levels needs 2^n to be no larger than the smallest tile or image side. A side
    // of 100 allows 6 levels, because 64 ≤ 100 but 128 > 100.
    return nLevels <= kMaxLevels && (uint64_t{1} << nLevels) <= nSide;
}

bool CFile::ResolutionsOnGrid() const
{
    const JPC::CCodingStyleParameter& style = m_COD.m_CodingStyle;
    const uint32_t nLevels = style.m_nLevels;
    // When either tile count is not positive, no tile is checked and the grid is accepted.
    const uint32_t nTiles = m_SIZ.GetNumXTiles() > 0 && m_SIZ.GetNumYTiles() > 0
                                ? static_cast<uint32_t>(m_SIZ.GetNumXTiles()) * static_cast<uint32_t>(m_SIZ.GetNumYTiles())
                                : 0;
    for (uint32_t k = 0; k < nTiles; ++k) {
        int64_t nX0 = 0, nY0 = 0, nX1 = 0, nY1 = 0;
        m_SIZ.GetTileRect(k, nX0, nY0, nX1, nY1);
        for (uint32_t r = 0; r <= nLevels; ++r) {
            const uint32_t nShift = nLevels - r;
            // Resolution r spans the tile's bounds divided by 2^(levels − r), rounded up. For
            // example, x0 = 256 with 3 levels at r = 1 shifts by 2 and gives 64.
            const int64_t nRX0 = CeilShift(nX0, nShift), nRX1 = CeilShift(nX1, nShift);
            const int64_t nRY0 = CeilShift(nY0, nShift), nRY1 = CeilShift(nY1, nShift);
            // An empty resolution cannot break the grid, so it is skipped.
            if (nRX1 <= nRX0 || nRY1 <= nRY0)
                continue;
            // Only resolutions above 0 must start on even coordinates, since each one is split by
            // the next analysis step.
            if (r > 0 && ((nRX0 & 1) != 0 || (nRY0 & 1) != 0))
                return false;
            const uint32_t nPPy = m_COD.HasPrecincts() ? style.m_vPrecinctSizes[r] >> 4 : JPC::kDefaultPrecinctExponent;
            const int64_t nPH = int64_t{1} << nPPy;
            // A resolution must start on a precinct-row boundary or fit inside one precinct row.
            // With a precinct height of 64, rows 96 to 120 pass (both lie in row 1), but rows 96
            // to 200 fail.
            if (nRY0 % nPH != 0 && nRY0 / nPH != (nRY1 - 1) / nPH)
                return false;
        }
    }
    return true;
}

void CFile::SetUpQuantisation()
{
    const uint32_t nLevels = m_COD.m_CodingStyle.m_nLevels;
    // The deepest component sets the exponents, so that no component loses bit-planes.
    uint8_t nDepth = 0;
    for (const JPC::CSIZMarker::CComponentInfo& component : m_SIZ.m_vComponents)
        nDepth = std::max(nDepth, component.m_nDepth);
    m_QCD.m_bHave = m_QCD.m_bValid = true;
    m_QCD.m_eStyle = JPC::QUANTIZATION_NONE;
    m_QCD.m_nGuardBits = kGuardBits;
    m_QCD.m_vStepSizes.clear();
    auto addExponent = [this](uint32_t nExponent) {
        JPC::SQuantizationStep step;
        // Without quantisation the exponent travels in the mantissa field.
        step.m_nMantissa = static_cast<uint16_t>(nExponent + kGuardBits);
        m_QCD.m_vStepSizes.push_back(step);
    };
    // With a depth of 8 the exponents are 9 for the lowest band, then 11, 10 and 10 for each
    // level, and each value is stored with the guard bit added.
    addExponent(nDepth + 1u);
    for (uint32_t level = 0; level < nLevels; ++level) {
        addExponent(nDepth + 3u);
        addExponent(nDepth + 2u);
        addExponent(nDepth + 2u);
    }
    // The length is one byte per step (3·levels + 1 steps) plus 3, so 5 levels give 19.
    m_QCD.m_nLength = static_cast<uint16_t>(3 * nLevels + 4);
    // Every component receives the same COD and QCD as the main header.
    m_vComponentCOD.assign(m_SIZ.m_nCsiz, m_COD);
    m_vComponentQCD.assign(m_SIZ.m_nCsiz, m_QCD);
}

CError CFile::SetUpTiles()
{
    // Any tiles and streams from an earlier set-up are freed before new tiles fill the slots.
    FreeTilesAndStreams();
    std::vector<JPC::CTilePartHeader*> vTiles;
    GetTiles(vTiles);
    const uint8_t nLevels = m_COD.m_CodingStyle.m_nLevels;
    // Packet indexes run on across all tiles, so each tile's resolutions continue where the
    // previous tile's stopped.
    int32_t nPacketIndex = 0;
    for (uint32_t k = 0; k < vTiles.size(); ++k) {
        auto* pTile = new JPC::CTilePartHeader(this);
        pTile->m_SOT.m_bHave = pTile->m_SOT.m_bValid = true;
        pTile->m_SOT.m_nLength = 10;
        pTile->m_SOT.m_nIsot = static_cast<uint16_t>(k);
        pTile->m_SOD.m_bHave = pTile->m_SOD.m_bValid = true;
        pTile->m_COD = m_COD;
        pTile->m_QCD = m_QCD;
        (void)pTile->CalcTileRect();
        m_nCurrentTile.store(static_cast<int32_t>(k), std::memory_order_relaxed);
        if (!SetTile(k, pTile)) {
            delete pTile;
            return CError(QRX_ERROR_INVALID_PARAMETER, kWriteLocation, CWideText(u"Tile slot taken"));
        }
        pTile->m_vComponents.assign(m_SIZ.m_nCsiz, nullptr);
        for (uint16_t c = 0; c < m_SIZ.m_nCsiz; ++c) {
            auto* pComponent = new JPC::CComponent(pTile, c, -1);
            pComponent->m_CodingStyle = m_COD;
            pComponent->m_Quantisation = m_QCD;
            // Each component's resolution slots are sized to levels + 1 before CreateResolutions
            // fills them.
            pComponent->m_vResolutions.resize(size_t{nLevels} + 1, nullptr);
            pTile->m_vComponents[c] = pComponent;
            (void)pComponent->CreateResolutions(nLevels);
        }
        SetUpResolutionValues(*pTile, nPacketIndex);
        // The reference that creating the tile gave; UnRef logs a count already at 0.
        (void)pTile->UnRef();
    }
    // A stream with more than one tile always ends with Rsiz 0.
    if (m_SIZ.m_nRsiz != 0 && vTiles.size() > 1)
        m_SIZ.m_nRsiz = 0;
    // This release store pairs with the acquire in GetCompressionMemoryEstimate, so a caller that
    // sees ONCE_DONE also sees the finished tiles.
    m_nTileCreationState.store(JPC::ONCE_DONE, std::memory_order_release);
    return CError();
}

void CFile::SetUpResolutionValues(JPC::CTilePartHeader& tile, int32_t& nPacketIndex)
{
    const uint32_t nLevels = m_COD.m_CodingStyle.m_nLevels;
    const uint32_t nRate = m_FileInfo.nCompressionRatio;
    for (uint16_t c = 0; c < tile.m_vComponents.size(); ++c) {
        JPC::CComponent& component = *tile.m_vComponents[c];
        const uint8_t nDepth = m_SIZ.m_vComponents[c].m_nDepth;
        const bool bOpacity = m_FileInfo.pBandInfo != nullptr && IsNamed(m_FileInfo.pBandInfo[c].szDescription, "AllOpacity");
        const bool bMCT = m_COD.m_bMCT && c < 3;
        // Resolutions are numbered from the finest (m = levels) down to 0. Each takes layers ×
        // precincts indexes, so 2 layers over 4 precincts take 8.
        for (int32_t m = static_cast<int32_t>(nLevels); m >= 0; --m) {
            JPC::CResolution* pResolution = m < static_cast<int32_t>(component.m_vResolutions.size()) ? component.m_vResolutions[m] : nullptr;
            if (pResolution == nullptr)
                continue;
            pResolution->m_nFirstPacketIndex = nPacketIndex;
            nPacketIndex += static_cast<int32_t>(m_COD.m_nLayers * pResolution->m_nPrecincts);
            pResolution->m_nMinValue = std::numeric_limits<int32_t>::max();
            pResolution->m_nMaxValue = std::numeric_limits<int32_t>::min();
            int64_t nRatio = 1;
            if (nRate != 1 && nDepth != 1 && !bOpacity) {
                // The ratio is 2·rate shifted right by the levels below the finest, with a floor
                // of 1. With rate 20 and 5 levels this gives 40 at m = 5, 10 at m = 3 and 1 at m =
                // 0.
                nRatio = std::max<int64_t>(1, (2 * int64_t{nRate}) >> (nLevels - static_cast<uint32_t>(m)));
                // Under the component transform, component 0 gets half the ratio and components 1
                // and 2 get one and a half times it, so 40 becomes 20 or 60.
                if (bMCT)
                    nRatio = std::max<int64_t>(1, c == 0 ? nRatio / 2 : nRatio * 3 / 2);
            }
            pResolution->m_nQualityFactor = static_cast<int16_t>(std::min<int64_t>(nRatio, INT16_MAX));
            const bool bSmall = pResolution->GetWidth() <= 128 || pResolution->GetHeight() <= 128;
            // Rsiz 1 drops to 0 when a resolution with a side of 128 or less is split into more
            // than one precinct.
            if (m_SIZ.m_nRsiz == 1 && bSmall && (pResolution->m_nPrecinctsWide > 1 || pResolution->m_nPrecinctsHigh > 1))
                m_SIZ.m_nRsiz = 0;
        }
    }
}

void CFile::SetUpBoxes()
{
    m_SignatureBox.m_bPresent = true;
    m_FileTypeBox.m_bPresent = true;
    m_HeaderBox.m_bPresent = true;
    m_HeaderBox.m_ImageHeader.m_bPresent = true;
    m_HeaderBox.m_ColorSpecification.m_bPresent = true;
    static_cast<CContiguousCodestreamBox*>(this)->m_bPresent = true;
    const QRXColourSpace eSpace = m_FileInfo.eColourSpace;
    m_HeaderBox.m_ColorSpecification.m_nMETH = 1;
    // RGB and YUV get enumerated colour space 16, and every other space gets 17.
    m_HeaderBox.m_ColorSpecification.m_nEnumCS = eSpace == QRX_COLOURSPACE_YUV || eSpace == QRX_COLOURSPACE_RGB ? 16 : 17;
    if (m_FileInfo.pBandInfo != nullptr) {
        const QRXFileBandInfo* pBands = m_FileInfo.pBandInfo;
        // The per-component depth box is written only when some band differs from band 0 in bits
        // or signedness.
        bool bDiffer = false;
        for (uint16_t b = 1; b < m_FileInfo.nBands; ++b)
            bDiffer = bDiffer || pBands[b].nBits != pBands[0].nBits || pBands[b].bSigned != pBands[0].bSigned;
        auto& depths = m_HeaderBox.m_BitsPerComponent;
        depths.m_bPresent = bDiffer;
        depths.m_Depths.clear();
        for (uint16_t b = 0; bDiffer && b < m_FileInfo.nBands; ++b) {
            JPC::CComponentDepthType depth;
            depth.m_nDepth = pBands[b].nBits;
            depth.m_bSigned = pBands[b].bSigned != 0;
            depths.m_Depths.push_back(depth);
        }
        auto& channels = m_HeaderBox.m_ChannelDefinition;
        // With band info present, a channel definition is always written, with one entry per band.
        channels.m_bPresent = true;
        channels.m_Entries.clear();
        for (uint16_t b = 0; b < m_FileInfo.nBands; ++b) {
            const QRX::detail::SChannelKind kind = QRX::detail::ChannelKindOf(pBands[b].szDescription, b, eSpace);
            channels.m_Entries.push_back({b, kind.nType, kind.nAssociation});
        }
    }
    SetupGeodataBoxes();
}

void CFile::SetupGeodataBoxes()
{
    // A second set-up replaces the boxes of the first: a file with two GeoJP2 boxes is refused by
    // readers.
    for (SDK::CBox* pBox : m_vGeodataChildren)
        RemoveOtherChild(pBox);
    // GeoJP2 is re-enabled only if some usage group asks for it again.
    m_vGeodataChildren.clear();
    m_GeoJP2Box.m_bPresent = false;
    constexpr uint32_t kWorldFile = 4, kGML = 2, kGeoJP2 = 1;
    // The usage is read as 3-bit groups, lowest first. A value of 0b001100 first writes a world
    // file (group 4) and then GeoJP2 (group 1).
    for (uint32_t nUsage = QRXGetGeodataUsage(); nUsage != 0; nUsage >>= 3) {
        const uint32_t nGroup = nUsage & 7;
        if ((nGroup & kWorldFile) != 0) {
            CGeoTransform transform(1e-8f);
            CIOStream* pStream = GetStream();
            // The world file is named after the stream, and it is skipped when there is no stream
            // or the derived name is empty.
            const std::string worldFile = pStream != nullptr ? CGeoTransform::WorldFileName(QRXWideToUtf8(pStream->GetName().c_str())) : std::string();
            if (!worldFile.empty() && transform.FromRegistration(m_FileInfo))
                (void)transform.WriteWorldFile(worldFile);
        }
        if ((nGroup & kGML) != 0) {
            (void)QRXFileInfoNormaliseRotation(&m_FileInfo);
            // The boxes that the GML write appends are recorded so that the next set-up can remove
            // them.
            const size_t nBefore = GetOtherChildren().size();
            if (!m_GMLJP2Georef.SetFileInfo(m_FileInfo).Failed())
                (void)m_GMLJP2Georef.Write(*this, m_FileInfo.nWidth, m_FileInfo.nHeight, 0).Failed();
            const std::vector<SDK::CBox*>& children = GetOtherChildren();
            m_vGeodataChildren.insert(m_vGeodataChildren.end(), children.begin() + static_cast<ptrdiff_t>(nBefore), children.end());
        }
        if ((nGroup & kGeoJP2) != 0) {
            (void)QRXFileInfoNormaliseRotation(&m_FileInfo);
            (void)m_GeoJP2Box.SetFileInfo(m_FileInfo).Failed();
            m_GeoJP2Box.m_bPresent = true;
            // GeoJP2 is added as a child only once, even when several groups request it.
            if (std::find(m_vGeodataChildren.begin(), m_vGeodataChildren.end(), &m_GeoJP2Box) == m_vGeodataChildren.end()) {
                AddOtherChild(&m_GeoJP2Box);
                m_vGeodataChildren.push_back(&m_GeoJP2Box);
            }
        }
    }
}

uint64_t CFile::GetCompressionMemoryEstimate()
{
    // The estimate is 0 until the tiles are created and band info exists.
    if (!m_SIZ.m_bHave || m_nTileCreationState.load(std::memory_order_acquire) != JPC::ONCE_DONE ||
        m_FileInfo.pBandInfo == nullptr)
        return 0;
    const uint64_t nHalf = m_SIZ.m_nXsiz / 2;
    const uint64_t nWidth = m_FileInfo.nWidth;
    const uint64_t nBands = m_FileInfo.nBands;
    uint64_t nSum = 0;
    uint64_t nLargest = 0;
    for (uint16_t b = 0; b < m_FileInfo.nBands; ++b) {
        const uint8_t nBits = m_FileInfo.pBandInfo[b].nBits;
        // Bands of 12 bits or less are sized as 16-bit cells, those of 28 bits or less as 32-bit
        // cells, and deeper ones as 64-bit cells.
        const SDK::CellType eType = nBits <= 12 ? SDK::CELL_UINT16 : (nBits <= 28 ? SDK::CELL_UINT32 : SDK::CELL_UINT64);
        const uint64_t nCell = QRXCellSize(eType);
        nSum += nCell * nHalf * 192;
        nLargest = std::max(nLargest, nCell);
    }
    // For one 8-bit band 1000 wide: nSum = 2·500·192 = 192000, doubled with 20000 gives 424000,
    // plus 10000 gives 434000, and 15% more gives 499100.
    const uint64_t nTotal = 2 * (nSum + 20 * nWidth * nBands) + 5 * nWidth * nBands * nLargest;
    return nTotal + static_cast<uint64_t>(static_cast<float>(nTotal) * 0.15f);
}

}  // namespace QRX::JP2
