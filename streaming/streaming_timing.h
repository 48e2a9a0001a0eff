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

    // ---- The version 2 client connection ----
    uint32_t nInitialTransferMs = 20000;  // doubled for the retry over polling
    uint32_t nDownLinkSendMs = 10000;     // a held down link's request and status
    uint32_t nPollingSendMs = 30000;      // a polled down link's, and every up link's
    uint32_t nSendPassMs = 100;           // the send thread's sleep between passes
    uint32_t nPollSpacingMs = 250;        // between polls that found nothing, and between reopen tries
    uint32_t nRebuildSpacingMs = 10000;   // after each failed rebuild (6 at most)
    uint32_t nKeepAliveMs = 60000;        // without a send, protocol 4 and above
    uint32_t nReconnectWaitMs = 20000;    // a send waits this long for a reconnection
    uint32_t nDestroyReconnectMs = 20000; // destruction waits this long for a reconnection to end
    uint32_t nDestroyThreadsMs = 15000;   // then this long for the threads
    uint32_t nDestroyGraceMs = 1000;      // and this long more for each thread still running
    // The request limits that stand in for the transport's own time-outs (connect, send, and the time
    // without a byte of the response).
    uint32_t nLinkConnectMs = 300000;
    uint32_t nLinkSendMs = 300000;
    uint32_t nLinkIdleMs = 3600000;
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
