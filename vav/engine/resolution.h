#pragma once

// The resolution node of one component at one level: it tiles its level with precincts, one per block,
// created on demand and kept in a concurrent hash list in least-recently-used order, and reads a
// destination through the precincts it touches. Also the list of precinct numbers a streamed file has
// still to request, and the fill mutex that serialises the filling of this level's sub-bands.

#include <cstdint>
#include <map>
#include <vector>

#include "buffers/node_tiler.h"
#include "runtime/atomic_counter.h"
#include "runtime/hash_list.h"
#include "runtime/mutex.h"
#include "runtime/packet_id.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/precinct.h"
#include "vav/file/vav_file.h"

namespace QRX::VAV {

class CFile::CPrecinctList : public SDK::HashList_T<CPacketId, CPrecinct, SDK::ItemsDefaultHash_T<CPacketId>> {
public:
    CPrecinctList(CResolution* pResolution, uint32_t nBucketShift);
    ~CPrecinctList() override;

    // The eviction hook of the purge: true, nothing else.
    virtual bool OnEvict(const CPrecinct& precinct);

    CResolution* m_pResolution;
};

class CFile::CPrecinctListReadAccessor : public CFile::CPrecinctList::read_accessor {};
class CFile::CPrecinctListWriteAccessor : public CFile::CPrecinctList::write_accessor {};

class CFile::CResolution : public SDK::NodeTiler2D_T<CPrecinctListReadAccessor, CPrecinctListWriteAccessor> {
public:
    // Precinct numbers still to be requested from a stream, under its mutex.
    class CPrecinctIDList : public CMutex {
    public:
        explicit CPrecinctIDList(CResolution* pResolution) : m_pResolution(pResolution) {}
        CResolution* m_pResolution;
        std::map<uint32_t, uint32_t> m_IDs;
    };

    static constexpr uint32_t kNoPrecinct = 0xFFFFFFFFu;

    // Level nLevel (0 the smallest) of the file's tree; nBucketShift sizes the main list.
    CResolution(CFile* pFile, CComponent* pComponent, uint32_t nLevel, uint32_t nBucketShift);
    ~CResolution() override;

    // Does nothing: a resolution has no inputs.
    bool Link(uint64_t nKey, std::initializer_list<SDK::CNode2D*> inputs) override;

    int32_t GetTileWidth() override;
    int32_t GetTileHeight() override;
    uint32_t GetTilesAcross() override;
    uint32_t GetTilesDown() override;
    // Finds or creates precinct nIndex (counted from the level's first block) and holds it exclusively.
    bool GetTile(CPrecinctListWriteAccessor& accessor, uint32_t nIndex, bool bSecondList,
                 uint16_t nComponent) override;
    // Finds precinct nIndex and holds it shared, creating it when absent.
    bool FindTile(CPrecinctListReadAccessor& accessor, uint32_t nIndex, bool bSecondList,
                  uint16_t nComponent) override;
    bool FindResidentTile(CPrecinctListReadAccessor& accessor, uint32_t nIndex, uint16_t nComponent) override;

    // Removes and deletes the key's context; true.
    virtual bool UnLinkContext(uint64_t nKey);
    // The number of a neighbour of the precinct at (column, row) in direction 0 to 7 (see CPrecinct),
    // or kNoPrecinct; any other direction gives the precinct itself.
    virtual uint32_t GetNeighbour(uint32_t nColumn, uint32_t nRow, uint32_t nDirection);
    virtual uint32_t GetNeighbourOf(uint32_t nPrecinct, uint32_t nDirection);
    virtual void IncrementCount(uint32_t nIndex);
    // The new count; 0 (unchanged) when it was 0 or the index is outside.
    virtual int32_t DecrementCount(uint32_t nIndex);

    // Enters the precinct into the missing map for a streamed file; nothing for a local one.
    void MarkPrecinctMissing(const CPrecinct& precinct);

    CFile* GetFile() const { return m_pFile; }
    CComponent* GetComponent() const { return m_pComponent; }
    const QmfLevel* GetLevel() const { return m_pLevel; }
    uint32_t GetLevelNumber() const { return m_nLevel; }
    // Eight times the quantisation step of this level and band.
    int16_t GetScaledStep() const { return m_nScaledStep; }
    CPrecinctList& GetPrecincts(bool bSecondList = false) { return bSecondList ? m_SecondPrecincts : m_Precincts; }
    CPrecinctIDList& GetIDList() { return m_IDList; }
    // Precincts missing a block of a streamed file, to be read again when it arrives.
    std::map<uint32_t, uint32_t>& GetMissing() { return m_Missing; }
    // Recursive; held by a thread while it fills a sub-band of this level exclusively.
    CMutex& GetFillMutex() { return m_FillMutex; }

    SDK::CAtomicUnsignedInt m_nMarker{0xFFFFFFFFu};
    SDK::CAtomicInt64 m_nCounters[4];
    std::vector<int32_t> m_Counts;

private:
    bool AccessPrecinct(CPrecinctListWriteAccessor& accessor, uint32_t nIndex, bool bSecondList);

    CFile* m_pFile;
    CComponent* m_pComponent;
    const QmfLevel* m_pLevel = nullptr;
    uint32_t m_nLevel;
    int16_t m_nScaledStep = 1;
    CPrecinctList m_Precincts;
    CPrecinctList m_SecondPrecincts;
    CPrecinctIDList m_IDList;
    std::map<uint32_t, uint32_t> m_Missing;  // under m_IDList's mutex
    CMutex m_FillMutex;
};

}  // namespace QRX::VAV
