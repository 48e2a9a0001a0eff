#pragma once

// What the packet walk and the packet numbering need of precincts and precinct maps, in one place.
// The precinct layer gives these their bodies (precinct_access.cpp); while the maps hold no
// precincts, a map gives none and the walk counts packets without them.

#include <cstdint>
#include <vector>

namespace QRX::JPC {
class CPrecinct;
class CResolution;
}  // namespace QRX::JPC

namespace QRX::JPC::detail {

// The precinct at a cell of the resolution's map, created when missing, with a reference; null when
// the map gives none.
CPrecinct* TakeMapPrecinct(CResolution& resolution, uint32_t nPrecinctX, uint32_t nPrecinctY);
// After a visit of the walk: the header status becomes "headers parsed", the reference goes.
void EndPrecinctVisit(CPrecinct& precinct);
// Whether the map holds no precinct in the row.
bool IsMapRowEmpty(CResolution& resolution, uint32_t nRow);
// Every precinct of the map forgets the layers it recorded.
void ForgetRecordedLayers(CResolution& resolution);

// The layers whose packet numbers the walk recorded, and recording one more.
uint32_t GetRecordedLayers(const CPrecinct& precinct);
void RecordPacketNr(CPrecinct& precinct, uint16_t nLayer, uint32_t nPacketNr);

CResolution* GetPrecinctResolution(const CPrecinct& precinct);
uint32_t GetPrecinctIndex(const CPrecinct& precinct);
// The first packet number, -1 until computed.
int32_t GetPrecinctFirstPacketNr(const CPrecinct& precinct);
void SetPrecinctFirstPacketNr(CPrecinct& precinct, int32_t nNumber);
// The packet number of every layer.
void SetPrecinctPacketNrs(CPrecinct& precinct, const std::vector<uint32_t>& vNumbers);

}  // namespace QRX::JPC::detail
