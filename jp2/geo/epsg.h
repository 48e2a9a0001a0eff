#pragma once

// The conversion between the desktop naming scheme of a registration (projection and datum names such
// as "NUTM32" and "WGS84", "GEODETIC" for geographic coordinates) and EPSG codes, and the location of
// the projection data directory, which holds the user mapping file "VazavuProjDatum.dat".
//
// Lookups consult, in order, a cache, the user rows (from that file or added by the application) and
// the built-in tables (jp2/geo/epsg_tables.h).

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/mutex.h"

namespace QRX::GDT {

// The process-wide data directory. A null text or one shorter than two characters is ignored; trailing
// '\' and '/' are removed. Any length is kept whole.
void SetDataDirectory(const char* pszDirectory);
// A new copy (QRXMemAlloc; the caller frees it with QRXMemFree); empty when none is set.
char* GetDataDirectory();

// One mapping row.
class CEPSGKey {
public:
    // Projection and datum "unknown", code 0, comment "Add your comment here".
    CEPSGKey();
    // A line of "VazavuProjDatum.dat": code, projection, datum and an optional comment, separated by ',',
    // CR or LF; empty fields are skipped and leading spaces dropped. Fewer than three fields give an
    // empty row with code 0.
    explicit CEPSGKey(const std::string& line);
    virtual ~CEPSGKey();
    CEPSGKey(const CEPSGKey&) = default;
    CEPSGKey& operator=(const CEPSGKey&) = default;

    std::string m_Projection;
    std::string m_Datum;
    int32_t m_nEPSG = 0;
    std::string m_Comment;
};

// Knows how to find the data directory.
class CLocation {
public:
    virtual ~CLocation();
    // Searches and, when the search finds a directory, makes it the data directory.
    virtual void ApplyDataDirectory();
    virtual bool IsValidDataDirectory(const std::string& directory) = 0;
    // The first candidate that passes, empty when none: the current data directory; "lib" and
    // "PROJ_DATA" beside our module; the same two under the module's parent (accepted when they are
    // directories); the same two under the "ClientBaseDir" preference.
    virtual std::string FindDataDirectory();
};

class CEPSG : public CLocation {
public:
    static constexpr const char* kUserFileName = "VazavuProjDatum.dat";

    // The process-wide instance, created on first use; Release deletes it (at toolkit shutdown, and
    // by tests that need empty caches).
    static CEPSG* Instance();
    static void Release();

    // 0 when no mapping is known. "EPSG:<n>" projections (and "GEODETIC" with an "EPSG:<n>" datum)
    // give n directly; a null name takes the other's text.
    int32_t GetEPSG(const char* pszProjection, const char* pszDatum);
    // New texts (QRXMemAlloc) into both outputs. When nothing is known: with the fallback both become
    // "EPSG:<code>" and the result is success, without it 68 and the outputs stay untouched.
    CError GetProjectionDatum(uint32_t nEPSG, char** ppszProjection, char** ppszDatum, bool bEPSGFallback);
    CError GetProjectionDatum(uint32_t nEPSG, std::string& projection, std::string& datum, bool bEPSGFallback);
    // Appends the rows of a list "code,projection,datum[,comment]:..."; false only for a list without
    // any entry.
    bool AddCustomMappings(const CWideText& list);
    // Reads the user file of a directory, appending its rows: 0, 47 for an empty directory, 86 when the
    // file cannot be opened.
    QRXError LoadUserFile(const std::string& directory);
    // A directory is valid when its user file loads (which appends its rows).
    bool IsValidDataDirectory(const std::string& directory) override;

    ~CEPSG() override;
    CEPSG(const CEPSG&) = delete;
    CEPSG& operator=(const CEPSG&) = delete;

private:
    CEPSG();
    // Until the user file has been found once, each cache miss searches for it again.
    void LoadUserRowsIfNeeded();
    int32_t FindCode(const char* pszProjection, const char* pszDatum) const;
    bool FindNames(int32_t nEPSG, std::string& projection, std::string& datum) const;

    CMutex m_Lock;
    bool m_bLoaded = false;
    std::vector<CEPSGKey> m_UserRows;
    std::unordered_map<int32_t, std::pair<std::string, std::string>> m_CodeCache;
    std::map<std::pair<std::string, std::string>, int32_t> m_NameCache;
};

}  // namespace QRX::GDT
