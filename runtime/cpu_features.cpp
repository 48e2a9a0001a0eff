/*
 * Reads the processor's CPUID leaves and XCR0 into a snapshot, turns that snapshot into the flags,
 * cache figures and vendor of a feature record, and fills the process-wide record before the
 * initialisers of other translation units run. ReadCpuid alone touches the hardware;
 * DecideCpuFeatures works only on the snapshot, and QRXDetectCpuFeatures chains the two and adds
 * the physical memory size. QRXSuppressCpuFeature later clears single flags through a table of
 * member pointers. QRXGetCpuBrandString queries the brand leaves afresh on each call.
 */
#include "runtime/cpu_features.h"

#include <cpuid.h>

#include <cstring>
#include <string>
#include <string_view>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/wide_text.h"

// Filled by DetectProcessorAtLoad below; zero until then.
QRXCpuFeatureRecord QRXCpuFeatures;

namespace QRX::detail {

namespace {

constexpr uint32_t kExtendedBase = 0x80000000u;

bool Bit(uint32_t value, unsigned index)
{
    return ((value >> index) & 1u) != 0;
}

// When the intrinsic reports the leaf as unavailable, all four registers come back zero, so
// callers see every feature bit clear.
CpuidRegisters Cpuid(uint32_t leaf)
{
    CpuidRegisters r;
    if (!__get_cpuid_count(leaf, 0, &r.eax, &r.ebx, &r.ecx, &r.edx))
        return {};
    return r;
}

uint64_t ReadXcr0()
{
    // ECX 0 selects XCR0; the instruction returns it split across EDX (high) and EAX (low).
    uint32_t low = 0;
    uint32_t high = 0;
    // xgetbv by opcode keeps this translation unit free of target attributes.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Blanks, tabs, carriage returns and line feeds around the brand text are padding, not name. They
// are all ASCII, so the narrow text can be trimmed before it is widened.
std::string_view TrimBrandPadding(std::string_view text)
{
    constexpr std::string_view kPadding = " \t\r\n";
    const size_t first = text.find_first_not_of(kPadding);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(kPadding);
    // Example: "  ab \n" gives first 2 and last 3, so the result is "ab"; all-padding or empty
    // text gives an empty view.
    return text.substr(first, last - first + 1);
}

}  // namespace

CpuidSnapshot ReadCpuid()
{
    // Leaves not read stay zero. The XCR0 test below relies on this: with no leaf 1, the OSXSAVE
    // bit reads 0 and xgetbv is never run.
    CpuidSnapshot snapshot;
    snapshot.leaf0 = Cpuid(0);
    const uint32_t highestLeaf = snapshot.leaf0.eax;
    if (highestLeaf >= 1)
        snapshot.leaf1 = Cpuid(1);
    if (highestLeaf >= 7)
        snapshot.leaf7 = Cpuid(7);
    // xgetbv faults unless the system has enabled XSAVE, which OSXSAVE reports.
    if (Bit(snapshot.leaf1.ecx, 27))
        snapshot.xcr0 = ReadXcr0();

    snapshot.extLeaf0 = Cpuid(kExtendedBase);
    const uint32_t highestExtended = snapshot.extLeaf0.eax;
    if (highestExtended >= kExtendedBase + 1)
        snapshot.extLeaf1 = Cpuid(kExtendedBase + 1);
    if (highestExtended >= kExtendedBase + 6)
        snapshot.extLeaf6 = Cpuid(kExtendedBase + 6);
    return snapshot;
}

void DecideCpuFeatures(const CpuidSnapshot& cpuid, QRXCpuFeatureRecord& record)
{
    // Every flag is cleared first, so a reused record keeps nothing from an earlier decision.
    // Flags that no branch below sets (MMX, SSE, SSE2, the ARM pair, reserved) stay 0.
    for (CCpuFlag QRXCpuFeatureRecord::*flag : kAllCpuFlags)
        (record.*flag).Set(false);
    record.m_nL2CacheLineSize = 0;
    record.m_nL2CacheSizeKB = 0;
    std::memset(record.m_szVendor, 0, sizeof record.m_szVendor);

    // The twelve vendor bytes are in EBX, EDX, ECX order. The memset above leaves the other twenty
    // bytes zero, so the name is always terminated.
    std::memcpy(record.m_szVendor + 0, &cpuid.leaf0.ebx, 4);
    std::memcpy(record.m_szVendor + 4, &cpuid.leaf0.edx, 4);
    std::memcpy(record.m_szVendor + 8, &cpuid.leaf0.ecx, 4);

    const uint32_t highestLeaf = cpuid.leaf0.eax;
    const uint32_t features = highestLeaf >= 1 ? cpuid.leaf1.ecx : 0;
    // Bits 1 and 2 of XCR0 must both be set. Example: xcr0 = 7 gives 7 & 6 = 6, so YMM is saved;
    // xcr0 = 3 gives 2, so AVX, AVX2 and FMA3 stay off even when their CPUID bits are set.
    const bool ymmSaved = Bit(features, 27) && (cpuid.xcr0 & 6) == 6;

    record.m_bSSE3.Set(Bit(features, 0));
    record.m_bSSSE3.Set(Bit(features, 9));
    record.m_bSSE41.Set(Bit(features, 19));
    record.m_bSSE42.Set(Bit(features, 20));
    record.m_bFMA3.Set(ymmSaved && Bit(features, 12));
    record.m_bAVX.Set(ymmSaved && Bit(features, 28));
    if (highestLeaf >= 7)
        record.m_bAVX2.Set(ymmSaved && Bit(cpuid.leaf7.ebx, 5));

    const uint32_t highestExtended = cpuid.extLeaf0.eax;
    if (highestExtended >= kExtendedBase + 1) {
        record.m_bSSE4a.Set(Bit(cpuid.extLeaf1.ecx, 6));
        // The flag needs both bit 31 and bit 30 of EDX.
        record.m_b3DNow.Set(Bit(cpuid.extLeaf1.edx, 31) && Bit(cpuid.extLeaf1.edx, 30));
    }
    if (highestExtended >= kExtendedBase + 6) {
        // ECX holds the line size in its low byte and the size in KB in its top 16 bits. Example:
        // ECX = 0x02006140 gives a 0x40 = 64-byte line and 0x200 = 512 KB.
        record.m_nL2CacheLineSize = cpuid.extLeaf6.ecx & 0xFFu;
        record.m_nL2CacheSizeKB = cpuid.extLeaf6.ecx >> 16;
    }
}

}  // namespace QRX::detail

QRXCpuFeatureRecord* QRXDetectCpuFeatures(QRXCpuFeatureRecord* pRecord)
{
    // A null record is returned as is, with no CPUID read.
    if (!pRecord)
        return pRecord;
    // The SSE3 bit is trusted as it is: probing the instruction would need a SIGILL handler, and no
    // x86-64 processor that lacks the bit runs SSE3 code anyway.
    QRX::detail::DecideCpuFeatures(QRX::detail::ReadCpuid(), *pRecord);
    pRecord->m_nPhysicalMemorySize = static_cast<uint64_t>(QRXPhysicalMemorySize64());
    return pRecord;
}

namespace {

struct SuppressibleFeature {
    uint32_t nBit;
    QRX::detail::CCpuFlag QRXCpuFeatureRecord::*flag;
    const char16_t* pszLogText;
};

// Bits ascend, so the first entry whose bit is in the mask is the lowest set bit. Example: mask
// 0x300 clears only AVX, and AVX2 needs a second call with 0x200.
constexpr SuppressibleFeature kSuppressible[] = {
    {0x1, &QRXCpuFeatureRecord::m_bMMX, u"Supressing MMX CPU Enhancement"},
    {0x2, &QRXCpuFeatureRecord::m_bSSE, u"Supressing SSE CPU Enhancement"},
    {0x4, &QRXCpuFeatureRecord::m_bSSE2, u"Supressing SSE2 CPU Enhancement"},
    {0x8, &QRXCpuFeatureRecord::m_bSSE3, u"Supressing SSE3 CPU Enhancement"},
    {0x10, &QRXCpuFeatureRecord::m_bSSSE3, u"Supressing SSSE3 CPU Enhancement"},
    {0x20, &QRXCpuFeatureRecord::m_bSSE41, u"Supressing SSE41 CPU Enhancement"},
    {0x40, &QRXCpuFeatureRecord::m_bSSE42, u"Supressing SSE42 CPU Enhancement"},
    {0x80, &QRXCpuFeatureRecord::m_bSSE4a, u"Supressing SSE4a CPU Enhancement"},
    {0x100, &QRXCpuFeatureRecord::m_bAVX, u"Supressing AVX CPU Enhancement"},
    {0x200, &QRXCpuFeatureRecord::m_bAVX2, u"Supressing AVX2 CPU Enhancement"},
    {0x400, &QRXCpuFeatureRecord::m_bFMA3, u"Supressing FMA3 CPU Enhancement"},
    {0x800, &QRXCpuFeatureRecord::m_bARMiwMMX, u"Supressing ARM iwMMX CPU Enhancement"},
    {0x1000, &QRXCpuFeatureRecord::m_bARMNEON, u"Supressing ARM NEON CPU Enhancement"},
    {0x2000, &QRXCpuFeatureRecord::m_b3DNow, u"Supressing 3D Now CPU Enhancement"},
};

// Runs before the C++ initialisers of other translation units (priority 101), so that any of them
// that reads the record, such as the row alignment of cell buffers, sees it filled.
__attribute__((constructor(101))) void DetectProcessorAtLoad()
{
    QRXDetectCpuFeatures(&QRXCpuFeatures);
}

}  // namespace

void QRXSuppressCpuFeature(QRXCpuFeatureRecord* pRecord, uint32_t nMask)
{
    if (!pRecord)
        return;
    for (const SuppressibleFeature& feature : kSuppressible) {
        if ((nMask & feature.nBit) == 0)
            continue;
        // The entry's text is passed through "%ls", so nothing in it is read as a format.
        QRXLog(QRXLogCategoryCodec, 20000, u"%ls", feature.pszLogText);
        (pRecord->*feature.flag).Set(false);
        return;
    }
}

QRX::CWideText QRXGetCpuBrandString()
{
    try {
        // 64 zeroed bytes hold the 48 brand bytes plus terminating zeros. When the leaves are
        // missing the buffer stays empty and the result is empty text.
        char brand[64] = {};
        const QRX::detail::CpuidRegisters highest = QRX::detail::Cpuid(0x80000000u);
        if (highest.eax >= 0x80000004u) {
            for (uint32_t i = 0; i < 3; ++i) {
                const QRX::detail::CpuidRegisters r = QRX::detail::Cpuid(0x80000002u + i);
                const uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
                // Each of the three leaves 0x80000002 to 0x80000004 gives 16 bytes in EAX, EBX,
                // ECX, EDX order, at offsets 0, 16 and 32.
                std::memcpy(brand + 16 * i, words, sizeof words);
            }
        }
        // The array becomes a view up to its first zero byte, so trailing zeros are never part of
        // the text.
        const std::string trimmed(QRX::detail::TrimBrandPadding(brand));
        return QRX::CWideText(trimmed.c_str());
    } catch (...) {
        return QRX::CWideText();
    }
}
