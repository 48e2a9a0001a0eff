/*
 * Tests CEPSG, the mapping between EPSG codes and projection/datum name pairs. It covers lookups
 * in both directions and the pinned sizes of the built-in tables. It also covers user rows, which
 * come either from AddCustomMappings or from a VazavuProjDatum.dat file in the data directory, and
 * how one data line is split into a CEPSGKey. The remaining tests cover how the data directory is
 * stored and searched for, and how the service table and the configuration setter reach the same
 * singleton. The fixture points the module directory at an empty scratch folder and releases the
 * singleton before and after each test.
 */
#include "jp2/geo/epsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "jp2/geo/epsg_tables.h"
#include "jp2/geo/gdt_services.h"
#include "platform/module_path.h"
#include "runtime/config.h"
#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "runtime/preferences.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scratch_directory.h"
#include "view/format_registry.h"

namespace {

using QRX::GDT::CEPSG;
using QRX::GDT::CEPSGKey;

// GetDataDirectory hands back an allocated copy that is freed here; a null result reads as empty.
std::string DataDirectory()
{
    char* pszDirectory = QRX::GDT::GetDataDirectory();
    std::string directory = pszDirectory != nullptr ? pszDirectory : "";
    QRXMemFree(pszDirectory);
    return directory;
}

// Each test starts from a new mapping with no user file anywhere: the module directory is an empty
// scratch folder and the data directory names a folder without the file.
class GeoEpsg : public ::testing::Test {
protected:
    // m_Scratch is declared before m_Module, so the scratch path exists when the module directory
    // is redirected to it.
    GeoEpsg() : m_Module(m_Scratch / "product/bin")
    {
        m_Scratch.MakeDir("product/bin");
        // Names a folder that is never created, so no user file is found unless a test writes one.
        QRX::GDT::SetDataDirectory((m_Scratch / "nowhere").c_str());
        // Drops any mapping built earlier, so Mapping() builds a new one under these settings.
        CEPSG::Release();
    }
    ~GeoEpsg() override { CEPSG::Release(); }

    CEPSG& Mapping() { return *CEPSG::Instance(); }

    void WriteUserFile(const std::string& folder, const std::string& text)
    {
        m_Scratch.MakeDir(folder);
        m_Scratch.Write(folder + "/VazavuProjDatum.dat", text);
    }

    // Presets "untouched" to prove that a failed lookup leaves both outputs alone. A failure must
    // report QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS.
    std::optional<std::pair<std::string, std::string>> Names(uint32_t nCode)
    {
        std::string projection = "untouched";
        std::string datum = "untouched";
        const QRX::CError error = Mapping().GetProjectionDatum(nCode, projection, datum, false);
        if (error.Failed()) {
            EXPECT_EQ(error.GetCode(), QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS);
            EXPECT_EQ(projection, "untouched");
            return std::nullopt;
        }
        return std::make_pair(projection, datum);
    }

    QRX::test::CScratchDirectory m_Scratch;
    QRX::platform::CScopedModuleDirectory m_Module;
};

TEST_F(GeoEpsg, NamesGiveTheirCodes)
{
    struct SCase {
        const char* pszProjection;
        const char* pszDatum;
        int32_t nCode;
    };
    // An "EPSG:" prefix, any case and with spaces allowed, gives its number whatever the other
    // name is. Names match without regard to case. NAD27 and TMALABEF give 26729 in either order.
    // A null projection gives 0.
    const SCase cases[] = {
        {"EPSG:4326", "anything", 4326},  {"epsg: 900913", nullptr, 900913}, {"GEODETIC", "epsg:4283", 4283},
        {nullptr, "NUTM55", 0},           {nullptr, nullptr, 0},             {"NUTM32", "WGS84", 32632},
        {"nutm32", "wgs84", 32632},       {"SUTM55", "WGS84", 32755},        {"GEODETIC", "WGS84", 4326},
        {"GEODETIC", "NTF", 4275},        {"GEODETIC", "WGS72", 4322},       {"GEODETIC", "", 0},
        {"NUTM1", "WGS72DOD", 32201},     {"NUTM03", "WGS72BE", 32403},      {"NUTM37", "ADINDAN", 20137},
        {"MGA55", "GDA94", 28355},        {"TMAMG58", "AGD84", 20358},       {"STMLO35", "ARC1950", 20995},
        {"TMARG7", "CMPOINCH", 22197},    {"NAD27", "TMALABEF", 26729},      {"TMALABEF", "NAD27", 26729},
        {"TMINDWFT", "NAD27", 26774},     {"NUTM38", "NAHRWAN ", 27038},     {"LM1FRA2D", "NTFPARIS", 27592},
        {"L2MASIF27", "NAD27", 26787},    {"NUTM32", "CARTHAGE", 22332},     {"NUTM32", "none", 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszProjection ? c.pszProjection : "(null)") + "/" + (c.pszDatum ? c.pszDatum : "(null)"));
        EXPECT_EQ(Mapping().GetEPSG(c.pszProjection, c.pszDatum), c.nCode);
    }
}

TEST_F(GeoEpsg, CodesGiveTheirNamesOrNone)
{
    struct SCase {
        uint32_t nCode;
        const char* pszProjection;  // null: no names
        const char* pszDatum;
    };
    // Lookup is not symmetric: TMINDWFT/NAD27 gives 26774, yet code 26774 has no names. A datum
    // code such as 6326 reads as GEODETIC with its datum.
    const SCase cases[] = {
        {32632, "NUTM32", "WGS84"},   {32755, "SUTM55", "WGS84"},    {6326, "GEODETIC", "WGS84"},
        {4326, "GEODETIC", "WGS84"},  {4807, "GEODETIC", "NTFPARIS"}, {6201, "GEODETIC", "ADINDAN"},
        {27038, "NUTM38", "NAHRWAN"}, {26730, "NAD27", "TMALABWF"},  {20973, "STMLO13", "ARC1950"},
        {32202, "NUTM2", "WGS72DOD"}, {21413, nullptr, nullptr},     {26774, nullptr, nullptr},
        {6275, nullptr, nullptr},     {26732, nullptr, nullptr},     {0, nullptr, nullptr},
        {900913, nullptr, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nCode);
        const auto names = Names(c.nCode);
        ASSERT_EQ(names.has_value(), c.pszProjection != nullptr);
        if (names) {
            EXPECT_EQ(names->first, c.pszProjection);
            EXPECT_EQ(names->second, c.pszDatum);
        }
    }
    char* pszProjection = nullptr;
    char* pszDatum = nullptr;
    // With the last argument true, a code without names still succeeds and fills both outputs with
    // "EPSG:<code>". The caller frees them.
    ASSERT_FALSE(Mapping().GetProjectionDatum(21413, &pszProjection, &pszDatum, true).Failed());
    EXPECT_STREQ(pszProjection, "EPSG:21413");
    EXPECT_STREQ(pszDatum, "EPSG:21413");
    QRXMemFree(pszProjection);
    QRXMemFree(pszDatum);
}

TEST_F(GeoEpsg, TablesKeepTheirRowsAndRuns)
{
    // Row counts are pinned, so any added or removed table row fails here first.
    const auto tables = QRX::detail::EPSGProjectedTables();
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0].size(), 659u);
    EXPECT_EQ(tables[1].size(), 161u);
    EXPECT_EQ(tables[2].size(), 256u);
    EXPECT_EQ(QRX::detail::EPSGGeographicTable().size(), 255u);
    // The second NAHRWAN run follows the first, its datum with a trailing space.
    size_t nNahrwan = 0;
    // Code 27040 appears twice in the first table. The first copy has datum "NAHRWAN" and the
    // second "NAHRWAN ".
    for (const QRX::detail::SPCSRow& row : tables[0]) {
        if (row.nCode == 27040) {
            EXPECT_STREQ(row.datum.Get(), nNahrwan++ == 0 ? "NAHRWAN" : "NAHRWAN ");
        }
    }
    EXPECT_EQ(nNahrwan, 2u);
    EXPECT_EQ(tables[2].back().nCode, 4326);
    EXPECT_EQ(QRX::detail::EPSGGeographicTable()[75].nCode, 4807);
}

TEST_F(GeoEpsg, UserRowsComeFirstAndCachedAnswersStay)
{
    EXPECT_EQ(Mapping().GetEPSG("SUTM55", "WGS84"), 32755);  // now cached
    // Rows are separated by ':' and their fields by ','. User rows take precedence over the tables
    // for new lookups. The SUTM55/WGS84 answer cached just before keeps 32755.
    EXPECT_TRUE(Mapping().AddCustomMappings(QRX::CWideText("32632,MYPROJ,MYDATUM:32755,OTHER,DATUM")));
    EXPECT_EQ(Mapping().GetEPSG("MYPROJ", "MYDATUM"), 32632);
    EXPECT_EQ(Names(32632), std::make_pair(std::string("MYPROJ"), std::string("MYDATUM")));
    EXPECT_EQ(Mapping().GetEPSG("SUTM55", "WGS84"), 32755);
    // When one code has two user rows, the later row gives that code's names.
    EXPECT_TRUE(Mapping().AddCustomMappings(QRX::CWideText("1234,FIRST,D:1234,LATER,D")));
    EXPECT_EQ(Names(1234), std::make_pair(std::string("LATER"), std::string("D")));

    struct SList {
        const char* pszList;
        bool bResult;
    };
    // "1,A" is accepted but too short to map A/A. Empty and ":::" lists return false. "x,P,D" is
    // accepted with code 0, so P/D looks up as 0.
    for (const SList& list : {SList{"1,A", true}, SList{"", false}, SList{":::", false}, SList{"x,P,D", true}})
        EXPECT_EQ(Mapping().AddCustomMappings(QRX::CWideText(list.pszList)), list.bResult) << list.pszList;
    EXPECT_EQ(Mapping().GetEPSG("P", "D"), 0);  // "x" reads as code 0
    EXPECT_EQ(Mapping().GetEPSG("A", "A"), 0);
}

TEST_F(GeoEpsg, ALastUserRowWithoutNamesLeavesTheCodeToTheTables)
{
    // The later row for 32632 has only blanks for its projection, so the code falls back to the
    // table names. The earlier MINE row is not used either.
    WriteUserFile("data", "32632,MINE,MINE\n32632,  ,D\n");
    QRX::GDT::SetDataDirectory((m_Scratch / "data").c_str());
    EXPECT_EQ(Names(32632), std::make_pair(std::string("NUTM32"), std::string("WGS84")));
}

TEST_F(GeoEpsg, DataLinesReadUpToFourFields)
{
    struct SCase {
        const char* pszLine;
        int32_t nCode;
        const char* pszProjection;
        const char* pszDatum;
        const char* pszComment;
    };
    // Leading and trailing spaces around the code are ignored. Empty fields are skipped, so
    // "1,,A,B" gives projection A. A fifth field is dropped, and CR LF is stripped. In "7 , P  ,D"
    // the leading space goes but the trailing spaces stay. A line with fewer than three fields
    // gives code 0 and empty names.
    const SCase cases[] = {
        {"  4326 ,GEODETIC,WGS84,world", 4326, "GEODETIC", "WGS84", "world"},
        {"1,,A,B", 1, "A", "B", ""},
        {"1,P,D,C,E", 1, "P", "D", "C"},
        {"5,P,D\r\n", 5, "P", "D", ""},
        {"7 , P  ,D", 7, "P  ", "D", ""},
        {"x", 0, "", "", ""},
        {"1,P", 0, "", "", ""},
        {",,,", 0, "", "", ""},
        {"", 0, "", "", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszLine);
        const CEPSGKey key{std::string(c.pszLine)};
        EXPECT_EQ(key.m_nEPSG, c.nCode);
        EXPECT_EQ(key.m_Projection, c.pszProjection);
        EXPECT_EQ(key.m_Datum, c.pszDatum);
        EXPECT_EQ(key.m_Comment, c.pszComment);
    }
    const CEPSGKey defaults;
    EXPECT_EQ(defaults.m_Projection, "unknown");
    EXPECT_EQ(defaults.m_Comment, "Add your comment here");
}

TEST_F(GeoEpsg, UserFileRowsAreReadFromTheDataDirectory)
{
    // An empty path is rejected as a parameter error, while a nonexistent file reports not found.
    EXPECT_EQ(Mapping().LoadUserFile(""), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Mapping().LoadUserFile(m_Scratch / "missing"), QRX_ERROR_FILE_NOT_FOUND);
    // A line starting with '*' is a comment, so its "1,C,C" is never a row. Blank lines are
    // skipped. The trailing '/' given to SetDataDirectory is dropped when the path is stored.
    WriteUserFile("data", "* a comment, 1,C,C\n\n32632,FILEPROJ,FILEDATUM,from the file\r\n");
    QRX::GDT::SetDataDirectory((m_Scratch / "data/").c_str());
    EXPECT_EQ(Mapping().GetEPSG("FILEPROJ", "FILEDATUM"), 32632);
    EXPECT_EQ(Mapping().GetEPSG("C", "C"), 0);
    EXPECT_EQ(DataDirectory(), m_Scratch / "data");
}

TEST_F(GeoEpsg, DataDirectoryIsStoredWholeWithoutTrailingSeparators)
{
    const std::string longPath = "/" + std::string(400, 'd') + "/end";
    struct SCase {
        std::string given;
        std::string stored;
    };
    // Trailing '/' and '\' are both stripped, and a path over 400 characters is kept whole. "x"
    // leaves the previous value "/a/b" in place, as does nullptr later.
    const SCase cases[] = {
        {"/a/b\\/", "/a/b"}, {"x", "/a/b"}, {longPath + "//", longPath}, {"C:\\data\\", "C:\\data"},
    };
    for (const SCase& c : cases) {
        QRX::GDT::SetDataDirectory(c.given.c_str());
        EXPECT_EQ(DataDirectory(), c.stored) << c.given;
    }
    QRX::GDT::SetDataDirectory(nullptr);
    EXPECT_EQ(DataDirectory(), "C:\\data");
}

TEST_F(GeoEpsg, DataDirectorySearchOrder)
{
    const QRX::test::CScopedPrefsRoots roots;
    QRXPrefsInit();
    const std::string bin = m_Scratch / "product/bin";
    struct SStep {
        const char* pszWhat;
        std::function<void()> prepare;
        std::string expected;
    };
    // Steps add to each other: each one creates a candidate that ranks above every earlier one, so
    // the expected directory moves to the newest. The client base directory is read from a
    // preference whose value uses '\'. It counts only when its PROJ_DATA folder holds the file.
    // The PROJ_DATA folder under the module's parent counts without the file. The directory set
    // through SetDataDirectory ranks first.
    const SStep steps[] = {
        {"nothing anywhere", [] {}, ""},
        {"the client base directory, its value with '\\'",
         [&] {
             WriteUserFile("base/PROJ_DATA", "");
             std::string windows = m_Scratch / "base";
             std::replace(windows.begin(), windows.end(), '/', '\\');
             ASSERT_EQ(QRXPrefsWriteStringW(true, QRXPrefsRootKeyPath, u"ClientBaseDir", windows.c_str()),
                       QRX_ERROR_NONE);
         },
         m_Scratch / "base/PROJ_DATA"},
        {"a directory under the module's parent, no file needed", [&] { m_Scratch.MakeDir("product/PROJ_DATA"); },
         m_Scratch / "product/PROJ_DATA"},
        {"beside the module", [&] { WriteUserFile("product/bin/PROJ_DATA", ""); }, bin + "/PROJ_DATA"},
        {"lib before PROJ_DATA", [&] { WriteUserFile("product/bin/lib", ""); }, bin + "/lib"},
        {"the current directory first", [&] {
             WriteUserFile("current", "");
             QRX::GDT::SetDataDirectory((m_Scratch / "current").c_str());
         },
         m_Scratch / "current"},
    };
    for (const SStep& step : steps) {
        SCOPED_TRACE(step.pszWhat);
        step.prepare();
        EXPECT_EQ(Mapping().FindDataDirectory(), step.expected);
    }
    // Writes ClientBaseDir back to "test" before shutdown, so the stored preference no longer
    // names the scratch folder.
    ASSERT_EQ(QRXPrefsWriteStringW(true, QRXPrefsRootKeyPath, u"ClientBaseDir", "test"), QRX_ERROR_NONE);
    QRXPrefsShutdown();
}

TEST_F(GeoEpsg, ServicesAndTheConfigurationSetterReachTheMapping)
{
    QRX::SDK::SGDTServices services;
    QRX::GDT::FillGDTServices(services);
    int32_t nCode = 0;
    EXPECT_EQ(services.pfnProjDatumToEpsg("NUTM32", "WGS84", &nCode), QRX_ERROR_NONE);
    EXPECT_EQ(nCode, 32632);
    EXPECT_EQ(services.pfnProjDatumToEpsg("NOPE", "NOPE", &nCode), QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS);
    char* pszProjection = QRXStrDup("old");
    char* pszDatum = QRXStrDup("old");
    // A failed reverse lookup through the services leaves the caller's strings as they were; only
    // the strings returned on success are freed here.
    EXPECT_EQ(services.pfnEpsgToProjDatum(21413, &pszProjection, &pszDatum, false), QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS);
    EXPECT_STREQ(pszProjection, "old");
    EXPECT_EQ(services.pfnEpsgToProjDatum(6326, &pszProjection, &pszDatum, false), QRX_ERROR_NONE);
    EXPECT_STREQ(pszProjection, "GEODETIC");
    EXPECT_STREQ(pszDatum, "WGS84");
    QRXMemFree(pszProjection);
    QRXMemFree(pszDatum);

    WriteUserFile("set", "");
    services.pfnSetDataDirectory((m_Scratch / "set").c_str());
    char* pszDirectory = services.pfnGetDataDirectory();
    EXPECT_EQ(std::string(pszDirectory), m_Scratch / "set");
    QRXMemFree(pszDirectory);

    // Installs the mapping's own handler for the configuration setter and restores the previous
    // one afterwards. The setter takes the datum before the projection, as the lookup below shows.
    const auto previous = QRX::detail::SetEPSGMappingHandler(&QRX::GDT::AddEPSGMappings);
    EXPECT_FALSE(QRX::API::CConfig::SetCustomEPSGToGDTMapping(99999, "MYDATUM", "MYPROJ").Failed());
    QRX::detail::SetEPSGMappingHandler(previous);
    EXPECT_EQ(Mapping().GetEPSG("MYPROJ", "MYDATUM"), 99999);
}

}  // namespace
