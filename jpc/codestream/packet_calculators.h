#pragma once

// The packet calculators of the precinct maps: one per map, chosen by the progression order, giving
// a new precinct the packet number of each of its layers without visiting the tile's packets.

#include <cstdint>
#include <memory>
#include <vector>

#include "jpc/codestream/coding_style_markers.h"
#include "jpc/codestream/packet_counts.h"
#include "jpc/codestream/precinct_map.h"

namespace QRX::JPC {

class CPrecinct;
class CResolution;

class CPrecinctMap::ICProgressionOrderPacketCalculator {
public:
    ICProgressionOrderPacketCalculator() = default;
    virtual ~ICProgressionOrderPacketCalculator();
    ICProgressionOrderPacketCalculator(const ICProgressionOrderPacketCalculator&) = delete;
    ICProgressionOrderPacketCalculator& operator=(const ICProgressionOrderPacketCalculator&) = delete;

    // Takes the map, its resolution, the tile's C and L and the precinct grid, then the order's values.
    virtual bool Init(CPrecinctMap* pMap);
    // Writes the precinct's packet number of every layer; false leaves them untouched.
    virtual bool SetPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY, CPrecinct* pPrecinct) = 0;
    // The same numbers into a vector of L entries.
    virtual bool GetPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY, std::vector<uint32_t>& vNumbers) = 0;

    // The calculator of an order; null for an order above 4.
    static std::unique_ptr<ICProgressionOrderPacketCalculator> Create(int32_t nOrder);

    int32_t GetBase() const { return m_nBase; }
    uint16_t GetLayers() const { return m_nLayers; }

protected:
    // The numbers from the tile's list of packet positions when the tile has several changes.
    bool GetListedPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY, std::vector<uint32_t>& vNumbers) const;
    // Numbers first, first + step, ... for the L layers.
    void FillLayers(int64_t nFirst, int64_t nStep, std::vector<uint32_t>& vNumbers) const;
    // What the order's own Init computes after the common fields.
    virtual bool InitOrder() { return true; }

    CPrecinctMap* m_pMap = nullptr;
    CResolution* m_pResolution = nullptr;
    uint16_t m_nComponents = 0;
    uint32_t m_nPrecinctsWide = 0;
    uint32_t m_nPrecinctsHigh = 0;
    uint16_t m_nLayers = 1;
    int32_t m_nBase = 0;
    bool m_bListed = false;  // the tile numbers its packets by its list of positions
};

// The shared store into a precinct, for every order. Without a list of positions a precinct's
// numbers step evenly from layer to layer, so the precinct takes the first number and the step
// rather than L stored numbers: a stream announcing thousands of layers costs no memory per layer.
class CPrecinctMap::CPacketCalculatorBase : public CPrecinctMap::ICProgressionOrderPacketCalculator {
public:
    bool SetPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY, CPrecinct* pPrecinct) override;
    bool GetPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY, std::vector<uint32_t>& vNumbers) override;

protected:
    // The number of the precinct's layer 0 and the step to the next layer, by the order's formula.
    virtual bool GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst, int64_t& nStep) = 0;
};

class CPrecinctMap::CPacketCalculatorLRCP : public CPrecinctMap::CPacketCalculatorBase {
public:
    int32_t GetOffset() const { return m_nOffset; }

protected:
    bool GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst, int64_t& nStep) override;
    bool InitOrder() override;

private:
    int32_t m_nOffset = 0;           // O: the packets of one layer in the levels below
    int32_t m_nComponentOffset = 0;  // the precincts of the earlier components at this level
};

class CPrecinctMap::CPacketCalculatorRLCP : public CPrecinctMap::CPacketCalculatorBase {
protected:
    bool GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst, int64_t& nStep) override;
    bool InitOrder() override;

private:
    int32_t m_nLevelPrecincts = 0;   // the precincts of all components at this level
    int32_t m_nComponentOffset = 0;  // those of the earlier components
};

class CPrecinctMap::CPacketCalculatorRPCL : public CPrecinctMap::CPacketCalculatorBase {
protected:
    bool GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst, int64_t& nStep) override;
    bool InitOrder() override;

private:
    bool m_bAlike = false;
    detail::CPacketCounter m_Counter;
};

class CPrecinctMap::CPacketCalculatorPCRL : public CPrecinctMap::CPacketCalculatorBase {
protected:
    bool GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst, int64_t& nStep) override;
    bool InitOrder() override { return m_Counter.Init(*m_pResolution); }

private:
    detail::CPacketCounter m_Counter;
};

class CPrecinctMap::CPacketCalculatorCPRL : public CPrecinctMap::CPacketCalculatorBase {
public:
    bool SetPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY, CPrecinct* pPrecinct) override;

protected:
    bool GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst, int64_t& nStep) override;
    bool InitOrder() override;

private:
    // The first number of a precinct: from the tables, or counted when the grid is irregular.
    bool FirstPacketNr(uint32_t nPrecinctX, uint32_t nPrecinctY, int32_t& nFirst);

    detail::CPacketCounter m_Counter;  // for irregular grids
};

}  // namespace QRX::JPC
