// The built-in EPSG tables against PROJ's EPSG registry: every code exists as the right kind, zone
// names match, each projected row's datum (through the geographic table) is PROJ's base system, and
// the state-plane runs have their units. The tables are authoritative: known differences stand in
// the allow-list below, and any new difference fails. Skipped when PROJ has no database.

#include <proj.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "jp2/geo/epsg_tables.h"

namespace {

using QRX::detail::SGCSRow;
using QRX::detail::SPCSRow;

// "T<table>:<code>" for projected rows, "G:<code>" for geographic ones.
const std::set<std::string> kKnownDifferences = {
    // Absent from PROJ's registry (retired or never registered codes).
    "T1:24721", "T1:19926", "T1:20700", "T1:21790", "T1:24384", "T1:29800", "T2:20973", "T2:20975", "T2:20977",
    "T2:20979", "T2:20981", "T2:20983", "T2:20985", "T2:20987", "T2:20989", "T2:20991", "T2:20993", "T2:20995",
    "T2:30591", "T2:30592", "T2:30600", "T2:31491", "T2:31492", "T2:31493", "T2:31494", "T2:31495", "T3:26761",
    "T3:26762", "T3:26763", "T3:26764", "T3:26765", "T3:26788", "T3:26789", "T3:26790", "T3:32059", "T3:32060",
    "G:4290", "G:4305", "G:6217", "G:6290", "G:6305",
    // Codes EPSG has since given to projected systems.
    "G:4217", "G:4812",
    // Names that stand for other zones or projections: EPSG says zone 37N, and RD New is not UTM.
    "T1:26237", "T2:28992",
    // Base systems that differ: the Pulkovo row is Dealul Piscului, the Paris, Rome and Jakarta
    // meridian variants and Michigan's NAD27 have systems of their own, and the two swapped rows.
    "T1:31700", "T1:21100", "T1:24383", "T1:25000", "T1:25700", "T2:26591", "T2:26592", "T2:29700", "T3:26801",
    "T3:26802", "T3:26803", "T2:26729", "T2:26730",
};

std::string TrimmedRight(const char* pszText)
{
    std::string text = pszText != nullptr ? pszText : "";
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The geographic system of a datum name: the first 4xxx row of the geographic table with it.
int GeographicCodeOf(const char* pszDatum)
{
    const std::string datum = TrimmedRight(pszDatum);
    if (datum == "WGS72DOD")
        return 4322;
    for (const SGCSRow& row : QRX::detail::EPSGGeographicTable()) {
        if (row.nCode < 6000 && datum == row.datum.Get())
            return row.nCode;
    }
    return 0;
}

class GeoEpsgProj : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pContext = proj_context_create();
        proj_log_level(m_pContext, PJ_LOG_NONE);
        PJ* pProbe = proj_create_from_database(m_pContext, "EPSG", "4326", PJ_CATEGORY_CRS, 0, nullptr);
        if (pProbe == nullptr)
            GTEST_SKIP() << "PROJ's database cannot be opened";
        proj_destroy(pProbe);
    }
    void TearDown() override { proj_context_destroy(m_pContext); }

    PJ* Create(int nCode, PJ_CATEGORY eCategory)
    {
        return proj_create_from_database(m_pContext, "EPSG", std::to_string(nCode).c_str(), eCategory, 0, nullptr);
    }
    // Why a projected row differs from PROJ; empty when it does not.
    std::string ProjectedDifference(const SPCSRow& row, bool bStatePlane)
    {
        PJ* pCRS = Create(row.nCode, PJ_CATEGORY_CRS);
        if (pCRS == nullptr)
            return "absent";
        std::string why;
        const char* pszProjection = row.projection.Get();
        const bool bGeodetic = pszProjection != nullptr && std::strcmp(pszProjection, "GEODETIC") == 0;
        const PJ_TYPE eType = proj_get_type(pCRS);
        if (eType != (bGeodetic ? PJ_TYPE_GEOGRAPHIC_2D_CRS : PJ_TYPE_PROJECTED_CRS))
            why = "kind " + std::to_string(eType);
        const std::string name = proj_get_name(pCRS);
        if (pszProjection != nullptr) {
            std::string expected;
            if (std::strncmp(pszProjection, "NUTM", 4) == 0 || std::strncmp(pszProjection, "SUTM", 4) == 0)
                expected = "UTM zone " + std::to_string(std::atoi(pszProjection + 4)) + pszProjection[0];
            else if (std::strncmp(pszProjection, "MGA", 3) == 0)
                expected = "MGA zone " + std::string(pszProjection + 3);
            if (!expected.empty() && name.find(expected) == std::string::npos)
                why += " name " + name;
        }
        if (!bGeodetic && row.datum.Get() != nullptr) {
            PJ* pBase = proj_crs_get_geodetic_crs(m_pContext, pCRS);
            const char* pszBase = pBase != nullptr ? proj_get_id_code(pBase, 0) : nullptr;
            if (pszBase == nullptr || std::atoi(pszBase) != GeographicCodeOf(row.datum.Get()))
                why += " base " + std::string(pszBase != nullptr ? pszBase : "none");
            proj_destroy(pBase);
        }
        if (bStatePlane && !bGeodetic) {
            PJ* pSystem = proj_crs_get_coordinate_system(m_pContext, pCRS);
            double dToMetres = 0;
            (void)proj_cs_get_axis_info(m_pContext, pSystem, 0, nullptr, nullptr, nullptr, &dToMetres, nullptr, nullptr,
                                        nullptr);
            const bool bFeet = dToMetres < 0.5;
            if (bFeet != (TrimmedRight(row.datum.Get()) == "NAD27"))
                why += " units";
            proj_destroy(pSystem);
        }
        proj_destroy(pCRS);
        return why;
    }

    PJ_CONTEXT* m_pContext = nullptr;
};

TEST_F(GeoEpsgProj, TablesAgreeWithTheRegistryApartFromTheKnownDifferences)
{
    int nTable = 0;
    for (const std::span<const SPCSRow> table : QRX::detail::EPSGProjectedTables()) {
        ++nTable;
        std::set<int32_t> seen;
        for (const SPCSRow& row : table) {
            if (!seen.insert(row.nCode).second)
                continue;
            const std::string why = ProjectedDifference(row, nTable == 3);
            const std::string key = "T" + std::to_string(nTable) + ":" + std::to_string(row.nCode);
            if (!why.empty()) {
                EXPECT_TRUE(kKnownDifferences.count(key)) << key << ": " << why;
            }
        }
    }
    for (const SGCSRow& row : QRX::detail::EPSGGeographicTable()) {
        const bool bDatum = row.nCode >= 6000;
        PJ* p = Create(row.nCode, bDatum ? PJ_CATEGORY_DATUM : PJ_CATEGORY_CRS);
        const PJ_TYPE eType = p != nullptr ? proj_get_type(p) : PJ_TYPE_UNKNOWN;
        const bool bRightKind = bDatum ? eType == PJ_TYPE_GEODETIC_REFERENCE_FRAME || eType == PJ_TYPE_DYNAMIC_GEODETIC_REFERENCE_FRAME
                                       : eType == PJ_TYPE_GEOGRAPHIC_2D_CRS;
        proj_destroy(p);
        const std::string key = "G:" + std::to_string(row.nCode);
        if (!bRightKind) {
            EXPECT_TRUE(kKnownDifferences.count(key)) << key << ": kind " << eType;
        }
    }
}

}  // namespace
