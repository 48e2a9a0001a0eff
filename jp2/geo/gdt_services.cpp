/*
 * Connects the flat interface's projection data services to the CEPSG singleton. FillGDTServices
 * stores one function pointer per service. Each wrapper fetches CEPSG::Instance and turns its
 * answers into QRXError codes or booleans.
 */
#include "jp2/geo/gdt_services.h"

#include "jp2/geo/epsg.h"
#include "runtime/memory.h"
#include "view/format_registry.h"

namespace QRX::GDT {

namespace {

// Instance creates the mapping if it does not exist yet, and that happens before the copy of the
// directory is taken.
char* GetDirectoryOnceTheMappingExists()
{
    (void)CEPSG::Instance();
    return GetDataDirectory();
}

void DetectDataDirectory()
{
    if (CEPSG* pEPSG = CEPSG::Instance())
        pEPSG->ApplyDataDirectory();
}

QRXError ProjDatumToEpsg(const char* pszProjection, const char* pszDatum, int32_t* pnEpsg)
{
    CEPSG* pEPSG = CEPSG::Instance();
    // A missing instance and an unknown pair both yield code 0 and so the incompatible-systems
    // error; *pnEpsg is written only on success.
    const int32_t nCode = pEPSG != nullptr ? pEPSG->GetEPSG(pszProjection, pszDatum) : 0;
    if (nCode == 0)
        return QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS;
    if (pnEpsg != nullptr)
        *pnEpsg = nCode;
    return QRX_ERROR_NONE;
}

QRXError EpsgToProjDatum(int32_t nEpsg, char** ppszProjection, char** ppszDatum, bool bEpsgFallback)
{
    CEPSG* pEPSG = CEPSG::Instance();
    if (pEPSG == nullptr || ppszProjection == nullptr || ppszDatum == nullptr)
        return QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS;
    char* pszProjection = nullptr;
    char* pszDatum = nullptr;
    // The results go into locals first, so the caller's texts are freed and replaced only on
    // success; after a failure they stay as they were.
    const CError error = pEPSG->GetProjectionDatum(static_cast<uint32_t>(nEpsg), &pszProjection, &pszDatum, bEpsgFallback);
    if (error.Failed())
        return error.GetCode();
    QRXMemFree(*ppszProjection);
    QRXMemFree(*ppszDatum);
    *ppszProjection = pszProjection;
    *ppszDatum = pszDatum;
    return QRX_ERROR_NONE;
}

}  // namespace

void FillGDTServices(SDK::SGDTServices& services)
{
    services.pfnSetDataDirectory = &SetDataDirectory;
    services.pfnGetDataDirectory = &GetDirectoryOnceTheMappingExists;
    services.pfnDetectDataDirectory = &DetectDataDirectory;
    services.pfnProjDatumToEpsg = &ProjDatumToEpsg;
    services.pfnEpsgToProjDatum = &EpsgToProjDatum;
    services.pfnAddCustomMappings = &AddEPSGMappings;
}

bool AddEPSGMappings(const char* pszMappings)
{
    CEPSG* pEPSG = CEPSG::Instance();
    return pEPSG != nullptr && pszMappings != nullptr && pEPSG->AddCustomMappings(CWideText(pszMappings));
}

}  // namespace QRX::GDT
