/*
 * Implements the fake image files. Open reads a short text description from its stream,
 * ParseFakeDescription turns the text into an SFakeDescription, and the file fills its QRXFileInfo
 * and one default transform per band from that description. RegisterFakeFormats puts maker
 * functions for both kinds into the format registry. The kind-1 entry also reports cache usage
 * through FakeCacheUsage, and both entries report the block height from the open file's
 * description. Tests share process-wide state with this code: a live-object count, a mutex-guarded
 * log of PurgeMemory calls that TakePurgeCalls drains, and atomics for cache usage, purge step and
 * query count.
 */
#include "tests/view/fake_files.h"

#include <mutex>
#include <utility>
#include <sstream>

#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "scaling/min_max_transform.h"
#include "view/format_registry.h"

namespace QRX::test {

namespace {

// Incremented by each CFakeFile constructor and decremented by each destructor, so LiveCount shows
// fakes that are still held or were never freed.
std::atomic<int32_t> s_nLive{0};
// Guards s_PurgeCalls, which PurgeMemory appends to from any thread and TakePurgeCalls swaps out.
std::mutex s_PurgeCallsMutex;
std::vector<SPurgeCall> s_PurgeCalls;

// Kind 1 gets the VAV magic, and every other kind code gets the JP2 magic, not only kind 2.
const char* Magic(int32_t nKind)
{
    return nKind == SDK::FILE_KIND_VAV ? "FAKEVAV" : "FAKEJP2";
}

// Registry callback for the kind-1 entry. It counts each query so tests can see whether the
// registry asked, then returns the usage the test set.
uint64_t ReportCacheUsage()
{
    FakeCacheUsageQueries().fetch_add(1);
    return FakeCacheUsage().load();
}

// Falls back to 64 when the file is not a CFakeFile, which matches the description's default block
// height.
int32_t ReportBlockHeight(SDK::CFileBase& file)
{
    auto* pFake = dynamic_cast<CFakeFile*>(&file);
    return pFake != nullptr ? pFake->Description().nBlockHeight : 64;
}

SDK::CFileBase* MakeFakeVav()
{
    return new CFakeFile(SDK::FILE_KIND_VAV);
}

SDK::CFileBase* MakeFakeJP2()
{
    return new CFakeFile(SDK::FILE_KIND_JP2);
}

}  // namespace

// The first line must match a kind's magic exactly. Each later line is a key followed by values;
// blank lines are skipped and an unknown non-empty key is refused. A repeated key overwrites its
// fields, except names, which appends. Example: "FAKEVAV\nsize 4 2\nbands 1" gives kind 1, a 4x2
// image, one band, and true; drop the bands line and the result is false.
bool ParseFakeDescription(std::string_view text, SFakeDescription& description)
{
    std::istringstream lines{std::string(text)};
    std::string line;
    if (!std::getline(lines, line))
        return false;
    if (line == "FAKEVAV")
        description.nKind = SDK::FILE_KIND_VAV;
    else if (line == "FAKEJP2")
        description.nKind = SDK::FILE_KIND_JP2;
    else
        return false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "size") {
            fields >> description.nWidth >> description.nHeight;
        } else if (key == "bands") {
            fields >> description.nBands;
        } else if (key == "cell") {
            int32_t nCell = -1;
            fields >> nCell;
            // Only cell codes 0 to 9 are accepted.
            if (nCell < 0 || nCell > 9)
                return false;
            description.eCellType = static_cast<SDK::CellType>(nCell);
        } else if (key == "bits") {
            // The value is read into a 32-bit integer because extracting into uint8_t would take a
            // single character. It is then narrowed, so "bits 264" stores 8.
            uint32_t nBits = 0;
            fields >> nBits;
            description.nBits = static_cast<uint8_t>(nBits);
        } else if (key == "registration") {
            fields >> description.dOriginX >> description.dOriginY >> description.dCellSizeX >> description.dCellSizeY;
        } else if (key == "names") {
            std::string name;
            while (fields >> name)
                description.bandNames.push_back(name);
        } else if (key == "blockheight") {
            fields >> description.nBlockHeight;
        } else if (!key.empty()) {
            return false;
        }
        // A value that does not parse, as in "size 4 x", fails the whole description. A failure
        // that only reached the end of the line is let through.
        if (fields.fail() && !fields.eof())
            return false;
    }
    // Complete means positive width, height and band count; every other item keeps its default.
    return description.nWidth > 0 && description.nHeight > 0 && description.nBands > 0;
}

// Writes the magic and the four required lines, then extraLines exactly as given, so each item
// inside extraLines needs its own newline.
std::string MakeFakeDescription(int32_t nKind, uint32_t nWidth, uint32_t nHeight, uint16_t nBands,
                                SDK::CellType eCellType, const std::string& extraLines)
{
    std::ostringstream text;
    text << Magic(nKind) << "\nsize " << nWidth << ' ' << nHeight << "\nbands " << nBands << "\ncell "
         << static_cast<int32_t>(eCellType) << '\n'
         << extraLines;
    return text.str();
}

CFakeFile::CFakeFile(int32_t nKind) : m_nKind(nKind)
{
    s_nLive.fetch_add(1);
}

// Close resets the description and runs CFileBase::Close. Its error is dropped because a
// destructor cannot return it.
CFakeFile::~CFakeFile()
{
    (void)Close();
    s_nLive.fetch_sub(1);
}

int32_t CFakeFile::LiveCount()
{
    return s_nLive.load();
}

// The base Open runs first. The stream is read as text only when it holds 1 to 65535 bytes; an
// empty or larger stream leaves the text empty, parsing fails, and Open returns
// QRX_ERROR_FILE_INVALID. A description of the other kind is refused the same way.
CError CFakeFile::Open(CIOStream* pStream)
{
    CError error = CFileBase::Open(pStream);
    if (error.Failed())
        return error;
    const char* pLocation = m_nKind == SDK::FILE_KIND_VAV ? "CFakeFile(kind 1)::Open" : "CFakeFile(kind 2)::Open";
    const int64_t nSize = pStream != nullptr ? pStream->Size() : 0;
    std::string text;
    if (nSize > 0 && nSize < 65536) {
        text.resize(static_cast<size_t>(nSize));
        if (!pStream->Read(text.data(), static_cast<uint32_t>(nSize)))
            return CError(QRX_ERROR_FILE_READ_WRITE, pLocation, CWideText("Short read"));
    }
    SFakeDescription description;
    if (!ParseFakeDescription(text, description) || description.nKind != m_nKind)
        return CError(QRX_ERROR_FILE_INVALID, pLocation, CWideText("Not a fake image of this kind"));
    m_Description = description;

    // The bit count defaults to 8 times the cell size in bytes; for example, a 2-byte cell type
    // gives 16.
    const uint8_t nBits =
        description.nBits != 0 ? description.nBits : static_cast<uint8_t>(8 * QRXCellSize(description.eCellType));
    m_FileInfo.nWidth = description.nWidth;
    m_FileInfo.nHeight = description.nHeight;
    m_FileInfo.eCellType = description.eCellType;
    m_FileInfo.fOriginX = description.dOriginX;
    m_FileInfo.fOriginY = description.dOriginY;
    m_FileInfo.fCellIncrementX = description.dCellSizeX;
    m_FileInfo.fCellIncrementY = description.dCellSizeY;
    // Three or more bands are RGB; one or two bands are greyscale.
    m_FileInfo.eColourSpace = description.nBands >= 3 ? QRX_COLOURSPACE_RGB : QRX_COLOURSPACE_GREYSCALE;
    if (QRXFileBandInfoAllocate(&m_FileInfo.pBandInfo, description.nBands) != QRX_ERROR_NONE)
        return CError(QRX_ERROR_OUT_OF_MEMORY, pLocation, CWideText());
    // The band count is set only after the band array has been allocated.
    m_FileInfo.nBands = description.nBands;
    for (uint16_t nBand = 0; nBand < description.nBands; ++nBand) {
        QRXFileBandInfo& band = m_FileInfo.pBandInfo[nBand];
        band.nBits = nBits;
        // Relies on the order of the cell type codes: every code at or above CELL_INT8 is marked
        // signed.
        band.bSigned = description.eCellType >= SDK::CELL_INT8 ? 1 : 0;
        if (nBand < description.bandNames.size())
            band.szDescription = QRXStrDup(description.bandNames[nBand].c_str());
        API::CMinMaxTransform* pTransform = nullptr;
        // Each band gets its own default transform for the cell type and effective bit count, kept
        // in m_DefaultTransforms in band order.
        QRX_RETURN_IF_FAILED(GetDefaultTransform(&pTransform, description.eCellType, nBits), pLocation,
                             u"Default transform");
        m_DefaultTransforms.push_back(pTransform);
    }
    return CError();
}

// Resets the description before the base Close, so Description() on a closed file shows the
// defaults, such as block height 64.
CError CFakeFile::Close()
{
    m_Description = SFakeDescription();
    return CFileBase::Close();
}

// The fakes hold no encoded data, so the memory image, block, component and packet hooks below
// report empty, zero or success and do nothing.
const uint8_t* CFakeFile::GetMemImage(uint32_t& nLength)
{
    nLength = 0;
    return nullptr;
}

uint32_t CFakeFile::GetBlockLength(uint32_t)
{
    return 0;
}

uint8_t* CFakeFile::ReadBlock(uint32_t, uint32_t& nLength)
{
    nLength = 0;
    return nullptr;
}

uint32_t CFakeFile::GetBlockCount()
{
    return 0;
}

CError CFakeFile::CreateComponents(const QRXFileInfo&)
{
    return CError();
}

int32_t CFakeFile::ProcessAssembledBlocks()
{
    return 0;
}

void CFakeFile::ReceivedBlock(uint32_t, const void*, uint32_t) {}

// Logs the call under the mutex first. It then subtracts the purge step in a compare-exchange
// loop, so concurrent purges and test writes are not lost. Usage stops at 0; for example, 100 with
// a step of 30 goes 70, 40, 10, 0.
void CFakeFile::PurgeMemory(int32_t nStage, double dFactor)
{
    {
        std::lock_guard<std::mutex> lock(s_PurgeCallsMutex);
        s_PurgeCalls.push_back({this, nStage, dFactor});
    }
    const uint64_t nStep = FakePurgeStep().load();
    uint64_t nUsage = FakeCacheUsage().load();
    while (!FakeCacheUsage().compare_exchange_weak(nUsage, nUsage > nStep ? nUsage - nStep : 0)) {
    }
}

CIOStream* CFakeFile::CreateStream(const CWideText&, const CWideText&, bool)
{
    return nullptr;
}

// Both entries share the view-side reader and opacity-view makers. Only kind 1 gets
// pfnOpenAppendedOpacity and the cache-usage callback. Because && stops at the first false, the
// JP2 entry is set only if the VAV entry was accepted.
bool RegisterFakeFormats(const SDK::SFormatEntry& viewSide)
{
    SDK::SFormatEntry vav;
    vav.pfnMakeReader = viewSide.pfnMakeReader;
    vav.pfnMakeOpacityView = viewSide.pfnMakeOpacityView;
    vav.pfnOpenAppendedOpacity = viewSide.pfnOpenAppendedOpacity;
    vav.pfnMakeFile = &MakeFakeVav;
    vav.pfnGetCacheUsage = &ReportCacheUsage;
    vav.pfnGetBlockHeight = &ReportBlockHeight;
    SDK::SFormatEntry jp2;
    jp2.pfnMakeReader = viewSide.pfnMakeReader;
    jp2.pfnMakeOpacityView = viewSide.pfnMakeOpacityView;
    jp2.pfnMakeFile = &MakeFakeJP2;
    jp2.pfnGetBlockHeight = &ReportBlockHeight;
    return SDK::CFormatRegistry::SetEntry(SDK::FILE_KIND_VAV, vav) &&
           SDK::CFormatRegistry::SetEntry(SDK::FILE_KIND_JP2, jp2);
}

// This counter and the next two are function-local statics, so they exist before any test or
// registry callback uses them, whatever the order of static initialisation.
std::atomic<uint64_t>& FakeCacheUsage()
{
    static std::atomic<uint64_t> s_nUsage{0};
    return s_nUsage;
}

std::atomic<uint64_t>& FakePurgeStep()
{
    static std::atomic<uint64_t> s_nStep{0};
    return s_nStep;
}

std::atomic<uint64_t>& FakeCacheUsageQueries()
{
    static std::atomic<uint64_t> s_nQueries{0};
    return s_nQueries;
}

// Swaps in an empty vector under the lock, so each recorded call is returned exactly once.
std::vector<SPurgeCall> TakePurgeCalls()
{
    std::lock_guard<std::mutex> lock(s_PurgeCallsMutex);
    return std::exchange(s_PurgeCalls, {});
}

}  // namespace QRX::test
