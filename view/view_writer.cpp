/*
 * Implements the behaviour shared by the view's output writers: a thread whose stored error is
 * read and written under its own mutex, two queues of buffer sets that carry lines, and a split of
 * the configured memory between compression and the memory cache. CheckCompressionMemory asks
 * PlanCompressionMemory for a split based on the writer's estimate, writes any new limits into the
 * configuration and sets m_bMemorySplit. The destructor stops the thread and, when that flag is
 * set, adds the compression limit back into the cache limit and zeroes it. IsCancelled turns the
 * view's cancel hook into a stored error, so later GetError calls report it.
 */
#include "view/view_writer.h"

#include "runtime/config.h"
#include "runtime/format_engine.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/number_format.h"
#include "runtime/thread_error.h"

namespace QRX {

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kFreeSetsLowMemory = 2;
constexpr uint32_t kFreeSets = 10;

std::string SizeText(uint64_t nBytes)
{
    char szText[64] = {};
    QRXFormatSize(static_cast<int64_t>(nBytes), szText, sizeof(szText));
    return szText;
}

template <class... Args>
std::string FormatText(const char* pszFormat, Args... args)
{
    char szText[512] = {};
    (void)detail::Format(szText, sizeof(szText), pszFormat, args...);
    return szText;
}

}  // namespace

namespace detail {

// With nConfigured 0 the cache limit is shared between compression and cache. For example, nNeed
// 200 MiB with a 1000 MiB cache gives 200 MiB and 800 MiB, which succeeds. With a 150 MiB cache it
// gives 100 MiB and 50 MiB, which then fails the nCompression < nNeed check.
SCompressionMemoryPlan PlanCompressionMemory(uint64_t nNeed, uint64_t nConfigured, uint64_t nCacheLimit,
                                             uint64_t nFreePhysical)
{
    SCompressionMemoryPlan plan;
    uint64_t nCompression = nConfigured;
    if (nConfigured == 0) {
        // A need above 100 MiB against a cache limit of at most 100 MiB fails at once, so bSplit
        // stays false and the configuration is left alone.
        if (nNeed > 100 * kMiB && nCacheLimit <= 100 * kMiB) {
            plan.eError = QRX_ERROR_OUT_OF_MEMORY;
            plan.message = FormatText(
                "Max Memory Cache Limit %s is too low to compress any file, please set to %s - Cannot compress",
                SizeText(nCacheLimit).c_str(), SizeText(nNeed).c_str());
            return plan;
        }
        if (nNeed <= nCacheLimit) {
            plan.nCompressionLimit = nNeed;
            plan.nCacheLimit = nCacheLimit - nNeed;
        } else if (nCacheLimit > 100 * kMiB) {
            plan.nCompressionLimit = nCacheLimit - 50 * kMiB;
            plan.nCacheLimit = 50 * kMiB;
        } else {
            // The half rounds up, so a limit of 101 bytes gives 51 to each side.
            plan.nCompressionLimit = plan.nCacheLimit = (nCacheLimit + 1) / 2;
        }
        plan.bSplit = true;
        nCompression = plan.nCompressionLimit;
    }
    if (nCompression < nNeed) {
        plan.eError = QRX_ERROR_OUT_OF_MEMORY;
        // The message is chosen in this order: need at or above free physical memory, then an
        // explicit compression setting that is too small, else the shared cache limit.
        if (nNeed >= nFreePhysical)
            plan.message = FormatText("Your system may not have enough memory to perform the compression (%s is required)",
                                      SizeText(nNeed).c_str());
        else if (nConfigured != 0)
            plan.message = FormatText("Max Compression Memory Cache Limit %s is too low, please set above %s",
                                      SizeText(nConfigured).c_str(), SizeText(nNeed).c_str());
        else
            plan.message = FormatText("The SORREL SDK only has %s of memory allocated to it and this is not enough to "
                                      "compress this dataset. Please set the SDK's memory limit above %s",
                                      SizeText(nCacheLimit).c_str(), SizeText(nNeed).c_str());
    }
    return plan;
}

}  // namespace detail

CView::CWriterBase::CWriterBase(CView* pView) : m_pView(pView)
{
    // Without a view the input mode is 1.
    m_Status.nInputMode = pView != nullptr ? static_cast<uint32_t>(pView->IsLineInput()) : 1;
}

CView::CWriterBase::~CWriterBase()
{
    StopAndReap();
    // The current limits are read again here, so a cache limit changed since the split still gets
    // the compression share added back.
    if (m_bMemorySplit) {
        uint64_t nCompression = 0, nCache = 0;
        (void)QRXGetConfig(QRXCFG_COMPRESSION_MEMORY, &nCompression);
        (void)QRXGetConfig(QRXCFG_MEMORY_CACHE_LIMIT, &nCache);
        (void)QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, nCache + nCompression);
        (void)QRXSetConfig(QRXCFG_COMPRESSION_MEMORY, uint64_t{0});
    }
}

SDK::CFileBase* CView::CWriterBase::GetFile()
{
    return m_pView != nullptr ? m_pView->GetFile() : nullptr;
}

CError CView::CWriterBase::WriteTiled()
{
    return CError(QRX_ERROR_COMPRESSION);
}

CError CView::CWriterBase::Update(const SDK::CRect2D& /*region*/)
{
    return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

void CView::CWriterBase::ReleaseInputBuffers(std::unique_ptr<SDK::Buffer2DSet> pSet)
{
    // A null set is ignored.
    if (pSet)
        (void)m_FreeBuffers.Push(std::move(pSet));
}

void CView::CWriterBase::SetError(const CError& error)
{
    CMutexLock lock(this);
    m_Error = error;
}

CError CView::CWriterBase::GetError()
{
    CMutexLock lock(this);
    return m_Error;
}

bool CView::CWriterBase::IsCancelled()
{
    // The cancellation is stored as an error, so later GetError calls report it.
    if (m_pView != nullptr && m_pView->IsCompressionCancelled()) {
        SetError(CError(QRX_ERROR_COMPRESSION_CANCELLED, "", CWideText()));
        return true;
    }
    return GetError().Failed();
}

CError CView::CWriterBase::InitLineQueue()
{
    const uint32_t nBands = m_pView != nullptr ? m_pView->GetBandCount() : 0;
    // Each set holds one buffer per band, and there are zero bands without a view.
    return m_FreeBuffers.Resize(m_bLowMemory ? kFreeSetsLowMemory : kFreeSets, nBands);
}

void CView::CWriterBase::StopAndReleaseQueues()
{
    m_FilledBuffers.SetStop(true);
    m_FreeBuffers.SetStop(true);
    (void)Stop(true);
    (void)m_FreeBuffers.Clear();
    (void)m_FilledBuffers.Clear();
}

CError CView::CWriterBase::CheckCompressionMemory()
{
    uint64_t nConfigured = 0, nCacheLimit = 0;
    (void)QRXGetConfig(QRXCFG_COMPRESSION_MEMORY, &nConfigured);
    (void)QRXGetConfig(QRXCFG_MEMORY_CACHE_LIMIT, &nCacheLimit);
    // 50 MiB is added to the writer's estimate, so an estimate of 150 MiB is planned as 200 MiB.
    const detail::SCompressionMemoryPlan plan = detail::PlanCompressionMemory(
        EstimateCompressionMemory() + 50 * kMiB, nConfigured, nCacheLimit, QRXFreePhysicalMemory64());
    // The split is applied and flagged even when the plan also carries an error, so the destructor
    // still gives it back.
    if (plan.bSplit) {
        (void)QRXSetConfig(QRXCFG_COMPRESSION_MEMORY, plan.nCompressionLimit);
        (void)QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, plan.nCacheLimit);
        m_bMemorySplit = true;
        // Limits are logged in whole MiB, rounded down.
        QRXLogNarrow(QRXLogCategoryCodec, 20000, "Actual compression memory size %I64d MB, actual memory cache size %I64d MB",
                     static_cast<int64_t>(plan.nCompressionLimit / kMiB), static_cast<int64_t>(plan.nCacheLimit / kMiB));
    }
    if (plan.eError == QRX_ERROR_NONE)
        return CError();
    QRXLogNarrow(QRXLogCategoryCodec, 40000, "%s", plan.message.c_str());
    CError error;
    error.Set(plan.eError, "QRX::CView::CWriterBase::CheckCompressionMemory", plan.message.c_str());
    return error;
}

}  // namespace QRX
