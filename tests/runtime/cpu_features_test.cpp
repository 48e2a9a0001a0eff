/*
 * Tests CPU feature detection. DecideCpuFeatures turns a CpuidSnapshot of register values into a
 * QRXCpuFeatureRecord, and the tests compare the flags it sets, as name sets from FlagsSet, with
 * tables built by changing one field of ModernProcessor. The global QRXCpuFeatures record is
 * filled before main, and it is checked against the compiler's builtins, the kernel's flags line
 * and CPUID read here. Further tests cover QRXSuppressCpuFeature, which clears one flag and logs
 * through a recording sink, and CCpuFeaturesOverride, which forces flags on the global record for
 * a scope.
 */
#include "runtime/cpu_features.h"

#include <gtest/gtest.h>

#include <cpuid.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/wide_text.h"
#include "tests/support/cpu_features_override.h"

namespace {

using Flag = QRX::detail::CCpuFlag QRXCpuFeatureRecord::*;
using QRX::detail::CpuidSnapshot;

// The flags of a record as a set, so that a failure names every flag that differs.
std::set<std::string> FlagsSet(const QRXCpuFeatureRecord& record)
{
    // Names are matched to kAllCpuFlags by position: the name at position i labels the flag at
    // position i, so reordering one list without the other mislabels every failure.
    static const char* const kNames[] = {"MMX",   "SSE",      "SSE2",     "SSE3",     "SSSE3",
                                         "SSE41", "SSE42",    "SSE4a",    "3DNow",    "ARMiwMMX",
                                         "ARMNEON", "Reserved", "AVX",    "AVX2",     "FMA3"};
    std::set<std::string> names;
    for (size_t i = 0; i < std::size(QRX::detail::kAllCpuFlags); ++i) {
        // Each entry is a pointer to member, applied to the record to read that flag.
        if (record.*QRX::detail::kAllCpuFlags[i])
            names.insert(kNames[i]);
    }
    return names;
}

constexpr uint32_t Bit(unsigned index)
{
    // A mask with only the given bit set, for example Bit(5) is 0x20; the index must be below 32.
    return 1u << index;
}

uint32_t Text4(const char* text)
{
    uint32_t word;
    // Packs four characters into a register word in memory order, as CPUID hands back vendor text;
    // the text needs at least four bytes.
    std::memcpy(&word, text, 4);
    return word;
}

// A recent processor on a system that saves the YMM state: every feature detection looks at.
CpuidSnapshot ModernProcessor()
{
    CpuidSnapshot cpuid;
    // The highest standard leaf is 13, so leaves 1 and 7 are in range. The three words are vendor
    // text, which the decision joins in ebx, edx, ecx order to give the twelve characters that
    // ClearsOldFlagsAndFillsVendorAndCache expects.
    cpuid.leaf0 = {13, Text4("Genu"), Text4("ntel"), Text4("ineI")};
    // Leaf 1 ECX bits: 0 SSE3, 9 SSSE3, 12 FMA3, 19 SSE41, 20 SSE42, 27 OSXSAVE and 28 AVX, as
    // EachBitSetsItsOwnFlag confirms one at a time.
    cpuid.leaf1.ecx = Bit(0) | Bit(9) | Bit(12) | Bit(19) | Bit(20) | Bit(27) | Bit(28);
    // Bit 5 of leaf 7 EBX is the AVX2 bit.
    cpuid.leaf7.ebx = Bit(5);
    // The highest extended leaf, high enough to reach extended leaves 1 and 6.
    cpuid.extLeaf0.eax = 0x80000008;
    cpuid.extLeaf1.ecx = Bit(6);
    // 3DNow is reported only when both bit 31 and bit 30 are set.
    cpuid.extLeaf1.edx = Bit(31) | Bit(30);
    // Cache description with the size in KB in the upper 16 bits and the line size in the low
    // bits: here 1024 KB and 64-byte lines, the values the record is later checked for.
    cpuid.extLeaf6.ecx = (1024u << 16) | 64u;
    // XCR0 with its three low bits set. The table's values 0x1, 0x3 and 0x5 each drop the SSE or
    // the AVX state bit, and each loses AVX, AVX2 and FMA3.
    cpuid.xcr0 = 0x7;
    return cpuid;
}

std::set<std::string> Decide(const CpuidSnapshot& cpuid)
{
    QRXCpuFeatureRecord record;
    // A fresh record for each call, so the set shows only what this snapshot decides.
    QRX::detail::DecideCpuFeatures(cpuid, record);
    return FlagsSet(record);
}

TEST(CpuFeatureDetection, DecisionTable)
{
    using Names = std::set<std::string>;
    // MMX, SSE, SSE2 and Reserved never appear, because detection never sets them.
    const Names everything = {"SSE3", "SSSE3", "SSE41", "SSE42", "SSE4a", "3DNow", "AVX", "AVX2", "FMA3"};
    const Names withoutYmm = {"SSE3", "SSSE3", "SSE41", "SSE42", "SSE4a", "3DNow"};
    struct Case {
        const char* name;
        void (*change)(CpuidSnapshot&);
        Names expected;
    };
    const Case cases[] = {
        {"all features", [](CpuidSnapshot&) {}, everything},
        // The system does not save the YMM state: 256-bit instructions would fault.
        {"OSXSAVE clear", [](CpuidSnapshot& c) { c.leaf1.ecx &= ~Bit(27); }, withoutYmm},
        {"XCR0 without SSE and AVX state", [](CpuidSnapshot& c) { c.xcr0 = 0x1; }, withoutYmm},
        {"XCR0 without AVX state", [](CpuidSnapshot& c) { c.xcr0 = 0x3; }, withoutYmm},
        {"XCR0 without SSE state", [](CpuidSnapshot& c) { c.xcr0 = 0x5; }, withoutYmm},
        {"leaf 7 beyond the highest leaf", [](CpuidSnapshot& c) { c.leaf0.eax = 6; },
         {"SSE3", "SSSE3", "SSE41", "SSE42", "SSE4a", "3DNow", "AVX", "FMA3"}},
        {"only leaf 0", [](CpuidSnapshot& c) { c.leaf0.eax = 0; }, {"SSE4a", "3DNow"}},
        {"no extended leaves", [](CpuidSnapshot& c) { c.extLeaf0.eax = 0x80000000; },
         {"SSE3", "SSSE3", "SSE41", "SSE42", "AVX", "AVX2", "FMA3"}},
        {"3DNow needs both bits", [](CpuidSnapshot& c) { c.extLeaf1.edx = Bit(31); },
         {"SSE3", "SSSE3", "SSE41", "SSE42", "SSE4a", "AVX", "AVX2", "FMA3"}},
    };
    // A leaf limit of 6 hides leaf 7, so only AVX2 is lost. A limit of 0 hides leaf 1 as well,
    // leaving only SSE4a and 3DNow from the extended leaf. An extended limit of 0x80000000 hides
    // extended leaf 1 and drops just those two.
    for (const Case& c : cases) {
        // A fresh snapshot for each case, so one case's change does not leak into the next.
        CpuidSnapshot cpuid = ModernProcessor();
        c.change(cpuid);
        EXPECT_EQ(Decide(cpuid), c.expected) << c.name;
    }
}

TEST(CpuFeatureDetection, EachBitSetsItsOwnFlag)
{
    struct Case {
        uint32_t leaf1Ecx;
        uint32_t leaf7Ebx;
        uint32_t extLeaf1Ecx;
        uint32_t extLeaf1Edx;
        const char* flag;
    };
    // Each row sets only the bits one flag needs. FMA3 and AVX also need OSXSAVE (bit 27). AVX2
    // needs OSXSAVE and the leaf 7 bit but not the AVX bit. The result must therefore be exactly
    // that one name.
    const Case cases[] = {
        {Bit(0), 0, 0, 0, "SSE3"},
        {Bit(9), 0, 0, 0, "SSSE3"},
        {Bit(19), 0, 0, 0, "SSE41"},
        {Bit(20), 0, 0, 0, "SSE42"},
        {Bit(12) | Bit(27), 0, 0, 0, "FMA3"},
        {Bit(28) | Bit(27), 0, 0, 0, "AVX"},
        {Bit(27), Bit(5), 0, 0, "AVX2"},
        {0, 0, Bit(6), 0, "SSE4a"},
        {0, 0, 0, Bit(31) | Bit(30), "3DNow"},
    };
    for (const Case& c : cases) {
        CpuidSnapshot cpuid;
        // The leaf limits just reach leaf 7 and extended leaf 1, and XCR0 saves the SSE and AVX
        // state, so only the case bits vary.
        cpuid.leaf0.eax = 7;
        cpuid.leaf1.ecx = c.leaf1Ecx;
        cpuid.leaf7.ebx = c.leaf7Ebx;
        cpuid.extLeaf0.eax = 0x80000001;
        cpuid.extLeaf1.ecx = c.extLeaf1Ecx;
        cpuid.extLeaf1.edx = c.extLeaf1Edx;
        cpuid.xcr0 = 0x7;
        EXPECT_EQ(Decide(cpuid), std::set<std::string>{c.flag}) << c.flag;
    }
}

TEST(CpuFeatureDetection, ClearsOldFlagsAndFillsVendorAndCache)
{
    QRXCpuFeatureRecord record;
    // Every flag starts set, so a flag still set afterwards would show that the decision does not
    // clear old state.
    for (Flag flag : QRX::detail::kAllCpuFlags)
        (record.*flag).Set(true);
    // Filling the buffer with 'x' and no terminator checks that the decision writes its own
    // terminator.
    std::memset(record.m_szVendor, 'x', sizeof record.m_szVendor);

    CpuidSnapshot cpuid = ModernProcessor();
    cpuid.leaf1.ecx = 0;  // no OSXSAVE either, so no AVX2
    QRX::detail::DecideCpuFeatures(cpuid, record);

    // Only the extended leaf 1 features survive, because all of leaf 1 ECX is zero.
    EXPECT_EQ(FlagsSet(record), (std::set<std::string>{"SSE4a", "3DNow"}));
    EXPECT_STREQ(record.m_szVendor, "GenuineIntel");
    // Byte 31 lies well past the twelve vendor characters yet must be zero, so the decision clears
    // the rest of the buffer, not just the byte after the text.
    EXPECT_EQ(record.m_szVendor[31], '\0');
    EXPECT_EQ(record.m_nL2CacheLineSize, 64u);
    EXPECT_EQ(record.m_nL2CacheSizeKB, 1024u);
}

TEST(CpuFeatureDetection, RecordIsFilledBeforeMain)
{
    // QRXCpuFeatures is filled during static initialization, so the vendor text is already present
    // when the tests run.
    EXPECT_NE(QRXCpuFeatures.m_szVendor[0], '\0');
    EXPECT_GT(QRXCpuFeatures.m_nPhysicalMemorySize, 0u);
    // Physical memory is reported in whole multiples of 0x400000 bytes.
    EXPECT_EQ(QRXCpuFeatures.m_nPhysicalMemorySize % 0x400000, 0u);
    // Never set by detection; later kernels rely on it.
    EXPECT_FALSE(QRXCpuFeatures.m_bMMX);
    EXPECT_FALSE(QRXCpuFeatures.m_bSSE);
    EXPECT_FALSE(QRXCpuFeatures.m_bSSE2);
    EXPECT_FALSE(QRXCpuFeatures.m_bReserved);
    // A null record yields null.
    EXPECT_EQ(QRXDetectCpuFeatures(nullptr), nullptr);
}

// CPUID read here, apart from the toolkit's own reading.
QRX::detail::CpuidRegisters CpuidLeaf(uint32_t leaf)
{
    QRX::detail::CpuidRegisters r;
    // __get_cpuid fails for a leaf above the highest the processor reports; the zeroed registers
    // then read as no features.
    if (!__get_cpuid(leaf, &r.eax, &r.ebx, &r.ecx, &r.edx))
        return {};
    return r;
}

// The compiler's run-time detection reads the same CPUID bits and, like ours, reports AVX, AVX2 and
// FMA only when the system saves the YMM state. It does not report 3DNow!, whose two bits the test
// reads itself.
TEST(CpuFeatureDetection, AgreesWithTheCompilersDetection)
{
    // Fills the data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    // Extended leaf 1 EDX, for the two 3DNow bits that the builtin does not cover.
    const uint32_t extended = CpuidLeaf(0x80000001u).edx;
    struct Pair {
        Flag flag;
        bool offered;
        const char* name;
    };
    const Pair pairs[] = {
        {&QRXCpuFeatureRecord::m_bSSE3, __builtin_cpu_supports("sse3") != 0, "sse3"},
        {&QRXCpuFeatureRecord::m_bSSSE3, __builtin_cpu_supports("ssse3") != 0, "ssse3"},
        {&QRXCpuFeatureRecord::m_bSSE41, __builtin_cpu_supports("sse4.1") != 0, "sse4.1"},
        {&QRXCpuFeatureRecord::m_bSSE42, __builtin_cpu_supports("sse4.2") != 0, "sse4.2"},
        {&QRXCpuFeatureRecord::m_bSSE4a, __builtin_cpu_supports("sse4a") != 0, "sse4a"},
        {&QRXCpuFeatureRecord::m_bAVX, __builtin_cpu_supports("avx") != 0, "avx"},
        {&QRXCpuFeatureRecord::m_bAVX2, __builtin_cpu_supports("avx2") != 0, "avx2"},
        {&QRXCpuFeatureRecord::m_bFMA3, __builtin_cpu_supports("fma") != 0, "fma"},
        {&QRXCpuFeatureRecord::m_b3DNow, (extended & Bit(31)) != 0 && (extended & Bit(30)) != 0,
         "3dnow (CPUID 0x80000001 EDX bits 31 and 30)"},
    };
    for (const Pair& pair : pairs)
        EXPECT_EQ(static_cast<bool>(QRXCpuFeatures.*pair.flag), pair.offered) << pair.name;
}

// The kernel lists nothing that CPUID lacks, so whatever it lists must be detected. The converse does
// not hold: the kernel leaves out features it does not use or has turned off (a hypervisor's guest
// kernel may omit sse4a that CPUID announces), so an unlisted feature may still be detected.
TEST(CpuFeatureDetection, DetectsEveryFeatureTheKernelLists)
{
    // Only the first flags line is read, the one for the first processor listed.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::set<std::string> listed;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            // The words after the colon are the kernel's flag names.
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string word; words >> word;)
                listed.insert(word);
            break;
        }
    }
    // Without a flags line, for example on a system without /proc, there is nothing to compare.
    if (listed.empty())
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";

    struct Pair {
        Flag flag;
        std::vector<std::string> kernelNames;  // all listed: the feature is there
    };
    // SSE3 appears under the kernel name pni. 3DNow is checked only when both 3dnow and 3dnowext
    // are listed.
    const Pair pairs[] = {
        {&QRXCpuFeatureRecord::m_bSSE3, {"pni"}},        {&QRXCpuFeatureRecord::m_bSSSE3, {"ssse3"}},
        {&QRXCpuFeatureRecord::m_bSSE41, {"sse4_1"}},    {&QRXCpuFeatureRecord::m_bSSE42, {"sse4_2"}},
        {&QRXCpuFeatureRecord::m_bSSE4a, {"sse4a"}},     {&QRXCpuFeatureRecord::m_b3DNow, {"3dnow", "3dnowext"}},
        {&QRXCpuFeatureRecord::m_bAVX, {"avx"}},         {&QRXCpuFeatureRecord::m_bAVX2, {"avx2"}},
        {&QRXCpuFeatureRecord::m_bFMA3, {"fma"}},
    };
    for (const Pair& pair : pairs) {
        const bool bAllListed = std::all_of(pair.kernelNames.begin(), pair.kernelNames.end(),
                                            [&](const std::string& name) { return listed.count(name) > 0; });
        // A feature that is not fully listed goes unchecked, because the kernel may omit what
        // CPUID offers.
        if (bAllListed) {
            EXPECT_TRUE(QRXCpuFeatures.*pair.flag) << pair.kernelNames.front();
        }
    }
}

// The brand text comes from CPUID leaves 0x80000002 to 0x80000004, padded with blanks. The model name
// in /proc/cpuinfo is no oracle for it: a hypervisor may hand the guest kernel another name.
TEST(CpuFeatureDetection, BrandTextIsTheTrimmedCpuidText)
{
    std::string expected;
    // Leaves 0x80000002 to 0x80000004 exist only if the highest extended leaf reaches 0x80000004.
    // Otherwise expected stays empty, and the brand must be empty too.
    if (CpuidLeaf(0x80000000u).eax >= 0x80000004u) {
        // 48 bytes of text from three leaves of 16 bytes each, plus a zero byte so the string ends
        // even if the text fills all 48.
        char brand[49] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            const QRX::detail::CpuidRegisters r = CpuidLeaf(0x80000002u + i);
            const uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
            std::memcpy(brand + 16 * i, words, sizeof words);
        }
        // Copies only up to the first zero byte.
        expected = brand;
        const char* const kPadding = " \t\r\n";
        // For text that is all padding, find_first_not_of gives npos; std::min turns that into the
        // whole length, so erase clears the text instead of throwing.
        expected.erase(0, std::min(expected.size(), expected.find_first_not_of(kPadding)));
        // If nothing is left, npos + 1 wraps to 0 and erase clears everything.
        expected.erase(expected.find_last_not_of(kPadding) + 1);
    }
    QRX::CWideText brand = QRXGetCpuBrandString();
    EXPECT_EQ(std::string(brand.ToUtf8()), expected);
}

// Keeps every message logged while the test runs.
class RecordingSink : public QRX::ILogSink {
public:
    struct Message {
        std::u16string category;
        uint32_t level;
        std::u16string text;
    };

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    // Narrow messages are ignored; the suppression messages are checked in UTF-16.
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t* category, uint32_t level, const char16_t* text) override
    {
        // Stores copies of the category and text, so they outlive the caller's buffers.
        messages.push_back({category, level, text});
    }

    std::vector<Message> messages;
};

class CpuFeatureSuppression : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Enabled before it is installed, so the very first message is kept.
        m_Sink.SetEnabled(true);
        QRXLogSetSink(&m_Sink);
    }
    // Uninstalls the sink before m_Sink is destroyed along with the fixture.
    void TearDown() override { QRXLogSetSink(nullptr); }

    RecordingSink m_Sink;
};

TEST_F(CpuFeatureSuppression, ClearsAndLogsOnlyTheFlagOfTheLowestKnownBit)
{
    struct Case {
        uint32_t mask;
        const char* cleared;         // null: nothing
        const char16_t* logged;      // null: nothing
    };
    // Mask bit i stands for one flag: 0 MMX, 1 SSE, 2 SSE2, 3 SSE3, 4 SSSE3, 5 SSE41, 6 SSE42, 7
    // SSE4a, 8 AVX, 9 AVX2, 10 FMA3, 11 ARMiwMMX, 12 ARMNEON, 13 3DNow. Only the lowest known bit
    // that is set counts: 0x300 has bits 8 and 9 and clears only AVX, 0x6 clears only SSE, and
    // 0x4000 or 0xFFFFC000 name no known bit and change nothing.
    const Case cases[] = {
        {0x300, "AVX", u"Supressing AVX CPU Enhancement"},
        {0x4000, nullptr, nullptr},
        {0x0, nullptr, nullptr},
        {0xFFFFC000, nullptr, nullptr},
        {0x1, "MMX", u"Supressing MMX CPU Enhancement"},
        {0x6, "SSE", u"Supressing SSE CPU Enhancement"},
        {0x4, "SSE2", u"Supressing SSE2 CPU Enhancement"},
        {0x8, "SSE3", u"Supressing SSE3 CPU Enhancement"},
        {0x10, "SSSE3", u"Supressing SSSE3 CPU Enhancement"},
        {0x20, "SSE41", u"Supressing SSE41 CPU Enhancement"},
        {0x40, "SSE42", u"Supressing SSE42 CPU Enhancement"},
        {0x80, "SSE4a", u"Supressing SSE4a CPU Enhancement"},
        {0x200, "AVX2", u"Supressing AVX2 CPU Enhancement"},
        {0x400, "FMA3", u"Supressing FMA3 CPU Enhancement"},
        {0x800, "ARMiwMMX", u"Supressing ARM iwMMX CPU Enhancement"},
        {0x1000, "ARMNEON", u"Supressing ARM NEON CPU Enhancement"},
        {0x2000, "3DNow", u"Supressing 3D Now CPU Enhancement"},
        {0xFFFFFFFF, "MMX", u"Supressing MMX CPU Enhancement"},
    };
    for (const Case& c : cases) {
        QRXCpuFeatureRecord record;
        for (Flag flag : QRX::detail::kAllCpuFlags)
            (record.*flag).Set(true);
        // The expected result is every flag except the one the case clears.
        std::set<std::string> expected = FlagsSet(record);
        if (c.cleared)
            expected.erase(c.cleared);
        // Messages from earlier cases are dropped, so the count below covers this call only.
        m_Sink.messages.clear();

        QRXSuppressCpuFeature(&record, c.mask);

        EXPECT_EQ(FlagsSet(record), expected) << std::hex << c.mask;
        if (!c.logged) {
            EXPECT_TRUE(m_Sink.messages.empty()) << std::hex << c.mask;
            continue;
        }
        // ASSERT stops the test before an empty list is indexed.
        ASSERT_EQ(m_Sink.messages.size(), 1u) << std::hex << c.mask;
        EXPECT_EQ(m_Sink.messages[0].text, c.logged);
        // Each suppression logs exactly one message, at level 20000 in the codec category.
        EXPECT_EQ(m_Sink.messages[0].level, 20000u);
        EXPECT_EQ(m_Sink.messages[0].category, QRXLogCategoryCodec);
    }
    m_Sink.messages.clear();
    // A null record changes nothing and logs nothing.
    QRXSuppressCpuFeature(nullptr, 0x100);
    EXPECT_TRUE(m_Sink.messages.empty());
}

TEST(CpuFeaturesOverride, ForcesFlagsForItsScopeOnly)
{
    // The detected flags are saved to show that the record returns to them.
    const std::set<std::string> detected = FlagsSet(QRXCpuFeatures);
    {
        QRX::test::CCpuFeaturesOverride outer;
        outer.ClearAll();
        EXPECT_TRUE(FlagsSet(QRXCpuFeatures).empty());
        {
            QRX::test::CCpuFeaturesOverride inner;
            // Set returns the override, so calls can be chained.
            inner.Set(&QRXCpuFeatureRecord::m_bSSE3, true).Set(&QRXCpuFeatureRecord::m_bSSE41, true);
            EXPECT_EQ(FlagsSet(QRXCpuFeatures), (std::set<std::string>{"SSE3", "SSE41"}));
        }
        // Leaving the inner scope restores the cleared state that the outer override set, not the
        // detected one, so overrides nest.
        EXPECT_TRUE(FlagsSet(QRXCpuFeatures).empty());
    }
    // The outer override then restores the detected flags.
    EXPECT_EQ(FlagsSet(QRXCpuFeatures), detected);
}

}  // namespace
