#pragma once

// The fixed waits of the streaming layer and the HTTP time limits, in one record so that tests can
// shorten them all with one scoped override.

#include <cstdint>

namespace QRX::SDK {

struct SStreamingTiming {
    uint32_t nReconnectSpacingMs = 20000;  // between reconnection attempts of a version 3 client
    uint32_t nPurgeGuardMs = 30000;        // idle pooled connections kept at least this long
    uint32_t nCacheFlushMs = 10000;        // between flush passes of the disk cache
    uint32_t nCacheTrimMs = 60000;         // between trim passes of the disk cache
    uint32_t nHttpConnectMs = 60000;
    uint32_t nHttpSendMs = 30000;
    uint32_t nHttpIdleMs = 30000;  // without a byte
};

// The record in force.
SStreamingTiming GetStreamingTiming();

// Test-only: replaces the record for a scope.
class CScopedStreamingTiming {
public:
    explicit CScopedStreamingTiming(const SStreamingTiming& timing);
    ~CScopedStreamingTiming();
    CScopedStreamingTiming(const CScopedStreamingTiming&) = delete;
    CScopedStreamingTiming& operator=(const CScopedStreamingTiming&) = delete;

private:
    SStreamingTiming m_Saved;
};

}  // namespace QRX::SDK
