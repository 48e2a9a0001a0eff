#pragma once

#include <atomic>
#include <cstdint>

namespace QRX {
class CWideText;
}

namespace QRX::detail {

// One processor flag, 0 or 1. Every kernel reads it without a lock and the suppression may clear it
// while they run, so it is a relaxed atomic byte; copies read and write it the same way.
class CCpuFlag {
public:
    constexpr CCpuFlag() noexcept = default;
    CCpuFlag(const CCpuFlag& other) noexcept : m_nValue(other.Get()) {}
    CCpuFlag& operator=(const CCpuFlag& other) noexcept
    {
        Set(other.Get() != 0);
        return *this;
    }

    uint8_t Get() const noexcept { return m_nValue.load(std::memory_order_relaxed); }
    void Set(bool bOn) noexcept { m_nValue.store(bOn ? 1 : 0, std::memory_order_relaxed); }
    explicit operator bool() const noexcept { return Get() != 0; }

private:
    std::atomic<uint8_t> m_nValue{0};
};

static_assert(sizeof(CCpuFlag) == 1, "a processor flag is one byte");

}  // namespace QRX::detail

// The processor's features as the vector paths see them. MMX, SSE, SSE2 and the two ARM flags are
// never set by detection: code paths that need one of them alone are not taken.
struct QRXCpuFeatureRecord {
    QRX::detail::CCpuFlag m_bMMX;
    QRX::detail::CCpuFlag m_bSSE;
    QRX::detail::CCpuFlag m_bSSE2;
    QRX::detail::CCpuFlag m_bSSE3;
    QRX::detail::CCpuFlag m_bSSSE3;
    QRX::detail::CCpuFlag m_bSSE41;
    QRX::detail::CCpuFlag m_bSSE42;
    QRX::detail::CCpuFlag m_bSSE4a;
    QRX::detail::CCpuFlag m_b3DNow;
    QRX::detail::CCpuFlag m_bARMiwMMX;
    QRX::detail::CCpuFlag m_bARMNEON;
    QRX::detail::CCpuFlag m_bReserved;  // always 0
    QRX::detail::CCpuFlag m_bAVX;
    QRX::detail::CCpuFlag m_bAVX2;
    QRX::detail::CCpuFlag m_bFMA3;
    uint64_t m_nPhysicalMemorySize = 0;  // bytes, rounded up to 4 MiB
    uint32_t m_nL2CacheLineSize = 0;     // bytes
    uint32_t m_nL2CacheSizeKB = 0;
    char m_szVendor[32] = {};            // CPUID leaf 0: EBX, EDX, ECX, then zeros
};

// The process-wide record, filled before main by the translation unit that defines it.
extern QRXCpuFeatureRecord QRXCpuFeatures;

// Fills the record from the processor and returns it; null is ignored.
QRXCpuFeatureRecord* QRXDetectCpuFeatures(QRXCpuFeatureRecord* pRecord);

// Clears the one flag selected by the lowest feature bit of the mask (0x1 MMX ... 0x2000 3DNow),
// logging what it does; a mask without any of those bits does nothing.
void QRXSuppressCpuFeature(QRXCpuFeatureRecord* pRecord, uint32_t nMask);

// The processor's brand text, trimmed; empty when the processor does not give one.
QRX::CWideText QRXGetCpuBrandString();

namespace QRX::detail {

// Every flag of the record, in record order.
inline constexpr CCpuFlag QRXCpuFeatureRecord::*kAllCpuFlags[] = {
    &QRXCpuFeatureRecord::m_bMMX,      &QRXCpuFeatureRecord::m_bSSE,      &QRXCpuFeatureRecord::m_bSSE2,
    &QRXCpuFeatureRecord::m_bSSE3,     &QRXCpuFeatureRecord::m_bSSSE3,    &QRXCpuFeatureRecord::m_bSSE41,
    &QRXCpuFeatureRecord::m_bSSE42,    &QRXCpuFeatureRecord::m_bSSE4a,    &QRXCpuFeatureRecord::m_b3DNow,
    &QRXCpuFeatureRecord::m_bARMiwMMX, &QRXCpuFeatureRecord::m_bARMNEON, &QRXCpuFeatureRecord::m_bReserved,
    &QRXCpuFeatureRecord::m_bAVX,      &QRXCpuFeatureRecord::m_bAVX2,     &QRXCpuFeatureRecord::m_bFMA3,
};

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

// The CPUID leaves (subleaf 0) and the XCR0 register that detection looks at. Leaves beyond the
// highest one the processor reports are left zero by ReadCpuid and ignored by DecideCpuFeatures.
struct CpuidSnapshot {
    CpuidRegisters leaf0;       // highest standard leaf, vendor
    CpuidRegisters leaf1;       // feature bits
    CpuidRegisters leaf7;       // extended feature bits
    CpuidRegisters extLeaf0;    // 0x80000000: highest extended leaf
    CpuidRegisters extLeaf1;    // 0x80000001
    CpuidRegisters extLeaf6;    // 0x80000006: second-level cache
    uint64_t xcr0 = 0;          // read only when the system has enabled XSAVE (OSXSAVE)
};

CpuidSnapshot ReadCpuid();

// The decision table: sets the flags, the cache fields and the vendor of the record from the
// register values alone, so that it can be tested with made-up values. AVX, AVX2 and FMA3 need the
// system to save the YMM state (OSXSAVE and XCR0 bits 1 and 2), or every 256-bit path would fault.
void DecideCpuFeatures(const CpuidSnapshot& cpuid, QRXCpuFeatureRecord& record);

}  // namespace QRX::detail
