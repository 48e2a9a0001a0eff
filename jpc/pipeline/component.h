#pragma once

// One tile-component: its rectangle on its own sample grid, its coding style and quantisation, and
// the pyramid of resolutions, created on first use.

#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/node_2d.h"
#include "jpc/codestream/coding_style_markers.h"
#include "jpc/codestream/quantisation.h"
#include "runtime/mutex.h"
#include "runtime/thread_pool.h"

namespace QRX::JPC {

class CResolution;
class CTilePartHeader;

// The precinct geometry of one resolution level, as the resolution object holds it.
struct SPrecinctGeometry {
    uint32_t m_nWide = 0;
    uint32_t m_nHigh = 0;
    int32_t m_nGridWidth = 0;   // precinct width on the reference grid, 0 for an empty direction
    int32_t m_nGridHeight = 0;
    bool m_bXOffGrid = false;   // the resolution's origin is not on a precinct boundary in x
    bool m_bYOffGrid = false;
};

class CComponent : public SDK::CNode2D {
public:
    static constexpr int64_t kMemoryCharge = 488;

    // One reader's sub-sampling factors: its lines are on the reference grid, the component's
    // samples every xf columns and yf rows.
    class Context : public SDK::CNode2D::Context {
    public:
        int32_t m_nXFactor = 1;
        int32_t m_nYFactor = 1;
    };

    // Level: the highest resolution created so far (-1: none).
    CComponent(CTilePartHeader* pTile, uint16_t nComponent, int32_t nCreatedLevel);
    ~CComponent() override;

    // Lines of the linked level, relative to its origin; with factors other than 1 each component
    // sample is repeated over xf x yf cells of the destination (cells of 16, 32 and 64-bit integers
    // and single precision only). False with 46 when the level could not be made.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;
    // Hands a line of the tile-component to its highest created level, noting every fifth 32-bit
    // sample in that level's running range (copied to the levels below) unless the writer's setting
    // is 1. The levels' own write path comes with the encoder; until then the result is false.
    bool WriteLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nComponent) override;
    std::unique_ptr<SDK::CNode2D::Context> NewContext() override;
    // Links levels nLevel down to 0 for the reader (each to the one below) and the component to
    // level nLevel, with the reader's sub-sampling factors; false when level nLevel does not exist.
    virtual bool LinkPyramid(uint64_t nKey, int32_t nLevel, int32_t nXFactor, int32_t nYFactor);
    // Creates, prepares, counts, requests, cancels or unlinks (ETraversal flags) the precincts of
    // levels 0 to nLevel that the region x0..x1, y0..y1 needs (inclusive, at full resolution,
    // relative to tile 0's origin) needs, with the reader's layer count (-1: all).
    // The width and height are not used; the counters gain the packets and those present.
    void TraversePyramid(uint64_t nKey, int32_t nLevel, uint32_t nFlags, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         uint32_t nWidth, uint32_t nHeight, uint32_t& nPackets, uint32_t& nPresent, int32_t nLayers);
    // Queues a job on the process-wide component pool; false when the pool does not exist.
    virtual bool AddJob(CThreadPool::CJob* pJob);
    // The process-wide pool of 8 workers for component jobs (sub-band decodes), made once at library
    // start-up and deleted at shutdown.
    static void InitThreadPool();
    static void FreeThreadPool();
    static CThreadPool* GetThreadPool();

    // Creates the level when missing (under the resolution mutex); read the vector afterwards.
    void GetResolution(uint32_t nLevel);
    CResolution* GetResolutionObject(uint32_t nLevel);
    // Creates every missing level 0..nLevel (at most NL); true when one was created or the level rose.
    bool CreateResolutions(int32_t nLevel);
    // False at once when the resolution mutex is busy.
    bool DeleteResolutions();

    // Memory purges, from the highest level down; false at once when another purge, or a creation or
    // deletion of levels, is under way. PurgeUnusedPrecincts: whether any level deleted precincts.
    // ClearPrecincts: clears levels down to nFromLevel, stopping at the first level in use; whether
    // any level was cleared or had nothing to clear.
    bool PurgeUnusedPrecincts();
    bool ClearPrecincts(int32_t nFromLevel);
    bool PurgeLRUPrecincts(int32_t nLevel);
    bool CreatePackets();
    // Held by a running purge.
    CMutex& GetPurgeMutex() { return m_PurgeMutex; }

    void GetPrecinctCount(uint32_t nLevel, uint32_t& nWide, uint32_t& nHigh);
    void CalcPrecinctCount(uint32_t nLevel, uint32_t& nWide, uint32_t& nHigh, int32_t* pWidth = nullptr,
                           int32_t* pHeight = nullptr);
    void GetPrecinctGeometry(uint32_t nLevel, SPrecinctGeometry& geometry);
    uint64_t GetMemorySize();

    CTilePartHeader* GetTile() const { return m_pTile; }
    uint16_t GetComponentIndex() const { return m_nComponent; }
    uint8_t GetLevels() const { return m_CodingStyle.m_CodingStyle.m_nLevels; }
    int32_t GetCreatedLevel() const { return m_nCreatedLevel.load(std::memory_order_acquire); }

    uint8_t m_bPalette = 0;
    CCODMarker m_CodingStyle;
    CQCDMarker m_Quantisation;
    std::vector<CResolution*> m_vResolutions;

private:
    bool ReadReplicated(uint64_t nKey, Context& context, SDK::CBuffer2D& dst);
    // Under the resolution mutex, with level nTop present.
    void NoteSampleRange(const SDK::CBuffer2D& line, size_t nTop);
    template <class TPurge>
    bool UnderPurgeLocks(TPurge purge);
    CResolution* NewResolution(uint32_t nLevel);

    CTilePartHeader* m_pTile;
    uint16_t m_nComponent;
    std::atomic<int32_t> m_nCreatedLevel;
    CMutex m_PurgeMutex;
    CMutex m_ResolutionMutex;
};

namespace detail {

// Jobs the component pool has queued since the process started.
uint64_t ComponentPoolJobsQueued();

}  // namespace detail

}  // namespace QRX::JPC
