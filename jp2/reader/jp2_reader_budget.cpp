// The preparation of the code stream for a view, and the memory budget that decides whether a view
// is decoded in one pass or in strips.

#include <algorithm>
#include <cmath>

#include "jp2/file/jp2_file.h"
#include "jp2/reader/jp2_reader.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "runtime/log.h"
#include "runtime/packet_io_stream.h"
#include "runtime/system_utilities.h"
#include "view/file_factory.h"

namespace QRX::JP2 {

namespace {

// The largest strip height in output lines. A strip height above it, or one that cannot be worked
// out, falls back to exactly this value, and the plan is then marked not computed.
constexpr uint32_t kStripLimit = 6000;
// Strip heights from 1 up to this many output lines are stretched by a whole multiplier so that
// strips are not too thin.
constexpr int32_t kSmallestStrip = 64;
constexpr uint32_t kWaitStepMs = 50;

// Sleeps while another thread runs a once-only step, with the logs that tell so.
void WaitWhileRunning(const std::atomic<uint8_t>& state, const char* pszStarted, const char* pszFinished)
{
    // Returns at once, without logging, unless another thread is inside the step at the moment of
    // the check.
    if (state.load(std::memory_order_acquire) != JPC::ONCE_RUNNING)
        return;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, pszStarted);
    // Polls every kWaitStepMs milliseconds until the state leaves ONCE_RUNNING, whether it ends
    // done or not.
    while (state.load(std::memory_order_acquire) == JPC::ONCE_RUNNING)
        QRXSleep(kWaitStepMs);
    QRXLogNarrow(QRXLogCategoryCodec, 10000, pszFinished);
}

// A tile taken with a reference for the scope of a computation.
class CTileHold {
public:
    // GetTile is asked with its last argument true. The destructor's UnRef releases what the
    // constructor took, even when the computation returns early.
    CTileHold(JPC::CJPC& codeStream, int32_t nTile, bool bParse) : m_pTile(codeStream.GetTile(nTile, bParse, true)) {}
    ~CTileHold()
    {
        if (m_pTile != nullptr)
            (void)m_pTile->UnRef();
    }
    // Copying is deleted so that each held tile is released exactly once.
    CTileHold(const CTileHold&) = delete;
    CTileHold& operator=(const CTileHold&) = delete;
    JPC::CTilePartHeader* Get() const { return m_pTile; }

private:
    JPC::CTilePartHeader* m_pTile;
};

// 2 to the power n in double precision; exponents come from the file and may be large.
double Power2(int64_t n)
{
    // Clamping the exponent keeps ldexp within double range. For example, n = 2000 gives 2^1023
    // rather than infinity, and n = -5000 gives 2^-1074 rather than zero.
    return std::ldexp(1.0, int(std::clamp<int64_t>(n, -1074, 1023)));
}

// Bytes per decoded sample of a component: its integer transform keeps narrow samples narrow.
uint32_t SampleBytes(const JPC::CComponent& component, uint8_t nPrecision)
{
    // Only the reversible 5/3 transform gets sizes by precision; every other transform counts 4
    // bytes. Precision 8 gives 2 bytes, 16 gives 4 and 30 gives 8.
    if (component.m_CodingStyle.m_CodingStyle.m_eTransform != JPC::TRANSFORM_REVERSIBLE_5_3)
        return 4;
    return nPrecision >= 29 ? 8 : (nPrecision < 15 ? 2 : 4);
}

// ceil(f) as an output line count, saturated.
int32_t CeilLines(double f)
{
    // Negative values and NaN both give 0, since c > 0 is false for them.
    const double c = std::ceil(f);
    return c >= 2147483647.0 ? 2147483647 : (c > 0 ? int32_t(c) : 0);
}

}  // namespace

// The scale o is the larger of the horizontal and vertical ratios of window span to output size.
// The loop lowers v while o is at least twice the sub-sampling 2^(nLevels - v). For nLevels 5 and
// a 1000-wide window shown 250 wide, o is 4: v goes 5 to 4 (4 ≥ 2), then 4 to 3 (4 ≥ 4), then
// stops (4 < 8), so the result is 3.
int32_t CReader::ResolutionForScale(uint8_t nLevels, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY,
                                    uint32_t nWidth, uint32_t nHeight)
{
    // A zero output size counts as 100 so the ratios stay finite.
    const double dWidth = nWidth == 0 ? 100.0 : nWidth;
    const double dHeight = nHeight == 0 ? 100.0 : nHeight;
    const double o = std::max((double(nBRX) - nTLX + 1) / dWidth, (double(nBRY) - nTLY + 1) / dHeight);
    int32_t v = nLevels;
    while (v >= 1 && o >= 2.0 * Power2(int64_t(nLevels) - v))
        --v;
    return v;
}

CError CReader::CreateMainTileParts(uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth,
                                    uint32_t nHeight)
{
    CFile* pFile = File();
    if (pFile == nullptr)
        return CError(QRX_ERROR_NO_OPEN_VAV_FILE, "QRX::JP2::CReader::CreateMainTileParts",
                      CWideText(u"There is no open VAV file."));
    // A nonzero memory level means tile-part offsets are computed and tiles are parsed on demand.
    // Memory level 0 means every tile part's SOT is parsed up front.
    const bool bOnDemand = pFile->m_nMemoryLevel != 0;
    const std::atomic<uint8_t>& modeState = bOnDemand ? pFile->m_nOffsetState : pFile->m_nSOTState;
    // This fast path takes no lock when both once-only steps are already done.
    if (pFile->m_nTileCreationState.load(std::memory_order_acquire) == JPC::ONCE_DONE &&
        modeState.load(std::memory_order_acquire) == JPC::ONCE_DONE)
        return CError();

    {
        // The file is locked as its CMutex, so only one thread runs CreateTiles. A thread that
        // finds it running waits here while holding the lock.
        CMutexLock hold(static_cast<CMutex*>(pFile));
        WaitWhileRunning(pFile->m_nTileCreationState,
                         "CReader::CreateMainTileParts CreateTiles already started by another thread",
                         "CReader::CreateMainTileParts CreateTiles finished by another thread");
        if (pFile->m_nTileCreationState.load(std::memory_order_acquire) != JPC::ONCE_DONE &&
            !pFile->CreateTiles(pFile, 0, UINT32_MAX))
            return CError(QRX_ERROR_FILE_INVALID, "QRX::JP2::CReader::CreateMainTileParts", CWideText(u"No tiles"));
    }

    if (bOnDemand) {
        WaitWhileRunning(pFile->m_nOffsetState,
                         "CReader::CreateMainTileParts CalcTPOffsets already started by another thread",
                         "CReader::CreateMainTileParts CalcTPOffsets finished by another thread");
        if (pFile->m_nOffsetState.load(std::memory_order_acquire) == JPC::ONCE_DONE) {
            // The temporary hold is released at the end of this expression. It only tests whether
            // tile 0 can be had without parsing.
            if (CTileHold(*pFile, 0, false).Get() != nullptr)
                return CError();
            CIOStream* pStream = pFile->GetStream();
            if (pStream == nullptr)
                return CError(QRX_ERROR_NO_OPEN_VAV_FILE, "QRX::JP2::CReader::CreateMainTileParts", CWideText());
            // The first tile is parsed at the level matching the window's scale, clamped into a
            // byte.
            const auto nLevel =
                uint8_t(std::clamp(ResolutionForScale(pFile->m_COD.m_CodingStyle.m_nLevels, nTLX, nTLY, nBRX, nBRY,
                                                      nWidth, nHeight),
                                   0, 255));
            return pFile->ParseFirstTile(*pStream, nLevel);
        }
    } else {
        if (pFile->m_nSOTState.load(std::memory_order_acquire) == JPC::ONCE_DONE)
            return CError();
        // Another thread is already parsing the SOTs. This thread waits, then reports success
        // without checking that thread's outcome.
        if (pFile->m_nSOTState.load(std::memory_order_acquire) == JPC::ONCE_RUNNING) {
            WaitWhileRunning(pFile->m_nSOTState,
                             "CReader::CreateMainTileParts ParseMainSOTs already started by another thread",
                             "CReader::CreateMainTileParts ParseMainSOTs finished by another thread");
            return CError();
        }
        // Every tile part is read now, so the whole image counts.
        const JPC::CSIZMarker& siz = pFile->m_SIZ;
        // The window's top-left becomes the larger of the image and tile-grid offsets, and its
        // bottom-right the image size.
        nTLX = std::max(siz.m_nXOsiz, siz.m_nXTOsiz);
        nTLY = std::max(siz.m_nYOsiz, siz.m_nYTOsiz);
        nBRX = siz.m_nXsiz;
        nBRY = siz.m_nYsiz;
    }

    // This point is reached in on-demand mode when offsets are not done, or in SOT mode on the
    // first run. The level always follows the window's scale.
    const int32_t nLevel =
        ResolutionForScale(pFile->m_COD.m_CodingStyle.m_nLevels, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight);
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CReader::CreateMainTileParts: Starting read the first SOTs with resolutions at %d",
                 nLevel >= 128 ? 0 : nLevel);
    const CError error = pFile->CreateMainTileParts(uint8_t(std::clamp(nLevel, 0, 255)));
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CReader::CreateMainTileParts: Finishing read the first SOTs");
    return error;
}

uint64_t CReader::EstimateViewMemory(uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth,
                                     uint32_t nHeight, uint32_t& nTilesAcross, uint32_t& nTilesDown,
                                     int32_t& nResolution)
{
    CFile* pFile = File();
    if (pFile == nullptr)
        return 0;
    // Tile 0 is parsed and taken as typical of every tile; its totals are multiplied by the tile
    // count below.
    CTileHold tile(*pFile, 0, true);
    if (tile.Get() == nullptr) {
        if (nResolution == -1)
            nResolution = 0;
        return 0;
    }
    if (nResolution == -1)
        nResolution = JPC::CResampler::CalcViewResolution(tile.Get(), nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, true);
    double dPrecincts = 0;
    double dSampleBytes = 0;
    const JPC::CSIZMarker& siz = pFile->m_SIZ;
    for (JPC::CComponent* pComponent : tile.Get()->m_vComponents) {
        if (pComponent == nullptr)
            continue;
        const uint32_t c = pComponent->GetComponentIndex();
        // A component index beyond the SIZ list counts as 8-bit.
        const uint8_t nPrecision = c < siz.m_vComponents.size() ? siz.m_vComponents[c].m_nDepth : 8;
        const uint32_t nBytes = SampleBytes(*pComponent, nPrecision);
        const int32_t nLevels = pComponent->GetLevels();
        const int32_t nLast = std::min(nResolution, nLevels);
        // Resolutions 0 through min(nResolution, levels) are summed. Resolution j divides the
        // component's extent by 2^(levels - j). A 1024×1024 component with 5 levels at j = 3 is
        // 256×256, which at 2 bytes is 131072 bytes.
        for (int32_t j = 0; j <= nLast; ++j) {
            uint32_t nWide = 0, nHigh = 0;
            pComponent->GetPrecinctCount(uint32_t(j), nWide, nHigh);
            dPrecincts += double(nWide) * nHigh;
            const double dScale = Power2(nLevels - j);
            const double dWidth = std::ceil((double(pComponent->m_nX1) - pComponent->m_nX0) / dScale);
            const double dHeight = std::ceil((double(pComponent->m_nY1) - pComponent->m_nY0) / dScale);
            dSampleBytes += nBytes * std::max(0.0, dWidth) * std::max(0.0, dHeight);
        }
    }
    // Negative tile counts are read as zero, which makes the estimate zero.
    nTilesAcross = uint32_t(std::max(0, siz.GetNumXTiles()));
    nTilesDown = uint32_t(std::max(0, siz.GetNumYTiles()));
    const double dTiles = double(nTilesAcross) * nTilesDown;
    // The window's share of the image area, in float. A 512×512 window of a 1024×1024 image gives
    // 0.25.
    const float fShare = float((double(nBRX) - nTLX + 1) / std::max<uint32_t>(siz.m_nXsiz, 1)) *
                         float((double(nBRY) - nTLY + 1) / std::max<uint32_t>(siz.m_nYsiz, 1));
    // Each precinct is charged 44 bytes per layer plus 2048; with 10 layers that is 2488 bytes.
    // Zero precincts cost nothing.
    const double dPrecinctBytes = dPrecincts == 0 ? 0 : (double(pFile->m_COD.m_nLayers) * 44 + 2048) * dPrecincts;
    const double dEstimate = std::floor(dPrecinctBytes * dTiles * fShare + 0.5) +
                             std::floor(dSampleBytes * dTiles * fShare + 0.5);
    // Estimates at or above the largest double below 2^64 are returned as UINT64_MAX, so the
    // conversion cannot overflow.
    return dEstimate >= 18446744073709549568.0 ? UINT64_MAX : uint64_t(dEstimate);
}

CReader::SStripPlan CReader::PlanStrips(uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth,
                                        uint32_t nHeight)
{
    SStripPlan plan;
    CView* pView = m_pOwner;
    CFile* pFile = File();
    // The default plan (64 lines, not computed, resolution -1) is returned when the memory level
    // is 0, a packet stream exists or the view is progressive.
    if (pFile->m_nMemoryLevel == 0 || pFile->GetPacketStream() != nullptr || pView->IsProgressive())
        return plan;

    if (pView->IsLargeView()) {
        CTileHold tile(*pFile, 0, true);
        plan.nResolution =
            JPC::CResampler::CalcViewResolution(tile.Get(), nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, true);
        // If the resolution differs from the one the stored strips were made for, the view's strip
        // state is cleared so it is worked out afresh below.
        if (plan.nResolution != pView->GetStripLevel()) {
            pView->SetStripHeight(-1);
            pView->SetStripRows(4294967296.0);
            pView->SetStripLevel(-1);
            pView->SetLargeView(false);
        }
    }
    // A strip height already stored on the view is reused as is.
    if (pView->GetStripHeight() != -1) {
        plan.nHeight = pView->GetStripHeight();
        plan.dHeight = pView->GetStripRows();
        plan.bComputed = true;
        return plan;
    }

    auto* pFactory = SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory();
    // With no factory, budget and usage are both 0. The estimate path then has nothing left, so
    // any nonzero estimate gives a share of 0.
    const uint64_t nBudget = pFactory ? pFactory->GetGlobalInfo().Config().GetMemoryCacheLimit() : 0;
    const uint64_t nUsage = pFactory ? pFactory->GetCacheUsage() : 0;
    uint32_t nRows = 1;
    float fShare = 1.0f;
    // When over budget, rows and share stay at 1, which sends levels 1 and 3 to strips of one tile
    // row.
    if (nBudget < nUsage) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000,
                     "CReader::SetView: OVER memory budget, try to split the view to multi tiled views");
    } else {
        uint32_t nAcross = 0, nDown = 0;
        const uint64_t nEstimate =
            EstimateViewMemory(nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, nAcross, nDown, plan.nResolution);
        const uint64_t nLeft = nBudget - nUsage;
        if (nAcross == 0 || nEstimate == 0) {
            nRows = 1;
            fShare = 1.0f;
        } else if (nLeft < nEstimate) {
            // The share is the budget left divided by the cost of one tile column. An estimate of
            // 400 MB over 4 columns costs 100 MB each; with 250 MB left the share is 2.5, so 2
            // rows, capped by the grid.
            fShare = float(double(nLeft) / (double(nEstimate) / nAcross));
            nRows = std::max<uint32_t>(1, uint32_t(std::min<float>(fShare, 4294967295.0f)));
            nRows = std::min({nRows, nAcross, nDown});
        } else {
            // The view fits. The share equals the tile columns, which is at least 1 because
            // nAcross is nonzero here, so levels 1 and 3 take the tile-row path.
            nRows = std::min(nAcross, nDown);
            fShare = float(nAcross);
        }
        QRXLogNarrow(QRXLogCategoryCodec, 10000,
                     "CReader::SetView: going to OVER memory budget, try to split the view to multi tiled views");
    }

    // Integer dataset lines per output line; 4096 window rows shown in 1024 lines gives 4.
    // Upsampling gives 0.
    const uint32_t nLinesPerLine = (nBRY - nTLY + 1) / nHeight;
    const uint8_t nLevel = pFile->m_nMemoryLevel;
    // Only memory levels 1 and 3 try the tile-row or precinct strips first. When that try fails,
    // or for other levels, precinct strips are planned with at least one precinct row, and
    // whatever that call leaves in the plan is returned.
    if ((nLevel == 1 || nLevel == 3) && nLinesPerLine != 0) {
        if (fShare >= 1.0f) {
            if (ReadStripsFromTileRows(plan, nRows, nLinesPerLine, nHeight))
                return plan;
        } else if (ReadStripsFromPrecincts(plan, fShare, nLinesPerLine, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight,
                                           false)) {
            return plan;
        }
    }
    (void)ReadStripsFromPrecincts(plan, fShare, nLinesPerLine, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, true);
    return plan;
}

bool CReader::ReadStripsFromTileRows(SStripPlan& plan, uint32_t nRows, uint32_t nDatasetLinesPerLine,
                                     uint32_t nHeight)
{
    // Dataset rows in nRows tile rows, turned into output lines next. A tile height of 1024 with 2
    // rows gives 2048 rows; at 4 lines per line that is 512 output lines, which is accepted.
    const double dTileRows = double(File()->m_SIZ.m_nYTsiz) * nRows;
    plan.dHeight = dTileRows / nDatasetLinesPerLine;
    plan.nHeight = std::min(CeilLines(plan.dHeight), int32_t(std::min<uint32_t>(nHeight, INT32_MAX)));
    if (plan.nHeight >= 1 && plan.nHeight < kSmallestStrip) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "nBlockSizeY = %d is too small", plan.nHeight);
        // Thin strips are multiplied by the whole quotient 64 / height. At 100 lines per line,
        // 2048 rows give 20.48, rounded up to 21. The multiplier 64 / 21 = 3 then gives 61.44, or
        // 62 lines, which is accepted though still below 64.
        plan.dHeight = dTileRows * (kSmallestStrip / plan.nHeight) / nDatasetLinesPerLine;
        plan.nHeight = std::min(CeilLines(plan.dHeight), int32_t(std::min<uint32_t>(nHeight, INT32_MAX)));
        plan.bComputed = true;
        return true;
    }
    if (plan.nHeight >= kSmallestStrip && plan.nHeight <= int32_t(kStripLimit)) {
        plan.bComputed = true;
        return true;
    }
    // A height of 0 or one above the limit falls back to the limit and returns false.
    plan.nHeight = int32_t(kStripLimit);
    plan.dHeight = kStripLimit;
    plan.bComputed = false;
    return false;
}

bool CReader::ReadStripsFromPrecincts(SStripPlan& plan, float fShare, uint32_t nDatasetLinesPerLine, uint32_t nTLX,
                                      uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight,
                                      bool bFloorOne)
{
    CFile* pFile = File();
    CTileHold tile(*pFile, 0, true);
    // Tile 0's first component must exist. Without it the plan is left untouched and false is
    // returned.
    if (tile.Get() == nullptr || tile.Get()->m_vComponents.empty() || tile.Get()->m_vComponents[0] == nullptr)
        return false;
    JPC::CComponent& first = *tile.Get()->m_vComponents[0];
    if (plan.nResolution == -1)
        plan.nResolution =
            JPC::CResampler::CalcViewResolution(tile.Get(), nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, true);
    uint32_t nWide = 0, nPrecinctRows = 0;
    int32_t nPrecinctHeight = 0;
    first.CalcPrecinctCount(uint32_t(std::max(plan.nResolution, 0)), nWide, nPrecinctRows, nullptr, &nPrecinctHeight);
    const double dScaled = double(nPrecinctRows) * fShare;
    // Without bFloorOne a component with no precinct rows can give 0 strips. That leads to the
    // fallback below.
    const double dFloor = bFloorOne ? 1.0 : std::min<double>(nPrecinctRows, 1);
    const double k = std::max(std::trunc(std::min(dScaled, 4294967295.0)), dFloor);
    // Precinct rows are turned back into full-resolution dataset lines. With 8 rows at a share of
    // 0.5, k is 4; a precinct height of 256 at resolution 3 of 5 levels is multiplied by 4, giving
    // 4096 lines, or 1024 output lines at 4 per line.
    const double dLines = k * nPrecinctHeight * Power2(int64_t(first.GetLevels()) - plan.nResolution);
    const int32_t nOutput = int32_t(std::min<uint32_t>(nHeight, INT32_MAX));
    // An upsampled view shows less than one dataset line per output line: one strip holds it all.
    plan.dHeight = nDatasetLinesPerLine == 0 ? double(nHeight) : dLines / nDatasetLinesPerLine;
    plan.nHeight = std::min(CeilLines(plan.dHeight), nOutput);
    if (plan.nHeight >= 1 && plan.nHeight < kSmallestStrip) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "nBlockSizeY = %d is too small", plan.nHeight);
        // When the rounded height is below the output height, the multiplier is trunc(64 /
        // dHeight): 20.48 gives 3, then 61.44, then 62 lines. Otherwise the integer quotient 64 /
        // nHeight is used.
        const double dMultiplier = CeilLines(plan.dHeight) < nOutput ? std::trunc(kSmallestStrip / plan.dHeight)
                                                                     : double(kSmallestStrip / plan.nHeight);
        plan.dHeight *= dMultiplier;
        plan.nHeight = std::min(CeilLines(plan.dHeight), nOutput);
        plan.bComputed = true;
    } else if (plan.nHeight >= 1 && plan.nHeight <= int32_t(kStripLimit)) {
        plan.bComputed = true;
    } else {
        // No precinct rows give no strip height: the widest strips, as for a height beyond the limit.
        plan.nHeight = int32_t(kStripLimit);
        plan.dHeight = kStripLimit;
        plan.bComputed = false;
    }
    // True only when a strip height within 1 through kStripLimit was found.
    return plan.bComputed;
}

}  // namespace QRX::JP2
