// Linking a view: the level table, the visible tiles and their node graphs, unlinking, and the
// requests of streamed files.

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/colour.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/dc_shift.h"
#include "jpc/pipeline/jp2_header.h"
#include "jpc/pipeline/mct.h"
#include "jpc/pipeline/output_select.h"
#include "jpc/pipeline/palette.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/resampler.h"
#include "runtime/global_info.h"
#include "runtime/log.h"
#include "runtime/neighbour_services.h"
#include "runtime/packet_io_stream.h"

namespace QRX::JPC {

namespace {

// Traversal flag bits of the component pyramid.
constexpr uint32_t kTraverseCreate = 1;
// BuildComponentChain passes create and keep together, adding count only when the file has no
// packet stream. UnLink and ReleaseTile pass cancel with unlink. Request, CancelVisibleRequests
// and RefreshBlocks each pass one flag alone.
constexpr uint32_t kTraverseKeep = 2;
constexpr uint32_t kTraverseUnlink = 4;
constexpr uint32_t kTraverseCount = 8;
constexpr uint32_t kTraverseRequest = 16;
constexpr uint32_t kTraverseCancel = 32;

// The greatest resolution count whose factor 2^(count - 1) still fits the 32-bit records.
constexpr int32_t kMaxResolutions = 31;

// A tile taken with a reference, released when the hold goes.
class CTileHold {
public:
    // The third argument true asks GetTile for a reference. A null tile leaves the hold empty, and
    // the destructor then releases nothing. The hold gives back the one reference it took unless
    // Keep has handed it on.
    CTileHold(CJPC& codeStream, int32_t nTile, bool bParse) : m_pTile(codeStream.GetTile(nTile, bParse, true)) {}
    ~CTileHold()
    {
        if (m_pTile)
            (void)m_pTile->UnRef();
    }
    CTileHold(const CTileHold&) = delete;
    CTileHold& operator=(const CTileHold&) = delete;
    CTilePartHeader* Get() const { return m_pTile; }
    explicit operator bool() const { return m_pTile != nullptr; }
    // Keeps the reference with the caller.
    CTilePartHeader* Keep()
    {
        CTilePartHeader* pTile = m_pTile;
        m_pTile = nullptr;
        return pTile;
    }

private:
    CTilePartHeader* m_pTile;
};

// The component pyramid's traversal over the view's window.
void TraversePyramidOf(CComponent& component, uint64_t nKey, int32_t nLevel, uint32_t nFlags,
                       const QRXViewWindowInfo& window, uint32_t& nCounter, uint32_t& nCounter2, int32_t nLayers)
{
    // The window's unsigned corners are cast to int32 for the pyramid. Its width and height are
    // passed on, but TraversePyramid ignores them.
    component.TraversePyramid(nKey, nLevel, nFlags, static_cast<int32_t>(window.nTLX), static_cast<int32_t>(window.nTLY),
                              static_cast<int32_t>(window.nBRX), static_cast<int32_t>(window.nBRY), window.nWidth,
                              window.nHeight, nCounter, nCounter2, nLayers);
}

bool ResolutionMarginOn()
{
    return QRX::detail::GetGlobalInfo()->Config().GetJP2ResolutionMargin();
}

bool ColourToRGBOn()
{
    return QRX::detail::GetGlobalInfo()->Config().GetJP2ColourToRGB();
}

// When the configuration flag is set, CancelVisibleRequests returns after the cancel walk without
// flushing the stream.
bool StreamedFlushOff()
{
    return QRX::detail::GetGlobalInfo()->Config().GetZOVO3Enable();
}

// The JP2 header behind a code stream, or null for a bare code stream.
const IJP2Header* HeaderOf(CJPC* pCodeStream)
{
    // A code stream that is not also a JP2 header gives null. Every caller then falls back to the
    // SIZ component list.
    return dynamic_cast<const IJP2Header*>(pCodeStream);
}

uint32_t OutputComponentCount(CJPC& codeStream)
{
    // A header with output components decides the count; otherwise each SIZ component is one
    // output.
    const IJP2Header* pHeader = HeaderOf(&codeStream);
    if (pHeader && pHeader->GetOutputComponentCount() > 0)
        return pHeader->GetOutputComponentCount();
    return codeStream.m_SIZ.m_nCsiz;
}

// Maps an output position to the code-stream component it reads. Without the header's list, the
// position and the component are the same number.
uint16_t CodeStreamComponentOf(CJPC& codeStream, uint32_t nPosition)
{
    const IJP2Header* pHeader = HeaderOf(&codeStream);
    if (pHeader && pHeader->GetOutputComponentCount() > 0)
        return pHeader->GetOutputCodeStreamComponent(nPosition);
    return static_cast<uint16_t>(nPosition);
}

// The output channels that a colour node converts, in the order R, G, B (Y, Cb, Cr): those the channel
// definitions give as colour with associations 1, 2 and 3, else channels 0, 1 and 2. A grey image
// (one colour channel) has only the first; nCount 0 means no colour channel is known.
struct SColourChannels {
    // The defaults 0, 1 and 2 are what an image without channel definitions converts: its first
    // three outputs.
    uint16_t channels[3] = {0, 1, 2};
    uint32_t nCount = 0;

    // The colour node's output for a channel (its place in association order), or -1 when the channel
    // is not one of the colour channels.
    int32_t OutputOf(uint16_t nChannel) const
    {
        // Only the first nCount entries are searched. A grey image matches channels[0] alone, and
        // nCount 0 matches nothing.
        const uint16_t* pFound = std::find(channels, channels + nCount, nChannel);
        return pFound != channels + nCount ? static_cast<int32_t>(pFound - channels) : -1;
    }
};

SColourChannels ColourChannelsOf(const IJP2Header& header, uint32_t nOutputs)
{
    SColourChannels colour;
    const uint32_t definitions = header.GetChannelDefinitionCount();
    // Without definitions, three or more outputs make a three-channel set and one or two outputs a
    // grey one. Example: 2 outputs give nCount 1 on channel 0.
    if (definitions == 0) {
        colour.nCount = nOutputs >= 3 ? 3 : (nOutputs > 0 ? 1 : 0);
        return colour;
    }
    bool bListed[3] = {false, false, false};
    for (uint32_t n = 0; n < definitions; ++n) {
        IJP2Header::SChannelDefinition definition;
        // Only colour channels (type 0) with an association from 1 to 3 are placed. A later
        // definition of the same association overwrites an earlier one.
        if (header.GetChannelDefinition(n, definition) && definition.m_nType == 0 && definition.m_nAssociation >= 1 &&
            definition.m_nAssociation <= 3) {
            colour.channels[definition.m_nAssociation - 1] = definition.m_nChannel;
            bListed[definition.m_nAssociation - 1] = true;
        }
    }
    // Only three listed and distinct channels give a count of 3, and only association 1 alone
    // gives 1. Any other mix leaves 0: associations 1 and 2 without 3, or two associations naming
    // one channel.
    const bool bDistinct = colour.channels[0] != colour.channels[1] && colour.channels[0] != colour.channels[2] &&
                           colour.channels[1] != colour.channels[2];
    if (bListed[0] && bListed[1] && bListed[2] && bDistinct)
        colour.nCount = 3;
    else if (bListed[0] && !bListed[1] && !bListed[2])
        colour.nCount = 1;
    return colour;
}

// Whether every colour channel's code-stream component is in the tile (a channel definition may name
// a channel that the code stream lacks).
bool ColourChannelsInTile(const SColourChannels& colour, CJPC& codeStream, const CTilePartHeader& tile)
{
    for (uint32_t i = 0; i < colour.nCount; ++i) {
        const uint16_t component = CodeStreamComponentOf(codeStream, colour.channels[i]);
        // One channel past the output count, or a component missing from the tile or from SIZ,
        // fails the check. LinkColourNode then builds no colour node for this tile.
        if (colour.channels[i] >= OutputComponentCount(codeStream) || component >= tile.m_vComponents.size() ||
            !tile.m_vComponents[component] || component >= codeStream.m_SIZ.m_vComponents.size())
            return false;
    }
    return true;
}

bool HasPaletteMapping(const IJP2Header* pHeader)
{
    // A palette needs both a palette column and a component mapping. With one, Link skips its
    // tile-0 check, and LinkTileComponent reads the mapping per output.
    return pHeader && pHeader->GetPaletteColumnCount() > 0 && pHeader->GetComponentMappingCount() > 0;
}

// ceil(v / 2^n) for non-negative v, truncation for negative v.
int64_t DivideByPowerOfTwo(int64_t nValue, int32_t nShift)
{
    // Example with shift 2: 9 gives (9 + 3) / 4 = 3, and -9 gives -2.
    const int64_t divisor = int64_t{1} << nShift;
    return nValue >= 0 ? (nValue + divisor - 1) / divisor : nValue / divisor;
}

struct STileSpan {
    int64_t nFirst = 0, nLast = 0;
};

// The tile columns (or rows) the window's first and last positions read. A sub-sampled component's
// view starts at its first sample, not at the image's edge, and its last sample repeats to the
// image's edge: near a tile edge a position can show a sample of the next tile, or of the last
// sample's tile, rather than of the tile the position lies in.
STileSpan ShownTiles(const CSIZMarker& siz, bool bAcross, uint32_t nFirst, uint32_t nLast)
{
    const uint32_t offset = bAcross ? siz.m_nXOsiz : siz.m_nYOsiz, end = bAcross ? siz.m_nXsiz : siz.m_nYsiz;
    const uint32_t origin = bAcross ? siz.m_nXTOsiz : siz.m_nYTOsiz, size = bAcross ? siz.m_nXTsiz : siz.m_nYTsiz;
    // Counts whole tiles from the tile grid's origin: reference 700 with origin 0 and size 256 is
    // tile 2.
    const auto tileOf = [&](int64_t nReference) { return (nReference - origin) / size; };
    STileSpan span{tileOf(int64_t{nFirst} + offset), tileOf(int64_t{nLast} + offset)};
    for (const CSIZMarker::CComponentInfo& info : siz.m_vComponents) {
        const int64_t step = bAcross ? info.m_nXRsiz : info.m_nYRsiz;
        if (step <= 1)
            continue;
        // firstSample is the component's first sample index past the offset, and lastSample its
        // last, never before the first. Example: offset 101, step 4 and tile size 256 give
        // firstSample 26. Window position 154 lies at reference 255, in tile 0. It shows sample 26
        // + 38 = 64 at reference 256, so span.nLast widens to tile 1.
        const int64_t firstSample = (offset + step - 1) / step;
        const int64_t lastSample = std::max(firstSample, (end + step - 1) / step - 1);
        const auto shown = [&](uint32_t v) { return std::min(firstSample + v / step, lastSample) * step; };
        span.nFirst = std::min(span.nFirst, tileOf(shown(nFirst)));
        span.nLast = std::max(span.nLast, tileOf(shown(nLast)));
    }
    return span;
}

// The sample range of a component's depth and sign.
void SampleRange(uint8_t nDepth, bool bSigned, int64_t& nMinimum, int64_t& nMaximum)
{
    // Depth is clamped to 1..63 so every shift stays inside 64 bits. Example: depth 8 gives 0..255
    // unsigned and -128..127 signed.
    const int32_t depth = std::clamp<int32_t>(nDepth, 1, 63);
    if (bSigned) {
        nMaximum = (int64_t{1} << (depth - 1)) - 1;
        nMinimum = -(int64_t{1} << (depth - 1));
    } else {
        nMaximum = static_cast<int64_t>((uint64_t{1} << depth) - 1);
        nMinimum = 0;
    }
}

}  // namespace

// ---- The level table ---------------------------------------------------------------------------

int32_t CResampler::CalcViewResolution(const CComponent* pComponent, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                                       uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, bool bBilinear)
{
    if (!pComponent)
        return 0;
    // The uint8_t cast keeps the resolution count within 0..255.
    const int32_t resolutions = static_cast<uint8_t>(pComponent->GetLevels() + 1);
    if (pComponent->m_bPalette)
        return resolutions - 1;
    uint32_t w = nBRX - nTLX + 1;
    uint32_t h = nBRY - nTLY + 1;
    // The 1.2 margin applies only to nearest-neighbour views with the configuration flag on. A
    // larger window can need one halving more before it drops under the output size.
    if (!bBilinear && ResolutionMarginOn()) {
        w = static_cast<uint32_t>(static_cast<double>(w) * 1.2);
        h = static_cast<uint32_t>(static_cast<double>(h) * 1.2);
    }
    // Counts halvings, rounding up, until v falls under target. After n halvings the level is
    // already smaller than the output, so the one n - 1 halvings down is the last that is still at
    // least as large.
    const auto halvings = [](uint32_t v, uint32_t target) {
        int32_t n = 0;
        while (v >= target && v > 1) {
            v = (v + 1) >> 1;
            ++n;
        }
        return n;
    };
    const int32_t m = std::min(resolutions, std::max(halvings(w, nWidth), halvings(h, nHeight)));
    // Example with 6 levels (7 resolutions): a window 4000 wide for a 1000-wide output halves to
    // 2000, 1000, then 500, so m is 3 and the level is 7 - 3 = 4, a factor of 4. A window no
    // larger than the output counts as one halving and gets the full level, 6.
    return std::max(0, resolutions - std::max(m, 1));
}

int32_t CResampler::CalcViewResolution(const CTilePartHeader* pTile, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                                       uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, bool bBilinear)
{
    if (!pTile || pTile->m_vComponents.empty())
        return 0;
    int32_t level =
        CalcViewResolution(pTile->m_vComponents[0], nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, bBilinear);
    // When the tile's components differ, every component overrides in turn, so the last non-null
    // one decides. Otherwise only palette-mapped components override, and the last of those
    // decides.
    for (const CComponent* pComponent : pTile->m_vComponents) {
        if (pComponent && (!pTile->IsComponentsAlike() || pComponent->m_bPalette))
            level = CalcViewResolution(pComponent, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, bBilinear);
    }
    return level;
}

// ---- Construction and the tiler's grid ----------------------------------------------------------

CResampler::CResampler() = default;

CResampler::~CResampler() = default;

std::unique_ptr<SDK::CNode2D::Context> CResampler::NewContext()
{
    return std::make_unique<Context>();
}

// Looks the key up with the flag false, unlike PrepareContext and UnLink, which pass true.
CResampler::Context* CResampler::FindContext(uint64_t nKey)
{
    return static_cast<Context*>(GetContext(nKey, false));
}

int32_t CResampler::GetTileWidth(uint16_t /*nComponent*/)
{
    // The grid queries return 0 before a link stores m_pJPC and again after UnLink clears it.
    return m_pJPC ? static_cast<int32_t>(m_pJPC->m_SIZ.m_nXTsiz) : 0;
}

int32_t CResampler::GetTileHeight(uint16_t /*nComponent*/)
{
    return m_pJPC ? static_cast<int32_t>(m_pJPC->m_SIZ.m_nYTsiz) : 0;
}

uint32_t CResampler::GetNumXTiles(int32_t /*nUnused*/)
{
    // A negative count from the code stream reads as zero tiles.
    return m_pJPC ? static_cast<uint32_t>(std::max(0, m_pJPC->GetNumXTiles())) : 0;
}

uint32_t CResampler::GetNumYTiles(int32_t /*nUnused*/)
{
    return m_pJPC ? static_cast<uint32_t>(std::max(0, m_pJPC->GetNumYTiles())) : 0;
}

SDK::CNode2D* CResampler::GetTile(uint32_t nIndex, uint16_t nComponent)
{
    // Answers for the current context, not for a key. An index past the grid, or an output
    // position the tile has no record for, gives null.
    auto* pContext = static_cast<Context*>(GetCurrentContext());
    if (!pContext || nIndex >= pContext->m_vTiles.size())
        return nullptr;
    const STileRecord& tile = pContext->m_vTiles[nIndex];
    return nComponent < tile.vComponents.size() ? tile.vComponents[nComponent].pTileNode : nullptr;
}

// ---- Link ------------------------------------------------------------------------------------------

bool CResampler::PrepareContext(uint64_t nKey, CJPC* pCodeStream, CView* pView, Context*& pContext)
{
    // Passing true lets GetContext make the key's context. A missing code stream fails before
    // anything is stored on the resampler.
    pContext = static_cast<Context*>(GetContext(nKey, true));
    if (!pContext || !pCodeStream)
        return false;
    // The stream and view are stored on the resampler itself, so every key it serves shares them.
    m_pJPC = pCodeStream;
    m_pView = pView;
    const QRXFileInfo* pInfo = pCodeStream->GetFileInfo();
    const CSIZMarker& siz = pCodeStream->m_SIZ;
    // The file info's size wins when set. Otherwise the image size is the SIZ extent minus its
    // offset: Xsiz 1100 with XOsiz 100 gives 1000.
    const int64_t width = pInfo && pInfo->nWidth ? int64_t{pInfo->nWidth} : int64_t{siz.m_nXsiz} - siz.m_nXOsiz;
    const int64_t height = pInfo && pInfo->nHeight ? int64_t{pInfo->nHeight} : int64_t{siz.m_nYsiz} - siz.m_nYOsiz;
    // The tiler's bounds cover the image from the origin, in reference units, clamped to int32.
    m_nX0 = 0;
    m_nY0 = 0;
    m_nX1 = static_cast<int32_t>(std::clamp<int64_t>(width, 0, INT32_MAX));
    m_nY1 = static_cast<int32_t>(std::clamp<int64_t>(height, 0, INT32_MAX));
    // One record per tile of the grid, row-major. MarkTileVisibility refuses to mark anything when
    // this count differs from the grid.
    pContext->m_vTiles.resize(size_t{GetNumXTiles(0)} * GetNumYTiles(0));
    // Nearest sampling unless the view asks for another method; no view means nearest.
    pContext->m_bNearest = !pView || pView->GetResamplingMethod() == 0;
    return true;
}

bool CResampler::Link(uint64_t nKey, CJPC* pCodeStream, CView* pView)
{
    Context* pContext = nullptr;
    QRXViewWindowInfo* pWindow = pView ? pView->GetViewWindowInfo() : nullptr;
    if (!pWindow || !PrepareContext(nKey, pCodeStream, pView, pContext))
        return false;
    CJPC& codeStream = *pCodeStream;
    const IJP2Header* pHeader = HeaderOf(pCodeStream);
    // Without a palette, tile 0 must be obtainable. The hold only proves this and gives its
    // reference back at once.
    if (!HasPaletteMapping(pHeader)) {
        CTileHold first(codeStream, 0, true);
        if (!first) {
            QRXLogNarrow(QRXLogCategoryCodec, 40000, "CResampler::Link: FAILED to get the first tile");
            return false;
        }
    }
    const CSIZMarker& siz = codeStream.m_SIZ;
    const int32_t across = static_cast<int32_t>(GetNumXTiles(0));
    const int32_t down = static_cast<int32_t>(GetNumYTiles(0));
    // These values stand if Link fails below: no first tile, the whole grid as last, and no view
    // level.
    pContext->m_pWindow = pWindow;
    pContext->m_nFirstColumn = pContext->m_nFirstRow = -1;
    pContext->m_nLastColumn = across - 1;
    pContext->m_nLastRow = down - 1;
    pContext->m_nTileNrTL = -1;
    pContext->m_nViewLevel = -1;
    // A zero tile size would be a divisor in ShownTiles.
    if (siz.m_nXTsiz == 0 || siz.m_nYTsiz == 0) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "CResampler::Link The first tile size = (0, 0)");
        return false;
    }
    const STileSpan columns = ShownTiles(siz, true, pWindow->nTLX, pWindow->nBRX);
    const STileSpan rows = ShownTiles(siz, false, pWindow->nTLY, pWindow->nBRY);
    // The spans are clamped to the grid, so a window reaching past the image ends at the last
    // tile.
    pContext->m_nFirstColumn = static_cast<int32_t>(std::max<int64_t>(0, columns.nFirst));
    pContext->m_nFirstRow = static_cast<int32_t>(std::max<int64_t>(0, rows.nFirst));
    pContext->m_nLastColumn = static_cast<int32_t>(std::min<int64_t>(across - 1, columns.nLast));
    pContext->m_nLastRow = static_cast<int32_t>(std::min<int64_t>(down - 1, rows.nLast));
    // Tile numbers are row-major: with 4 tiles across, row 1 and column 2 give tile 6.
    pContext->m_nTileNrTL = pContext->m_nFirstRow * across + pContext->m_nFirstColumn;
    pContext->m_nTileNrBR = pContext->m_nLastRow * across + pContext->m_nLastColumn;
    const int32_t tiles = across * down;
    if (pContext->m_nTileNrTL < 0 || pContext->m_nTileNrTL >= tiles) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "CResampler::Link The first visible tile number is wrong = %d",
                     pContext->m_nTileNrTL);
        return false;
    }
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CResampler::Link The first visible tile number is %d",
                 pContext->m_nTileNrTL);
    if (pContext->m_nTileNrBR < 0 || pContext->m_nTileNrBR >= tiles) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "CResampler::Link The last visible tile number is wrong = %d",
                     pContext->m_nTileNrBR);
        return false;
    }
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CResampler::Link The last visible tile number is %d",
                 pContext->m_nTileNrBR);
    // Only method 1 counts as bilinear here, whereas PrepareContext treats every non-zero method
    // as not nearest.
    const bool bBilinear = pView->GetResamplingMethod() == 1;
    // The view level comes from the first visible tile's component 0 and stays -1 when that is
    // missing. ComponentLevel and CreateVisibleResolutions reuse it for alike, non-palette
    // components.
    if (pContext->m_nTileNrBR >= pContext->m_nTileNrTL) {
        CTileHold first(codeStream, pContext->m_nTileNrTL, true);
        if (!first)
            return false;
        if (!first.Get()->m_vComponents.empty() && first.Get()->m_vComponents[0])
            pContext->m_nViewLevel =
                CalcViewResolution(first.Get()->m_vComponents[0], pWindow->nTLX, pWindow->nTLY, pWindow->nBRX,
                                   pWindow->nBRY, pWindow->nWidth, pWindow->nHeight, bBilinear);
    }
    // No tile row is held yet; UnLink releases a row only when this is 0 or more.
    pContext->m_nCurrentTileRow = -1;
    // The order matters. Visibility takes the tiles' references, resolutions are then made only
    // for visible tiles, and only after that are the output chains linked and traversed.
    MarkTileVisibility(*pContext);
    CreateVisibleResolutions(*pContext, bBilinear);
    const uint32_t outputs = OutputComponentCount(codeStream);
    // A failing output stops the link, and the outputs before it stay linked.
    for (uint32_t i = 0; i < outputs; ++i) {
        if (!LinkComponentTiles(nKey, *pContext, CodeStreamComponentOf(codeStream, i), static_cast<uint16_t>(i),
                                pHeader))
            return false;
    }
    // The previous link's cache goes first. A new one is made only after the records that
    // WantsOverviewCache and the cache read have been filled.
    m_pCacheManager.reset();
    if (WantsOverviewCache(*pContext))
        m_pCacheManager = std::make_unique<CTileCacheManager>(*pContext, outputs, bBilinear);
    return CheckFirstVisibleTile(*pContext, outputs);
}

// Adds one output's chains on top of a Link. The visible tiles, corners and view level stay as
// that Link set them.
bool CResampler::LinkComponent(uint64_t nKey, CJPC* pCodeStream, CView* pView, uint16_t nComponent,
                               uint16_t nOutputIndex, const IJP2Header* pHeader)
{
    Context* pContext = nullptr;
    if (!PrepareContext(nKey, pCodeStream, pView, pContext))
        return false;
    if (!LinkComponentTiles(nKey, *pContext, nComponent, nOutputIndex, pHeader))
        return false;
    return CheckFirstVisibleTile(*pContext, OutputComponentCount(*pCodeStream));
}

bool CResampler::WantsOverviewCache(const Context& context) const
{
    if (context.m_nTileNrTL < 0 || static_cast<size_t>(context.m_nTileNrTL) >= context.m_vTiles.size())
        return false;
    const STileRecord& first = context.m_vTiles[static_cast<size_t>(context.m_nTileNrTL)];
    // Caches only when the first visible tile's first output reads fewer than 2 level rows per
    // output row. Example: a window 1000 tall shown in 600 rows at factor 1 gives 1.67. Images
    // with an offset and streamed files are never cached.
    if (first.vComponents.empty() || first.vComponents[0].dYRatio >= 2.0)
        return false;
    return m_pJPC->m_SIZ.m_nXOsiz == 0 && m_pJPC->m_SIZ.m_nYOsiz == 0 && !m_pJPC->GetPacketStream();
}

void CResampler::MarkTileVisibility(Context& context)
{
    const size_t across = GetNumXTiles(0);
    const size_t tiles = across * GetNumYTiles(0);
    // On a size mismatch every flag stays as it was, and no tile reference is taken.
    if (context.m_vTiles.size() != tiles) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "The number of JPC tiles %d != Context tiles %d",
                     static_cast<int32_t>(tiles), static_cast<int32_t>(context.m_vTiles.size()));
        return;
    }
    // All flags are cleared first, so a tile outside the new window is never left marked.
    for (STileRecord& tile : context.m_vTiles)
        tile.bVisible = false;
    for (int32_t row = context.m_nFirstRow; row <= context.m_nLastRow; ++row) {
        for (int32_t column = context.m_nFirstColumn; column <= context.m_nLastColumn; ++column) {
            const int32_t t = row * static_cast<int32_t>(across) + column;
            // The reference stays with the view until UnLink.
            if (m_pJPC->GetTile(t, true, true))
                context.m_vTiles[static_cast<size_t>(t)].bVisible = true;
            else
                QRXLogNarrow(QRXLogCategoryCodec, 30000, "CResampler::MarkTileVisibility: FAILED to get the tile %d", t);
        }
    }
}

int32_t CResampler::ComponentLevel(const Context& context, const CTilePartHeader& tile, const CComponent& component) const
{
    // The window is dereferenced, so this needs a linked context.
    const QRXViewWindowInfo& window = *context.m_pWindow;
    if (context.m_nViewLevel >= 0 && tile.IsComponentsAlike() && !component.m_bPalette)
        return context.m_nViewLevel;
    // A component computes its own level when it is palette-mapped, when its tile's components
    // differ, or when there is no view level yet. It passes true for bilinear, so the 1.2 margin
    // never applies here.
    return CalcViewResolution(&component, window.nTLX, window.nTLY, window.nBRX, window.nBRY, window.nWidth,
                              window.nHeight, true);
}

void CResampler::CreateVisibleResolutions(Context& context, bool bBilinear)
{
    const QRXViewWindowInfo& window = *context.m_pWindow;
    // Only components that are both in SIZ and in the output list get resolutions.
    const uint32_t count = std::min<uint32_t>(m_pJPC->m_SIZ.m_nCsiz, OutputComponentCount(*m_pJPC));
    // Walks every tile number between the corners, including ones outside the window's columns,
    // and skips those not marked visible.
    for (int32_t t = context.m_nTileNrTL; t >= 0 && t <= context.m_nTileNrBR; ++t) {
        CTileHold hold(*m_pJPC, t, true);
        if (!hold || static_cast<size_t>(t) >= context.m_vTiles.size() || !context.m_vTiles[static_cast<size_t>(t)].bVisible)
            continue;
        CTilePartHeader& tile = *hold.Get();
        for (uint32_t c = 0; c < count && c < tile.m_vComponents.size(); ++c) {
            CComponent* pComponent = tile.m_vComponents[c];
            // CheckComponent keeps a component whose level count or exponents would overflow a
            // shift from being built.
            if (!pComponent || !CheckComponent(*pComponent))
                continue;
            // The level is chosen in order. First the view level. If there is none, or the tile's
            // components differ, or component 0 is palette-mapped, component 0's own level.
            // Finally this component's own level when the components differ or it is
            // palette-mapped.
            int32_t level = context.m_nViewLevel;
            if (level < 0 || !tile.IsComponentsAlike() || (tile.m_vComponents[0] && tile.m_vComponents[0]->m_bPalette))
                level = CalcViewResolution(tile.m_vComponents[0], window.nTLX, window.nTLY, window.nBRX, window.nBRY,
                                           window.nWidth, window.nHeight, bBilinear);
            if (!tile.IsComponentsAlike() || pComponent->m_bPalette)
                level = CalcViewResolution(pComponent, window.nTLX, window.nTLY, window.nBRX, window.nBRY,
                                           window.nWidth, window.nHeight, bBilinear);
            (void)pComponent->CreateResolutions(level);
        }
    }
}

bool CResampler::CheckComponent(const CComponent& component)
{
    // Example: 6 levels give 7 resolutions, within the 31 that a 32-bit factor allows.
    const int32_t resolutions = component.GetLevels() + 1;
    const CCodingStyleParameter& style = component.m_CodingStyle.m_CodingStyle;
    bool bExponentsOk = style.m_nXcb < 31 && style.m_nYcb < 31;
    // Each precinct size byte holds two 4-bit exponents, and each is checked on its own.
    for (uint8_t size : style.m_vPrecinctSizes)
        bExponentsOk = bExponentsOk && (size & 0x0F) < 31 && (size >> 4) < 31;
    return resolutions <= kMaxResolutions && bExponentsOk;
}

bool CResampler::CheckLinkValues(const CComponent& component, const CSIZMarker::CComponentInfo& info)
{
    // A zero sub-sampling would be a divisor in ShownTiles and in the level origins, so it fails
    // here along with a bad level count or exponent, and the error is recorded through Set.
    if (info.m_nXRsiz != 0 && info.m_nYRsiz != 0 && CheckComponent(component))
        return true;
    Set(QRX_ERROR_FILE_INVALID, "CResampler::Link", "a component's sub-sampling, level count or exponents cannot be read");
    return false;
}

bool CResampler::LinkComponentTiles(uint64_t nKey, Context& context, uint16_t nComponent, uint16_t nOutputIndex,
                                    const IJP2Header* pHeader)
{
    if (!m_pJPC)
        return false;
    for (size_t t = 0; t < context.m_vTiles.size(); ++t) {
        STileRecord& record = context.m_vTiles[t];
        // Tile 0 is linked even when invisible, along with every visible tile.
        if (!record.bVisible && t != 0)
            continue;
        CTileHold hold(*m_pJPC, static_cast<int32_t>(t), true);
        // A tile that cannot be got is marked invisible, so the later traversals, the cache and
        // UnLink skip it.
        if (!hold) {
            record.bVisible = false;
            continue;
        }
        if (!LinkTileComponent(nKey, context, nComponent, nOutputIndex, *hold.Get(), pHeader, record))
            return false;
    }
    return true;
}

bool CResampler::LinkTileComponent(uint64_t nKey, Context& context, uint16_t nComponent, uint16_t nOutputIndex,
                                   CTilePartHeader& tile, const IJP2Header* pHeader, STileRecord& record)
{
    // The list grows to the output position. Positions below it that this tile never links keep
    // default records with no tile node.
    if (record.vComponents.size() < size_t{nOutputIndex} + 1)
        record.vComponents.resize(size_t{nOutputIndex} + 1);
    // A tile without this component (or whose components are not built) keeps an empty record.
    if (nComponent >= tile.m_vComponents.size() || !tile.m_vComponents[nComponent] ||
        nComponent >= m_pJPC->m_SIZ.m_vComponents.size())
        return true;
    CComponent& component = *tile.m_vComponents[nComponent];
    const CSIZMarker::CComponentInfo& info = m_pJPC->m_SIZ.m_vComponents[nComponent];
    if (!CheckLinkValues(component, info))
        return false;
    SComponentRecord& rec = record.vComponents[nOutputIndex];
    SampleRange(info.m_nDepth, info.m_bSigned, rec.nMinimum, rec.nMaximum);
    if (HasPaletteMapping(pHeader)) {
        IJP2Header::SComponentMapping mapping;
        // Only a non-zero mapping type marks the component as palette-mapped. The mark stays on
        // the tile's component, so later level choices and chains see it.
        if (pHeader->GetComponentMapping(nOutputIndex, mapping) && mapping.m_nMappingType != 0) {
            component.m_bPalette = 1;
            // The band holds the column's entries, whose range is the column's, not the index's.
            const uint32_t column = mapping.m_nPaletteColumn;
            SampleRange(pHeader->GetPaletteColumnDepth(column), pHeader->IsPaletteColumnSigned(column),
                        rec.nMinimum, rec.nMaximum);
        }
    }
    // Invisible tiles get the view's level too: tile 0's node is the origin of the grid the rows
    // are read in.
    rec.nLevel = ComponentLevel(context, tile, component);
    // The level is clamped to the component's range before the factor is taken. Example: 7
    // resolutions at level 4 give factor 1 << 2 = 4.
    const int32_t resolutions = component.GetLevels() + 1;
    rec.nLevel = std::clamp(rec.nLevel, 0, resolutions - 1);
    rec.nFactor = int32_t{1} << (resolutions - rec.nLevel - 1);
    const QRXViewWindowInfo& window = *context.m_pWindow;
    // Example: a window 4000 wide shown 1000 wide at factor 4 gives 4000 / 1000 / 4 = 1.0 level
    // pixel per output pixel. A zero output size is treated as 1.
    rec.dXRatio = (double(window.nBRX) - window.nTLX + 1) / std::max<uint32_t>(window.nWidth, 1) / rec.nFactor;
    rec.dYRatio = (double(window.nBRY) - window.nTLY + 1) / std::max<uint32_t>(window.nHeight, 1) / rec.nFactor;

    SDK::CRect2D level;
    const int32_t shift = component.GetLevels() - rec.nLevel;
    // The built resolution's rectangle is used when it exists. Otherwise the component's bounds
    // are divided by 2^shift, rounding up.
    if (static_cast<size_t>(rec.nLevel) < component.m_vResolutions.size() && component.m_vResolutions[rec.nLevel])
        level = static_cast<const SDK::CRect2D&>(*component.m_vResolutions[rec.nLevel]);
    else
        level = SDK::CRect2D(static_cast<int32_t>(DivideByPowerOfTwo(component.m_nX0, shift)),
                             static_cast<int32_t>(DivideByPowerOfTwo(component.m_nY0, shift)),
                             static_cast<int32_t>(DivideByPowerOfTwo(component.m_nX1, shift)),
                             static_cast<int32_t>(DivideByPowerOfTwo(component.m_nY1, shift)));

    const CSIZMarker& siz = m_pJPC->m_SIZ;
    // A reference position's first sample on the level's grid, in reference units.
    const auto onLevel = [shift](uint32_t nPosition, uint8_t nStep) {
        return DivideByPowerOfTwo((int64_t{nPosition} + nStep - 1) / nStep, shift) * nStep;
    };
    rec.nOriginX = onLevel(siz.m_nXOsiz, info.m_nXRsiz);
    rec.nOriginY = onLevel(siz.m_nYOsiz, info.m_nYRsiz);
    rec.nEndX = onLevel(siz.m_nXsiz, info.m_nXRsiz);
    rec.nEndY = onLevel(siz.m_nYsiz, info.m_nYRsiz);

    // One MCT node per tile record, made by the first component whose coding style asks for it
    // when SIZ has three or more components. The view owns it.
    if (component.m_CodingStyle.m_bMCT && m_pJPC->m_SIZ.m_nCsiz >= 3 && !record.pMCT) {
        record.pMCT = new CMCTNode();
        m_pView->AddOwnedNode(record.pMCT);
    }
    SDK::CNode2D* pTop = nullptr;
    if (!LinkColourNode(nKey, context, nOutputIndex, tile, pHeader, record, pTop))
        return false;
    // The component chain is built only when no colour node became the top, and only for a visible
    // tile. An invisible tile 0 keeps a tile node with no input.
    if (!pTop && record.bVisible)
        pTop = BuildComponentChain(nKey, context, nComponent, nOutputIndex, tile, pHeader, record);

    // Every linked component gets a pass-through tile node, so a tile's bounds can be read even
    // when it has no input.
    auto* pTileNode = new SDK::CNode2D();
    m_pView->AddOwnedNode(pTileNode);
    // Level bounds times the sub-sampling give the node's bounds in reference units: level columns
    // 0 to 250 with XRsiz 2 give 0 to 500.
    pTileNode->m_nX0 = static_cast<int32_t>(int64_t{level.m_nX0} * info.m_nXRsiz);
    pTileNode->m_nY0 = static_cast<int32_t>(int64_t{level.m_nY0} * info.m_nYRsiz);
    pTileNode->m_nX1 = static_cast<int32_t>(int64_t{level.m_nX1} * info.m_nXRsiz);
    pTileNode->m_nY1 = static_cast<int32_t>(int64_t{level.m_nY1} * info.m_nYRsiz);
    if (pTop)
        (void)pTileNode->Link(nKey, {pTop});
    rec.pTileNode = pTileNode;
    return true;
}

bool CResampler::LinkColourNode(uint64_t nKey, Context& context, uint16_t nOutputIndex, CTilePartHeader& tile,
                                const IJP2Header* pHeader, STileRecord& record, SDK::CNode2D*& pTop)
{
    if (!pHeader)
        return true;
    const uint8_t method = pHeader->GetColourMethod();
    const bool bICC = method == 2 || method == 3;
    // Only an ICC profile (method 2 or 3), or method 1 with enumerated space 18, gets a colour
    // node. Any other header leaves pTop null and succeeds.
    if (!bICC && !(method == 1 && pHeader->GetEnumeratedColourSpace() == 18))
        return true;
    const SColourChannels colour = ColourChannelsOf(*pHeader, OutputComponentCount(*m_pJPC));
    // sYCC needs its three channels; an opacity or other extra channel never passes a colour node.
    const int32_t nOutput = colour.OutputOf(nOutputIndex);
    // Without ICC, three colour channels are needed. A position that is not a colour channel
    // returns with no top and reads its own chain.
    if ((!bICC && colour.nCount != 3) || nOutput < 0)
        return true;
    // The node is made once per tile record, by the first colour position linked. The
    // configuration flag must be on, and every colour component must be in the tile.
    if (!record.pColour && ColourToRGBOn() && ColourChannelsInTile(colour, *m_pJPC, tile)) {
        SDK::CNode2D* pColour = nullptr;
        if (!bICC)
            pColour = new CYCbCr2RGBNode();
        else if (std::shared_ptr<const CICCConversion> pConversion = pHeader->GetICCConversion())
            pColour = new CICC2RGBNode(std::move(pConversion));
        else
            return true;
        // If the link below fails, record.pColour stays null, so the next colour position tries
        // again with a new node.
        m_pView->AddOwnedNode(pColour);
        SDK::CNode2D* pChains[3] = {};
        // One chain per colour channel, in association order, so the node's inputs come in the
        // order R, G, B (or Y, Cb, Cr).
        for (uint32_t i = 0; i < colour.nCount; ++i) {
            const uint16_t channel = colour.channels[i];
            pChains[i] = BuildComponentChain(nKey, context, CodeStreamComponentOf(*m_pJPC, channel), channel, tile,
                                             pHeader, record);
        }
        // A grey image links its one chain; three channels need all three chains.
        const bool bLinked = colour.nCount == 3
                                 ? pChains[0] && pChains[1] && pChains[2] &&
                                       pColour->Link(nKey, {pChains[0], pChains[1], pChains[2]})
                                 : pChains[0] && pColour->Link(nKey, {pChains[0]});
        if (bLinked)
            record.pColour = pColour;
    }
    // Every colour position, including the one that made the node, reads through its own select
    // node.
    if (record.pColour) {
        // The band takes the colour of its own association, wherever the file stores it.
        auto* pSelect = new COutputSelectNode(static_cast<uint16_t>(nOutput));
        m_pView->AddOwnedNode(pSelect);
        (void)pSelect->Link(nKey, {record.pColour});
        pTop = pSelect;
    }
    return true;
}

SDK::CNode2D* CResampler::BuildComponentChain(uint64_t nKey, Context& context, uint16_t nComponent,
                                              uint16_t nOutputIndex, CTilePartHeader& tile, const IJP2Header* pHeader,
                                              STileRecord& record)
{
    // A missing component gives null, and the caller's colour node or tile node then has no input
    // from it.
    if (nComponent >= tile.m_vComponents.size() || !tile.m_vComponents[nComponent] ||
        nComponent >= m_pJPC->m_SIZ.m_vComponents.size())
        return nullptr;
    CComponent& component = *tile.m_vComponents[nComponent];
    const CSIZMarker::CComponentInfo& info = m_pJPC->m_SIZ.m_vComponents[nComponent];
    // Invisible tiles are linked at level 0. Visible ones take ComponentLevel's choice, clamped to
    // the component's range.
    const int32_t level = record.bVisible ? std::clamp(ComponentLevel(context, tile, component), 0,
                                                       static_cast<int32_t>(component.GetLevels()))
                                          : 0;
    (void)component.LinkPyramid(nKey, level, info.m_nXRsiz, info.m_nYRsiz);
    SDK::CNode2D* pTop = &component;
    // The MCT node takes the tile's first three components and serves only those. Components 3 and
    // up skip it.
    if (record.pMCT && nComponent < 3 && tile.m_vComponents.size() >= 3 && tile.m_vComponents[0] &&
        tile.m_vComponents[1] && tile.m_vComponents[2]) {
        (void)record.pMCT->Link(nKey, {tile.m_vComponents[0], tile.m_vComponents[1], tile.m_vComponents[2]});
        // The transform serves the component the chain was built for, whichever channel reads it.
        auto* pSelect = new COutputSelectNode(nComponent);
        m_pView->AddOwnedNode(pSelect);
        (void)pSelect->Link(nKey, {record.pMCT});
        pTop = pSelect;
    }
    // Unsigned samples get a DC shift set from the component's depth; signed ones skip it.
    if (!info.m_bSigned) {
        auto* pShift = new CDCShiftNode();
        m_pView->AddOwnedNode(pShift);
        (void)pShift->Link(nKey, {pTop});
        (void)pShift->SetComponentDepth(nKey, *m_pJPC, nComponent);
        pTop = pShift;
    }
    // The palette lookup runs on the shifted indices, at the top of the chain.
    if (component.m_bPalette) {
        auto* pPalette = new CPaletteNode();
        m_pView->AddOwnedNode(pPalette);
        (void)pPalette->LinkPalette(nKey, {pTop}, pHeader, nOutputIndex);
        pTop = pPalette;
    }
    uint32_t flags = kTraverseCreate | kTraverseKeep;
    // Streamed files skip the count here. Their counters are filled by RefreshBlocks once packets
    // have arrived.
    if (!m_pJPC->GetPacketStream())
        flags |= kTraverseCount;
    // Layer setting 0 means by level: level 3 gives (1 << 3) + 2 = 10 layers. The shift stops at
    // 29 so the count fits int32.
    const int32_t layers = m_nLayers == 0 ? (int32_t{1} << std::min(level, 29)) + 2 : m_nLayers;
    QRXViewWindowInfo& window = *context.m_pWindow;
    // Each chain adds its blocks to the window's counters, so they add up over components and
    // tiles. The available count is then copied as it stands after this chain.
    TraversePyramidOf(component, nKey, level, flags, window, window.nBlocksInView, window.nBlocksAvailable, layers);
    window.nBlocksAvailableAtSetView = window.nBlocksAvailable;
    return pTop;
}

bool CResampler::CheckFirstVisibleTile(Context& context, uint32_t nOutputs)
{
    // Without a link's visibility there is no first tile (index -1 would name the current tile).
    if (context.m_nTileNrTL < 0 || static_cast<size_t>(context.m_nTileNrTL) >= context.m_vTiles.size())
        return false;
    // Takes and gives back the first tile once per output position. Example: 3 outputs with 2
    // records fail at position 2.
    for (uint32_t i = 0; i < nOutputs; ++i) {
        CTileHold first(*m_pJPC, context.m_nTileNrTL, true);
        if (!first) {
            QRXLogNarrow(QRXLogCategoryCodec, 30000, "The first visible tile %d could not be obtained", context.m_nTileNrTL);
            return false;
        }
        const size_t records = context.m_vTiles[static_cast<size_t>(context.m_nTileNrTL)].vComponents.size();
        if (i >= records) {
            QRXLogNarrow(QRXLogCategoryCodec, 30000, "The first visible tile's components is under size = %d",
                         static_cast<int32_t>(records));
            return false;
        }
    }
    return true;
}

// ---- UnLink and the streamed requests --------------------------------------------------------------

void CResampler::TraverseVisibleTiles(Context& context, uint64_t nKey, uint32_t nFlags, bool bParse,
                                      bool bParsedOnly, int32_t nLayers, bool bStopAtCancel)
{
    QRXViewWindowInfo* pWindow = context.m_pWindow;
    if (!pWindow || !m_pJPC)
        return;
    const uint32_t outputs = OutputComponentCount(*m_pJPC);
    for (size_t t = 0; t < context.m_vTiles.size(); ++t) {
        if (!context.m_vTiles[t].bVisible)
            continue;
        // bParse is passed on to GetTile. bParsedOnly skips every tile whose parse state is not 2.
        CTileHold hold(*m_pJPC, static_cast<int32_t>(t), bParse);
        if (!hold || (bParsedOnly && hold.Get()->GetParseState() != 2))
            continue;
        CTilePartHeader& tile = *hold.Get();
        for (uint32_t i = 0; i < outputs; ++i) {
            // When asked, a cancel or cancelling view stops the walk before each component, which
            // leaves later tiles untouched.
            if (bStopAtCancel && m_pView && (m_pView->IsCancelling() || m_pView->IsCancelled()))
                return;
            const uint16_t c = CodeStreamComponentOf(*m_pJPC, i);
            if (c >= tile.m_vComponents.size() || !tile.m_vComponents[c])
                continue;
            CComponent& component = *tile.m_vComponents[c];
            // Uses the same level choice as the link, so the walk covers the precincts the chains
            // were linked with.
            const int32_t level = ComponentLevel(context, tile, component);
            TraversePyramidOf(component, nKey, level, nFlags, *pWindow, pWindow->nBlocksInView,
                              pWindow->nBlocksAvailable, nLayers);
        }
    }
}

bool CResampler::UnLink(uint64_t nKey, uint16_t nCount)
{
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (!pContext)
        return false;
    // A context never linked has no tile records and needs only the base unlink.
    if (pContext->m_vTiles.empty())
        return SDK::CNodeTiler2D::UnLink(nKey, nCount);
    // Gives back the tile row this context still holds from its last read.
    if (m_pJPC && pContext->m_nCurrentTileRow >= 0)
        ReleaseTileRow(pContext->m_nCurrentTileRow);
    pContext->m_nCurrentTileRow = -1;
    // Only a view holding tile references cancels and unlinks its parsed tiles' precincts and
    // gives the references back.
    const bool bReferenced = m_pView && m_pView->IsTilesReferenced();
    if (bReferenced && m_pJPC)
        TraverseVisibleTiles(*pContext, nKey, kTraverseCancel | kTraverseUnlink, false, true, -1, false);
    // Each record's MCT and colour nodes drop this key, and the cache's blocks are freed tile by
    // tile before the cache goes.
    for (size_t t = 0; t < pContext->m_vTiles.size(); ++t) {
        STileRecord& record = pContext->m_vTiles[t];
        if (record.pMCT)
            (void)record.pMCT->UnLink(nKey, 1);
        if (record.pColour)
            (void)record.pColour->UnLink(nKey, 1);
        if (m_pCacheManager)
            m_pCacheManager->ClearTile(static_cast<uint32_t>(t));
    }
    m_pCacheManager.reset();
    // The tile nodes reach into the visible tiles' components, which a purge may free once their
    // references are given back: the graph goes first. Its unlink deletes the context.
    std::vector<int32_t> vHeldTiles;
    // The visible tile numbers are copied out first, because the base unlink deletes the context
    // and its records.
    if (bReferenced && m_pJPC) {
        for (size_t t = 0; t < pContext->m_vTiles.size(); ++t) {
            if (pContext->m_vTiles[t].bVisible)
                vHeldTiles.push_back(static_cast<int32_t>(t));
        }
    }
    const bool bResult = SDK::CNodeTiler2D::UnLink(nKey, nCount);
    if (bReferenced && m_pJPC) {
        for (int32_t nTile : vHeldTiles) {
            // Each tile still marked visible gives back one reference: the one MarkTileVisibility
            // left with the view.
            if (CTilePartHeader* pTile = m_pJPC->GetTile(nTile, false, false))
                (void)pTile->UnRef();
        }
        m_pView->SetTilesReferenced(false);
    }
    // m_pJPC is cleared last, so the grid queries return zero until the next link.
    m_pJPC = nullptr;
    return bResult;
}

// Unlike UnLink, this keeps the tile's reference and visibility. Precincts are cancelled and
// unlinked only when the tile is parsed, and the MCT and colour nodes drop the key either way.
bool CResampler::ReleaseTile(uint32_t nTile, uint64_t nKey)
{
    Context* pContext = FindContext(nKey);
    if (!pContext || nTile >= pContext->m_vTiles.size() || nTile >= size_t{GetNumXTiles(0)} * GetNumYTiles(0))
        return false;
    STileRecord& record = pContext->m_vTiles[nTile];
    if (m_pView && m_pView->IsTilesReferenced() && record.bVisible && m_pJPC && pContext->m_pWindow) {
        CTileHold hold(*m_pJPC, static_cast<int32_t>(nTile), false);
        if (hold && hold.Get()->GetParseState() == 2) {
            CTilePartHeader& tile = *hold.Get();
            const uint32_t outputs = OutputComponentCount(*m_pJPC);
            for (uint32_t i = 0; i < outputs; ++i) {
                const uint16_t c = CodeStreamComponentOf(*m_pJPC, i);
                if (c < tile.m_vComponents.size() && tile.m_vComponents[c])
                    TraversePyramidOf(*tile.m_vComponents[c], nKey, ComponentLevel(*pContext, tile, *tile.m_vComponents[c]),
                                      kTraverseCancel | kTraverseUnlink, *pContext->m_pWindow,
                                      pContext->m_pWindow->nBlocksInView, pContext->m_pWindow->nBlocksAvailable, -1);
            }
        }
    }
    if (record.pMCT)
        (void)record.pMCT->UnLink(nKey, 1);
    if (record.pColour)
        (void)record.pColour->UnLink(nKey, 1);
    return true;
}

int32_t CResampler::Request(uint64_t nKey)
{
    Context* pContext = FindContext(nKey);
    // Files without a packet stream, and views holding no tile references, report 0 with nothing
    // requested.
    if (!pContext || !m_pJPC || !m_pView || !m_pJPC->GetPacketStream() || !m_pView->IsTilesReferenced())
        return 0;
    if (m_pView->IsCancelling() || m_pView->IsCancelled())
        return QRX_ERROR_READ_CANCELLED;
    SDK::PacketIOStream* pStream = m_pJPC->GetPacketStream();
    const CWideText name = pStream->GetName();
    QRXLog(QRXLogCategoryCodec, 10000, u"CResampler::Request: start %ls", name.c_str());
    // Version 2 reports the flush's code; the others report success whatever the flush gave.
    TraverseVisibleTiles(*pContext, nKey, kTraverseRequest, true, false, -1, true);
    QRXLog(QRXLogCategoryCodec, 10000, u"CResampler::Request: end %ls", name.c_str());
    // A cancel during the walk returns before the flush.
    if (m_pView->IsCancelling() || m_pView->IsCancelled())
        return QRX_ERROR_READ_CANCELLED;
    const CError flushed = pStream->SendRequests();
    return pStream->GetProtocolVersion() == 2 ? flushed.GetCode() : 0;
}

bool CResampler::CancelVisibleRequests(uint64_t nKey)
{
    Context* pContext = FindContext(nKey);
    if (!pContext)
        return false;
    // Nothing to cancel counts as success.
    if (pContext->m_vTiles.empty() || !m_pView || !m_pJPC || !m_pJPC->GetPacketStream())
        return true;
    // The tiles-referenced check, the walk and the flush all run under the code stream's lock.
    CMutexLock lock(*m_pJPC);
    if (!m_pView->IsTilesReferenced())
        return true;
    TraverseVisibleTiles(*pContext, nKey, kTraverseCancel, false, true, -1, false);
    if (StreamedFlushOff())
        return true;
    return m_pJPC->GetPacketStream()->SendRequests().GetCode() == 0;
}

void CResampler::RefreshBlocks(uint64_t nKey)
{
    Context* pContext = FindContext(nKey);
    if (!pContext || !m_pView || !m_pJPC || !m_pJPC->GetPacketStream() || m_pView->IsCancelling() ||
        m_pView->IsCancelled())
        return;
    // Received packets are processed before the lock is taken. The counters are then zeroed and
    // recounted over every visible tile, parsing tiles as needed, so they reflect only what is
    // present now.
    m_pJPC->GetPacketStream()->ProcessReceivedPackets();
    CMutexLock lock(*m_pJPC);
    if (pContext->m_pWindow) {
        pContext->m_pWindow->nBlocksInView = 0;
        pContext->m_pWindow->nBlocksAvailable = 0;
    }
    TraverseVisibleTiles(*pContext, nKey, kTraverseCount, true, false, -1, true);
}

}  // namespace QRX::JPC
