// The precinct's write road: its input buffer from the writer context, the contributions it waits
// for at the level's edges, and the hand-over of its input when the precinct list moves it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "runtime/cpu_features.h"
#include "runtime/memory.h"
#include "tests/support/cpu_features_override.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/flat_view_reading.h"
#include "vav/boxes/vav_header.h"
#include "vav/coding/block_unpack.h"
#include "vav/engine/precinct_input.h"
#include "vav/engine/precinct_transform.h"
#include "vav/engine/resolution.h"
#include "vav/engine/sub_band.h"
#include "vav/engine/vav_component.h"
#include "vav/writer/vav_writer.h"

namespace QRX::test::vav {
namespace {

using IWriterContext = VAV::CFile::IWriterContext;
using CPrecinct = VAV::CFile::CPrecinct;

// A context with a pool of input blocks for 64 x 64 precincts and a record of the errors reported.
class CPoolContext : public IWriterContext {
public:
    explicit CPoolContext(bool bWithPool)
    {
        if (bWithPool)
            (void)CreateMemoryPool(2 * 64 + 10, 2 * 64 + 10, SDK::CELL_IEEE4, 4, &m_Counter);
    }
    // The pool's free blocks go before the counter they are counted in.
    ~CPoolContext() override
    {
        StopAndReap();
        if (GetMemoryPool() != nullptr)
            GetMemoryPool()->Purge();
        for (const PackedPrecinct& part : m_Parts)
            for (uint8_t* pStream : part.pStreams)
                QRXMemFree(pStream);
    }
    // The parts handed over; their streams are freed with the context.
    void AddBlockPart(const PackedPrecinct& part) override { m_Parts.push_back(part); }
    void AddEmptyPrecinct(const uint32_t* pPrecinctId, uint16_t nBand) override
    {
        m_Empty.emplace_back(*pPrecinctId, nBand);
    }
    void ReportProgress(const CWideText&) override {}
    uint8_t ReportError(CError error, const CWideText&) override
    {
        m_nLastError = error.GetCode();
        return 1;
    }
    bool IsComplete() override { return true; }

    SDK::CAtomicUnsignedInt64 m_Counter;
    int32_t m_nLastError = 0;
    std::vector<PackedPrecinct> m_Parts;
    std::vector<std::pair<uint32_t, uint16_t>> m_Empty;

protected:
    uint64_t Run(void*) override { return 0; }
};

class PrecinctWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 1028 x 1000 in blocks of 64: levels of 514, 257 and 129 cells across (the last column of
        // the 129-wide level is one cell wide over a finer level of odd width).
        OpenPicture(1028, 1000);
    }
    void OpenPicture(uint32_t nWidth, uint32_t nHeight)
    {
        IWriterContext::ForcePoolForTests(true);
        QRXFileInfo info = Describe(Picture(nWidth, nHeight, 1), {3, 4.0});
        ASSERT_FALSE(m_View.ApplyFileInfo(info).Failed());
        QRXFileInfoFree(&info);
        ASSERT_FALSE(m_View.OpenOutputFile(CWideText((m_Scratch / "precincts.vav").c_str()), nullptr, false, 1).Failed());
        auto* pWriter = dynamic_cast<VAV::CWriter*>(m_View.GetWriter());
        ASSERT_NE(pWriter, nullptr);
        m_pFile = pWriter->GetVavFile();
        ASSERT_NE(m_pFile, nullptr);
    }
    void TearDown() override { IWriterContext::ForcePoolForTests(false); }

    // Erases, when it goes, every precinct the pushes left in the file's lists, so that their inputs
    // go back before the context that lent them (declare it after the context).
    class CListsCleared {
    public:
        explicit CListsCleared(VAV::CFile* pFile) : m_pFile(pFile) {}
        ~CListsCleared()
        {
            VAV::CFile::CComponent* pComponent = m_pFile->GetComponent(0);
            for (uint32_t r = 0; pComponent != nullptr && r < pComponent->GetResolutionCount(); ++r) {
                if (VAV::CFile::CResolution* pResolution = pComponent->GetResolution(r))
                    while (pResolution->GetPrecincts().try_erase_front()) {
                    }
            }
        }
        CListsCleared(const CListsCleared&) = delete;
        CListsCleared& operator=(const CListsCleared&) = delete;

    private:
        VAV::CFile* m_pFile;
    };

    // The resolution whose level is nWidth cells across.
    VAV::CFile::CResolution* Level(uint32_t nWidth)
    {
        VAV::CFile::CComponent* pComponent = m_pFile->GetComponent(0);
        for (uint32_t r = 0; pComponent != nullptr && r < pComponent->GetResolutionCount(); ++r) {
            VAV::CFile::CResolution* pResolution = pComponent->GetResolution(r);
            if (pResolution->GetLevel() != nullptr && pResolution->GetLevel()->nWidth == nWidth)
                return pResolution;
        }
        ADD_FAILURE() << "no level " << nWidth << " across";
        return nullptr;
    }
    static uint32_t Number(VAV::CFile::CResolution* pResolution, uint32_t nColumn, uint32_t nRow)
    {
        const QmfLevel* pLevel = pResolution->GetLevel();
        return uint32_t(pLevel->nFirstBlock) + nRow * pLevel->nBlocksAcross + nColumn;
    }

    CVavToolkit m_Toolkit;
    CScratchDirectory m_Scratch;
    CView m_View;
    VAV::CFile* m_pFile = nullptr;
};

TEST_F(PrecinctWriteTest, EdgePrecinctsWaitOnlyForContributionsThatExist)
{
    struct SCase {
        const char* pszWhat;
        uint32_t nLevelWidth, nColumn, nRow;
        uint32_t nReceived;  // the contributions that cannot come
        SDK::CRect2D input;
        bool bNominal;
    };
    const SCase cases[] = {
        // Bits 4, 5 and 10 to 14: the finer column and row before the level's first.
        {"top left", 257, 0, 0, 0x7C30, SDK::CRect2D(-5, -5, 133, 133), false},
        {"inside", 257, 1, 1, 0, SDK::CRect2D(123, 123, 261, 261), false},
        // One cell wide at the right edge: neither finer column after it exists; the input starts a
        // column early, since the finer level is 257 wide and not 258.
        {"one-cell last column", 129, 2, 0, 0xA300 | 0x00AA | 0x3030, SDK::CRect2D(250, -5, 263, 133), true},
    };
    for (const SCase& c : cases) {
        CPoolContext context(true);
        VAV::CFile::CResolution* pResolution = Level(c.nLevelWidth);
        ASSERT_NE(pResolution, nullptr);
        CPrecinct precinct(pResolution, Number(pResolution, c.nColumn, c.nRow));
        EXPECT_EQ(precinct.GetExpected(), 0xFFFFu) << c.pszWhat;
        ASSERT_TRUE(precinct.Write(&context)) << c.pszWhat;
        EXPECT_EQ(precinct.GetReceived(), c.nReceived) << c.pszWhat;
        ASSERT_NE(precinct.GetInput(), nullptr);
        EXPECT_TRUE(precinct.GetInput()->SameRect(c.input))
            << c.pszWhat << ": " << precinct.GetInput()->m_nX0 << "," << precinct.GetInput()->m_nY0 << " "
            << precinct.GetInput()->m_nX1 << "," << precinct.GetInput()->m_nY1;
        EXPECT_EQ(precinct.GetInput()->m_bNominalRect, c.bNominal) << c.pszWhat;
        EXPECT_EQ(precinct.GetInput()->GetCellType(), SDK::CELL_IEEE4);
        EXPECT_EQ(precinct.GetInput()->GetStride(), context.GetMemoryPool()->GetRowStride());
    }
}

TEST_F(PrecinctWriteTest, AMovedPrecinctGivesItsInputBackOnce)
{
    CPoolContext context(true);
    VAV::CFile::CResolution* pResolution = Level(257);
    ASSERT_NE(pResolution, nullptr);
    {
        CPrecinct source(pResolution, Number(pResolution, 1, 1));
        ASSERT_TRUE(source.Write(&context));
        CPrecinct::CInputBuffer* pInput = source.GetInput();
        CPrecinct target;
        target = source;
        EXPECT_EQ(source.GetInput(), nullptr);
        EXPECT_EQ(target.GetInput(), pInput);
        EXPECT_EQ(context.m_Counter.Get(), context.GetMemoryPool()->GetBlockSize());
    }
    // The block went back to the pool's free list once: the next precinct gets it again.
    void* pBlock = context.GetMemoryPool()->Acquire();
    EXPECT_NE(pBlock, nullptr);
    EXPECT_EQ(context.m_Counter.Get(), context.GetMemoryPool()->GetBlockSize());
    context.GetMemoryPool()->Release(pBlock);
}

TEST_F(PrecinctWriteTest, NoInputCellsReportsError5)
{
    CPoolContext context(false);
    VAV::CFile::CResolution* pResolution = Level(257);
    ASSERT_NE(pResolution, nullptr);
    CPrecinct precinct(pResolution, Number(pResolution, 0, 0));
    EXPECT_FALSE(precinct.Write(&context));
    EXPECT_EQ(context.m_nLastError, QRX_ERROR_FILE_NO_MEMORY);
    EXPECT_EQ(precinct.GetInput(), nullptr);
}

// A buffer of one cell type over a rectangle, every cell nValue.
template <typename T>
SDK::CBuffer2D Filled(const SDK::CRect2D& rect, SDK::CellType eType, T nValue)
{
    SDK::CBuffer2D buffer;
    EXPECT_TRUE(buffer.Alloc(rect, eType, 0));
    EXPECT_TRUE(buffer.Fill(nValue));
    return buffer;
}

float InputCell(const CPrecinct& precinct, int32_t x, int32_t y)
{
    return *reinterpret_cast<const float*>(precinct.GetInput()->CellAt(x, y));
}

TEST_F(PrecinctWriteTest, ContributionsAreCopiedInAndRecordedUntilTheLastArrives)
{
    CPoolContext context(true);
    const CListsCleared cleared(m_pFile);
    VAV::CFile::CResolution* pResolution = Level(257);
    ASSERT_NE(pResolution, nullptr);
    // Precinct (1, 1) covers finer cells 128 to 256; its input reaches 123 to 261.
    CPrecinct precinct(pResolution, Number(pResolution, 1, 1));
    uint8_t bDone = 7;
    const SDK::CBuffer2D nw = Filled(SDK::CRect2D(128, 128, 192, 192), SDK::CELL_IEEE4, 7.0f);
    ASSERT_TRUE(precinct.Write(&nw, 0, 1, bDone, &context));
    EXPECT_EQ(bDone, 0);
    ASSERT_NE(precinct.GetInput(), nullptr);
    EXPECT_EQ(precinct.GetReceived(), 0x1u);
    EXPECT_EQ(InputCell(precinct, 128, 128), 7.0f);
    EXPECT_EQ(InputCell(precinct, 191, 191), 7.0f);
    EXPECT_TRUE(precinct.HasNonZeroInput());

    // Another cell type is converted; a margin contribution gives only its cells inside the input.
    const SDK::CBuffer2D ne = Filled(SDK::CRect2D(192, 128, 256, 192), SDK::CELL_INT16, int16_t(-3));
    ASSERT_TRUE(precinct.Write(&ne, 1, 0, bDone, &context));
    EXPECT_EQ(InputCell(precinct, 192, 128), -3.0f);
    EXPECT_EQ(InputCell(precinct, 255, 191), -3.0f);
    const SDK::CBuffer2D corner = Filled(SDK::CRect2D(64, 64, 128, 128), SDK::CELL_IEEE4, 11.0f);
    ASSERT_TRUE(precinct.Write(&corner, 12, 0, bDone, &context));
    EXPECT_EQ(InputCell(precinct, 123, 123), 11.0f);
    EXPECT_EQ(InputCell(precinct, 127, 127), 11.0f);
    EXPECT_EQ(InputCell(precinct, 128, 128), 7.0f);

    // A repeated index sets its bit again and overwrites its flag; the non-zero mark stays.
    ASSERT_TRUE(precinct.Write(&nw, 0, 0, bDone, &context));
    EXPECT_EQ(precinct.GetReceived(), 0x1003u);
    EXPECT_EQ(precinct.GetContributionFlags()[0], 0);
    EXPECT_TRUE(precinct.HasNonZeroInput());
    EXPECT_EQ(bDone, 0);

    // An index past the table is refused and changes nothing.
    EXPECT_FALSE(precinct.Write(&nw, 16, 1, bDone, &context));
    EXPECT_EQ(precinct.GetReceived(), 0x1003u);

    // The last expected contribution completes the precinct.
    for (uint32_t nIndex = 2; nIndex < 16 && bDone == 0; ++nIndex)
        (void)precinct.Write(nullptr, nIndex, 0, bDone, &context);
    EXPECT_EQ(precinct.GetReceived(), 0xFFFFu);
    EXPECT_EQ(bDone, 1);
}

TEST_F(PrecinctWriteTest, AWholeInputFlagsItsQuadrantsAndTheirMargins)
{
    struct SCase {
        uint32_t nQuadrants;
        uint16_t nFlagged;  // bit i: contribution byte i set
    };
    const SCase cases[] = {
        {0x5, 0x5C55},  // NW and SW: bytes 0, 2, 4, 6, 10, 11, 12 and 14
        {0xA, 0xA3AA},  // NE and SE: bytes 1, 3, 5, 7, 8, 9, 13 and 15
        {0x0, 0x0000},
    };
    for (const SCase& c : cases) {
        CPoolContext context(true);
        const CListsCleared cleared(m_pFile);
        VAV::CFile::CResolution* pResolution = Level(514);
        ASSERT_NE(pResolution, nullptr);
        CPrecinct precinct(pResolution, Number(pResolution, 1, 1));
        const SDK::CBuffer2D tile = Filled(SDK::CRect2D(123, 123, 261, 261), SDK::CELL_IEEE4, 5.0f);
        uint8_t bDone = 0;
        (void)precinct.WriteWhole(&tile, c.nQuadrants, bDone, &context);
        // A whole input is complete at once.
        EXPECT_EQ(bDone, 1) << c.nQuadrants;
        EXPECT_EQ(precinct.GetReceived() & 0x10000u, 0x10000u);
        ASSERT_NE(precinct.GetContributionFlags(), nullptr);
        uint16_t nFlagged = 0;
        for (uint32_t i = 0; i < 16; ++i)
            nFlagged |= precinct.GetContributionFlags()[i] != 0 ? uint16_t(1u << i) : 0;
        EXPECT_EQ(nFlagged, c.nFlagged) << c.nQuadrants;
        EXPECT_EQ(precinct.HasNonZeroInput(), c.nQuadrants != 0);
        // Complete at once, the precinct has given its input back.
        EXPECT_EQ(precinct.GetInput(), nullptr);
        if (c.nQuadrants != 0)
            continue;
        // Without quadrants the block is empty, and the background still goes up: the south-east
        // precinct gives contribution 3 of its target, flagged as holding nothing.
        EXPECT_EQ(context.m_Empty, (std::vector<std::pair<uint32_t, uint16_t>>{{Number(pResolution, 1, 1), 0}}));
        VAV::CFile::CPrecinctListReadAccessor target;
        ASSERT_TRUE(Level(257)->FindResidentTile(target, 0, 0));
        EXPECT_NE(target.value().GetReceived() & (1u << 3), 0u);
        ASSERT_NE(target.value().GetContributionFlags(), nullptr);
        EXPECT_EQ(target.value().GetContributionFlags()[3], 0);
    }
}

TEST_F(PrecinctWriteTest, ConstantRowsGiveTheLowPassGainAcross)
{
    struct SCase {
        float fValue, fLo, fHi;
    };
    const SCase cases[] = {{1.0f, 1.0f, 0x1p-24f}, {100.0f, 100.0f, 0x1p-17f}};
    for (const SCase& c : cases) {
        CPoolContext context(true);
        VAV::CFile::CResolution* pResolution = Level(257);
        ASSERT_NE(pResolution, nullptr);
        CPrecinct precinct(pResolution, Number(pResolution, 1, 1));
        ASSERT_TRUE(precinct.Write(&context));
        ASSERT_TRUE(precinct.GetInput()->Fill(c.fValue));
        SDK::CBuffer2D lo, hi;
        ASSERT_TRUE(precinct.GenerateLoHiPair(*precinct.GetInput(), lo, hi));
        EXPECT_TRUE(lo.SameRect(SDK::CRect2D(64, 123, 128, 261)));
        EXPECT_EQ(*reinterpret_cast<const float*>(lo.CellAt(64, 123)), c.fLo) << c.fValue;
        EXPECT_EQ(*reinterpret_cast<const float*>(hi.CellAt(127, 260)), c.fHi) << c.fValue;
    }
}

// The sub-bands share the input's memory: each quadrant must come out as the transform gives it
// into separate cells, also for a one-cell precinct whose quadrants are narrowest.
TEST_F(PrecinctWriteTest, SubBandsInTheInputsQuadrantsMatchTheTransform)
{
    struct SCase {
        const char* pszWhat;
        uint32_t nLevelWidth, nColumn, nRow;
    };
    // The 129-wide level is level 0 here.
    const SCase cases[] = {{"inner 64 x 64", 257, 1, 1}, {"one-cell last column, level 0", 129, 2, 0}};
    for (const SCase& c : cases) {
        CPoolContext context(true);
        VAV::CFile::CResolution* pResolution = Level(c.nLevelWidth);
        ASSERT_NE(pResolution, nullptr);
        CPrecinct precinct(pResolution, Number(pResolution, c.nColumn, c.nRow));
        ASSERT_TRUE(precinct.Write(&context));
        CPrecinct::CInputBuffer& input = *precinct.GetInput();
        const SDK::CRect2D window = input.m_bNominalRect ? input.m_NominalRect : SDK::CRect2D(input);
        uint32_t nSeed = 12345;
        for (int32_t y = input.m_nY0; y < input.m_nY1; ++y)
            for (int32_t x = input.m_nX0; x < input.m_nX1; ++x) {
                nSeed = nSeed * 1103515245u + 12345u;
                *reinterpret_cast<float*>(input.CellAt(x, y)) = float(nSeed >> 16 & 0x3FF) - 512.0f;
            }
        // The reference: the same window through the transform into cells of its own.
        const int32_t nWidth = precinct.m_nX1 - precinct.m_nX0, nHeight = precinct.m_nY1 - precinct.m_nY0;
        SDK::CBuffer2D copy, lo, hi;
        ASSERT_TRUE(copy.Alloc(window, SDK::CELL_IEEE4, 0));
        for (int32_t y = window.m_nY0; y < window.m_nY1; ++y)
            for (int32_t x = window.m_nX0; x < window.m_nX1; ++x)
                *reinterpret_cast<float*>(copy.CellAt(x, y)) = *reinterpret_cast<const float*>(input.CellAt(x, y));
        ASSERT_TRUE(lo.Alloc(uint32_t(nWidth), uint32_t(window.GetHeight()), SDK::CELL_IEEE4, 0));
        ASSERT_TRUE(hi.Alloc(uint32_t(nWidth), uint32_t(window.GetHeight()), SDK::CELL_IEEE4, 0));
        auto plane = [](const SDK::CBuffer2D& b) {
            return VAV::detail::SFloatPlane{reinterpret_cast<float*>(b.GetData()), b.GetStride()};
        };
        VAV::detail::FilterPrecinctAcross(plane(copy), nWidth, int32_t(window.GetHeight()), plane(lo), plane(hi));
        SDK::CBuffer2D expected[4];  // LL, LH, HL, HH
        // The low band goes on single precision above level 0 and is quantised at level 0.
        const SDK::CellType eLow = precinct.IsLevelZero() ? SDK::CELL_INT16 : SDK::CELL_IEEE4;
        const SDK::CellType types[4] = {eLow, SDK::CELL_INT16, SDK::CELL_INT16, SDK::CELL_INT16};
        VAV::detail::SSubBandCells cells[4];
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(expected[i].Alloc(uint32_t(nWidth), uint32_t(nHeight), types[i], 0));
            cells[i] = {expected[i].GetData(), expected[i].GetStride(), types[i]};
        }
        const float fStep = 1.0f / float(pResolution->GetLevel()->pSteps[0]);
        ASSERT_TRUE(VAV::detail::FilterPrecinctDown(plane(lo), plane(hi), nWidth, nHeight, fStep, cells));

        ASSERT_TRUE(precinct.WriteSubBands(input)) << c.pszWhat;
        const uint32_t bandOf[4] = {0, 2, 1, 3};  // LL, LH, HL, HH as the precinct numbers them
        for (int i = 0; i < 4; ++i) {
            const VAV::CFile::CSubBand* pSubBand = precinct.GetSubBandBuffer(bandOf[i]);
            ASSERT_EQ(pSubBand->GetCellType(), types[i]) << c.pszWhat << " band " << bandOf[i];
            const size_t nBytes = size_t(QRXCellSize(types[i])) * size_t(nWidth);
            for (int32_t y = 0; y < nHeight; ++y)
                ASSERT_EQ(std::memcmp(pSubBand->CellAt(precinct.m_nX0, precinct.m_nY0 + y), expected[i].CellAt(0, y),
                                      nBytes),
                          0)
                    << c.pszWhat << " band " << bandOf[i] << " row " << y;
        }
        // Band 2 starts the input's cells; the low band sits in the bottom-right quadrant.
        EXPECT_EQ(precinct.GetSubBandBuffer(2)->GetData(), input.GetData()) << c.pszWhat;
        EXPECT_GT(precinct.GetSubBandBuffer(0)->GetData(), precinct.GetSubBandBuffer(3)->GetData()) << c.pszWhat;
    }
}

// Every input cell past the finer level's edges takes the cell reflected about the edge cell.
// The cells of a precinct's input outside the finer level take the cells the transform's mirror
// names: a reflection about the last cell inside, except below a finer level of odd height, whose
// first row outside repeats the last row inside and whose further rows reflect about that first row.
void ExpectMirrored(VAV::CFile::CResolution* pResolution, uint32_t nColumn, uint32_t nRow, const char* pszWhat)
{
    CPoolContext context(true);
    const QmfLevel* pFiner = pResolution->GetLevel()->pLarger;
    const int32_t nFinerWidth = int32_t(pFiner->nWidth), nFinerHeight = int32_t(pFiner->nHeight);
    const QmfLevel* pLevel = pResolution->GetLevel();
    CPrecinct precinct(pResolution, uint32_t(pLevel->nFirstBlock) + nRow * pLevel->nBlocksAcross + nColumn);
    ASSERT_TRUE(precinct.Write(&context)) << pszWhat;
    CPrecinct::CInputBuffer& input = *precinct.GetInput();
    auto inside = [&](int32_t x, int32_t y) { return x >= 0 && y >= 0 && x < nFinerWidth && y < nFinerHeight; };
    for (int32_t y = input.m_nY0; y < input.m_nY1; ++y)
        for (int32_t x = input.m_nX0; x < input.m_nX1; ++x)
            *reinterpret_cast<float*>(input.CellAt(x, y)) = inside(x, y) ? float(x * 1000 + y) : -1.0f;
    precinct.MirrorInputEdges();
    auto reflect = [](int32_t v, int32_t nSize) { return v < 0 ? -v : (v >= nSize ? 2 * (nSize - 1) - v : v); };
    auto reflectRow = [&](int32_t y) {
        if (nFinerHeight % 2 == 0 || y < nFinerHeight)
            return reflect(y, nFinerHeight);
        return y == nFinerHeight ? nFinerHeight - 1 : 2 * nFinerHeight - y;
    };
    int nWrong = 0;
    for (int32_t y = input.m_nY0; y < input.m_nY1; ++y)
        for (int32_t x = input.m_nX0; x < input.m_nX1; ++x) {
            const float fExpected = float(reflect(x, nFinerWidth) * 1000 + reflectRow(y));
            if (*reinterpret_cast<const float*>(input.CellAt(x, y)) != fExpected && nWrong++ < 3)
                ADD_FAILURE() << pszWhat << ": cell " << x << "," << y;
        }
}

TEST_F(PrecinctWriteTest, TheInputIsMirroredAtTheFinerLevelsEdges)
{
    struct SCase {
        const char* pszWhat;
        uint32_t nLevelWidth, nColumn, nRow;
    };
    const SCase cases[] = {
        {"top left", 257, 0, 0},
        {"bottom right, one cell wide", 257, 4, 3},
        {"right edge over an odd finer width", 129, 2, 1},
        {"inside", 257, 1, 1},
    };
    for (const SCase& c : cases) {
        VAV::CFile::CResolution* pResolution = Level(c.nLevelWidth);
        ASSERT_NE(pResolution, nullptr);
        ExpectMirrored(pResolution, c.nColumn, c.nRow, c.pszWhat);
    }
}

TEST_F(PrecinctWriteTest, PackedSubBandsUnpackToTheirCells)
{
    VAV::CFile::CResolution* pResolution = Level(257);
    ASSERT_NE(pResolution, nullptr);
    CPrecinct precinct(pResolution, Number(pResolution, 1, 1));
    // Sub-band cells in a buffer wider than the core, so that the rows are gathered first.
    for (SDK::CellType eType : {SDK::CELL_INT16, SDK::CELL_INT32}) {
        VAV::CFile::CSubBand subBand;
        ASSERT_TRUE(subBand.Alloc(SDK::CRect2D(precinct.m_nX0, precinct.m_nY0, precinct.m_nX1 + 7, precinct.m_nY1),
                                  eType, 0));
        std::vector<int32_t> expected;
        for (int32_t y = precinct.m_nY0; y < precinct.m_nY1; ++y)
            for (int32_t x = precinct.m_nX0; x < precinct.m_nX1 + 7; ++x) {
                const int32_t v = ((x * 7 + y * 13) % 41) - 20;
                if (eType == SDK::CELL_INT16)
                    *reinterpret_cast<int16_t*>(subBand.CellAt(x, y)) = int16_t(v);
                else
                    *reinterpret_cast<int32_t*>(subBand.CellAt(x, y)) = v * 70000;
                if (x < precinct.m_nX1)
                    expected.push_back(eType == SDK::CELL_INT16 ? v : v * 70000);
            }
        uint32_t nLength = 0;
        uint8_t* pPacked = precinct.PackSubBand(subBand, nLength);
        ASSERT_NE(pPacked, nullptr) << eType;
        const uint32_t nBytes = uint32_t(expected.size()) * uint32_t(QRXCellSize(eType));
        std::vector<int32_t> cells(expected.size());
        void* pOut = cells.data();
        const int32_t nError = eType == SDK::CELL_INT16 ? unpack_data16(&pOut, pPacked, nBytes, nLength, 1)
                                                        : unpack_data32(&pOut, pPacked, nBytes, nLength, 1);
        QRXMemFree(pPacked);
        ASSERT_EQ(nError, 0) << eType;
        for (size_t i = 0; i < expected.size(); ++i) {
            const int32_t v = eType == SDK::CELL_INT16 ? static_cast<int16_t*>(pOut)[i] : static_cast<int32_t*>(pOut)[i];
            ASSERT_EQ(v, expected[i]) << eType << " cell " << i;
        }
    }
    // Single-precision cells (the low band above level 0) are not packed.
    VAV::CFile::CSubBand low;
    ASSERT_TRUE(low.Alloc(SDK::CRect2D(precinct.m_nX0, precinct.m_nY0, precinct.m_nX1, precinct.m_nY1),
                          SDK::CELL_IEEE4, 0));
    uint32_t nLength = 5;
    EXPECT_EQ(precinct.PackSubBand(low, nLength), nullptr);
    EXPECT_EQ(nLength, 0u);
}

// At level 0 a complete precinct is transformed, packed and handed over in one part, or reported
// empty; either way its input goes back at once.
TEST_F(PrecinctWriteTest, ALevelZeroPrecinctHandsOverItsPackedSubBands)
{
    VAV::CFile::CResolution* pResolution = Level(129);
    ASSERT_NE(pResolution, nullptr);
    const uint32_t nNumber = Number(pResolution, 1, 0);
    for (uint32_t nQuadrants : {0xFu, 0x0u}) {
        CPoolContext context(true);
        CPrecinct precinct(pResolution, nNumber);
        ASSERT_TRUE(precinct.IsLevelZero());
        SDK::CBuffer2D tile = Filled(SDK::CRect2D(123, -5, 261, 133), SDK::CELL_IEEE4, 0.0f);
        for (int32_t y = tile.m_nY0; y < tile.m_nY1; ++y)
            for (int32_t x = tile.m_nX0; x < tile.m_nX1; ++x)
                *reinterpret_cast<float*>(tile.CellAt(x, y)) = float((x * 3 + y * 5) % 200);
        uint8_t bDone = 0;
        EXPECT_TRUE(precinct.WriteWhole(&tile, nQuadrants, bDone, &context)) << nQuadrants;
        EXPECT_EQ(bDone, 1);
        EXPECT_EQ(precinct.GetInput(), nullptr);
        for (uint32_t b = 0; b < 4; ++b)
            EXPECT_EQ(precinct.GetSubBandBuffer(b)->GetData(), nullptr) << "band " << b;
        if (nQuadrants == 0) {
            EXPECT_TRUE(context.m_Parts.empty());
            ASSERT_EQ(context.m_Empty.size(), 1u);
            EXPECT_EQ(context.m_Empty[0].first, nNumber);
            continue;
        }
        EXPECT_TRUE(context.m_Empty.empty());
        ASSERT_EQ(context.m_Parts.size(), 1u);
        const IWriterContext::PackedPrecinct& part = context.m_Parts[0];
        EXPECT_EQ(part.nPrecinctId, nNumber);
        EXPECT_EQ(part.nLevel, 0);
        EXPECT_EQ(part.nBand, 0);
        // The low band at level 0 is packed too.
        for (int i = 0; i < 4; ++i) {
            EXPECT_NE(part.pStreams[i], nullptr) << i;
            EXPECT_GT(part.nLengths[i], 0u) << i;
        }
    }
}

// The low band goes to the coarser precinct over it and, as margins, to the neighbours of that
// precinct that exist: none for a corner precinct, the right one for a north-east precinct.
// Records which form of the transform the choice runs.
class CFormRecordingPrecinct : public CPrecinct {
public:
    bool WriteSubBands(CInputBuffer&) override { return Ran("scalar"); }
    bool WriteSubBandsSSE(CInputBuffer&) override { return Ran("SSE"); }
    bool WriteSubBandsAVX(CInputBuffer&) override { return Ran("AVX"); }
    std::string m_Form;

private:
    bool Ran(const char* pszForm)
    {
        m_Form = pszForm;
        return true;
    }
};

// The vector switch (configuration code 39) and the processor choose the form; a processor with
// neither vector flag gets the scalar form, which gives the same cells, instead of a failure.
TEST(PrecinctTransformChoice, TheVectorSwitchAndTheProcessorChooseTheForm)
{
    const bool bHasAvx = QRXCpuFeatures.m_bAVX.Get() != 0, bHasSse3 = QRXCpuFeatures.m_bSSE3.Get() != 0;
    CPoolContext context(true);
    CPrecinct::CInputBuffer input(context, context.AcquireInputCells(), SDK::CRect2D(0, 0, 16, 16));
    const struct {
        bool bVector, bAvx, bSse3;
        const char* pszExpected;
    } cases[] = {{true, true, true, "AVX"},     {true, false, true, "SSE"}, {true, false, false, "scalar"},
                 {false, true, true, "scalar"}, {false, false, false, "scalar"}};
    bool bOldVector = true;
    (void)QRXGetConfig(QRXCFG_VAV_VECTOR_KERNELS, &bOldVector);
    for (const auto& c : cases) {
        if ((c.bAvx && !bHasAvx) || (c.bSse3 && !bHasSse3)) {
            std::printf("the processor lacks a flag of case %s: skipped\n", c.pszExpected);
            continue;
        }
        test::CCpuFeaturesOverride features;
        features.Set(&QRXCpuFeatureRecord::m_bAVX, c.bAvx).Set(&QRXCpuFeatureRecord::m_bSSE3, c.bSse3);
        (void)QRXSetConfig(QRXCFG_VAV_VECTOR_KERNELS, c.bVector);
        CFormRecordingPrecinct precinct;
        EXPECT_TRUE(precinct.WriteSubBandsChosen(input));
        EXPECT_EQ(precinct.m_Form, c.pszExpected) << c.bVector << c.bAvx << c.bSse3;
    }
    (void)QRXSetConfig(QRXCFG_VAV_VECTOR_KERNELS, bOldVector);
}

TEST_F(PrecinctWriteTest, TheLowBandGoesUpToTheTargetAndItsExistingNeighbours)
{
    CPoolContext context(true);
    const CListsCleared cleared(m_pFile);
    VAV::CFile::CResolution* pFiner = Level(514);
    VAV::CFile::CResolution* pCoarser = Level(257);
    ASSERT_NE(pFiner, nullptr);
    ASSERT_NE(pCoarser, nullptr);
    struct SCase {
        uint32_t nColumn, nRow;
    };
    for (const SCase& c : {SCase{0, 0}, SCase{1, 0}}) {
        CPrecinct precinct(pFiner, Number(pFiner, c.nColumn, c.nRow));
        const SDK::CRect2D input(int32_t(c.nColumn) * 128 - 5, -5, int32_t(c.nColumn) * 128 + 133, 133);
        const SDK::CBuffer2D tile = Filled(input, SDK::CELL_IEEE4, 9.0f);
        uint8_t bDone = 0;
        EXPECT_TRUE(precinct.WriteWhole(&tile, 0xF, bDone, &context)) << c.nColumn;
        EXPECT_EQ(bDone, 1);
    }
    struct STarget {
        uint32_t nIndex, nReceived;
    };
    // Precinct 0 has the top-left presets and contributions 0 and 1; precinct 1 the top presets and
    // the margin 10 from the north-east precinct left of it.
    for (const STarget& t : {STarget{0, 0x7C30u | 0x3u}, STarget{1, 0x3030u | 0x400u}}) {
        VAV::CFile::CPrecinctListWriteAccessor accessor;
        ASSERT_TRUE(pCoarser->GetTile(accessor, t.nIndex, false, 0));
        EXPECT_EQ(accessor.value().GetReceived(), t.nReceived) << "target " << t.nIndex;
        EXPECT_NE(accessor.value().GetInput(), nullptr);
    }
    EXPECT_EQ(context.m_nLastError, 0);
}

// 1024 x 998 in blocks of 64: levels of 512 x 499, 256 x 250 (4 x 4 precincts, over a finer level of
// odd height) and 128 x 125 (2 x 2, so the south-east corner of the 4 x 4 level sends to the last
// precinct).
class SmallPrecinctWriteTest : public PrecinctWriteTest {
protected:
    void SetUp() override { OpenPicture(1024, 998); }
};

TEST_F(SmallPrecinctWriteTest, AnOddFinerHeightRepeatsItsLastRowOnceBeforeReflecting)
{
    VAV::CFile::CResolution* pResolution = Level(256);
    ASSERT_NE(pResolution, nullptr);
    ASSERT_EQ(pResolution->GetLevel()->pLarger->nHeight, 499u);
    ExpectMirrored(pResolution, 0, 3, "bottom left over 499 rows");
    ExpectMirrored(pResolution, 3, 3, "bottom right over 499 rows");
}

TEST_F(SmallPrecinctWriteTest, APrecinctSendsItsLowBandOnlyToTargetsThatExist)
{
    VAV::CFile::CResolution* pFiner = Level(256);
    VAV::CFile::CResolution* pCoarser = Level(128);
    ASSERT_NE(pFiner, nullptr);
    ASSERT_NE(pCoarser, nullptr);
    struct SCase {
        const char* pszWhat;
        uint32_t nColumn, nRow;
        uint32_t nSent[4];  // per target of the 2 x 2 level: the contributions it received
    };
    const SCase cases[] = {
        {"north-west, first row and column", 0, 0, {1u << 0, 0, 0, 0}},
        {"south-east, target last", 3, 3, {0, 0, 0, 1u << 3}},
        {"south-east, inside", 1, 1, {1u << 3, 1u << 11, 1u << 5, 1u << 12}},
    };
    for (const SCase& c : cases) {
        CPoolContext context(true);
        const CListsCleared cleared(m_pFile);
        CPrecinct precinct(pFiner, Number(pFiner, c.nColumn, c.nRow));
        const int32_t x = int32_t(c.nColumn) * 128, y = int32_t(c.nRow) * 128;
        const SDK::CBuffer2D tile = Filled(SDK::CRect2D(x - 5, y - 5, x + 133, y + 133), SDK::CELL_IEEE4, 9.0f);
        uint8_t bDone = 0;
        ASSERT_TRUE(precinct.WriteWhole(&tile, 0xF, bDone, &context)) << c.pszWhat;
        for (uint32_t t = 0; t < 4; ++t) {
            // What a new precinct there holds before any contribution: its edge presets.
            CPrecinct fresh(pCoarser, Number(pCoarser, t % 2, t / 2));
            ASSERT_TRUE(fresh.Write(&context));
            VAV::CFile::CPrecinctListReadAccessor accessor;
            const uint32_t nSent = pCoarser->FindResidentTile(accessor, t, 0)
                                       ? accessor.value().GetReceived() & ~fresh.GetReceived()
                                       : 0;
            EXPECT_EQ(nSent, c.nSent[t]) << c.pszWhat << ", target " << t;
        }
        EXPECT_EQ(context.m_nLastError, 0) << c.pszWhat;
    }
}

}  // namespace
}  // namespace QRX::test::vav
