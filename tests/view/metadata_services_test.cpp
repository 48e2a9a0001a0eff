// The view-level services beside the metadata: EPSG codes from projection and datum texts, the URL
// split into new texts, the progress percentage, the cached-dataset list and the boxes added for
// writing.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "runtime/system_utilities.h"
#include "view/format_registry.h"
#include "view/metadata_interface.h"
#include "view/view.h"

namespace {

using QRX::SDK::CFormatRegistry;

// The mapping knows one pair only.
QRXError LookUp(const char* pszProjection, const char* pszDatum, int32_t* pnEpsg)
{
    // Only the exact upper-case pair "GEODETIC" and "WGS84" maps, to 4326. Null or any other text
    // returns INCOMPATIBLE_COORDINATE_SYSTEMS and leaves *pnEpsg as it was.
    if (pszProjection != nullptr && pszDatum != nullptr && std::strcmp(pszProjection, "GEODETIC") == 0 &&
        std::strcmp(pszDatum, "WGS84") == 0) {
        *pnEpsg = 4326;
        return QRX_ERROR_NONE;
    }
    return QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS;
}

// The mapping knows 4326, and with the fallback any other code by number.
QRXError NamesOf(int32_t nEpsg, char** ppszProjection, char** ppszDatum, bool bEpsgFallback)
{
    // Both names start as those of 4326. Without the fallback, any other code fails; with it, the
    // code becomes "EPSG:<n>" in both texts, e.g. 32633 gives "EPSG:32633".
    std::string projection = "GEODETIC", datum = "WGS84";
    if (nEpsg != 4326) {
        if (!bEpsgFallback)
            return QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS;
        projection = datum = "EPSG:" + std::to_string(nEpsg);
    }
    // The caller's texts are freed and replaced only after every failure return has been passed,
    // so a failing call leaves the caller's own strings in place.
    QRXMemFree(*ppszProjection);
    QRXMemFree(*ppszDatum);
    *ppszProjection = QRXStrDup(projection.c_str());
    *ppszDatum = QRXStrDup(datum.c_str());
    return QRX_ERROR_NONE;
}

// Holds every text handed to AddMappings, so a test can see which calls reached the services.
std::vector<std::string> g_AddedMappings;
bool AddMappings(const char* pszMappings)
{
    g_AddedMappings.emplace_back(pszMappings);
    // An empty text counts as failure.
    return std::strlen(pszMappings) > 0;
}

class ViewServices : public ::testing::Test {
protected:
    // Each test starts from a cleared registry that holds only these three callbacks; the other
    // fields of SGDTServices stay as default-constructed.
    void SetUp() override
    {
        ASSERT_TRUE(CFormatRegistry::Clear());
        QRX::SDK::SGDTServices services;
        services.pfnProjDatumToEpsg = &LookUp;
        services.pfnEpsgToProjDatum = &NamesOf;
        services.pfnAddCustomMappings = &AddMappings;
        ASSERT_TRUE(CFormatRegistry::SetGDTServices(services));
    }
    // Clearing again leaves no callbacks into this file for later tests. The result is ignored
    // because nothing depends on it.
    void TearDown() override { (void)CFormatRegistry::Clear(); }
};

TEST_F(ViewServices, EpsgCodesComeFromTheMappingOrAnEpsgText)
{
    struct SRow {
        const char* pProjection;
        const char* pDatum;
        QRXError eExpected;
        int32_t nCode;
    };
    // Texts of the form "EPSG:<n>", in either letter case, give n even though LookUp knows only
    // GEODETIC/WGS84. This holds in one field or both, when the other field is empty or names the
    // same code. One EPSG text beside a plain name fails.
    for (const SRow& row : {SRow{"GEODETIC", "WGS84", QRX_ERROR_NONE, 4326},
                            SRow{"epsg:32633", "EPSG:32633", QRX_ERROR_NONE, 32633},
                            SRow{"EPSG:3857", "", QRX_ERROR_NONE, 3857},
                            SRow{"", "epsg:4283", QRX_ERROR_NONE, 4283},
                            SRow{"epsg:0", "epsg:0", QRX_ERROR_NONE, 0},  // a text was taken: success
                            SRow{"epsg:32633", "WGS84", QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS, -1},
                            SRow{"RAW", "RAW", QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS, -1},
                            SRow{nullptr, nullptr, QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS, -1}}) {
        SCOPED_TRACE(std::string(row.pProjection ? row.pProjection : "(null)") + " " + (row.pDatum ? row.pDatum : ""));
        // -1 is never a valid result, so a row that expects it shows the output was not written.
        int32_t nCode = -1;
        EXPECT_EQ(QRXgdtProjDatumToEpsgImpl(row.pProjection, row.pDatum, &nCode), row.eExpected);
        EXPECT_EQ(nCode, row.nCode);
    }
    // A null output pointer is refused even for a pair the mapping knows.
    EXPECT_EQ(QRXgdtProjDatumToEpsgImpl("GEODETIC", "WGS84", nullptr), QRX_ERROR_INVALID_PARAMETER);
    QRX::CView view;
    EXPECT_EQ(view.GetEPSGCode(), 0);  // no file
}

// Names from a code replace the caller's texts only on success; custom mappings reach the projection
// data; without projection data nothing maps.
TEST_F(ViewServices, ProjectionDataFunctionsGoThroughTheServices)
{
    struct SRow {
        int32_t nEpsg;
        bool bFallback;
        QRXError eExpected;
        const char* pProjection;
        const char* pDatum;
    };
    for (const SRow& row : {SRow{4326, false, QRX_ERROR_NONE, "GEODETIC", "WGS84"},
                            SRow{32633, false, QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS, "old", "old"},
                            SRow{32633, true, QRX_ERROR_NONE, "EPSG:32633", "EPSG:32633"}}) {
        SCOPED_TRACE(row.nEpsg);
        // Both texts start as owned "old" copies. A failing call can then be seen to leave them,
        // and a succeeding one to replace them.
        char* pszProjection = QRXStrDup("old");
        char* pszDatum = QRXStrDup("old");
        EXPECT_EQ(QRXgdtEpsgToProjDatumImpl(row.nEpsg, &pszProjection, &pszDatum, row.bFallback), row.eExpected);
        EXPECT_STREQ(pszProjection, row.pProjection);
        EXPECT_STREQ(pszDatum, row.pDatum);
        QRXMemFree(pszProjection);
        QRXMemFree(pszDatum);
    }
    char* pszText = nullptr;
    // A null projection pointer is refused. pszText stays null and is used again below as the
    // datum output.
    EXPECT_EQ(QRXgdtEpsgToProjDatumImpl(4326, nullptr, &pszText, false), QRX_ERROR_INVALID_PARAMETER);

    g_AddedMappings.clear();
    // The null text never reaches AddMappings, since afterwards the vector holds only the one
    // later text.
    EXPECT_FALSE(QRXgdtAddCustomMappings(nullptr));
    EXPECT_TRUE(QRXgdtAddCustomMappings("32633=NUTM33,WGS84"));
    EXPECT_EQ(g_AddedMappings, std::vector<std::string>{"32633=NUTM33,WGS84"});

    // With the registry cleared there are no services. Code to names fails and leaves the text,
    // custom mappings report false, and the path comes back as an empty text that the caller
    // frees.
    ASSERT_TRUE(CFormatRegistry::Clear());
    char* pszProjection = QRXStrDup("old");
    EXPECT_EQ(QRXgdtEpsgToProjDatumImpl(4326, &pszProjection, &pszText, false), QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS);
    EXPECT_STREQ(pszProjection, "old");
    QRXMemFree(pszProjection);
    EXPECT_FALSE(QRXgdtAddCustomMappings("32633=NUTM33,WGS84"));
    char* pszPath = QRXgdtGetPathImpl();
    ASSERT_NE(pszPath, nullptr);
    EXPECT_STREQ(pszPath, "");
    QRXMemFree(pszPath);
}

// RefreshNow runs the progressive refresh step at once: the lines start from the top again, the refresh
// time is now, and the callback's result comes back with the refresh flags clear.
TEST_F(ViewServices, RefreshNowRunsTheRefreshStepAtOnce)
{
    // These are static so the capture-less callback lambda can reach them.
    static int s_nCalls = 0;
    static bool s_bRefreshingInside = false;
    QRX::CView view;
    ASSERT_FALSE(view.SetRefreshCallback([](QRX::CView* pView) {
                         ++s_nCalls;
                         // Records whether, at call time, the view reported refreshing and its
                         // current line had been reset to 0.
                         s_bRefreshingInside = pView->IsRefreshing() && *pView->CurrentLine() == 0;
                         return int32_t(7);
                     })
                     .Failed());
    // Starting from 12 makes the reset to 0 visible.
    view.SetCurrentLine(12);
    // This is taken before the call, so the refresh time must be no earlier than it.
    const uint64_t nBefore = uint64_t(QRXGetTimeStampMs());
    // 7 is the callback's own return value, passed through.
    EXPECT_EQ(view.RefreshNow(), 7);
    EXPECT_EQ(s_nCalls, 1);
    EXPECT_TRUE(s_bRefreshingInside);
    EXPECT_GE(view.GetRefreshTime(), nBefore);
    EXPECT_FALSE(view.IsRefreshing());
    EXPECT_FALSE(view.IsCancelling());
    EXPECT_FALSE(view.IsCancelled());
}

TEST_F(ViewServices, AUrlSplitsIntoNewTexts)
{
    struct SRow {
        const char* pUrl;
        int32_t nResult;
        const char* pProtocol;
        const char* pHost;
        const char* pPath;
    };
    // The protocol keeps its colon, the host keeps its port, and the path loses its leading slash.
    // The second row has escaped bytes in host and path that must come back byte for byte. A plain
    // local path and a null URL both give 0 with all three outputs left null.
    for (const SRow& row : {SRow{"zovo://host.example:8080/images/a.vav", 1, "zovo:", "host.example:8080", "images/a.vav"},
                            SRow{"zovo://h\xC3\xA9te/\xC3\xA9t\xC3\xA9.vav", 1, "zovo:", "h\xC3\xA9te", "\xC3\xA9t\xC3\xA9.vav"},
                            SRow{"/local/file.txt", 0, nullptr, nullptr, nullptr},
                            SRow{nullptr, 0, nullptr, nullptr, nullptr}}) {
        SCOPED_TRACE(row.pUrl ? row.pUrl : "(null)");
        char* pProtocol = nullptr;
        char* pHost = nullptr;
        char* pPath = nullptr;
        EXPECT_EQ(QRXurlSplit(row.pUrl, &pProtocol, &pHost, &pPath), row.nResult);
        // Each output is checked and freed in one pass. A row that expects null requires the
        // pointer to have stayed null.
        for (const auto& [pGot, pWant] : {std::pair{pProtocol, row.pProtocol}, std::pair{pHost, row.pHost},
                                          std::pair{pPath, row.pPath}}) {
            if (pWant == nullptr)
                EXPECT_EQ(pGot, nullptr);
            else
                EXPECT_STREQ(pGot, pWant);
            QRXMemFree(pGot);
        }
    }
}

TEST_F(ViewServices, PercentCompleteFollowsTheWindowRecord)
{
    QRX::CView view;
    struct SRow {
        uint32_t nInView;
        uint32_t nAvailable;
        bool bViewSet;
        uint32_t nPercent;
    };
    // 3 of 4 blocks gives 75, and 1 of 3 gives 33, rounded down from 33.3. More blocks available
    // than in view caps at 100. With no view set the result is 100, and a set view with zero
    // blocks gives 0.
    for (const SRow& row : {SRow{4, 3, true, 75}, SRow{3, 1, true, 33}, SRow{2, 5, true, 100},
                            SRow{0, 0, false, 100}, SRow{0, 0, true, 0}}) {
        view.WindowRecord().nBlocksInView = row.nInView;
        view.WindowRecord().nBlocksAvailable = row.nAvailable;
        view.SetViewSet(row.bViewSet);
        EXPECT_EQ(view.GetPercentComplete(), row.nPercent) << row.nAvailable << "/" << row.nInView;
    }
    // Puts the view flag and the window record back to their defaults.
    view.SetViewSet(false);
    view.WindowRecord() = QRXViewWindowInfo{};
}

// A disk cache whose only behaviour of note is enumeration over the entries map; the other
// overrides return fixed values.
class CListedCache final : public QRX::detail::IDiskCache {
public:
    std::map<std::u16string, uint64_t> entries;
    bool IsEnabled() override { return true; }
    void SetEnabled(bool) override {}
    uint32_t GetMaxSizeMB() override { return 10; }
    void SetMaxSizeMB(uint32_t) override {}
    const QRX::CWideText& GetLocation() override { return m_Location; }
    bool SetLocation(const QRX::CWideText&) override { return true; }
    uint64_t GetUsage() override { return 0; }
    bool ClearCache() override { return true; }
    bool Reset() override { return true; }
    bool GetNextEntry(QRX::CWideText& key, uint64_t& nSize) override
    {
        // Returns the first key strictly after the given one. Feeding each result back in
        // therefore walks the map in sorted key order and ends with false.
        const auto it = entries.upper_bound(std::u16string(key.c_str()));
        if (it == entries.end())
            return false;
        key = QRX::CWideText(it->first.c_str());
        nSize = it->second;
        return true;
    }

private:
    QRX::CWideText m_Location;
};

TEST_F(ViewServices, CachedDatasetsAreListedInKeyOrder)
{
    std::vector<std::pair<QRX::CWideText, uint64_t>> datasets;
    // Detaches any installed cache and keeps it to restore at the end. With no cache, the listing
    // fails.
    QRX::detail::IDiskCache* pPrevious = QRX::detail::SetDiskCache(nullptr);
    EXPECT_FALSE(QRX::CView::ListCachedDatasets(datasets));
    CListedCache cache;
    (void)QRX::detail::SetDiskCache(&cache);
    // An enabled cache with no entries also lists as failure.
    EXPECT_FALSE(QRX::CView::ListCachedDatasets(datasets));
    // b is inserted before a, but the map sorts its keys, so a comes first in the listing.
    cache.entries = {{u"zovo://b/2.vav", 20}, {u"zovo://a/1.vav", 10}};
    EXPECT_TRUE(QRX::CView::ListCachedDatasets(datasets));
    ASSERT_EQ(datasets.size(), 2u);
    EXPECT_EQ(std::u16string(datasets[0].first.c_str()), u"zovo://a/1.vav");
    EXPECT_EQ(datasets[0].second, 10u);
    EXPECT_EQ(datasets[1].second, 20u);
    (void)QRX::detail::SetDiskCache(pPrevious);

    QRX::CView view;
    // A null box is accepted and still adds one entry to the extra boxes, which are cleared
    // afterwards.
    EXPECT_EQ(view.AddBox(nullptr).GetCode(), QRX_ERROR_NONE);
    EXPECT_EQ(view.GetExtraBoxes().size(), 1u);
    view.GetExtraBoxes().clear();
}

}  // namespace
