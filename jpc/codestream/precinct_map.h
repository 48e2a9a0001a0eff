#pragma once

// The precinct map of one resolution. A stand-in until precincts exist: it keeps the precinct counts
// and holds no precinct.

#include <cstdint>

namespace QRX::JPC {

class CResolution;

class CPrecinctMap {
public:
    // The packet calculators (packet_calculators.h).
    class ICProgressionOrderPacketCalculator;
    class CPacketCalculatorBase;
    class CPacketCalculatorLRCP;
    class CPacketCalculatorRLCP;
    class CPacketCalculatorRPCL;
    class CPacketCalculatorPCRL;
    class CPacketCalculatorCPRL;

    CPrecinctMap() = default;
    virtual ~CPrecinctMap() = default;
    CPrecinctMap(const CPrecinctMap&) = delete;
    CPrecinctMap& operator=(const CPrecinctMap&) = delete;

    bool Init(CResolution* pResolution, uint32_t nPrecinctsWide, uint32_t nPrecinctsHigh)
    {
        m_pResolution = pResolution;
        m_nPrecinctsWide = nPrecinctsWide;
        m_nPrecinctsHigh = nPrecinctsHigh;
        return true;
    }
    // Nothing to delete while the map holds no precinct.
    void DeleteAllPrecincts(bool /*bLockRows*/) {}
    uint64_t GetMemorySize() const { return 0; }
    uint32_t GetPrecinctCount() const { return 0; }

    CResolution* m_pResolution = nullptr;
    uint32_t m_nPrecinctsWide = 0;
    uint32_t m_nPrecinctsHigh = 0;
};

}  // namespace QRX::JPC
