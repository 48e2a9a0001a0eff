/*
 * Builds the built-in EPSG tables at compile time and hands them out as spans over constant
 * storage. Each table is written as a list of SRun values, each a code range with an optional name
 * prefix, a rising zone number and a datum. ExpandPCS and ExpandGCS turn those runs into fixed
 * arrays of SPCSRow and SGCSRow. NameText copies each name into a 12-character SEPSGNameText. Rows
 * keep the order of their runs, which is the order the lookups walk. The static_asserts pin each
 * table's row count, so an edited run that changes a count stops the build.
 */
#include "jp2/geo/epsg_tables.h"

#include <cstddef>

// The tables are written as runs (a code range, a name prefix with a rising zone number of fixed
// digits, a datum) and expanded at compile time into the rows the lookups walk, in this order.

namespace QRX::detail {

namespace {

// One run expands to (nLast - nFirst) / nCodeStep + 1 rows: the code starts at nFirst and rises by
// nCodeStep while it stays at or below nLast, and the zone number starts at nNumber and rises by
// nNumberStep alongside it.
struct SRun {
    int32_t nFirst = 0;
    int32_t nLast = 0;
    int32_t nCodeStep = 1;
    const char* pszProjection = nullptr;  // the whole name, or the prefix of a numbered run; null: none
    int32_t nNumber = -1;                 // first zone number appended to the prefix; -1: a fixed name
    int32_t nNumberStep = 1;
    int32_t nDigits = 0;                  // zero-padded width of the zone number
    const char* pszDatum = nullptr;       // null: none
};

// Every code of the range becomes a row without a projection name; the datum is null unless one is
// given.
constexpr SRun Unnamed(int32_t nFirst, int32_t nLast, const char* pszDatum = nullptr)
{
    return {nFirst, nLast, 1, nullptr, -1, 1, 0, pszDatum};
}

// A single row with a fixed projection name and no zone number; a null datum leaves the row
// without one.
constexpr SRun Named(int32_t nCode, const char* pszProjection, const char* pszDatum)
{
    return {nCode, nCode, 1, pszProjection, -1, 1, 0, pszDatum};
}

// For example, Zones(23028, 23038, "NUTM", 28, 2, "ED50") gives 11 rows, from 23028 "NUTM28" up to
// 23038 "NUTM38", all with datum "ED50".
constexpr SRun Zones(int32_t nFirst, int32_t nLast, const char* pszPrefix, int32_t nNumber, int32_t nDigits,
                     const char* pszDatum)
{
    return {nFirst, nLast, 1, pszPrefix, nNumber, 1, nDigits, pszDatum};
}

// Odd codes only, the zone number rising with the code.
constexpr SRun OddZones(int32_t nFirst, int32_t nLast, const char* pszPrefix, int32_t nNumber, int32_t nDigits,
                        const char* pszDatum)
{
    // For example, OddZones(20973, 20995, "STMLO", 13, 2, ...) gives 22 / 2 + 1 = 12 rows: 20973
    // "STMLO13", 20975 "STMLO15", and so on up to 20995 "STMLO35".
    return {nFirst, nLast, 2, pszPrefix, nNumber, 2, nDigits, pszDatum};
}

// A null text gives a row with no name (bPresent false, so Get returns null). The name plus its
// digits must fit in the 12 characters with a '\0' after them. That terminator comes from the
// zero-initialised array, because nothing is written past the last digit.
constexpr SEPSGNameText NameText(const char* pszText, int32_t nNumber = -1, int32_t nDigits = 0)
{
    SEPSGNameText name;
    if (pszText == nullptr)
        return name;
    name.bPresent = true;
    size_t n = 0;
    for (; pszText[n] != '\0'; ++n)
        name.text[n] = pszText[n];
    if (nNumber >= 0) {
        // The width is the number's own digit count, raised to nDigits when nDigits is larger. For
        // example, 3 with nDigits 2 gives width 2 and the text "03", while 48 with nDigits 2 stays
        // at 2.
        int32_t nWidth = 1;
        for (int32_t v = nNumber; v >= 10; v /= 10)
            ++nWidth;
        nWidth = nWidth < nDigits ? nDigits : nWidth;
        // Digits are written from the last position back to the first. Once v reaches 0, the
        // remaining positions get '0', which produces the zero padding. Zones(32201, 32202,
        // "NUTM", 1, 1, ...) therefore gives "NUTM1" and "NUTM2" with no padding.
        for (int32_t i = nWidth - 1, v = nNumber; i >= 0; --i, v /= 10)
            name.text[n + static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    }
    return name;
}

// The count uses the same formula as the expansion loop, so the array that ExpandPCS sizes with it
// is filled exactly. For example, a step-2 run from 20973 to 20995 counts 22 / 2 + 1 = 12 rows.
template <size_t N>
constexpr size_t RowCount(const std::array<SRun, N>& runs)
{
    size_t nRows = 0;
    for (const SRun& run : runs)
        nRows += static_cast<size_t>((run.nLast - run.nFirst) / run.nCodeStep + 1);
    return nRows;
}

// The runs are taken by reference as a template argument, so RowCount(kRuns) is a constant
// expression that can size the std::array.
template <const auto& kRuns>
constexpr auto ExpandPCS()
{
    std::array<SPCSRow, RowCount(kRuns)> rows{};
    size_t i = 0;
    for (const SRun& run : kRuns) {
        for (int32_t nCode = run.nFirst, nNumber = run.nNumber; nCode <= run.nLast;
             nCode += run.nCodeStep, nNumber += run.nNumberStep) {
            rows[i].nCode = nCode;
            // A fixed-name run passes -1 here, so no digits are appended to its name even though
            // the loop still advances nNumber.
            rows[i].projection = NameText(run.pszProjection, run.nNumber < 0 ? -1 : nNumber, run.nDigits);
            rows[i].datum = NameText(run.pszDatum);
            ++i;
        }
    }
    return rows;
}

// The first projected table. Some codes occur in more than one run, or in another table as well
// (27038 to 27040 appear twice here with differing datum texts), so the order of the runs decides
// which row the walk meets first.
constexpr std::array kPCS1Runs{
    Unnamed(2100, 2100), Unnamed(2391, 2394), Unnamed(2400, 2400), Unnamed(2600, 2600), Unnamed(3300, 3300),
    Unnamed(23700, 23700), Named(31700, "ROS4270", "PULKOVO"), Zones(20137, 20138, "NUTM", 37, 2, "ADINDAN"),
    Zones(20437, 20439, "NUTM", 37, 2, "AINABD70"), Zones(20822, 20824, "SUTM", 22, 2, "ARATU"),
    Zones(21148, 21150, "SUTM", 48, 2, "BATAVIA"), Unnamed(21413, 21423, "BEIJING"), Unnamed(21473, 21483, "BEIJING"),
    Zones(21817, 21818, "NUTM", 17, 2, "BOGOTA"), Named(27700, "TMOSGB", "OSGB36"),
    Zones(22032, 22033, "SUTM", 32, 2, "CAMACUPA"), Named(22332, "NUTM32", "CARTHAGE"),
    Unnamed(22523, 22524, "CORRALEG"), Named(22832, "NUTM32", nullptr), Zones(23028, 23038, "NUTM", 28, 2, "ED50"),
    Zones(23239, 23240, "NUTM", 39, 2, "FAHUD"), Unnamed(23433, 23433), Zones(23846, 23853, "NUTM", 46, 2, "IND74"),
    Zones(23886, 23894, "SUTM", 46, 2, "IND74"), Zones(23947, 23948, "NUTM", 47, 2, "INDIAN54"),
    Zones(24047, 24048, "NUTM", 47, 2, "INDIAN75"), Zones(24547, 24548, "NUTM", 47, 2, "KERTAU"),
    Zones(24720, 24721, "NUTM", 20, 2, "LACANOA"), Zones(24818, 24821, "NUTM", 18, 2, "PSAD56"),
    Zones(24877, 24880, "SUTM", 17, 2, "PSAD56"), Named(25932, "SUTM32", nullptr), Named(26237, "NUTM32", nullptr),
    Zones(26331, 26332, "NUTM", 31, 2, "MINAA"), Named(26432, "SUTM32", nullptr), Named(26632, "NUTM32", nullptr),
    Named(26692, "SUTM32", nullptr), Zones(26703, 26722, "NUTM", 3, 2, "NAD27"),
    Zones(26903, 26923, "NUTM", 3, 2, "NAD83"), Named(27592, "LM1FRA2D", "NTFPARIS"),
    Named(27581, "LM1FRE1D", "NTFPARIS"), Named(27582, "LM1FRE2D", "NTFPARIS"), Named(27583, "LM1FRE3D", "NTFPARIS"),
    Named(27591, "LM1FRA1D", "NTFPARIS"), Named(27593, "LM1FRA3D", "NTFPARIS"),
    Zones(27038, 27040, "NUTM", 38, 2, "NAHRWAN"), Zones(27038, 27040, "NUTM", 38, 2, "NAHRWAN "),
    Named(27120, "NUTM20", nullptr), Named(27429, "NUTM29", nullptr), Unnamed(28232, 28232),
    Zones(28348, 28358, "MGA", 48, 2, "GDA94"), Named(19926, "ROS4270", "PULKOVO"), Unnamed(28404, 28432, "PULKOVO"),
    Unnamed(28464, 28492, "PULKOVO"), Zones(29118, 29122, "NUTM", 18, 2, "SAD69"),
    Zones(29177, 29185, "SUTM", 17, 2, "SAD69"), Zones(29220, 29221, "SUTM", 20, 2, nullptr),
    Named(29333, "SUTM33", nullptr), Zones(29635, 29636, "NUTM", 35, 2, "SUDAN"),
    Zones(29738, 29739, "SUTM", 38, 2, "TANANAR"), Zones(29849, 29850, "NUTM", 49, 2, "TIMBALAI"),
    Zones(30339, 30340, "NUTM", 39, 2, "TRUCIAL"), Zones(30729, 30732, "NUTM", 29, 2, nullptr),
    Named(31028, "NUTM28", "YOFF2000"), Named(31121, "NUTM21", nullptr), Unnamed(31291, 31293),
    Zones(32201, 32202, "NUTM", 1, 1, "WGS72DOD"), Zones(32203, 32260, "NUTM", 3, 2, "WGS72DOD"),
    Zones(32301, 32360, "SUTM", 1, 2, "WGS72DOD"), Zones(32401, 32402, "NUTM", 1, 1, "WGS72BE"),
    Zones(32403, 32460, "NUTM", 3, 2, "WGS72BE"), Zones(32501, 32560, "SUTM", 1, 2, "WGS72BE"),
    Zones(32601, 32660, "NUTM", 1, 2, "WGS84"), Zones(32701, 32760, "SUTM", 1, 2, "WGS84"),
    Unnamed(20499, 20499, "AINABD70"), Zones(20538, 20539, "NUTM", 38, 2, nullptr), Unnamed(20700, 20700),
    Unnamed(21100, 21100, "BATAVIA"), Unnamed(21500, 21500), Unnamed(21790, 21790), Unnamed(21891, 21894, "BOGOTA"),
    Unnamed(22391, 22392, "CARTHAGE"), Unnamed(24100, 24100, "JA1875"), Unnamed(24200, 24200, "JAD69"),
    Unnamed(24370, 24374, "KALIANPR"), Unnamed(24382, 24384, "KALIANPR"), Unnamed(24500, 24500, "KERTAU"),
    Unnamed(25000, 25000, "KERTAU"), Named(25231, "NUTM31", nullptr), Unnamed(25700, 25700, "MAKASSAR"),
    Unnamed(26191, 26193), Unnamed(27500, 27500), Unnamed(29800, 29800), Unnamed(31300, 31300),
};

// The second projected table, walked after the first. Several runs (for example 21413 to 21423 and
// 28404 to 28432) repeat codes the first table already holds.
constexpr std::array kPCS2Runs{
    Zones(20248, 20258, "TMAMG", 48, 2, "AGD66"), Zones(20348, 20358, "TMAMG", 48, 2, "AGD84"),
    OddZones(20973, 20995, "STMLO", 13, 2, "ARC1950"), Unnamed(21413, 21423, "BEIJING"),
    Unnamed(21473, 21483, "BEIJING"), Zones(22191, 22197, "TMARG", 1, 1, "CMPOINCH"),
    Named(22992, "TMEGYPTR", "EGYPT07"), Named(22993, "TMEGYPTP", "EGYPT07"), Named(22994, "TMEGYPTS", "EGYPT07"),
    Named(24891, "TMPERUW", "PSAD56"), Named(24892, "TMPERUC", "PSAD56"), Named(24893, "TMPERUE", "PSAD56"),
    Zones(25391, 25395, "TMPHIL", 1, 1, "LUZON11"), Unnamed(26391, 26393, "MINAA"), Unnamed(26591, 26592, "MONTEMAR"),
    // Projection and datum stand the other way round in these two rows, as they always have.
    Named(26729, "NAD27", "TMALABEF"), Named(26730, "NAD27", "TMALABWF"), Named(27200, "NZMG", "NZGD49"),
    Unnamed(27291, 27292, "NZGD49"), Unnamed(28404, 28432, "PULKOVO"), Unnamed(28464, 28492, "PULKOVO"),
    Unnamed(28600, 28600, "QATAR"), Unnamed(28991, 28991, "RD"), Named(28992, "NUTM31", "RD"),
    Unnamed(29700, 29700, "TANANAR"), Named(29900, "TMOSIRL", "TM65"), Unnamed(30200, 30200), Unnamed(30491, 30492),
    Unnamed(30591, 30592), Unnamed(30600, 30600), Unnamed(31291, 31293), Unnamed(31491, 31495),
};

// The state-plane rows stay unnamed apart from the rows whose names are known; unnamed rows answer no
// query, as invented names would end up in files.
constexpr std::array kPCS3Runs{
    Named(26729, "TMALABEF", "NAD27"), Unnamed(26730, 26730, "NAD27"), Named(26731, "OMALSK1F", "NAD27"),
    Unnamed(26732, 26739, "NAD27"), Named(26740, "L2ALS10F", "NAD27"), Named(26741, "LM2CAL1F", "NAD27"),
    Unnamed(26742, 26749, "NAD27"), Named(26750, "TMALABWF", "NAD27"), Unnamed(26751, 26773, "NAD27"),
    Unnamed(26774, 26774, "NAD27"), Named(26774, "TMINDWFT", "NAD27"), Unnamed(26775, 26775, "NAD27"),
    Named(26775, "LM2IOWNF", "NAD27"), Unnamed(26776, 26776, "NAD27"), Named(26776, "LM2IOWSF", "NAD27"),
    Unnamed(26777, 26777, "NAD27"), Named(26777, "LM2KANNF", "NAD27"), Unnamed(26778, 26786, "NAD27"),
    Named(26787, "L2MASIF27", "NAD27"), Unnamed(26788, 26798, "NAD27"), Unnamed(26801, 26803, "NAD27"),
    Named(26929, "TMALABEM", "NAD83"), Unnamed(26930, 26946, "NAD83"), Unnamed(26951, 26998, "NAD83"),
    Named(32001, "LM2MTNFT", "NAD27"), Unnamed(32002, 32003, "NAD27"), Unnamed(32005, 32031, "NAD27"),
    Unnamed(32033, 32060, "NAD27"), Named(32100, "LM2MTM", "NAD83"), Unnamed(32104, 32104, "NAD83"),
    Unnamed(32107, 32130, "NAD83"), Unnamed(32133, 32158, "NAD83"), Named(32161, "L2PRVIM", "NAD83"),
    Named(4283, "GEODETIC", "GDA94"), Named(4326, "GEODETIC", "WGS84"),
};

// All three expansions run at compile time, so the tables are constant data with no start-up cost.
constexpr auto kPCS1 = ExpandPCS<kPCS1Runs>();
constexpr auto kPCS2 = ExpandPCS<kPCS2Runs>();
constexpr auto kPCS3 = ExpandPCS<kPCS3Runs>();
// These counts must be changed together with the runs above them; any range edit that changes a
// table's size fails here.
static_assert(kPCS1.size() == 659);
static_assert(kPCS2.size() == 161);
static_assert(kPCS3.size() == 256);

struct SNamedDatum {
    int32_t nCode;
    const char* pszDatum;
};

// The codes listed here are the only ones that get a non-empty geographic datum name; any other
// code gets "".
constexpr SNamedDatum kGeographicNames[] = {
    {4201, "ADINDAN"},  {4202, "AGD66"},    {4203, "AGD84"},    {4204, "AINABD70"}, {4207, "LISBON"},
    {4208, "ARATU"},    {4209, "ARC1950"},  {4210, "ARC1960"},  {4211, "BATAVIA"},  {4213, "BEDUARAM"},
    {4214, "BEIJING"},  {4217, "BERNNEW"},  {4218, "BOGOTA"},   {4220, "CAMACUPA"}, {4221, "CMPOINCH"},
    {4222, "CAPE"},     {4223, "CARTHAGE"}, {4224, "CHUA"},     {4225, "CORRALEG"}, {4227, "DEIR"},
    {4229, "EGYPT07"},  {4230, "ED50"},     {4232, "FAHUD"},    {4238, "IND74"},    {4239, "INDIAN54"},
    {4240, "INDIAN75"}, {4241, "JA1875"},   {4242, "JAD69"},    {4243, "KALIANPR"}, {4245, "KERTAU"},
    {4246, "KOC"},      {4247, "LACANOA"},  {4248, "PSAD56"},   {4250, "LEIGON"},   {4253, "LUZON11"},
    {4256, "MAHE71"},   {4257, "MAKASSAR"}, {4260, "MANOKA"},   {4263, "MINAA"},    {4265, "MONTEMAR"},
    {4266, "MPORO"},    {4267, "NAD27"},    {4269, "NAD83"},    {4270, "NAHRWAN"},  {4272, "NZGD49"},
    {4275, "NTF"},      {4277, "OSGB36"},   {4278, "OSGB70"},   {4279, "OSSN80"},   {4280, "PADANG"},
    {4281, "PALEST23"}, {4282, "PTNOIRE"},  {4283, "GDA94"},    {4284, "PULKOVO"},  {4285, "QATAR"},
    {4286, "QATAR51"},  {4287, "QORNOQ"},   {4289, "RD"},       {4291, "SAD69"},    {4296, "SUDAN"},
    {4297, "TANANAR"},  {4298, "TIMBALAI"}, {4299, "TM65"},     {4300, "TM75"},     {4301, "TOKYO"},
    {4303, "TRUCIAL"},  {4310, "YOFF2000"}, {4322, "WGS72"},    {4324, "WGS72BE"},  {4326, "WGS84"},
    {4801, "BERNNEW"},  {4802, "BOGOTA"},   {4803, "LISBON"},   {4806, "MONTROME"}, {4807, "NTFPARIS"},
    {4808, "PADANG"},   {4813, "BATAVIA"},  {4006, "NAMIBIA"},  {6322, "WGS72"},    {6326, "WGS84"},
};

// For example, 6230 is in the range, so it is looked up as 4230 and gives "ED50". 6275 gives ""
// directly. 6322 and 6326 lie outside the range and are found in the list itself. The recursion
// goes at most one level deep, because 4201 to 4315 is outside 6201 to 6315.
constexpr const char* GeographicDatum(int32_t nCode)
{
    // The datum codes 6201 to 6315 carry the names of their geographic systems, 2000 lower; 6275 none.
    if (nCode >= 6201 && nCode <= 6315)
        return nCode == 6275 ? "" : GeographicDatum(nCode - 2000);
    for (const SNamedDatum& named : kGeographicNames) {
        if (named.nCode == nCode)
            return named.pszDatum;
    }
    return "";
}

// Codes of these runs that have no entry, such as 4901, 6324 or 6901, still become rows, but with
// an empty datum.
constexpr std::array kGCSRuns{
    Unnamed(4201, 4275), Unnamed(4807, 4807), Unnamed(4276, 4315), Unnamed(4322, 4322), Unnamed(4324, 4324),
    Unnamed(4326, 4326), Unnamed(4801, 4813), Unnamed(4901, 4902), Unnamed(4006, 4006), Unnamed(6201, 6315),
    Unnamed(6322, 6322), Unnamed(6324, 6324), Unnamed(6326, 6326), Unnamed(6901, 6902),
};

// GeographicDatum never returns null, so every datum here is present even when its text is empty,
// as SGCSRow promises. For example, the runs sum to 75 + 1 + 40 + 3 + 13 + 2 + 1 + 115 + 3 + 2 =
// 255 rows.
constexpr auto ExpandGCS()
{
    std::array<SGCSRow, RowCount(kGCSRuns)> rows{};
    size_t i = 0;
    for (const SRun& run : kGCSRuns) {
        for (int32_t nCode = run.nFirst; nCode <= run.nLast; ++nCode, ++i) {
            rows[i].nCode = nCode;
            rows[i].datum = NameText(GeographicDatum(nCode));
        }
    }
    return rows;
}

constexpr auto kGCS = ExpandGCS();
static_assert(kGCS.size() == 255);

// The three spans are listed in search order: kPCS1 first, then kPCS2, then kPCS3.
constexpr std::array<std::span<const SPCSRow>, 3> kProjectedTables{std::span<const SPCSRow>(kPCS1),
                                                                   std::span<const SPCSRow>(kPCS2),
                                                                   std::span<const SPCSRow>(kPCS3)};

}  // namespace

// The spans point into namespace-scope constexpr arrays, so callers may keep them for the life of
// the program.
std::span<const std::span<const SPCSRow>> EPSGProjectedTables()
{
    return kProjectedTables;
}

std::span<const SGCSRow> EPSGGeographicTable()
{
    return kGCS;
}

}  // namespace QRX::detail
