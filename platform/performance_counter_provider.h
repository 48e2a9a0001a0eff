#pragma once

// The provider through which the toolkit would publish its performance counters. This platform has
// no system counter service, so the installed provider accepts everything, reports success and
// publishes nothing: the counters live on in memory and are read through the toolkit's accessor.
// The interface stays so that the toolkit's start and stop paths run, and so that tests can install
// a provider that fails or records what it was given.

#include "platform/module_path.h"  // ProcessExecutablePath, which the instance name uses

#include <cstdint>
#include <string>

namespace QRX::platform {

// A 128-bit identifier in the usual four-field layout.
struct SCounterGuid {
    uint32_t nData1;
    uint16_t nData2;
    uint16_t nData3;
    uint8_t aData4[8];

    friend bool operator==(const SCounterGuid&, const SCounterGuid&) = default;
};

// Counter types, attributes and levels carried by the templates.
inline constexpr uint32_t PERF_COUNTER_RAWCOUNT = 0x00010000;        // 32-bit raw value
inline constexpr uint32_t PERF_COUNTER_LARGE_RAWCOUNT = 0x00010100;  // 64-bit raw value
inline constexpr uint64_t kCounterAttributeByReference = 1;          // the provider reads the cell's address
inline constexpr uint32_t kCounterDetailNovice = 100;
inline constexpr uint32_t kCounterSetMultipleInstances = 2;

// One counter of a set template.
struct SCounterInfo {
    uint32_t nId;
    uint32_t nType;
    uint64_t nAttributes;
    uint32_t nSize;  // bytes of the cell
    uint32_t nDetailLevel;
    int32_t nScale;  // power of ten applied when the value is shown
    uint32_t nOffset;
};

// The description of one counter set handed to the provider.
struct SCounterSetTemplate {
    SCounterGuid setGuid;
    SCounterGuid providerGuid;
    uint32_t nInstanceType;
    const SCounterInfo* pCounters;
    uint32_t nCounters;
};

using CounterProviderHandle = void*;
using CounterInstanceHandle = void*;

// Status 0 is success; any other value is the failure code, which the caller only logs.
class ICounterProvider {
public:
    ICounterProvider() = default;
    virtual ~ICounterProvider() = default;
    ICounterProvider(const ICounterProvider&) = delete;
    ICounterProvider& operator=(const ICounterProvider&) = delete;

    // Sets *phProvider on success, null on failure.
    virtual uint32_t Start(const SCounterGuid& providerGuid, CounterProviderHandle* phProvider) = 0;
    virtual uint32_t RegisterSet(CounterProviderHandle hProvider, const SCounterSetTemplate& setTemplate) = 0;
    // Null on failure.
    virtual CounterInstanceHandle CreateInstance(CounterProviderHandle hProvider, const SCounterGuid& setGuid,
                                                 const char16_t* pszName, uint32_t nInstanceId) = 0;
    virtual uint32_t SetCounterRef(CounterProviderHandle hProvider, CounterInstanceHandle hInstance,
                                   uint32_t nCounterId, void* pCell) = 0;
    virtual uint32_t DeleteInstance(CounterProviderHandle hProvider, CounterInstanceHandle hInstance) = 0;
    virtual uint32_t Stop(CounterProviderHandle hProvider) = 0;
};

// The installed provider: the publish-nothing one unless another has been installed.
ICounterProvider& CurrentCounterProvider();
// Installs a provider (not owned; null restores the publish-nothing one) and returns the one it
// replaces, null for the default. Meant for tests: install before the counters start and keep the
// provider alive until they have stopped.
ICounterProvider* SetCounterProvider(ICounterProvider* pProvider);

uint32_t CurrentProcessId();

}  // namespace QRX::platform
