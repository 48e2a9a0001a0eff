// The down link is the server's: its frames (whole packets, chunked packets and their chunks, filler
// words) must be read from any bytes, arriving in any pieces, without harm. The first input byte
// chooses polling and how often a poll fails, the next eight seed the piece sizes, and the rest is the
// body of the down link, read packet after packet until the framing gives up.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "runtime/memory.h"
#include "streaming/net/http_transport.h"

namespace {

constexpr size_t kSettings = 9;
constexpr int32_t kPollFailure = 19;

class CPiecewiseBody {
public:
    CPiecewiseBody(const uint8_t* pData, size_t nSize, uint64_t nSeed) : m_pData(pData), m_nSize(nSize), m_Random(nSeed) {}

    // As the connection reads: piece after piece until the count, the end of the body, or a stop.
    int32_t Read(uint8_t* pBuffer, int32_t nCount, const std::atomic<bool>* pbStop)
    {
        QRX::fuzz::Check(nCount >= 0);
        int32_t nTotal = 0;
        while (nTotal < nCount) {
            const size_t nPiece = std::min<size_t>({size_t(nCount - nTotal), m_nSize - m_nOffset, 1 + m_Random() % 97});
            if (nPiece == 0)
                break;
            std::memcpy(pBuffer + nTotal, m_pData + m_nOffset, nPiece);
            m_nOffset += nPiece;
            nTotal += static_cast<int32_t>(nPiece);
            if (pbStop != nullptr && pbStop->load())
                break;
        }
        return nTotal;
    }
    bool AtEnd() const { return m_nOffset == m_nSize; }
    size_t Offset() const { return m_nOffset; }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nOffset = 0;
    std::mt19937_64 m_Random;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kSettings || size > (1 << 20))
        return 0;
    const bool bPolling = (data[0] & 1) != 0;
    const uint32_t nPollFailureEvery = data[0] >> 1;  // 0: polls never fail
    uint64_t nSeed = 0;
    std::memcpy(&nSeed, data + 1, 8);
    CPiecewiseBody body(data + kSettings, size - kSettings, nSeed);
    std::atomic<bool> bPollingFlag{bPolling};
    std::atomic<bool> bStop{false};
    uint32_t nPolls = 0;
    SQRXcnetDownLinkSource source;
    source.read = [&](uint8_t* pBuffer, int32_t nCount, const std::atomic<bool>* pbStop) { return body.Read(pBuffer, nCount, pbStop); };
    source.poll = [&] { return nPollFailureEvery != 0 && ++nPolls % nPollFailureEvery == 0 ? kPollFailure : 0; };
    source.pbPolling = &bPollingFlag;
    source.pbConnectionStop = &bStop;
    const QRX::fuzz::CDeadline deadline;
    for (;;) {
        const size_t nBefore = body.Offset();
        uint8_t* pPacket = nullptr;
        int32_t nLength = 0;
        const int32_t nResult = QRXcnetReadFramedPacket(source, &pPacket, &nLength, &bStop);
        if (nResult != 0) {
            QRX::fuzz::Check(nResult == 19 && pPacket == nullptr && nLength == 0);
            break;
        }
        // A packet is never empty and never holds more than the bytes read for it.
        QRX::fuzz::Check(pPacket != nullptr && nLength > 0 && size_t(nLength) <= body.Offset() - nBefore);
        QRXMemFree(pPacket);
        if (body.AtEnd() || deadline.Passed())
            break;
    }
    return 0;
}
