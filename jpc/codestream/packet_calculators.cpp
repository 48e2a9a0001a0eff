#include "jpc/codestream/packet_calculators.h"

namespace QRX::JPC {

using ICalculator = CPrecinctMap::ICProgressionOrderPacketCalculator;

ICalculator::~ICProgressionOrderPacketCalculator() = default;

bool ICalculator::Init(CPrecinctMap* pMap)
{
    m_pMap = pMap;
    return false;
}

std::unique_ptr<ICalculator> ICalculator::Create(int32_t nOrder)
{
    switch (nOrder) {
    case PROGRESSION_LRCP: return std::make_unique<CPacketCalculatorLRCP>();
    case PROGRESSION_RLCP: return std::make_unique<CPacketCalculatorRLCP>();
    case PROGRESSION_RPCL: return std::make_unique<CPacketCalculatorRPCL>();
    case PROGRESSION_PCRL: return std::make_unique<CPacketCalculatorPCRL>();
    case PROGRESSION_CPRL: return std::make_unique<CPacketCalculatorCPRL>();
    default: return nullptr;
    }
}

bool ICalculator::GetListedPacketNumbers(uint32_t, uint32_t, std::vector<uint32_t>&) const { return false; }
void ICalculator::FillLayers(int64_t, int64_t, std::vector<uint32_t>&) const {}
bool CPrecinctMap::CPacketCalculatorBase::SetPacketNumbers(uint32_t, uint32_t, CPrecinct*) { return false; }
bool CPrecinctMap::CPacketCalculatorLRCP::InitOrder() { return false; }
bool CPrecinctMap::CPacketCalculatorLRCP::GetPacketNumbers(uint32_t, uint32_t, std::vector<uint32_t>&) { return false; }
bool CPrecinctMap::CPacketCalculatorRLCP::InitOrder() { return false; }
bool CPrecinctMap::CPacketCalculatorRLCP::GetPacketNumbers(uint32_t, uint32_t, std::vector<uint32_t>&) { return false; }
bool CPrecinctMap::CPacketCalculatorRPCL::InitOrder() { return false; }
bool CPrecinctMap::CPacketCalculatorRPCL::GetPacketNumbers(uint32_t, uint32_t, std::vector<uint32_t>&) { return false; }
bool CPrecinctMap::CPacketCalculatorPCRL::GetPacketNumbers(uint32_t, uint32_t, std::vector<uint32_t>&) { return false; }
bool CPrecinctMap::CPacketCalculatorCPRL::InitOrder() { return false; }
bool CPrecinctMap::CPacketCalculatorCPRL::SetPacketNumbers(uint32_t, uint32_t, CPrecinct*) { return false; }
bool CPrecinctMap::CPacketCalculatorCPRL::GetPacketNumbers(uint32_t, uint32_t, std::vector<uint32_t>&) { return false; }

}  // namespace QRX::JPC
