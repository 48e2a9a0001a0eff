/*
 * Checks CStats in two halves. The first half compares every counter change against SetFacts, a
 * separate table of each set's size, width, parent links and scale. It proves that a change
 * reaches exactly the counter and its ancestors and that parents hold totals. It also shows that
 * null and out-of-range targets are ignored and how process instance names are built. The second
 * half installs CRecordingProvider and CCapturingSink through the fixture, so Init and Fini talk
 * to a recorder; the tests check the five registered templates, the published cells, the stop on
 * destruction, and the log lines and continued counting when the provider fails or throws.
 */
#include "runtime/performance_counters.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"

namespace {

using QRX::SDK::CStats;
using ESet = CStats::ESet;
namespace platform = QRX::platform;

// Expected layout of one counter set. Counter ids run from 1 to nCounters, and an id missing from
// parents has no parent.
struct SetFacts {
    ESet eSet;
    const char* pszName;
    uint32_t nCounters;
    bool b64;
    std::map<uint32_t, uint32_t> parents;  // child id -> parent id, as the layout lists them
    // Ids whose published scale is -8. Every other counter of a 64-bit set expects -1, and every
    // 32-bit counter expects 0.
    std::set<uint32_t> scaleMinus8;        // 64-bit sets only
};

const std::vector<SetFacts>& AllSets()
{
    // One entry per set. In the memory set, for example, 9 maps to 8 and 8 maps to 1, so a change
    // to 9 must reach 9, 8 and 1.
    static const std::vector<SetFacts> sets = {
        {ESet::FileViews, "views", 6, false, {{3, 1}, {4, 2}, {5, 1}, {6, 2}}, {}},
        {ESet::Files, "files", 12, false,
         {{5, 1}, {6, 2}, {7, 3}, {8, 4}, {9, 1}, {10, 2}, {11, 3}, {12, 4}}, {}},
        {ESet::ZOVO, "streaming", 18, true,
         {{7, 1}, {8, 2}, {9, 3}, {10, 4}, {11, 5}, {12, 6}, {13, 1}, {14, 2}, {15, 3}, {16, 4}, {17, 5}, {18, 6}},
         {1, 7, 13}},
        {ESet::Cache, "memory", 28, true,
         {{8, 1}, {9, 8}, {10, 8}, {11, 2}, {12, 3}, {13, 4}, {14, 4}, {15, 6}, {16, 7},
          {17, 1}, {18, 17}, {19, 17}, {20, 2}, {21, 3}, {22, 4}, {23, 4}, {24, 6}, {25, 7}},
         {1, 8, 9, 10, 17, 18, 19}},
        {ESet::Apps, "applications", 1, false, {}, {}},
    };
    return sets;
}

const SetFacts& FactsOf(ESet eSet)
{
    for (const SetFacts& facts : AllSets())
        if (facts.eSet == eSet)
            return facts;
    // No entry matched and a reference cannot be returned, so the lookup throws.
    throw std::logic_error("unknown set");
}

// The counter and its ancestors.
std::set<uint32_t> Chain(const SetFacts& facts, uint32_t nId)
{
    std::set<uint32_t> chain;
    // Follows parent links until an id has none; the loop ends because the table holds no cycles.
    // For files id 9 the result is {9, 1}.
    for (;;) {
        chain.insert(nId);
        auto parent = facts.parents.find(nId);
        if (parent == facts.parents.end())
            return chain;
        nId = parent->second;
    }
}

// Applies the change walk to one counter of any set.
void Walk(CStats& stats, ESet eSet, uint32_t nId, bool bAdd, uint64_t n)
{
    switch (eSet) {
    case ESet::FileViews:
        // The 32-bit sets take a uint32_t amount, so n is narrowed; the tests pass only small
        // amounts.
        CStats::Change(stats.FileViews().Counter(nId), bAdd ? CStats::Add32 : CStats::Sub32, static_cast<uint32_t>(n));
        break;
    case ESet::Files:
        CStats::Change(stats.Files().Counter(nId), bAdd ? CStats::Add32 : CStats::Sub32, static_cast<uint32_t>(n));
        break;
    case ESet::ZOVO: CStats::Change(stats.ZOVO().Counter(nId), bAdd ? CStats::Add64 : CStats::Sub64, n); break;
    case ESet::Cache: CStats::Change(stats.Cache().Counter(nId), bAdd ? CStats::Add64 : CStats::Sub64, n); break;
    case ESet::Apps:
        CStats::Change(stats.Apps().Counter(nId), bAdd ? CStats::Add32 : CStats::Sub32, static_cast<uint32_t>(n));
        break;
    }
}

TEST(PerformanceCounters, EveryChangeReachesExactlyTheCounterAndItsAncestors)
{
    for (const SetFacts& facts : AllSets()) {
        for (uint32_t nId = 1; nId <= facts.nCounters; ++nId) {
            // A fresh CStats per counter keeps earlier changes from showing up. Counting needs no
            // Init.
            CStats stats;
            Walk(stats, facts.eSet, nId, true, 7);
            const std::set<uint32_t> chain = Chain(facts, nId);
            // Expects 7 on the chain and 0 elsewhere, which catches both a missed ancestor and a
            // stray write to a sibling.
            for (uint32_t nOther = 1; nOther <= facts.nCounters; ++nOther)
                EXPECT_EQ(stats.Get(facts.eSet, nOther), chain.count(nOther) ? 7u : 0u)
                    << facts.pszName << " change of " << nId << ", counter " << nOther;
            // Subtracting the same amount must walk the same chain and bring every counter back to
            // zero.
            Walk(stats, facts.eSet, nId, false, 7);
            for (uint32_t nOther = 1; nOther <= facts.nCounters; ++nOther)
                EXPECT_EQ(stats.Get(facts.eSet, nOther), 0u) << facts.pszName << " undo of " << nId;
        }
    }
}

TEST(PerformanceCounters, ParentsHoldTotalsOfTheirChildren)
{
    CStats stats;
    // Two kinds of open file under one total; one closes again.
    Walk(stats, ESet::Files, CStats::CFiles::kOpenVavFiles, true, 1);
    Walk(stats, ESet::Files, CStats::CFiles::kOpenJP2Files, true, 1);
    Walk(stats, ESet::Files, CStats::CFiles::kOpenJP2Files, true, 1);
    Walk(stats, ESet::Files, CStats::CFiles::kOpenVavFiles, false, 1);
    // kOpenFiles gets 1 + 1 + 1 − 1 = 2 through both children, while kOpenVavFiles nets 0 and
    // kOpenJP2Files keeps 2.
    EXPECT_EQ(stats.Get(ESet::Files, CStats::CFiles::kOpenFiles), 2u);
    EXPECT_EQ(stats.Get(ESet::Files, CStats::CFiles::kOpenVavFiles), 0u);
    EXPECT_EQ(stats.Get(ESet::Files, CStats::CFiles::kOpenJP2Files), 2u);

    // Block data counts in the cache objects' counter and in the memory total.
    Walk(stats, ESet::Cache, CStats::CCache::kVavBlockData, true, 4096);
    Walk(stats, ESet::Cache, CStats::CCache::kVavCacheObjects, true, 104);
    Walk(stats, ESet::Cache, CStats::CCache::kJP2Objects, true, 928);
    // Block data's 4096 reaches the cache objects counter as its parent. JP2's 928 reaches only
    // the total, giving 4096 + 104 + 928 = 5128 at the root.
    EXPECT_EQ(stats.Get(ESet::Cache, CStats::CCache::kVavCacheObjects), 4096u + 104u);
    EXPECT_EQ(stats.Get(ESet::Cache, CStats::CCache::kTotalBytes), 4096u + 104u + 928u);
}

TEST(PerformanceCounters, NullCellsAndUnknownCountersAreIgnored)
{
    // The static adders and Change must accept null cells without touching memory; the test passes
    // if none of them crashes.
    CStats::Add32(nullptr, 1);
    CStats::Sub32(nullptr, 1);
    CStats::Add64(nullptr, 1);
    CStats::Sub64(nullptr, 1);
    CStats::Change(static_cast<CStats::CRaw32Value*>(nullptr), CStats::Add32, 1);
    CStats::Change(static_cast<CStats::CRaw64Value*>(nullptr), CStats::Add64, 1);

    CStats stats;
    // Counter returns null for id 0 and for ids past the set size: 28 in the memory set and 1 in
    // the applications set.
    EXPECT_EQ(stats.Cache().Counter(0), nullptr);
    EXPECT_EQ(stats.Cache().Counter(29), nullptr);
    EXPECT_EQ(stats.Apps().Counter(2), nullptr);
    // Walk hands the null counter to Change, which must do nothing, so counter 1 stays 0.
    Walk(stats, ESet::Cache, 29, true, 5);  // nothing to change
    EXPECT_EQ(stats.Get(ESet::Cache, 1), 0u);
    EXPECT_EQ(stats.Get(ESet::Cache, 29), 0u);
    // An enum value outside the five sets reads as 0 rather than failing.
    EXPECT_EQ(stats.Get(static_cast<ESet>(99), 1), 0u);
}

TEST(PerformanceCounters, CellsWrapAsUnsignedValues)
{
    // The adders work on any atomic cell of the right width, so bare atomics suffice here.
    std::atomic<uint32_t> cell32{0};
    std::atomic<uint64_t> cell64{0};
    // 0 − 1 wraps to 0xFFFFFFFF, and 0 − 5 wraps to 2^64 − 5, which reads as -5 when taken as
    // signed. Adding 2 and 5 then wraps both cells to 1 and 0.
    CStats::Sub32(&cell32, 1);
    CStats::Sub64(&cell64, 5);
    EXPECT_EQ(cell32.load(), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<int64_t>(cell64.load()), -5);
    CStats::Add32(&cell32, 2);
    CStats::Add64(&cell64, 5);
    EXPECT_EQ(cell32.load(), 1u);
    EXPECT_EQ(cell64.load(), 0u);
}

TEST(PerformanceCounterInstanceName, FollowsTheNamingRule)
{
    struct Case {
        const char* pszPath;
        uint32_t nProcessId;
        std::u16string expected;
    };
    // The cases show the rule. Take the part after the last '/', drop a final four-character
    // suffix starting with a dot, and append the process id in parentheses. A path without '/' is
    // used whole and without the id, and an empty path gives a fixed name.
    const Case cases[] = {
        {"/usr/bin/viewer", 42, u"viewer (42)"},
        {"/opt/tool/viewer.bin", 7, u"viewer (7)"},        // a dot and three characters go
        {"/opt/tool/viewer.tar.gz", 7, u"viewer.tar.gz (7)"},  // ".gz" is not four characters
        {"/opt/tool/abc", 1, u"abc (1)"},                  // shorter than four
        {"/opt/tool/.abc", 1, u" (1)"},
        {"/x/Sp\xC3\xA4t.exe", 4294967295u, u"Sp\u00E4t (4294967295)"},  // decoded as UTF-8 first
        {"relative.exe", 5, u"relative.exe"},              // no directory: whole, without the id
        {"", 5, u"QRXVav.dllUnknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::u16string(QRX::detail::CounterInstanceName(c.pszPath, c.nProcessId).c_str()), c.expected)
            << c.pszPath;
}

TEST(PerformanceCounterInstanceName, NamesThisProcess)
{
    // The expected name is built from the literal runtime_tests and this process's id, so the test
    // executable must carry that name.
    const std::string expected = "runtime_tests (" + std::to_string(::getpid()) + ")";
    EXPECT_STREQ(CStats::GetInstanceName().ToUtf8(), expected.c_str());
}

// ---- the provider path ----

struct Registration {
    // A copy of one RegisterSet call, kept so the templates can be checked after Init returns.
    platform::SCounterGuid setGuid;
    platform::SCounterGuid providerGuid;
    uint32_t nInstanceType;
    // The template's counter records, copied out of its array, nCounters of them.
    std::vector<platform::SCounterInfo> counters;
};

// Records what it is given; each step can be made to fail.
class CRecordingProvider : public platform::ICounterProvider {
public:
    // Status that Start returns; any non-zero value also yields a null provider handle.
    uint32_t nStartStatus = 0;
    // -1 matches no index, so by default every registration succeeds.
    int nFailRegistration = -1;  // index of the registration that fails
    // Returned only by the failing registration; the failure tests expect this status to appear
    // verbatim in the log line.
    uint32_t nRegisterStatus = 87;
    uint32_t nDeleteStatus = 0;
    bool bThrowAtStart = false;

    std::vector<Registration> registrations;
    std::vector<std::pair<platform::SCounterGuid, std::u16string>> instances;
    std::vector<uint32_t> instanceIds;
    // Keyed by instance handle as well as id, because each of the five sets reuses ids from 1.
    std::map<std::pair<void*, uint32_t>, void*> refs;  // (instance, counter id) -> cell
    int nDeleted = 0;
    int nStopped = 0;
    bool bStarted = false;

    uint32_t Start(const platform::SCounterGuid& providerGuid, platform::CounterProviderHandle* phProvider) override
    {
        // Lets a test check that Init survives an exception from the provider.
        if (bThrowAtStart)
            throw std::runtime_error("provider broke");
        m_providerGuid = providerGuid;
        *phProvider = nStartStatus == 0 ? this : nullptr;
        bStarted = nStartStatus == 0;
        return nStartStatus;
    }
    uint32_t RegisterSet(platform::CounterProviderHandle hProvider, const platform::SCounterSetTemplate& t) override
    {
        EXPECT_EQ(hProvider, this);
        registrations.push_back({t.setGuid, t.providerGuid, t.nInstanceType, {t.pCounters, t.pCounters + t.nCounters}});
        // Indexes count from 0 in call order, so index 4 is the fifth and last template.
        return static_cast<int>(registrations.size()) - 1 == nFailRegistration ? nRegisterStatus : 0;
    }
    platform::CounterInstanceHandle CreateInstance(platform::CounterProviderHandle, const platform::SCounterGuid& setGuid,
                                                   const char16_t* pszName, uint32_t nInstanceId) override
    {
        instances.emplace_back(setGuid, pszName);
        instanceIds.push_back(nInstanceId);
        // Each instance gets a distinct heap byte as its handle. m_handles keeps these bytes
        // alive, so the handles stay unique and valid as keys in refs.
        m_handles.push_back(std::make_unique<char>());
        return m_handles.back().get();
    }
    uint32_t SetCounterRef(platform::CounterProviderHandle, platform::CounterInstanceHandle hInstance, uint32_t nId,
                           void* pCell) override
    {
        refs[{hInstance, nId}] = pCell;
        return 0;
    }
    uint32_t DeleteInstance(platform::CounterProviderHandle, platform::CounterInstanceHandle) override
    {
        ++nDeleted;
        // nDeleteStatus lets a test make every deletion fail.
        return nDeleteStatus;
    }
    uint32_t Stop(platform::CounterProviderHandle hProvider) override
    {
        EXPECT_EQ(hProvider, this);
        ++nStopped;
        bStarted = false;
        return 0;
    }

    platform::SCounterGuid m_providerGuid{};

private:
    std::vector<std::unique_ptr<char>> m_handles;
};

// Keeps what the wide sink is given.
class CCapturingSink : public QRX::ILogSink {
public:
    struct Line {
        std::u16string category;
        uint32_t nLevel;
        std::u16string text;
    };
    std::vector<Line> lines;

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    // Reports every category and level as enabled, so no line is filtered out before Write.
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    // Only the wide overload records, so ExpectOneLogLine sees just what arrives through it.
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t* pCategory, uint32_t nLevel, const char16_t* pText) override
    {
        lines.push_back({pCategory, nLevel, pText});
    }
};

class CounterProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed in SetUp, so the recorder is in place before a test body calls Init.
        platform::SetCounterProvider(&m_Provider);
        m_Sink.SetEnabled(true);
        QRXLogSetSink(&m_Sink);
    }
    void TearDown() override
    {
        // Clears the sink and the provider, so no later code reaches these members after the
        // fixture is destroyed.
        QRXLogSetSink(nullptr);
        platform::SetCounterProvider(nullptr);
    }

    std::vector<CStats::CCounterSet*> SetsOf(CStats& stats)
    {
        // The five sets in declaration order, for checks that apply to all of them.
        return {&stats.FileViews(), &stats.Files(), &stats.ZOVO(), &stats.Cache(), &stats.Apps()};
    }

    void ExpectOneLogLine(const std::u16string& text)
    {
        // ASSERT stops the test on a wrong count, so lines[0] is never read from an empty vector.
        ASSERT_EQ(m_Sink.lines.size(), 1u);
        EXPECT_EQ(m_Sink.lines[0].category, QRXLogCategoryCodec);
        EXPECT_EQ(m_Sink.lines[0].nLevel, 30000u);
        EXPECT_EQ(m_Sink.lines[0].text, text);
    }

    CRecordingProvider m_Provider;
    CCapturingSink m_Sink;
};

TEST_F(CounterProviderTest, RegistersTheFiveTemplatesInOrder)
{
    CStats stats;
    stats.Init();
    EXPECT_TRUE(stats.IsPublishing());
    EXPECT_TRUE(m_Sink.lines.empty());

    // Registration order differs from the order of AllSets, so each record is matched to its set
    // through FactsOf.
    const ESet order[] = {ESet::Cache, ESet::Files, ESet::FileViews, ESet::ZOVO, ESet::Apps};
    // Template sizes are 40 + 32 × 28 = 936 for memory, 424 for 12 counters, 232 for 6, 616 for 18
    // and 72 for 1.
    const std::map<ESet, size_t> templateBytes = {
        {ESet::Cache, 936}, {ESet::Files, 424}, {ESet::FileViews, 232}, {ESet::ZOVO, 616}, {ESet::Apps, 72}};
    ASSERT_EQ(m_Provider.registrations.size(), 5u);
    std::set<std::vector<uint8_t>> guids;
    // Compares GUIDs by their raw bytes, so a std::set can detect duplicates without an ordering
    // on the GUID type.
    auto bytesOf = [](const platform::SCounterGuid& g) {
        const auto* p = reinterpret_cast<const uint8_t*>(&g);
        return std::vector<uint8_t>(p, p + sizeof(g));
    };
    guids.insert(bytesOf(m_Provider.m_providerGuid));
    for (size_t i = 0; i < 5; ++i) {
        const Registration& r = m_Provider.registrations[i];
        const SetFacts& facts = FactsOf(order[i]);
        SCOPED_TRACE(facts.pszName);
        guids.insert(bytesOf(r.setGuid));
        EXPECT_TRUE(r.providerGuid == CStats::kProviderGuid);
        EXPECT_EQ(r.nInstanceType, 2u);
        ASSERT_EQ(r.counters.size(), facts.nCounters);
        // The standard record layout: 40 bytes for the set, 32 per counter.
        EXPECT_EQ(40 + 32 * r.counters.size(), templateBytes.at(order[i]));
        for (uint32_t k = 0; k < r.counters.size(); ++k) {
            const platform::SCounterInfo& c = r.counters[k];
            // Counter ids in each template run 1..n in record order.
            EXPECT_EQ(c.nId, k + 1);
            EXPECT_EQ(c.nType, facts.b64 ? 0x00010100u : 0x00010000u);
            EXPECT_EQ(c.nSize, facts.b64 ? 8u : 4u);
            EXPECT_EQ(c.nAttributes, 1u);
            EXPECT_EQ(c.nDetailLevel, 100u);
            EXPECT_EQ(c.nOffset, 0u);
            // For example, memory id 8 expects -8 and memory id 11 expects -1, while every files
            // counter expects 0.
            EXPECT_EQ(c.nScale, !facts.b64 ? 0 : facts.scaleMinus8.count(c.nId) ? -8 : -1) << "id " << c.nId;
        }
    }
    EXPECT_EQ(guids.size(), 6u);  // provider and five sets, all different
}

TEST_F(CounterProviderTest, PublishesEveryCounterCellUnderItsId)
{
    CStats stats;
    stats.Init();
    // All five instances must be named after this process and carry its pid as their instance id.
    const std::u16string name = CStats::GetInstanceName().c_str();
    ASSERT_EQ(m_Provider.instances.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m_Provider.instances[i].second, name);
        EXPECT_EQ(m_Provider.instanceIds[i], static_cast<uint32_t>(::getpid()));
    }
    for (CStats::CCounterSet* pSet : SetsOf(stats))
        EXPECT_TRUE(pSet->HasInstance());
    // One reference per counter of every set: 6 + 12 + 18 + 28 + 1 = 65.
    EXPECT_EQ(m_Provider.refs.size(), 6u + 12u + 18u + 28u + 1u);
    // The cell handed over for the JPEG 2000 memory is the one the walk changes.
    CStats::Change(stats.Cache().Counter(CStats::CCache::kJP2Objects), CStats::Add64, 928);
    int nFound = 0;
    for (const auto& [key, pCell] : m_Provider.refs)
        if (key.second == CStats::CCache::kJP2Objects && pCell == stats.Cache().Counter(17)->Cell()) {
            EXPECT_EQ(static_cast<std::atomic<uint64_t>*>(pCell)->load(), 928u);
            ++nFound;
        }
    EXPECT_EQ(nFound, 1);

    stats.Fini();
    // Fini deletes the five instances and stops the provider once.
    EXPECT_EQ(m_Provider.nDeleted, 5);
    EXPECT_EQ(m_Provider.nStopped, 1);
    EXPECT_FALSE(stats.IsPublishing());
    for (CStats::CCounterSet* pSet : SetsOf(stats))
        EXPECT_FALSE(pSet->HasInstance());
    stats.Fini();  // a second stop does nothing
    EXPECT_EQ(m_Provider.nStopped, 1);
}

TEST_F(CounterProviderTest, DestructionStopsARunningProvider)
{
    {
        CStats stats;
        stats.Init();
        stats.Init();  // already started: nothing more
    }
    // Registering again on the second Init would leave 10 records. Destruction without Fini still
    // deletes five instances and stops the provider once.
    EXPECT_EQ(m_Provider.registrations.size(), 5u);
    EXPECT_EQ(m_Provider.nDeleted, 5);
    EXPECT_EQ(m_Provider.nStopped, 1);
}

TEST_F(CounterProviderTest, FailuresAreLoggedAndTheCountersStillCount)
{
    struct Case {
        const char* pszWhat;
        uint32_t nStartStatus;
        int nFailRegistration;
        std::u16string log;
        int nStops;
    };
    // A failed start logs its status and never stops the provider. A refused template after a
    // successful start logs the refusing status and stops the provider once.
    const Case cases[] = {
        {"start fails", 5, -1, u"CStats::Init(): CounterInitialize returned 5", 0},
        {"first template refused", 0, 0, u"CStats::Init(): CounterInitialize returned 87", 1},
        {"last template refused", 0, 4, u"CStats::Init(): CounterInitialize returned 87", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // A fresh provider per case, so counts from one case do not carry into the next.
        CRecordingProvider provider;
        provider.nStartStatus = c.nStartStatus;
        provider.nFailRegistration = c.nFailRegistration;
        platform::SetCounterProvider(&provider);
        m_Sink.lines.clear();
        {
            CStats stats;
            stats.Init();
            EXPECT_FALSE(stats.IsPublishing());
            ExpectOneLogLine(c.log);
            // Even when only the last template is refused, no instance is ever created.
            EXPECT_TRUE(provider.instances.empty());
            for (CStats::CCounterSet* pSet : SetsOf(stats))
                EXPECT_FALSE(pSet->HasInstance());
            EXPECT_EQ(provider.nStopped, c.nStops);

            // Publishing failed, but the counters still count: 64 added to block data reaches the
            // memory total.
            CStats::Change(stats.Cache().Counter(CStats::CCache::kVavBlockData), CStats::Add64, 64);
            EXPECT_EQ(stats.Get(ESet::Cache, CStats::CCache::kTotalBytes), 64u);
        }
        // The destructor must not stop again a provider that Init already stopped or never
        // started.
        EXPECT_EQ(provider.nStopped, c.nStops);  // nothing more to stop
        EXPECT_EQ(provider.nDeleted, 0);
        // Points the platform back at the fixture's provider before the local one is destroyed at
        // the end of the iteration.
        platform::SetCounterProvider(&m_Provider);
    }
}

TEST_F(CounterProviderTest, AThrowingProviderIsLogged)
{
    // Start throws. Init must catch the exception, log it once and leave the counters working.
    m_Provider.bThrowAtStart = true;
    CStats stats;
    stats.Init();
    EXPECT_FALSE(stats.IsPublishing());
    ExpectOneLogLine(u"CStats::Init(): CounterInitialize threw an exception. Performance counters will not be available.");
    CStats::Change(stats.FileViews().Counter(CStats::CFileViews::kOpenViews), CStats::Add32, 1);
    EXPECT_EQ(stats.Get(ESet::FileViews, CStats::CFileViews::kOpenViews), 1u);
}

TEST_F(CounterProviderTest, AFailedInstanceDeletionIsLogged)
{
    // Every DeleteInstance returns 6, so each of the five sets logs one line, and Fini still stops
    // the provider.
    m_Provider.nDeleteStatus = 6;
    CStats stats;
    stats.Init();
    stats.Fini();
    ASSERT_EQ(m_Sink.lines.size(), 5u);
    for (const CCapturingSink::Line& line : m_Sink.lines) {
        EXPECT_EQ(line.nLevel, 30000u);
        EXPECT_EQ(line.text, u"CStats::CCounterSet::Fini(): PerfDeleteInstance returned 6");
    }
    EXPECT_EQ(m_Provider.nStopped, 1);
}

}  // namespace
