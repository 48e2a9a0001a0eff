/*
 * Test helpers for registrations. CRegistration owns a QRXFileInfo: it initialises it, replaces
 * its texts with QRXStrDup copies and frees everything with QRXFileInfoFree, and copying is
 * deleted so the texts are freed once. CScopedResolveMode saves the EPSG resolve mode, sets
 * another and restores the saved one on destruction, so nested scopes unwind in reverse order.
 */
#pragma once

// Registrations for the georeferencing tests: a record that frees its texts, and configuration code 40
// set for one scope.

#include <cstdint>

#include "runtime/config.h"
#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "view/file_info.h"

namespace QRX::test {

struct CRegistration {
    CRegistration() { QRXFileInfoInit(&info); }
    CRegistration(const char* pszProjection, const char* pszDatum, double dCellX, double dCellY, double dOriginX,
                  double dOriginY, double dRotation = 0, QRXCellSizeUnits eUnits = QRX_CELL_UNITS_METERS,
                  uint32_t nWidth = 1000, uint32_t nHeight = 500)
        : CRegistration()
    {
        // Frees whatever texts QRXFileInfoInit left before replacing them with copies.
        QRXMemFree(info.szProjection);
        QRXMemFree(info.szDatum);
        info.szProjection = QRXStrDup(pszProjection);
        info.szDatum = QRXStrDup(pszDatum);
        info.fCellIncrementX = dCellX;
        info.fCellIncrementY = dCellY;
        info.fOriginX = dOriginX;
        info.fOriginY = dOriginY;
        info.fCWRotationDegrees = dRotation;
        info.eCellUnits = eUnits;
        info.nWidth = nWidth;
        info.nHeight = nHeight;
    }
    ~CRegistration() { QRXFileInfoFree(&info); }
    CRegistration(const CRegistration&) = delete;
    CRegistration& operator=(const CRegistration&) = delete;

    QRXFileInfo info{};
};

class CScopedResolveMode {
public:
    // The current mode is read before it is changed, so the destructor restores the mode that was
    // in force before this scope.
    explicit CScopedResolveMode(int32_t nMode) : m_nSaved(detail::GetGlobalInfo()->Config().GetEPSGResolveMode())
    {
        (void)QRXSetConfig(QRXCFG_EPSG_RESOLVE_MODE, nMode);
    }
    ~CScopedResolveMode() { (void)QRXSetConfig(QRXCFG_EPSG_RESOLVE_MODE, m_nSaved); }
    CScopedResolveMode(const CScopedResolveMode&) = delete;
    CScopedResolveMode& operator=(const CScopedResolveMode&) = delete;

private:
    int32_t m_nSaved;
};

}  // namespace QRX::test
