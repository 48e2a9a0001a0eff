#pragma once

// The precinct map of one resolution: a sparse grid of precincts, created the first time anybody asks
// for a cell, handed out with counted references, remembered per row from least to most recently
// used, and deleted again by purges that never wait for the map.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "buffers/node_2d.h"
#include "runtime/mutex.h"
#include "runtime/spin_lock.h"

namespace QRX::JPC {

class CPrecinct;
class CResolution;

class CPrecinctMap : public SDK::CNode2D {
public:
    static constexpr int64_t kMemoryCharge = 296;

    // The packet calculators (packet_calculators.h): each new precinct gets the packet number of
    // each of its layers by the progression order.
    class ICProgressionOrderPacketCalculator;
    class CPacketCalculatorBase;
    class CPacketCalculatorLRCP;
    class CPacketCalculatorRLCP;
    class CPacketCalculatorRPCL;
    class CPacketCalculatorPCRL;
    class CPacketCalculatorCPRL;

    // What a row needs to create a precinct.
    struct SCreateInfo {
        CResolution* m_pResolution = nullptr;
        uint32_t m_nPrecinctsWide = 0;
        ICProgressionOrderPacketCalculator* m_pCalculator = nullptr;
        // Plain precincts decode on the reading thread; the others as one job per sub-band.
        bool m_bPlainPrecincts = false;
    };

    class CPrecinctMapRow {
    public:
        CPrecinctMapRow();
        virtual ~CPrecinctMapRow();
        CPrecinctMapRow(const CPrecinctMapRow&) = delete;
        CPrecinctMapRow& operator=(const CPrecinctMapRow&) = delete;

        // The precinct at the column with one reference added, created when missing.
        CPrecinct* GetOrCreate(uint32_t nColumn, uint32_t nRow, const SCreateInfo& info, bool& bCreated);
        CPrecinct* Find(uint32_t nColumn, bool bAddRef);
        CPrecinct* FindByPacketNr(uint32_t nPacketNr, bool bAddRef);
        // Makes the precinct the row's most recently used.
        void Touch(CPrecinct* pPrecinct);
        // With the row lock held exclusively: deletes a precinct that nothing keeps (IsKept).
        bool Delete(uint32_t nColumn);
        bool DeleteLocked(uint32_t nColumn);
        // Deletes every precinct whatever its references.
        void Clear(bool bLock);
        uint32_t PurgeUnused();
        bool AnyReferenced();
        // Whether any precinct is referenced or needed by the tile's header walk.
        bool AnyKept();
        void AddRefAll();
        bool IsEmpty();
        uint64_t GetMemorySize();

        std::unique_ptr<SDK::CSpinRWLockImpl> m_Lock;
        std::unique_ptr<SDK::CSpinRWLockImpl> m_LRULock;
        std::map<uint32_t, CPrecinct*> m_Precincts;
        CPrecinct* m_pLRUOldest = nullptr;
        CPrecinct* m_pLRUNewest = nullptr;

    private:
        // Under m_LRULock.
        void Unlink(CPrecinct* pPrecinct);
        CPrecinct* Create(uint32_t nColumn, uint32_t nRow, const SCreateInfo& info);
    };

    CPrecinctMap();
    ~CPrecinctMap() override;

    bool Init(CResolution* pResolution, uint32_t nPrecinctsWide, uint32_t nPrecinctsHigh);
    bool UnLink(uint64_t nKey, uint16_t nCount) override;

    // The precinct at the cell with one reference for the caller, created when missing; null outside
    // the grid or without a calculator.
    CPrecinct* GetPrecinct(uint32_t nColumn, uint32_t nRow, bool* pCreated = nullptr);
    // The existing precinct or null; never creates one.
    CPrecinct* FindPrecinct(uint32_t nColumn, uint32_t nRow, bool bAddRef);
    CPrecinct* FindPrecinct(uint32_t nIndex, bool bAddRef);
    CPrecinct* FindPrecinctByPacketNr(uint32_t nPacketNr, bool bAddRef);
    // Deletes one unreferenced precinct; without the wait flag false at once when the map is busy.
    bool DeletePrecinct(uint32_t nColumn, uint32_t nRow, bool bWait);
    bool DeletePrecinct(uint32_t nIndex, bool bWait);
    bool DeletePrecinct(CPrecinct* pPrecinct, bool bWait);

    bool PurgeUnusedPrecincts();
    uint32_t PurgeLRUPrecincts();
    // 0: a precinct is kept (referenced or needed by the header walk); 1: cleared; 2: nothing to clear.
    int32_t ClearPrecincts();
    void DeleteAllPrecincts(bool bLockRows);
    bool AnyReferenced();
    bool CreatePackets();
    uint64_t GetMemorySize() const;
    bool IsRowEmpty(uint32_t nRow);
    void AddRefAll();
    // Calls the function for every precinct present, each row under its lock shared.
    void ForEachPrecinct(const std::function<void(CPrecinct&)>& function);

    uint32_t GetPrecinctCount() const { return m_nPrecinctCount.load(std::memory_order_acquire); }
    uint32_t GetPrecinctsWide() const { return m_nPrecinctsWide; }
    uint32_t GetPrecinctsHigh() const { return m_nPrecinctsHigh; }
    CResolution* GetResolution() const { return m_pResolution; }
    // The calculator, initialised on the map's first precinct.
    ICProgressionOrderPacketCalculator* GetCalculator()
    {
        if (m_pCalculator != nullptr)
            PrepareCalculator();
        return m_pCalculator.get();
    }
    SDK::CSpinRWLockImpl& GetLock() { return *m_Lock; }

    std::unique_ptr<SCreateInfo> m_CreateInfo;
    std::unique_ptr<SDK::CSpinRWLockImpl> m_Lock;
    uint32_t m_nPrecinctsWide = 0;
    uint32_t m_nPrecinctsHigh = 0;
    CResolution* m_pResolution = nullptr;
    std::atomic<uint32_t> m_nPrecinctCount{0};
    // Rows are made on first use: a hostile tile may declare millions of precinct rows. The table
    // changes under m_RowsLock only; a row object lives until the map is cleared under m_Lock held
    // exclusively, so a row found under m_Lock stays valid after m_RowsLock is released.
    std::map<uint32_t, std::unique_ptr<CPrecinctMapRow>> m_Rows;
    std::unique_ptr<SDK::CSpinRWLockImpl> m_RowsLock;
    std::unique_ptr<ICProgressionOrderPacketCalculator> m_pCalculator;
    // 0 not initialised, 1 initialising, 2 ready.
    std::atomic<uint8_t> m_nCalculatorState{0};
    CMutex m_CalculatorMutex;

private:
    void PrepareCalculator();
    bool IsInGrid(uint32_t nColumn, uint32_t nRow) const;
    // The row object of a row inside the grid, or null when the cell lies outside it or the row was
    // never used.
    CPrecinctMapRow* FindRow(uint32_t nColumn, uint32_t nRow) const;
    // The same, making the row when it is missing.
    CPrecinctMapRow* FindOrMakeRow(uint32_t nColumn, uint32_t nRow);
    // The rows made so far, in row order; the caller holds m_Lock.
    std::vector<CPrecinctMapRow*> RowsMade() const;
    void ClearRows(bool bLockRows);
};

}  // namespace QRX::JPC
