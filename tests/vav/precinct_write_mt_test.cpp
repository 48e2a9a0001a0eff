// The precinct's write road: its input buffer from the writer context, the contributions it waits
// for at the level's edges, and the hand-over of its input when the precinct list moves it.

#include <gtest/gtest.h>

#include <string>

#include "runtime/config.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/flat_view_reading.h"
#include "vav/reader/precinct_input.h"
#include "vav/reader/resolution.h"
#include "vav/reader/vav_component.h"
#include "vav/reader/vav_header.h"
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
    }
    void AddBlockPart(const PackedPrecinct&) override {}
    void AddEmptyPrecinct(const uint32_t*, uint16_t) override {}
    void ReportProgress(const CWideText&) override {}
    uint8_t ReportError(CError error, const CWideText&) override
    {
        m_nLastError = error.GetCode();
        return 1;
    }
    bool IsComplete() override { return true; }

    SDK::CAtomicUnsignedInt64 m_Counter;
    int32_t m_nLastError = 0;

protected:
    uint64_t Run(void*) override { return 0; }
};

class PrecinctWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        IWriterContext::ForcePoolForTests(true);
        // 1028 x 1000 in blocks of 64: levels of 514, 257 and 129 cells across (the last column of
        // the 129-wide level is one cell wide over a finer level of odd width).
        QRXFileInfo info = Describe(Picture(1028, 1000, 1), {3, 4.0});
        ASSERT_FALSE(m_View.ApplyFileInfo(info).Failed());
        QRXFileInfoFree(&info);
        ASSERT_FALSE(m_View.OpenOutputFile(CWideText((m_Scratch / "precincts.vav").c_str()), nullptr, false, 1).Failed());
        auto* pWriter = dynamic_cast<VAV::CWriter*>(m_View.GetWriter());
        ASSERT_NE(pWriter, nullptr);
        m_pFile = pWriter->GetVavFile();
        ASSERT_NE(m_pFile, nullptr);
    }
    void TearDown() override { IWriterContext::ForcePoolForTests(false); }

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

}  // namespace
}  // namespace QRX::test::vav
