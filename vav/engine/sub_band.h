#pragma once

// One wavelet sub-band of a precinct: a cell buffer over the precinct's core rectangle widened by the
// borders the inverse filter reads, with the lock that guards its one-time filling.

#include <cstdint>

#include "buffers/buffer_2d.h"
#include "runtime/spin_lock.h"
#include "vav/file/vav_file.h"

namespace QRX::VAV {

class CFile::CSubBand : public SDK::CBuffer2D, public SDK::CSpinRWLock {
public:
    CSubBand() = default;
    ~CSubBand() override;
    CSubBand(const CSubBand&) = delete;
    // Takes over the other sub-band's cells (the buffer hand-over) and copies its state.
    CSubBand& operator=(const CSubBand& other);

    virtual uint32_t GetBand() const { return m_nBand; }

    // Follow the owner: its resolution, that resolution's component and file (null without owner).
    CResolution* GetResolution() const;
    CComponent* GetComponent() const;
    CFile* GetFile() const;

    // Fills the borders once, from the neighbours' same sub-band where there is one and by mirroring
    // the core elsewhere. Called with this sub-band held shared by the caller; returns with it held
    // shared again (the work itself runs under the exclusive hold, taken with the resolution's fill
    // mutex). A sub-band without cells is not assembled: it is marked incomplete. pNeighbours holds
    // CPrecinct::kNeighbours accessors, or is null for none.
    void AssembleEdges(CPrecinct& precinct, CPrecinctListReadAccessor* pNeighbours);
    // Fills the border region that neighbour k covers (under the exclusive hold): true when the
    // neighbour supplied it (copied, or zero-filled for a zero or missing neighbour), false when this
    // sub-band has no border there, the accessor is empty or the copy failed.
    bool CopyFromNeighbour(CPrecinct& precinct, uint32_t k, CPrecinctListReadAccessor* pNeighbours);

    // The core widened by the four borders.
    SDK::CRect2D WidenedRect(const SDK::CRect2D& core) const
    {
        return SDK::CRect2D(core.m_nX0 - m_nBorderLeft, core.m_nY0 - m_nBorderTop, core.m_nX1 + m_nBorderRight,
                            core.m_nY1 + m_nBorderBottom);
    }

    uint8_t m_nBorderLeft = 1;
    uint8_t m_nBorderRight = 1;
    uint8_t m_nBorderTop = 1;
    uint8_t m_nBorderBottom = 1;
    // The block of this sub-band, or a neighbour used for its borders, was missing.
    bool m_bIncomplete = false;
    uint32_t m_nBand = 0;  // 0 to 3 within the precinct
    bool m_bEdgesAssembled = false;
    // The cells are the file's shared zero cells (or a zeroed block) and are never written.
    bool m_bZero = false;
    CPrecinct* m_pPrecinct = nullptr;

private:
    // The mirror steps of AssembleEdges for the borders no neighbour supplied.
    void MirrorBorders(const SDK::CRect2D& core, const bool (&bSupplied)[8]);
};

}  // namespace QRX::VAV
