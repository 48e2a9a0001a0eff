// The compressor's block serialiser with a recording block writer: blocks leave level by level in
// block order whatever order their parts arrive in, from several threads.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/writer/writer_context_serialiser.h"
#include "view/file_info.h"
#include "view/view.h"

namespace {

using QRX::CError;
using QRX::CView;
using QRX::CWideText;
using CWriterContext = QRX::VAV::CFile::CWriterContext;
using IWriterContext = QRX::VAV::CFile::IWriterContext;
using PackedPrecinct = IWriterContext::PackedPrecinct;

// What the serialiser asks of a compressor, and nothing more.
class CFakeCompressor : public CView::CWriterBase {
public:
    // Sets the band count that the serialiser checks each part's band against: with one band, a
    // part for band 1 is reported as a VAV error.
    CFakeCompressor(CView& view, uint16_t nBands) : CView::CWriterBase(&view)
    {
        QRXFileInfoInit(&m_Info);
        m_Info.nBands = nBands;
    }
    ~CFakeCompressor() override { QRXFileInfoFree(&m_Info); }
    CError Open(const CWideText&, QRX::CIOStream*) override { return CError(); }
    QRXFileInfo* GetFileInfo() override { return &m_Info; }
    CError WriteLine(QRX::SDK::CellType, uint16_t, void**, const uint32_t*) override { return CError(); }
    int32_t GetFileKind() override { return 1; }
    CError ApplyGeotiffTags(QRX::SDK::CBox*) override { return CError(); }
    uint64_t EstimateCompressionMemory() override { return 0; }

protected:
    // Does no work and reports no result; the serialiser under test never relies on the
    // compressor's own run.
    uint64_t Run(void*) override { return 0; }

private:
    QRXFileInfo m_Info{};
};

// Every call, in order: lengths (with the length), data (with the bytes) and cleared entries.
class CRecordingBlocks : public QRX::VAV::IBlockWriter {
public:
    // One recorded call; nLength holds the length passed, or the stream size for data calls, and 0
    // for cleared entries.
    struct SCall {
        char cWhat;  // 'L' length, 'D' data, 'l' opacity length, 'd' opacity data, 'C' cleared entry
        uint32_t nBlock;
        uint32_t nLength;
    };
    // Every override records the call and returns true, so the serialiser never sees a failed
    // write here.
    bool WriteBlockLength(uint32_t nBlock, uint32_t nLength) override { return Record({'L', nBlock, nLength}); }
    bool WriteBlock(uint32_t nBlock, uint8_t, QRX::CIOStream& stream) override
    {
        return Record({'D', nBlock, uint32_t(stream.Size())});
    }
    bool WriteOpacityBlockLength(uint32_t nBlock, uint32_t nLength) override { return Record({'l', nBlock, nLength}); }
    bool WriteOpacityBlock(uint32_t nBlock, uint8_t, QRX::CIOStream& stream) override
    {
        return Record({'d', nBlock, uint32_t(stream.Size())});
    }
    void ClearBlockTableEntry(uint32_t nBlock) override { (void)Record({'C', nBlock, 0}); }

    // Returns a copy taken under the lock, so a test can inspect the calls while pool threads are
    // still recording.
    std::vector<SCall> Calls()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Calls;
    }
    // The blocks whose data (or zero length) went out, in order.
    std::vector<uint32_t> Written()
    {
        // An empty block gets a zero length and no data call, so both kinds mark a block as
        // written; a block with data counts once, through its 'D' call.
        std::vector<uint32_t> blocks;
        for (const SCall& call : Calls())
            if (call.cWhat == 'D' || (call.cWhat == 'L' && call.nLength == 0))
                blocks.push_back(call.nBlock);
        return blocks;
    }

private:
    // Shared by all overrides; the lock keeps concurrent calls from several serialiser threads
    // from interleaving in the vector.
    bool Record(const SCall& call)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Calls.push_back(call);
        return true;
    }
    std::mutex m_Lock;
    std::vector<SCall> m_Calls;
};

// Levels of 128 and 256 cells in blocks of 64 under a 512 top: blocks 0 to 3, then 4 to 19.
struct STree {
    // 128 and 256 cells in blocks of 64 give 2 by 2 = 4 blocks (0 to 3) and 4 by 4 = 16 blocks (4
    // to 19), 20 in all, which matches the counts that SetUp expects.
    QmfLevel* pRoot;
    STree()
    {
        pRoot = create_qmf_level(64, 64, 0, 128, 128, 1, nullptr, nullptr);
        QmfLevel* pLevel1 = create_qmf_level(64, 64, 1, 256, 256, 1, pRoot, nullptr);
        (void)create_qmf_level(64, 64, 2, 512, 512, 1, pLevel1, nullptr);
        pRoot->nFirstBlock = 0;
        pLevel1->nFirstBlock = 4;
    }
    // Frees the whole tree through its root, so every level made in the constructor goes with it.
    ~STree() { delete_qmf_levels(pRoot); }
};

// The precinct id is the block number and the level follows from it (below 4 is level 0). Level 0
// fills four sub-bands and the other levels three, each with 5 bytes. For block 4 that is 15
// bytes; the 23 expected below is those bytes plus 8 for two table entries. The buffers are handed
// to the context with the part.
PackedPrecinct MakePart(uint32_t nBlock, uint16_t nBand = 0)
{
    PackedPrecinct part;
    part.nBand = nBand;
    part.nPrecinctId = nBlock;
    part.nLevel = nBlock < 4 ? 0 : 1;
    for (int s = part.nLevel == 0 ? 0 : 1; s < 4; ++s) {
        part.nLengths[s] = 5;
        part.pStreams[s] = static_cast<uint8_t*>(QRXMemAlloc(5, false));
        std::memset(part.pStreams[s], s, 5);
    }
    return part;
}

// Waits (bounded) until the condition holds.
template <typename F>
bool Eventually(F condition)
{
    // Checks up to 500 times, 10 ms apart (about 5 s), then checks once more, so the result
    // reflects the last state even on timeout.
    for (int i = 0; i < 500 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

class WriterContextSerialiser : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One band and one part per block, so 20 parts complete the 20 blocks of the tree.
        m_Compressor.GetStatus().nBlocksExpected = 20;
        m_Compressor.GetStatus().nPartsExpected = 20;
    }
    CView m_View;
    // Declared after m_View, so the view it refers to is already constructed.
    CFakeCompressor m_Compressor{m_View, 1};
    CRecordingBlocks m_Blocks;
    STree m_Tree;
};

TEST_F(WriterContextSerialiser, ABlockWaitsForTheBlocksBeforeIt)
{
    CWriterContext context(m_Compressor, m_Blocks, m_Tree.pRoot);
    // Block 5 cannot leave before block 4, the first block of its level.
    context.AddBlockPart(MakePart(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // two passes at least
    EXPECT_TRUE(m_Blocks.Written().empty());
    context.AddBlockPart(MakePart(4));
    ASSERT_TRUE(Eventually([&] { return m_Blocks.Written().size() == 2; }));
    const auto calls = m_Blocks.Calls();
    ASSERT_EQ(calls.size(), 4u);
    // Block 4: three sub-bands of 5 bytes behind two table entries; the length before the data.
    const CRecordingBlocks::SCall expected[] = {{'L', 4, 23}, {'D', 4, 23}, {'L', 5, 23}, {'D', 5, 23}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].cWhat, expected[i].cWhat) << i;
        EXPECT_EQ(calls[i].nBlock, expected[i].nBlock) << i;
        EXPECT_EQ(calls[i].nLength, expected[i].nLength) << i;
    }
    // 18 of the 20 blocks and parts are still missing, so the context is not complete.
    EXPECT_FALSE(context.IsComplete());  // parts and blocks are still expected
}

TEST_F(WriterContextSerialiser, EmptyRepeatedAndStrayPartsAreAccountedFor)
{
    CWriterContext context(m_Compressor, m_Blocks, m_Tree.pRoot);
    const uint32_t nEmpty = 0;
    // Id 0 with band 0 marks block 0 as empty: its table entry is cleared, then it gets a zero
    // length.
    context.AddEmptyPrecinct(&nEmpty, 0);
    context.AddBlockPart(MakePart(1));
    context.AddBlockPart(MakePart(1));  // a repeat: counted, not taken
    ASSERT_TRUE(Eventually([&] { return m_Blocks.Written().size() == 2; }));
    const auto calls = m_Blocks.Calls();
    EXPECT_EQ(calls[0].cWhat, 'C');
    EXPECT_EQ(calls[1].cWhat, 'L');
    EXPECT_EQ(calls[1].nLength, 0u);  // the empty block 0
    // The empty precinct, the first part and its repeat: three received, though only two blocks
    // leave.
    EXPECT_EQ(context.GetPartsReceived(), 3u);
    EXPECT_FALSE(m_Compressor.GetError().Failed());
    context.AddBlockPart(MakePart(2, 1));  // the file has one band
    EXPECT_EQ(m_Compressor.GetError().GetCode(), QRX_ERROR_VAV);
}

TEST_F(WriterContextSerialiser, ProgressCountsPartsAndBlocks)
{
    m_Compressor.GetStatus().nPartsExpected = 1000;
    m_Compressor.GetStatus().nBlocksExpected = 250;
    CWriterContext context(m_Compressor, m_Blocks, m_Tree.pRoot);
    const uint32_t nId = 7;
    // 400 parts out of 1000 expected plus 250 blocks give 400 / 1250 × 95 = 30.4.
    for (int i = 0; i < 400; ++i)
        context.AddEmptyPrecinct(&nId, 1);  // other bands only count
    EXPECT_FLOAT_EQ(context.GetPercent(), 400.0f / 1250.0f * 95.0f);
}

TEST_F(WriterContextSerialiser, PartsFromManyThreadsLeaveInBlockOrder)
{
    for (const bool bForcePool : {true, false}) {
        IWriterContext::ForcePoolForTests(bForcePool);
        CRecordingBlocks blocks;
        CFakeCompressor compressor(m_View, 1);
        compressor.GetStatus().nBlocksExpected = 20;
        compressor.GetStatus().nPartsExpected = 20;
        {
            CWriterContext context(compressor, blocks, m_Tree.pRoot);
            ASSERT_NE(context.GetMemoryPool(), nullptr);
            // Level 0 is 2 blocks across and level 1 is 4, one pool entry per block of a row.
            EXPECT_EQ(context.GetMemoryPool()->GetCount(), 2u + 4u);  // one row of blocks per level
            if (bForcePool) {
                EXPECT_FALSE(context.UsesScalableAllocator());
            }
            std::vector<uint32_t> ids(20);
            for (uint32_t i = 0; i < 20; ++i)
                ids[i] = i;
            // A fixed seed keeps the shuffled arrival order the same from run to run.
            std::shuffle(ids.begin(), ids.end(), std::mt19937(23));
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&context, &ids, t] {
                    // Thread t takes every fourth id starting at t, so each of the 20 ids is sent
                    // exactly once.
                    for (size_t i = size_t(t); i < ids.size(); i += 4)
                        context.AddBlockPart(MakePart(ids[i]));
                });
            }
            for (std::thread& thread : threads)
                thread.join();
            // The context goes out of scope right after this, before the recorded order is
            // examined.
            ASSERT_TRUE(Eventually([&] { return context.IsComplete(); }));
        }
        std::vector<uint32_t> level0, level1;
        for (const uint32_t nBlock : blocks.Written())
            (nBlock < 4 ? level0 : level1).push_back(nBlock);
        EXPECT_EQ(level0, (std::vector<uint32_t>{0, 1, 2, 3}));
        std::vector<uint32_t> expected1;
        for (uint32_t i = 4; i < 20; ++i)
            expected1.push_back(i);
        EXPECT_EQ(level1, expected1);
        EXPECT_EQ(compressor.GetStatus().nBlocksWritten, 20u);
    }
    // Clears the setting so it cannot carry over into later tests.
    IWriterContext::ForcePoolForTests(false);
}

TEST_F(WriterContextSerialiser, PartsLeftWhenTheContextGoesAreFreed)
{
    CWriterContext context(m_Compressor, m_Blocks, m_Tree.pRoot);
    // Blocks 5 to 8 never arrive either, so block 9 is still held when the context is destroyed,
    // and its destructor has to release the part's buffers.
    context.AddBlockPart(MakePart(9));  // block 4 never comes: 9 stays in the assembler
}

}  // namespace
