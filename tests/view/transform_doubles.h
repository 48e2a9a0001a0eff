#pragma once

// Transforms for the tests: each writes one value into every destination cell it is given and
// answers a chosen code; a process-wide count tells how many are alive.

#include <atomic>
#include <cstdint>

#include "scaling/min_max_transform.h"

namespace QRX::test {

class CTestTransform : public API::ITransform {
public:
    explicit CTestTransform(uint8_t nValue, QRXError eResult = QRX_ERROR_NONE) : m_nValue(nValue), m_eResult(eResult)
    {
        Live().fetch_add(1);
    }
    ~CTestTransform() override { Live().fetch_sub(1); }

    QRXError Transform(SDK::CellType, SDK::CellType, int32_t, const void*, SDK::CellType, SDK::CellType, int32_t, void*,
                       int32_t) override
    {
        return QRX_ERROR_VAV;
    }
    // 8-bit destinations only: every step-th cell of the first row, as many as the source is wide.
    QRXError Transform(SDK::CellType, int32_t, const SDK::CBuffer2D& source, SDK::CellType, int32_t nDestinationStep,
                       SDK::CBuffer2D& destination) override
    {
        ++m_nCalls;
        auto* pCells = static_cast<uint8_t*>(destination.GetData());
        for (int64_t x = 0; pCells && x < source.GetWidth(); ++x)
            pCells[x * nDestinationStep] = m_nValue;
        return m_eResult;
    }

    int32_t Calls() const { return m_nCalls; }
    static std::atomic<int32_t>& Live()
    {
        static std::atomic<int32_t> s_nLive{0};
        return s_nLive;
    }

private:
    uint8_t m_nValue;
    QRXError m_eResult;
    int32_t m_nCalls = 0;
};

}  // namespace QRX::test
