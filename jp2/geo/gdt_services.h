#pragma once

// The projection data services that the flat interface forwards to, served by the EPSG mapping.

namespace QRX::SDK {
struct SGDTServices;
}

namespace QRX::GDT {

// Fills the five services: set, get and detect the data directory, and the EPSG conversions in both
// directions (no "EPSG:" fallback; an unknown pair or code answers 68).
void FillGDTServices(SDK::SGDTServices& services);

// Adds the user rows of a UTF-8 mapping list (the configuration's custom-mapping setter reaches the
// mapping through this, installed with QRX::detail::SetEPSGMappingHandler).
bool AddEPSGMappings(const char* pszMappings);

}  // namespace QRX::GDT
