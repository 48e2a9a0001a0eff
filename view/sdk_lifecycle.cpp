// The reference-counted start-up and shutdown of the whole toolkit, and the small library functions
// of the flat interface around it. The orders below are fixed: later subsystems hook into their
// places through the format registry.

#include <cpl_serv.h>

#include <cstdio>
#include <new>

#include "buffers/buffer_2d.h"
#include "runtime/file_stream.h"
#include "runtime/global_sentinels.h"
#include "runtime/log.h"
#include "runtime/memory_manager.h"
#include "runtime/mutex.h"
#include "runtime/preferences.h"
#include "runtime/thread_error.h"
#include "view/c_interface.h"
#include "view/file_factory.h"
#include "view/format_registry.h"

namespace {

using QRX::SDK::CFileBase;
using QRX::SDK::CFormatRegistry;
using QRX::SDK::EShutdownStep;
using QRX::SDK::EStartupStep;

// Function-local so that a start-up from another library's static initialisation finds them ready.
QRX::CMutex& LifecycleMutex()
{
    static QRX::CMutex s_Mutex;
    return s_Mutex;
}

int32_t s_nInitCount = 0;  // guarded by the lifecycle mutex

void StartToolkit()
{
    CFormatRegistry::SetRunning(true);
    QRXInitMemoryManager();
    QRX::SDK::CBuffer2D::InitAlignment();
    CFileBase::CFileFactoryHelper& helper = CFileBase::CFileFactoryHelper::Instance();
    helper.EnsureFactory();
    CFileBase::CFileFactory* pFactory = helper.GetFactory();
    const QRX::SDK::CConfig& config = pFactory->GetGlobalInfo().Config();
    QRXSetHeapCounts(static_cast<uint32_t>(config.GetHeapPool1Size()), static_cast<uint32_t>(config.GetHeapPool2Size()));
    // The low-fragmentation switch of the process heap has no counterpart on this platform.
    QRXThreadErrorInit();
    QRXPrefsInit();
    QRXLogInit();
    QRXInitGlobalSentinels();
    CFormatRegistry::RunStartupStep(EStartupStep::NetClientInit);
    CFormatRegistry::RunStartupStep(EStartupStep::DiskCacheCreate);
    CFormatRegistry::RunStartupStep(EStartupStep::NoiseTable);
    CFormatRegistry::RunStartupStep(EStartupStep::ComponentPool);
    CFormatRegistry::RunStartupStep(EStartupStep::StreamAndJP2Hooks);
    CFormatRegistry::RunStartupStep(EStartupStep::TileAndResolutionPools);
    CFormatRegistry::RunStartupStep(EStartupStep::SubBandHook);
    CFormatRegistry::RunStartupStep(EStartupStep::BlockBufferPools);
    pFactory->StartPool();
    SetCSVFilenameHook(&QRXgdtCsvFileName);
    QRXLog(QRXLogCategoryCodec, 20000, u"MemoryManager initialization: %hs", QRXGetMemoryManagerStatus());
}

void StopToolkit()
{
    CFileBase::CFileFactoryHelper& helper = CFileBase::CFileFactoryHelper::Instance();
    if (CFileBase::CFileFactory* pFactory = helper.GetFactory()) {
        pFactory->Stop();
        (void)pFactory->CloseAll();
    }
    CFormatRegistry::RunShutdownStep(EShutdownStep::DiskCacheDelete);
    CFormatRegistry::RunShutdownStep(EShutdownStep::NoiseTableFree);
    CFormatRegistry::RunShutdownStep(EShutdownStep::ComponentPoolDelete);
    CFormatRegistry::RunShutdownStep(EShutdownStep::StreamClientShutdown);
    CFormatRegistry::RunShutdownStep(EShutdownStep::JP2Hook);
    CFormatRegistry::RunShutdownStep(EShutdownStep::TileAndResolutionPools);
    CFormatRegistry::RunShutdownStep(EShutdownStep::SubBandHook);
    CFormatRegistry::RunShutdownStep(EShutdownStep::BlockBufferPools);
    EmptyFunction();
    CFormatRegistry::RunShutdownStep(EShutdownStep::NetClientShutdown);
    QRXPrefsShutdown();
    QRXThreadErrorShutdown();
    QRXLogShutdown();
    CFormatRegistry::RunShutdownStep(EShutdownStep::EPSGRelease);
    helper.DeleteFactory();
    QRXShutdownMemoryManager();
    CFormatRegistry::SetRunning(false);
}

}  // namespace

void QRXsdkInit()
{
    try {
        QRX::CMutexLock lock(LifecycleMutex());
        if (s_nInitCount <= 0)
            StartToolkit();
        ++s_nInitCount;
    } catch (...) {
        // Start-up reports nothing; a step that could not allocate leaves its part unstarted.
    }
}

void QRXsdkShutdown()
{
    try {
        QRX::CMutexLock lock(LifecycleMutex());
        const int32_t nBefore = s_nInitCount--;
        if (nBefore == 1)
            StopToolkit();
        if (s_nInitCount < 0)
            s_nInitCount = 0;
    } catch (...) {
        // Shutdown reports nothing either.
    }
}

namespace QRX::detail {

int32_t GetSdkInitCount()
{
    CMutexLock lock(LifecycleMutex());
    return s_nInitCount;
}

}  // namespace QRX::detail

int32_t QRXsdkGetVersion(int32_t* pnMajor, int32_t* pnMinor)
{
    int nNumbers[4] = {};
    const int nRead = std::sscanf("5,4,0,1417", "%d,%d,%d,%d", &nNumbers[0], &nNumbers[1], &nNumbers[2], &nNumbers[3]);
    if (pnMajor != nullptr)
        *pnMajor = nNumbers[0];
    if (pnMinor != nullptr)
        *pnMinor = nNumbers[1];
    return nRead;
}

QRXError QRXcachePurge()
{
    try {
        (void)CFileBase::CFileFactoryHelper::Instance().PurgeNow();
    } catch (...) {
        // The purge is best effort and always reports success.
    }
    return QRX_ERROR_NONE;
}

QRXError QRXioSetCallbacks(QRXIOOpenCallback pfnOpen, QRXIOOpenWCallback pfnOpenW, QRXIOCloseCallback pfnClose,
                           QRXIOReadCallback pfnRead, QRXIOReadAtCallback pfnReadAt,
                           QRXIOReadPartialCallback pfnReadPartial, QRXIOSeekCallback pfnSeek,
                           QRXIOTellCallback pfnTell, QRXIOSizeCallback pfnSize)
{
    (void)QRXSetIOCallbacks(pfnOpen, pfnOpenW, pfnClose, pfnRead, pfnReadAt, pfnReadPartial, pfnSeek, pfnTell, pfnSize);
    return QRX_ERROR_NONE;
}

namespace QRX {

CSdkLifetime::CSdkLifetime()
{
    QRXsdkInit();
}

CSdkLifetime::CSdkLifetime(const CWideText& dataDirectory)
{
    QRXsdkInit();
    try {
        QRXgdtSetPath(dataDirectory.ToUtf8());
    } catch (...) {
        // The directory stays unset; the toolkit runs without projection data.
    }
}

CSdkLifetime::~CSdkLifetime()
{
    QRXsdkShutdown();
}

}  // namespace QRX
