#include "jpc/codestream/precinct_access.h"

// Stand-ins while the maps hold no precincts: no precinct is ever handed out, so the precinct forms
// below are never reached.

namespace QRX::JPC::detail {

CPrecinct* TakeMapPrecinct(CResolution& /*resolution*/, uint32_t /*nPrecinctX*/, uint32_t /*nPrecinctY*/)
{
    return nullptr;
}

void EndPrecinctVisit(CPrecinct& /*precinct*/) {}

bool IsMapRowEmpty(CResolution& /*resolution*/, uint32_t /*nRow*/)
{
    return true;
}

void ForgetRecordedLayers(CResolution& /*resolution*/) {}

uint32_t GetRecordedLayers(const CPrecinct& /*precinct*/)
{
    return 0;
}

void RecordPacketNr(CPrecinct& /*precinct*/, uint16_t /*nLayer*/, uint32_t /*nPacketNr*/) {}

CResolution* GetPrecinctResolution(const CPrecinct& /*precinct*/)
{
    return nullptr;
}

uint32_t GetPrecinctIndex(const CPrecinct& /*precinct*/)
{
    return 0;
}

int32_t GetPrecinctFirstPacketNr(const CPrecinct& /*precinct*/)
{
    return -1;
}

void SetPrecinctFirstPacketNr(CPrecinct& /*precinct*/, int32_t /*nNumber*/) {}

void SetPrecinctPacketNrs(CPrecinct& /*precinct*/, const std::vector<uint32_t>& /*vNumbers*/) {}

}  // namespace QRX::JPC::detail
