/*
 * Keeps process-wide values behind plain accessors: a statistics record built on first use and
 * handed out by reference, and two atomics holding the geodata usage word and the precision
 * epsilon.
 */
#include "view/process_values.h"

#include "view/view_math.h"

namespace QRX::detail {

CViewStatistics& ViewStatistics()
{
    // A function-local static, so its construction on the first call is thread-safe.
    static CViewStatistics s_Statistics;
    return s_Statistics;
}

namespace {

std::atomic<uint32_t> s_nGeodataUsage{10};
std::atomic<float> s_fGeodataPrecisionEpsilon{1e-9f};

}  // namespace

}  // namespace QRX::detail

uint32_t QRXGetGeodataUsage()
{
    // Relaxed order: each load and store is atomic but orders no other memory around it.
    return QRX::detail::s_nGeodataUsage.load(std::memory_order_relaxed);
}

void QRXSetGeodataUsage(uint32_t nUsage)
{
    QRX::detail::s_nGeodataUsage.store(nUsage, std::memory_order_relaxed);
}

bool QRXIsValidGeodataUsage(uint32_t nUsage)
{
    return QRX::detail::IsGeodataUsageSequence(nUsage);
}

namespace QRX::JP2 {

float GetGeodataPrecisionEpsilon()
{
    return QRX::detail::s_fGeodataPrecisionEpsilon.load(std::memory_order_relaxed);
}

void SetGeodataPrecisionEpsilon(float fEpsilon)
{
    QRX::detail::s_fGeodataPrecisionEpsilon.store(fEpsilon, std::memory_order_relaxed);
}

}  // namespace QRX::JP2
