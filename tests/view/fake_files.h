#pragma once

// Fake image files for the view tests: a kind-1 ("VAV") and a kind-2 ("JPEG 2000") file class that
// read a tiny text description through the stream the factory made and describe an image whose cells
// follow a fixed pattern. Register them (RegisterFakeFormats) while the toolkit is stopped.
//
// Description text, one item per line; the first line names the kind:
//     FAKEVAV            (or FAKEJP2)
//     size 64 48         width height
//     bands 3
//     cell 0             cell type code
//     bits 8             optional; default 8 x the cell size
//     registration 100 200 0.5 -0.5     origin X, origin Y, cell size X, cell size Y
//     names Red Green Blue              optional band names (one word each)
//     blockheight 64                    optional; reported through the registry (default 64)
// A file whose first line is not its own kind's magic fails to open with 87.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "buffers/cell_type.h"
#include "view/file_base.h"
#include "view/format_registry.h"

namespace QRX::test {

struct SFakeDescription {
    int32_t nKind = 0;
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    uint16_t nBands = 0;
    SDK::CellType eCellType = SDK::CELL_UINT8;
    uint8_t nBits = 0;  // 0: 8 x the cell size
    double dOriginX = 0.0, dOriginY = 0.0, dCellSizeX = 1.0, dCellSizeY = -1.0;
    std::vector<std::string> bandNames;
    int32_t nBlockHeight = 64;
};

// False for text that is not a complete description.
bool ParseFakeDescription(std::string_view text, SFakeDescription& description);
// The description text of a kind with the given items (each line as given).
std::string MakeFakeDescription(int32_t nKind, uint32_t nWidth, uint32_t nHeight, uint16_t nBands,
                                SDK::CellType eCellType = SDK::CELL_UINT8, const std::string& extraLines = "");

// The value of cell (x, y) in a band: small enough for every cell type, signed or not.
constexpr uint32_t FakePatternValue(uint32_t nX, uint32_t nY, uint32_t nBand)
{
    return (nX * 7 + nY * 13 + nBand * 61) % 127;
}

class CFakeFile : public SDK::CFileBase {
public:
    explicit CFakeFile(int32_t nKind);
    ~CFakeFile() override;

    // Reads and parses the whole stream; 87 "Not a fake image of this kind" (location "CFakeFile(kind
    // n)::Open") when the text does not describe an image of this kind.
    CError Open(CIOStream* pStream) override;
    CError Close() override;

    const uint8_t* GetMemImage(uint32_t& nLength) override;
    uint32_t GetBlockLength(uint32_t nBlock) override;
    uint8_t* ReadBlock(uint32_t nBlock, uint32_t& nLength) override;
    uint32_t GetBlockCount() override;
    CError CreateComponents(const QRXFileInfo& info) override;
    int32_t ProcessAssembledBlocks() override;
    int32_t GetFileKind() override { return m_nKind; }
    QRXFileInfo* GetFileInfo() override { return &m_FileInfo; }
    void ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength) override;
    // Records the call and lowers FakeCacheUsage() by FakePurgeStep() (not below 0).
    void PurgeMemory(int32_t nStage, double dFactor) override;
    // Remote streams do not exist for the fakes.
    CIOStream* CreateStream(const CWideText& name, const CWideText& options, bool bVersion3) override;

    const SFakeDescription& Description() const { return m_Description; }
    // Value of a cell, as FakePatternValue.
    static uint32_t Cell(uint32_t nX, uint32_t nY, uint32_t nBand) { return FakePatternValue(nX, nY, nBand); }

    // Fake file objects alive in the process.
    static int32_t LiveCount();

private:
    int32_t m_nKind;
    SFakeDescription m_Description;
};

// Sets the kind-1 and kind-2 entries (file makers, block height, the kind-1 cache usage); the view-side
// makers (reader, opacity view) are taken from `viewSide` for both kinds. False while the toolkit runs.
bool RegisterFakeFormats(const SDK::SFormatEntry& viewSide = SDK::SFormatEntry());

// The VAV caches' usage that the kind-1 entry reports (bytes); tests set it.
std::atomic<uint64_t>& FakeCacheUsage();
// How much one PurgeMemory call takes off FakeCacheUsage() (default 0).
std::atomic<uint64_t>& FakePurgeStep();
// How often the registry's cache-usage answer was asked.
std::atomic<uint64_t>& FakeCacheUsageQueries();

struct SPurgeCall {
    const SDK::CFileBase* pFile;
    int32_t nStage;
    double dFactor;
};
// The PurgeMemory calls since the last call, in order; the record is emptied.
std::vector<SPurgeCall> TakePurgeCalls();

}  // namespace QRX::test
