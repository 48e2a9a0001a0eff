#include "platform/performance_counter_provider.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>

namespace QRX::platform {

namespace {

// Accepts everything and publishes nothing. The handles only need to be non-null so that callers
// see a running provider and live instances.
class CSilentCounterProvider final : public ICounterProvider {
public:
    uint32_t Start(const SCounterGuid&, CounterProviderHandle* phProvider) override
    {
        *phProvider = &m_nToken;
        return 0;
    }
    uint32_t RegisterSet(CounterProviderHandle, const SCounterSetTemplate&) override { return 0; }
    CounterInstanceHandle CreateInstance(CounterProviderHandle, const SCounterGuid&, const char16_t*,
                                         uint32_t) override
    {
        return &m_nToken;
    }
    uint32_t SetCounterRef(CounterProviderHandle, CounterInstanceHandle, uint32_t, void*) override { return 0; }
    uint32_t DeleteInstance(CounterProviderHandle, CounterInstanceHandle) override { return 0; }
    uint32_t Stop(CounterProviderHandle) override { return 0; }

private:
    char m_nToken = 0;
};

std::atomic<ICounterProvider*> g_pInstalledProvider{nullptr};

// Never destroyed: the process-wide statistics can start late in process exit (memory released by
// other static destructors charges them), after a static provider would already be gone.
ICounterProvider& SilentProvider()
{
    static ICounterProvider* const s_pSilent = new CSilentCounterProvider;
    return *s_pSilent;
}

}  // namespace

ICounterProvider& CurrentCounterProvider()
{
    ICounterProvider* pProvider = g_pInstalledProvider.load(std::memory_order_acquire);
    return pProvider ? *pProvider : SilentProvider();
}

ICounterProvider* SetCounterProvider(ICounterProvider* pProvider)
{
    return g_pInstalledProvider.exchange(pProvider, std::memory_order_acq_rel);
}

uint32_t CurrentProcessId()
{
    return static_cast<uint32_t>(::getpid());
}

}  // namespace QRX::platform
