#pragma once

// The toolkit's live statistics: five sets of counters that memory accounting, the file objects,
// the views and the block caches change from any thread. Each counter is a cell changed by one
// atomic add or subtract; a counter may have a parent in its set, and every change is applied to
// the counter and then to each ancestor, so parents hold totals. A reader may see a child changed
// before its parent.
//
// The counters are always counted; publishing them goes through the platform's counter provider,
// which on this platform publishes nothing. A failing provider is logged and changes nothing else.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/performance_counter_provider.h"
#include "runtime/wide_text.h"

namespace QRX::SDK {

class CStats {
public:
    // One 32-bit counter: the cell handed to the provider by address, and the parent counter of the
    // same set that receives every change too (null for a root).
    class CRaw32Value {
    public:
        CRaw32Value() = default;
        virtual ~CRaw32Value() = default;
        CRaw32Value(const CRaw32Value&) = delete;
        CRaw32Value& operator=(const CRaw32Value&) = delete;

        std::atomic<uint32_t>* Cell() { return m_pValue; }
        uint32_t Value() const { return m_nValue.load(); }
        CRaw32Value* Parent() const { return m_pParent; }
        void SetParent(CRaw32Value* pParent) { m_pParent = pParent; }

    private:
        std::atomic<uint32_t> m_nValue{0};
        std::atomic<uint32_t>* const m_pValue = &m_nValue;
        CRaw32Value* m_pParent = nullptr;
    };

    // The 64-bit twin of CRaw32Value.
    class CRaw64Value {
    public:
        CRaw64Value() = default;
        virtual ~CRaw64Value() = default;
        CRaw64Value(const CRaw64Value&) = delete;
        CRaw64Value& operator=(const CRaw64Value&) = delete;

        std::atomic<uint64_t>* Cell() { return m_pValue; }
        uint64_t Value() const { return m_nValue.load(); }
        CRaw64Value* Parent() const { return m_pParent; }
        void SetParent(CRaw64Value* pParent) { m_pParent = pParent; }

    private:
        std::atomic<uint64_t> m_nValue{0};
        std::atomic<uint64_t>* const m_pValue = &m_nValue;
        CRaw64Value* m_pParent = nullptr;
    };

    enum class ESet : uint32_t { FileViews, Files, ZOVO, Cache, Apps };

    // A set of counters with ids 1 to Count(), published as one instance per process.
    class CCounterSet {
    public:
        virtual ~CCounterSet();
        CCounterSet(const CCounterSet&) = delete;
        CCounterSet& operator=(const CCounterSet&) = delete;

        // Creates the set's instance under the name and process id and hands every counter's cell
        // to the provider; the results of the hand-over are not checked.
        void Init(platform::ICounterProvider& provider, platform::CounterProviderHandle hProvider,
                  const CWideText& instanceName, uint32_t nProcessId);
        // Deletes the instance, if any; a failure is logged.
        void Fini();
        bool HasInstance() const { return m_hInstance != nullptr; }

        ESet Set() const { return m_eSet; }
        uint32_t Count() const;
        // The template registered with the provider: counter ids, types, sizes and scales.
        const platform::SCounterSetTemplate& Template() const;
        // The id of a counter's parent in this set, 0 for a root or an id outside the set.
        static uint32_t ParentId(ESet eSet, uint32_t nId);

    protected:
        explicit CCounterSet(ESet eSet) : m_eSet(eSet) {}
        // The cell of the counter with this id (1 to Count()).
        virtual void* CellOf(uint32_t nId) = 0;

    private:
        // Hands one counter's cell to the provider under its id.
        void SetCounterRef(uint32_t nId, void* pCell);

        const ESet m_eSet;
        platform::ICounterProvider* m_pProvider = nullptr;
        platform::CounterProviderHandle m_hProvider = nullptr;
        platform::CounterInstanceHandle m_hInstance = nullptr;
    };

    // A set whose counters are all of one width, linked to their parents at construction.
    template <class TValue, uint32_t N>
    class CCounterSetOf : public CCounterSet {
    public:
        // The counter with this id, or null for an id outside 1 to N (the change helpers ignore null).
        TValue* Counter(uint32_t nId) { return nId >= 1 && nId <= N ? &m_Counters[nId - 1] : nullptr; }
        const TValue* Counter(uint32_t nId) const { return nId >= 1 && nId <= N ? &m_Counters[nId - 1] : nullptr; }

    protected:
        explicit CCounterSetOf(ESet eSet) : CCounterSet(eSet)
        {
            for (uint32_t nId = 1; nId <= N; ++nId)
                m_Counters[nId - 1].SetParent(Counter(ParentId(eSet, nId)));
        }
        void* CellOf(uint32_t nId) override { return Counter(nId) ? Counter(nId)->Cell() : nullptr; }

    private:
        std::array<TValue, N> m_Counters;
    };

    class CFileViews final : public CCounterSetOf<CRaw32Value, 6> {
    public:
        static constexpr uint32_t kOpenViews = 1;  // +1 as a view opens a file or joins another view's file, -1 at close
        CFileViews() : CCounterSetOf(ESet::FileViews) {}
    };

    class CFiles final : public CCounterSetOf<CRaw32Value, 12> {
    public:
        static constexpr uint32_t kOpenFiles = 1;     // total of the two below
        static constexpr uint32_t kOpenVavFiles = 5;  // +1 at open, -1 at close
        static constexpr uint32_t kOpenJP2Files = 9;  // +1 at open, -1 at close
        CFiles() : CCounterSetOf(ESet::Files) {}
    };

    class CZOVO final : public CCounterSetOf<CRaw64Value, 18> {
    public:
        // Moved by the VAV block cache as it requests and releases blocks.
        static constexpr uint32_t kBlocksOutstanding = 5;
        static constexpr uint32_t kBlocksCancelled = 6;
        CZOVO() : CCounterSetOf(ESet::ZOVO) {}
    };

    class CCache final : public CCounterSetOf<CRaw64Value, 28> {
    public:
        static constexpr uint32_t kTotalBytes = 1;        // cell-buffer bytes, and every change of its descendants
        static constexpr uint32_t kVavCacheObjects = 8;   // bytes of precinct, cached block and block offset objects
        static constexpr uint32_t kVavBlockData = 9;      // bytes of packed data held by cached blocks
        static constexpr uint32_t kVavCacheOther = 10;    // the third byte count of the VAV caches
        static constexpr uint32_t kVavBlockRequests = 11; // raised by the block cache as it serves block requests
        static constexpr uint32_t kVavBlockCacheHits = 12;
        static constexpr uint32_t kJP2Objects = 17;       // bytes of the JPEG 2000 objects; read as signed
        static constexpr uint32_t kVavPrecincts = 26;     // precinct objects alive
        static constexpr uint32_t kVavCachedBlocks = 28;  // cached block objects alive
        CCache() : CCounterSetOf(ESet::Cache) {}
    };

    class CApps final : public CCounterSetOf<CRaw32Value, 1> {
    public:
        CApps() : CCounterSetOf(ESet::Apps) {}
    };

    CStats() = default;
    // Stops the provider first when it still runs.
    virtual ~CStats();
    CStats(const CStats&) = delete;
    CStats& operator=(const CStats&) = delete;

    // Starts the installed provider and publishes the five sets. Any failure is logged and leaves
    // the sets unpublished; the counters count either way. Does nothing while already started.
    void Init();
    // Deletes the instances and stops the provider; harmless when not started.
    void Fini();
    bool IsPublishing() const { return m_hProvider != nullptr; }

    CFileViews& FileViews() { return m_FileViews; }
    CFiles& Files() { return m_Files; }
    CZOVO& ZOVO() { return m_ZOVO; }
    CCache& Cache() { return m_Cache; }
    CApps& Apps() { return m_Apps; }

    // The value of one counter, for tests and hosts; 0 for an unknown set or id.
    uint64_t Get(ESet eSet, uint32_t nId) const;

    // The executable's file name without a three-letter extension, then " (<process id>)".
    static CWideText GetInstanceName();

    // One sequentially consistent add or subtract on a cell; nothing for a null cell.
    static void Add32(std::atomic<uint32_t>* pCell, uint32_t n)
    {
        if (pCell)
            pCell->fetch_add(n);
    }
    static void Sub32(std::atomic<uint32_t>* pCell, uint32_t n)
    {
        if (pCell)
            pCell->fetch_sub(n);
    }
    static void Add64(std::atomic<uint64_t>* pCell, uint64_t n)
    {
        if (pCell)
            pCell->fetch_add(n);
    }
    static void Sub64(std::atomic<uint64_t>* pCell, uint64_t n)
    {
        if (pCell)
            pCell->fetch_sub(n);
    }

    // The change every user makes: the operation on the counter, then on each parent in turn.
    // Nothing for a null counter.
    //     CStats::Change(stats.Cache().Counter(CStats::CCache::kJP2Objects), CStats::Add64, nBytes);
    static void Change(CRaw32Value* pCounter, void (*pOperation)(std::atomic<uint32_t>*, uint32_t), uint32_t n)
    {
        for (; pCounter; pCounter = pCounter->Parent())
            pOperation(pCounter->Cell(), n);
    }
    static void Change(CRaw64Value* pCounter, void (*pOperation)(std::atomic<uint64_t>*, uint64_t), uint64_t n)
    {
        for (; pCounter; pCounter = pCounter->Parent())
            pOperation(pCounter->Cell(), n);
    }

    // The fixed identifiers under which the provider and the sets are registered.
    static const platform::SCounterGuid kProviderGuid;

private:
    // Sets in the order of their start and stop.
    std::array<CCounterSet*, 5> SetsInStartOrder();
    void StopProvider();

    CFileViews m_FileViews;
    CFiles m_Files;
    CZOVO m_ZOVO;
    CCache m_Cache;
    CApps m_Apps;
    // Kept per object, not per process, so that stopping one statistics object never stops
    // another's provider.
    platform::ICounterProvider* m_pProvider = nullptr;
    platform::CounterProviderHandle m_hProvider = nullptr;
};

}  // namespace QRX::SDK

namespace QRX::detail {

// The instance-name rule applied to an executable path: the part after the last '/', less its last
// four units when they are a dot and three more, then " (<process id>)"; a path without '/' is
// taken whole, without the id; an empty path gives "QRXVav.dllUnknown".
CWideText CounterInstanceName(const std::string& sExecutablePath, uint32_t nProcessId);

}  // namespace QRX::detail
