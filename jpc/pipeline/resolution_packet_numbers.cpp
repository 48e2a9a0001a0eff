// The resolution's packet numbers: the first packet of each of its precincts within the tile, from
// the progression's difference tables where the grid is regular.

#include "jpc/codestream/packet_counts.h"
#include "jpc/codestream/precinct_grid.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/system_utilities.h"

namespace QRX::JPC {

namespace {

// Polling interval, in milliseconds, for the waits below on a first packet number or a difference
// table that another thread is still computing.
constexpr uint32_t kWaitMs = 50;

// How the tile numbers a resolution's precincts.
struct SNumbering {
    // Stays false when the component, its tile or the fixed progression bounds are missing, and
    // callers then give up without a number.
    bool m_bValid = false;  // the resolution has a tile
    EProgressionOrder m_eOrder = PROGRESSION_LRCP;
    uint16_t m_nLayers = 1;
    // When the tile lists packet positions, that list wins and the difference tables are not used,
    // whatever the progression order.
    bool m_bListed = false;  // by the tile's list of packet positions
    bool m_bTables = false;  // through the difference tables (PCRL and CPRL)
};

// Returns the default, invalid numbering on any failure, so callers only need to test m_bValid;
// m_bTables is set only for unlisted PCRL and CPRL tiles.
SNumbering NumberingOf(const CResolution& resolution)
{
    SNumbering numbering;
    const CComponent* pComponent = resolution.GetComponent();
    CProgression::SBounds bounds;
    if (pComponent == nullptr || pComponent->GetTile() == nullptr || !detail::GetFixedBounds(resolution, bounds))
        return numbering;
    numbering.m_bValid = true;
    numbering.m_eOrder = bounds.m_eOrder;
    numbering.m_nLayers = bounds.m_nLayers;
    numbering.m_bListed = pComponent->GetTile()->UsesPacketPositionList();
    numbering.m_bTables =
        !numbering.m_bListed && (bounds.m_eOrder == PROGRESSION_PCRL || bounds.m_eOrder == PROGRESSION_CPRL);
    return numbering;
}

// Polls both difference-table status flags until neither reads BUILDING, with no time limit; the
// acquire loads make a table stored before its status changed visible here.
void WaitWhileBuilding(const CResolution& resolution)
{
    while (resolution.m_nColumnOffsetsStatus.load(std::memory_order_acquire) == DIFFERENCE_TABLE_BUILDING ||
           resolution.m_nRowOffsetsStatus.load(std::memory_order_acquire) == DIFFERENCE_TABLE_BUILDING)
        QRXSleep(kWaitMs);
}

// Precinct steps of the level below per step of this level, along both axes; false when they do not
// divide.
bool GroupRatios(const CResolution& resolution, int64_t& nRatioX, int64_t& nRatioY)
{
    // Level 0 has no level below, so there is no group. Example: a lower step of 64 over an own
    // step of 32 gives ratio 2, so two columns here share one lower precinct; a lower step of 48
    // over 32 does not divide and fails.
    const CComponent* pComponent = resolution.GetComponent();
    if (resolution.GetLevel() == 0 || pComponent == nullptr || pComponent->GetTile() == nullptr)
        return false;
    CTilePartHeader& tile = *pComponent->GetTile();
    const detail::SPrecinctGrid own = detail::GetPrecinctGrid(tile, pComponent->GetComponentIndex(), resolution.GetLevel());
    const detail::SPrecinctGrid lower =
        detail::GetPrecinctGrid(tile, pComponent->GetComponentIndex(), resolution.GetLevel() - 1u);
    if (own.m_X.m_nStep <= 0 || own.m_Y.m_nStep <= 0 || lower.m_X.m_nStep <= 0 || lower.m_Y.m_nStep <= 0 ||
        lower.m_X.m_nStep % own.m_X.m_nStep != 0 || lower.m_Y.m_nStep % own.m_Y.m_nStep != 0)
        return false;
    nRatioX = lower.m_X.m_nStep / own.m_X.m_nStep;
    nRatioY = lower.m_Y.m_nStep / own.m_Y.m_nStep;
    return true;
}

}  // namespace

// The first packet of a group is that of the lower level's precinct covering it plus one packet
// per layer. Example: column 5 with ratio 2 asks the lower level for column 2; if that precinct
// starts at 40 and there are 3 layers, the group starts at 43.
bool CResolution::GetGroupFirstPacketNr(uint32_t nColumn, uint32_t nRow, int32_t& nNumber)
{
    const SNumbering numbering = NumberingOf(*this);
    int64_t nRatioX = 0;
    int64_t nRatioY = 0;
    if (!numbering.m_bValid || !GroupRatios(*this, nRatioX, nRatioY))
        return false;
    CResolution* pLower = GetLowerResolution();
    int32_t nLower = 0;
    if (pLower == nullptr ||
        !pLower->GetPrecinctFirstPacketNr(static_cast<uint32_t>(nColumn / nRatioX), static_cast<uint32_t>(nRow / nRatioY),
                                          nLower))
        return false;
    nNumber = nLower + numbering.m_nLayers;
    return true;
}

bool CResolution::GetPrecinctFirstPacketNr(uint32_t nColumn, uint32_t nRow, int32_t& nNumber)
{
    // Out of range still hands back the level's first packet number, but the false return tells
    // the caller it is not the precinct's own.
    if (nColumn >= m_nPrecinctsWide || nRow >= m_nPrecinctsHigh) {
        nNumber = m_nFirstPacketNr.load(std::memory_order_acquire);
        return false;
    }
    const SNumbering numbering = NumberingOf(*this);
    if (!numbering.m_bValid)
        return false;
    // The other orders number precincts in closed form; the tables serve PCRL and CPRL.
    if (!numbering.m_bTables)
        return CProgression::CalcFirstPacketNr(this, &nNumber, nColumn, nRow);
    // A negative number means it is not known yet; the result is ignored because the table status
    // read after the wait decides the route.
    if (m_nFirstPacketNr.load(std::memory_order_acquire) < 0)
        (void)CalcFirstPacketNr();
    WaitWhileBuilding(*this);
    const int32_t nColumnStatus = m_nColumnOffsetsStatus.load(std::memory_order_acquire);
    const int32_t nRowStatus = m_nRowOffsetsStatus.load(std::memory_order_acquire);
    // Without usable tables the closed forms serve; CPRL takes the precinct's index in row-major
    // order, e.g. column 1 of row 2 with 4 precincts across gives 9.
    if (nColumnStatus == DIFFERENCE_TABLE_UNUSABLE) {
        if (numbering.m_eOrder == PROGRESSION_CPRL)
            return CProgression::CalcFirstPacketNr_CPRL(this, nRow * m_nPrecinctsWide + nColumn, nNumber);
        return CProgression::CalcFirstPacketNr(this, &nNumber, nColumn, nRow);
    }
    if (nColumnStatus == DIFFERENCE_TABLE_NOT_BUILT)
        return false;
    // Level 0 has no lower level to group on, so its numbers come from the full table that
    // BuildPrecinctPacketNrTable fills.
    if (GetLevel() == 0) {
        if (m_bPrecinctTableBuilt.load(std::memory_order_acquire) == 0 && !BuildPrecinctPacketNrTable())
            return false;
        nNumber = m_vPrecinctFirstPacketNrs[nRow][nColumn];
        return true;
    }
    int64_t nRatioX = 0;
    int64_t nRatioY = 0;
    if (!GroupRatios(*this, nRatioX, nRatioY) || !GetGroupFirstPacketNr(nColumn, nRow, nNumber))
        return false;
    // Position inside the group along each axis: column 5 with ratio 2 lies in group 2 at position
    // 1.
    const int64_t nInX = nColumn - (nColumn / nRatioX) * nRatioX;
    const int64_t nInY = nRow - (nRow / nRatioY) * nRatioY;
    // The first member of a group adds nothing; any other member adds entry nIn - 1 of its group's
    // row in the table. A table that is not built, or an index past its end, fails the lookup.
    auto offset = [](int32_t nStatus, const std::vector<std::vector<int32_t>>& table, int64_t nGroup, int64_t nIn,
                     int64_t& nAdd) {
        if (nIn == 0)
            return true;
        if (nStatus != DIFFERENCE_TABLE_BUILT || static_cast<size_t>(nGroup) >= table.size() ||
            static_cast<size_t>(nIn - 1) >= table[static_cast<size_t>(nGroup)].size())
            return false;
        nAdd += table[static_cast<size_t>(nGroup)][static_cast<size_t>(nIn - 1)];
        return true;
    };
    int64_t nAdd = 0;
    if (!offset(nColumnStatus, m_vColumnOffsets, nColumn / nRatioX, nInX, nAdd) ||
        !offset(nRowStatus, m_vRowOffsets, nRow / nRatioY, nInY, nAdd))
        return false;
    // Example: a group starting at 43, with a column offset of 3 and a row offset of 6, gives 52.
    nNumber += static_cast<int32_t>(nAdd);
    return true;
}

// Needs the code stream. After the progression has fixed the level's first packet, a level 0
// numbered through tables also gets its precinct table.
bool CResolution::CalcFirstPacketNr()
{
    if (m_pComponent == nullptr || m_pComponent->GetTile() == nullptr || m_pComponent->GetTile()->GetCodeStream() == nullptr)
        return false;
    if (!CProgression::CalcFirstPacketNr(this))
        return false;
    const SNumbering numbering = NumberingOf(*this);
    if (!numbering.m_bValid)
        return false;
    if (numbering.m_bTables && GetLevel() == 0 && m_bPrecinctTableBuilt.load(std::memory_order_acquire) == 0)
        return BuildPrecinctPacketNrTable();
    return true;
}

// Only level 0 keeps a table; other levels report success without one. The flag is checked once
// before the lock and again under it, so only one thread builds.
bool CResolution::BuildPrecinctPacketNrTable()
{
    if (GetLevel() > 0 || m_bPrecinctTableBuilt.load(std::memory_order_acquire) != 0)
        return true;
    CMutexLock lock(m_PrecinctTableMutex);
    if (m_bPrecinctTableBuilt.load(std::memory_order_acquire) != 0)
        return true;
    std::vector<std::vector<int32_t>> table;
    if (m_nPrecinctsWide == 0 || m_nPrecinctsHigh == 0) {
        // A level with no precincts gets a one-entry table holding 0, so lookups still find a
        // value.
        table.assign(1, std::vector<int32_t>(1, 0));
    } else {
        if (m_nFirstPacketNr.load(std::memory_order_acquire) == kFirstPacketNrUnknown && !CalcFirstPacketNr())
            return false;
        // CalcFirstPacketNr builds the table itself at level 0, so it may already be done.
        if (m_bPrecinctTableBuilt.load(std::memory_order_acquire) != 0)
            return true;
        while (m_nFirstPacketNr.load(std::memory_order_acquire) == kFirstPacketNrComputing)
            QRXSleep(kWaitMs);
        WaitWhileBuilding(*this);
        const int32_t nFirst = m_nFirstPacketNr.load(std::memory_order_acquire);
        const int32_t nColumnStatus = m_nColumnOffsetsStatus.load(std::memory_order_acquire);
        const int32_t nRowStatus = m_nRowOffsetsStatus.load(std::memory_order_acquire);
        if (nFirst < 0 || nColumnStatus == DIFFERENCE_TABLE_UNUSABLE || nColumnStatus == DIFFERENCE_TABLE_NOT_BUILT)
            return false;
        // Each step is the first entry of its difference table, which treats the level-0 grid as
        // evenly spaced. Example: first 10, column step 3, row step 12 put row 1, column 2 at 2 *
        // 3 + 1 * 12 + 10 = 28.
        const int64_t nColumnStep = nColumnStatus == DIFFERENCE_TABLE_BUILT ? m_vColumnOffsets[0][0] : 0;
        const int64_t nRowStep = nRowStatus == DIFFERENCE_TABLE_BUILT ? m_vRowOffsets[0][0] : 0;
        table.assign(m_nPrecinctsHigh, std::vector<int32_t>(m_nPrecinctsWide));
        for (uint32_t i = 0; i < m_nPrecinctsHigh; ++i) {
            for (uint32_t j = 0; j < m_nPrecinctsWide; ++j)
                table[i][j] = static_cast<int32_t>(j * nColumnStep + i * nRowStep + nFirst);
        }
    }
    // The table is moved in before the release store, so a reader that sees the flag set with an
    // acquire load also sees the whole table.
    m_vPrecinctFirstPacketNrs = std::move(table);
    m_bPrecinctTableBuilt.store(1, std::memory_order_release);
    return true;
}

}  // namespace QRX::JPC
