/*
 * Publishes the toolkit's statistics as five platform performance-counter sets and names each
 * counter instance after the process. Each set is described at compile time by a template built
 * from its parents table, whose length fixes its counter count. kTemplates and kParents follow
 * ESet order, which Template and ParentId index by. CStats::Init starts the provider, registers
 * every set, then creates one instance per set and points each counter at its cell; Fini undoes
 * this in the same set order. A failure anywhere is logged and leaves the counters unavailable,
 * without an error reaching the caller.
 */
#include "runtime/performance_counters.h"

#include "runtime/format_engine.h"
#include "runtime/log.h"

namespace QRX::SDK {

namespace {

using platform::SCounterGuid;
using platform::SCounterInfo;
using ESet = CStats::ESet;

constexpr SCounterGuid kProvider = {0x9a65d83c, 0xdbb8, 0x492a, {0x86, 0xa8, 0x19, 0xcb, 0x18, 0x74, 0x38, 0x70}};
constexpr SCounterGuid kFileViewsSet = {0xc4056e3f, 0x597d, 0x43b3, {0x92, 0x47, 0x82, 0x77, 0xcc, 0xf7, 0x33, 0x5f}};
constexpr SCounterGuid kFilesSet = {0xcedaff0c, 0x0d72, 0x41a7, {0xa1, 0x99, 0x88, 0xf3, 0xb6, 0xd3, 0x4c, 0xe2}};
constexpr SCounterGuid kZOVOSet = {0xe65cc9ed, 0xd3cb, 0x4b2b, {0x9e, 0x97, 0xde, 0x6e, 0xe6, 0x5e, 0xa1, 0xa9}};
constexpr SCounterGuid kCacheSet = {0x671366b6, 0x191b, 0x4fe3, {0x9f, 0xb2, 0xa9, 0xee, 0xb3, 0x7d, 0x4a, 0x09}};
constexpr SCounterGuid kAppsSet = {0x548d20da, 0xda90, 0x481d, {0xa3, 0x66, 0x1b, 0x30, 0x0f, 0xd0, 0x6a, 0xa5}};

// Parent id of each counter, at index id - 1; 0 for a root.
constexpr uint8_t kFileViewsParents[] = {0, 0, 1, 2, 1, 2};
constexpr uint8_t kFilesParents[] = {0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4};
constexpr uint8_t kZOVOParents[] = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6};
// In the cache set, for example, ids 9 and 10 hang under id 8, which hangs under id 1, and ids 26
// to 28 are roots.
constexpr uint8_t kCacheParents[] = {0, 0, 0, 0, 0, 0, 0, 1, 8, 8, 2, 3, 4, 4,
                                     6, 7, 1, 17, 17, 2, 3, 4, 4, 6, 7, 0, 0, 0};
constexpr uint8_t kAppsParents[] = {0};

// Counters of the 64-bit sets shown at scale -8 (byte totals); the others of those sets use -1,
// and the 32-bit sets 0.
constexpr uint32_t kZOVOScaleMinus8[] = {1, 7, 13};
constexpr uint32_t kCacheScaleMinus8[] = {1, 8, 9, 10, 17, 18, 19};

template <size_t N, size_t M>
constexpr std::array<SCounterInfo, N> WideCounters(const uint32_t (&scaleMinus8)[M])
{
    std::array<SCounterInfo, N> counters{};
    // Ids run from 1 to N and land at index id - 1. In the ZOVO set, ids 1, 7 and 13 get scale -8
    // and the other fifteen get -1.
    for (uint32_t nId = 1; nId <= N; ++nId) {
        int32_t nScale = -1;
        for (uint32_t nCoarse : scaleMinus8)
            if (nCoarse == nId)
                nScale = -8;
        // Each wide counter is a large raw count registered by reference with width 8; the narrow
        // counters below differ only in type, width 4 and scale 0.
        counters[nId - 1] = {nId, platform::PERF_COUNTER_LARGE_RAWCOUNT, platform::kCounterAttributeByReference,
                             8, platform::kCounterDetailNovice, nScale, 0};
    }
    return counters;
}

template <size_t N>
constexpr std::array<SCounterInfo, N> NarrowCounters()
{
    std::array<SCounterInfo, N> counters{};
    for (uint32_t nId = 1; nId <= N; ++nId)
        counters[nId - 1] = {nId, platform::PERF_COUNTER_RAWCOUNT, platform::kCounterAttributeByReference,
                             4, platform::kCounterDetailNovice, 0, 0};
    return counters;
}

constexpr auto kFileViewsCounters = NarrowCounters<std::size(kFileViewsParents)>();
constexpr auto kFilesCounters = NarrowCounters<std::size(kFilesParents)>();
constexpr auto kZOVOCounters = WideCounters<std::size(kZOVOParents)>(kZOVOScaleMinus8);
constexpr auto kCacheCounters = WideCounters<std::size(kCacheParents)>(kCacheScaleMinus8);
constexpr auto kAppsCounters = NarrowCounters<std::size(kAppsParents)>();

template <size_t N>
constexpr platform::SCounterSetTemplate MakeTemplate(const SCounterGuid& setGuid,
                                                     const std::array<SCounterInfo, N>& counters)
{
    // Every set uses the same provider GUID and allows multiple instances.
    return {setGuid, kProvider, platform::kCounterSetMultipleInstances, counters.data(), static_cast<uint32_t>(N)};
}

// Indexed by ESet.
constexpr platform::SCounterSetTemplate kTemplates[] = {
    MakeTemplate(kFileViewsSet, kFileViewsCounters), MakeTemplate(kFilesSet, kFilesCounters),
    MakeTemplate(kZOVOSet, kZOVOCounters),           MakeTemplate(kCacheSet, kCacheCounters),
    MakeTemplate(kAppsSet, kAppsCounters),
};
constexpr const uint8_t* kParents[] = {kFileViewsParents, kFilesParents, kZOVOParents, kCacheParents, kAppsParents};

constexpr char16_t kUnknownInstanceName[] = u"QRXVav.dllUnknown";

}  // namespace

const platform::SCounterGuid CStats::kProviderGuid = kProvider;

// ---- counter sets ----

CStats::CCounterSet::~CCounterSet() = default;

uint32_t CStats::CCounterSet::Count() const
{
    return Template().nCounters;
}

const platform::SCounterSetTemplate& CStats::CCounterSet::Template() const
{
    return kTemplates[static_cast<uint32_t>(m_eSet)];
}

uint32_t CStats::CCounterSet::ParentId(ESet eSet, uint32_t nId)
{
    const uint32_t nSet = static_cast<uint32_t>(eSet);
    // An unknown set or an id outside 1 to the set's count gives 0, the same as a root;
    // ParentId(Cache, 9) reads kCacheParents[8] and returns 8.
    if (nSet >= std::size(kTemplates) || nId < 1 || nId > kTemplates[nSet].nCounters)
        return 0;
    return kParents[nSet][nId - 1];
}

void CStats::CCounterSet::Init(platform::ICounterProvider& provider, platform::CounterProviderHandle hProvider,
                               const CWideText& instanceName, uint32_t nProcessId)
{
    m_pProvider = &provider;
    m_hProvider = hProvider;
    m_hInstance = provider.CreateInstance(hProvider, Template().setGuid, instanceName.c_str(), nProcessId);
    // Without an instance no counter references are set, and Fini later finds a null handle and
    // does nothing.
    if (!m_hInstance)
        return;
    for (uint32_t nId = 1; nId <= Count(); ++nId)
        SetCounterRef(nId, CellOf(nId));
}

void CStats::CCounterSet::SetCounterRef(uint32_t nId, void* pCell)
{
    (void)m_pProvider->SetCounterRef(m_hProvider, m_hInstance, nId, pCell);
}

void CStats::CCounterSet::Fini()
{
    if (!m_hInstance)
        return;
    const platform::CounterInstanceHandle hInstance = m_hInstance;
    // The handle is cleared before deletion, so a second Fini, such as the one from the
    // destructor, returns at once.
    m_hInstance = nullptr;
    const uint32_t nStatus = m_pProvider->DeleteInstance(m_hProvider, hInstance);
    if (nStatus != 0)
        QRXLog(QRXLogCategoryCodec, 30000, u"CStats::CCounterSet::Fini(): PerfDeleteInstance returned %lu", nStatus);
}

// ---- statistics object ----

CStats::~CStats()
{
    Fini();
}

std::array<CStats::CCounterSet*, 5> CStats::SetsInStartOrder()
{
    return {&m_Cache, &m_Files, &m_FileViews, &m_ZOVO, &m_Apps};
}

void CStats::Init()
{
    // A started provider makes a repeated Init a no-op; after a failed start m_pProvider is null
    // again, so a later Init tries anew.
    if (m_pProvider)
        return;
    try {
        platform::ICounterProvider& provider = platform::CurrentCounterProvider();
        platform::CounterProviderHandle hProvider = nullptr;
        uint32_t nStatus = provider.Start(kProviderGuid, &hProvider);
        if (nStatus == 0) {
            m_pProvider = &provider;
            m_hProvider = hProvider;
            // Sets register in a fixed order; the first failing registration ends the loop and
            // stops the provider, so no set instance is created.
            for (CCounterSet* pSet : SetsInStartOrder()) {
                nStatus = provider.RegisterSet(hProvider, pSet->Template());
                if (nStatus != 0)
                    break;
            }
            if (nStatus != 0)
                StopProvider();
        }
        if (nStatus != 0) {
            QRXLog(QRXLogCategoryCodec, 30000, u"CStats::Init(): CounterInitialize returned %lu", nStatus);
            return;
        }
        // Instances are created only after all five sets are registered, and all get the same name
        // and process id.
        const CWideText instanceName = GetInstanceName();
        const uint32_t nProcessId = platform::CurrentProcessId();
        for (CCounterSet* pSet : SetsInStartOrder())
            pSet->Init(provider, hProvider, instanceName, nProcessId);
    } catch (...) {
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CStats::Init(): CounterInitialize threw an exception. Performance counters will not be available.");
    }
}

void CStats::Fini()
{
    try {
        for (CCounterSet* pSet : SetsInStartOrder())
            pSet->Fini();
        StopProvider();
    } catch (...) {
        // Clears the provider without calling Stop, so that StopProvider in a later Fini returns
        // at once.
        m_pProvider = nullptr;
        m_hProvider = nullptr;
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CStats::Fini(): Finalization threw an exception, probably because initialization failed in the first "
               u"place.");
    }
}

void CStats::StopProvider()
{
    if (!m_pProvider)
        return;
    platform::ICounterProvider* pProvider = m_pProvider;
    // m_pProvider is cleared before Stop so that StopProvider returns early if reached again;
    // m_hProvider is kept until Stop has used it.
    m_pProvider = nullptr;
    (void)pProvider->Stop(m_hProvider);
    m_hProvider = nullptr;
}

uint64_t CStats::Get(ESet eSet, uint32_t nId) const
{
    // A null counter pointer reads as 0.
    auto valueOf = [](const auto* pCounter) -> uint64_t { return pCounter ? pCounter->Value() : 0; };
    switch (eSet) {
    case ESet::FileViews: return valueOf(m_FileViews.Counter(nId));
    case ESet::Files: return valueOf(m_Files.Counter(nId));
    case ESet::ZOVO: return valueOf(m_ZOVO.Counter(nId));
    case ESet::Cache: return valueOf(m_Cache.Counter(nId));
    case ESet::Apps: return valueOf(m_Apps.Counter(nId));
    }
    return 0;
}

CWideText CStats::GetInstanceName()
{
    return detail::CounterInstanceName(platform::ProcessExecutablePath(), platform::CurrentProcessId());
}

}  // namespace QRX::SDK

namespace QRX::detail {

CWideText CounterInstanceName(const std::string& sExecutablePath, uint32_t nProcessId)
{
    if (sExecutablePath.empty())
        return CWideText(SDK::kUnknownInstanceName);
    const size_t nSlash = sExecutablePath.rfind('/');
    // A path with no "/" is used whole, with no trimming and no process id.
    if (nSlash == std::string::npos)
        return CWideText(sExecutablePath.c_str());

    std::u16string sName = CWideText(sExecutablePath.c_str() + nSlash + 1).c_str();
    // Removes a four-unit extension such as ".exe" only when its dot is fourth from the end;
    // "/opt/app/viewer.bin" with process 42 gives "viewer (42)".
    if (sName.size() >= 4 && sName[sName.size() - 4] == u'.')
        sName.resize(sName.size() - 4);
    char16_t suffix[32];
    Format(suffix, std::size(suffix), u" (%lu)", nProcessId);
    return CWideText(sName + suffix);
}

}  // namespace QRX::detail
