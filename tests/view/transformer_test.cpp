// Band transforms and the default band lists.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/config.h"
#include "tests/view/transform_doubles.h"
#include "tests/view/view_test_support.h"

namespace QRX::test {
namespace {

class TransformerTest : public CViewTest {
protected:
    // Turns transform release back on, since one test switches it off, before the base teardown;
    // the live count then shows that every test double made during the test was destroyed.
    void TearDown() override
    {
        (void)QRXSetConfig(QRXCFG_TRANSFORM_RELEASE, 1);
        CViewTest::TearDown();
        EXPECT_EQ(CTestTransform::Live(), 0);
    }

    // A one-line source of 4 cells and a destination line of 4 bytes.
    struct Line {
        // The source owns its own 4-cell buffer, while the destination is attached to `cells`, so
        // tests read the transformed bytes straight from that array.
        Line() : source(4u, 1u, SDK::CELL_UINT8, 0)
        {
            (void)destination.Attach(4u, 1u, SDK::CELL_UINT8, cells, 0, SDK::CBuffer2D::kAlignedStride);
        }
        // Both steps are 1, so a CTestTransform writes its value into all four entries of `cells`.
        QRXError Apply(CView::CTransformer& transformer, int32_t nBand)
        {
            return transformer.Apply(nBand, SDK::CELL_UINT8, 1, source, SDK::CELL_UINT8, 1, destination).GetCode();
        }
        SDK::CBuffer2D source;
        uint8_t cells[4] = {};
        SDK::CBuffer2D destination;
    };
};

// Converts the wide message to UTF-8 so it can be compared with narrow literals.
std::string Message(const CError& error)
{
    CWideText message = error.GetMessage();
    return message.ToUtf8();
}

// The fake file has three bands, so 3 is the first index out of range; each refused call must give
// QRX_ERROR_INVALID_PARAMETER, the exact message and the transformer method as its location.
TEST_F(TransformerTest, BandIndexesAndNullTransformsAreRefused)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 3));
    CTestTransform transform(1);
    struct Case {
        CError error;
        const char* pMessage;
        const char* pLocation;
    };
    const Case cases[] = {
        {view->SetTransform(-1, &transform), "Invalid band index: -1", "QRX::CView::CTransformer::Set"},
        {view->SetTransform(3, &transform), "Invalid band index: 3", "QRX::CView::CTransformer::Set"},
        {view->SetTransform(0, nullptr), "Transform is NULL: 0", "QRX::CView::CTransformer::Set"},
        {view->GetTransformer().Add(7, &transform), "Invalid band index: 7", "QRX::CView::CTransformer::Add"},
        {view->SetTransformList(-2, {}), "Invalid band index: -2", "QRX::CView::CTransformer::SetList"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(Message(c.error), c.pMessage);
        EXPECT_STREQ(c.error.GetLocation(), c.pLocation);
    }
    // A refused GetTransformList leaves the holder empty.
    SDK::CLockedPtr holder;
    const CError error = view->GetTransformList(5, holder);
    EXPECT_EQ(Message(error), "Invalid band index: 5");
    EXPECT_STREQ(error.GetLocation(), "QRX::CView::CTransformer::GetList");
    EXPECT_EQ(holder.GetPointer(), nullptr);
    // None of the refused calls stored the stack transform, so the view never owns or deletes it.
    EXPECT_FALSE(view->GetTransformer().HasUserTransforms());
}

// A default-constructed view has no reader, so the refusal comes from CView's own methods before
// any transformer is reached, as the locations show; ClearTransforms words its refusal
// differently.
TEST_F(TransformerTest, AViewWithoutAReaderRefusesTransforms)
{
    CView view;
    CTestTransform transform(1);
    SDK::CLockedPtr holder;
    const CError errors[] = {view.SetTransform(0, &transform), view.SetTransformList(0, {&transform}),
                             view.GetTransformList(0, holder)};
    const char* locations[] = {"QRX::CView::SetTransform", "QRX::CView::SetTransformList",
                               "QRX::CView::GetTransformList"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(errors[i].GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(Message(errors[i]), "View not open or open for write");
        EXPECT_STREQ(errors[i].GetLocation(), locations[i]);
    }
    const CError cleared = view.ClearTransforms();
    EXPECT_EQ(Message(cleared), "No internal file.  View not open");
    EXPECT_STREQ(cleared.GetLocation(), "QRX::CView::ClearTransforms");
}

TEST_F(TransformerTest, ListsKeepTheNonNullEntriesAndApplyInOrder)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 2));
    CView::CTransformer& transformer = view->GetTransformer();
    auto* pFirst = new CTestTransform(10);
    auto* pSecond = new CTestTransform(20);
    // The null entry in the middle is dropped, so band 1 ends up with two transforms in the order
    // given.
    ASSERT_FALSE(view->SetTransformList(1, {pFirst, nullptr, pSecond}).Failed());
    EXPECT_TRUE(transformer.HasUserTransforms());
    SDK::CLockedPtr holder;
    ASSERT_FALSE(view->GetTransformList(1, holder).Failed());
    // The list is read while the holder keeps its lock, and the lock is released before the line
    // is applied.
    const auto* pList = static_cast<const CView::CTransformer::TransformList*>(holder.GetPointer());
    ASSERT_EQ(pList->size(), 2u);
    EXPECT_EQ((*pList)[0], pFirst);
    EXPECT_EQ((*pList)[1], pSecond);
    EXPECT_NE(holder.GetLock(), nullptr);
    holder.Release();

    // Each transform writes the whole line; the last one's output remains.
    Line line;
    // Both transforms run on band 1 in list order; the second writes 20 over the first's 10.
    EXPECT_EQ(line.Apply(transformer, 1), QRX_ERROR_NONE);
    EXPECT_EQ(line.cells[3], 20);
    EXPECT_EQ(pFirst->Calls(), 1);
    EXPECT_EQ(pSecond->Calls(), 1);
    // A failure stops the list and is the result.
    auto* pFailing = new CTestTransform(30, QRX_ERROR_VAV);
    auto* pAfter = new CTestTransform(40);
    // SetList on the transformer itself replaces band 0's list with a failing transform followed
    // by one that must not run.
    ASSERT_FALSE(transformer.SetList(0, {pFailing, pAfter}).Failed());
    // The failing transform still writes 30 before returning QRX_ERROR_VAV; Apply returns that
    // code and skips pAfter.
    EXPECT_EQ(line.Apply(transformer, 0), QRX_ERROR_VAV);
    EXPECT_EQ(line.cells[0], 30);
    EXPECT_EQ(pAfter->Calls(), 0);

    // Clearing deletes what the view's own transformer holds (configuration code 42 is set).
    EXPECT_EQ(CTestTransform::Live(), 4);
    ASSERT_FALSE(view->ClearTransforms().Failed());
    EXPECT_EQ(CTestTransform::Live(), 0);
    EXPECT_FALSE(transformer.HasUserTransforms());
    EXPECT_EQ(transformer.GetTransformCount(1), 0u);
}

TEST_F(TransformerTest, RemovedTransformsStayWithTheCallerWhenReleaseIsOff)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 1));
    // With release off, the view stores the pointers but never deletes them, so `kept` stays owned
    // by its unique_ptr and `other` by the stack.
    ASSERT_EQ(QRXSetConfig(QRXCFG_TRANSFORM_RELEASE, 0), QRX_ERROR_NONE);
    auto kept = std::make_unique<CTestTransform>(1);
    ASSERT_FALSE(view->SetTransform(0, kept.get()).Failed());
    CTestTransform other(2);
    ASSERT_FALSE(view->SetTransform(0, &other).Failed());  // replaces, deleting nothing
    // Replacing `kept` with `other` deleted neither, so both are still alive.
    EXPECT_EQ(CTestTransform::Live(), 2);
    // Empties the transformer while release is still off, so it holds no pointer to `kept` or
    // `other` when they go out of scope.
    view->GetTransformer().Clear();
}

TEST_F(TransformerTest, ACopySharesTheTransformsAndDeletesNone)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 1));
    ASSERT_FALSE(view->SetTransform(0, new CTestTransform(5)).Failed());
    {
        // A copied transformer refers to the same transforms without owning them, so clearing it
        // deletes nothing and leaves the view's one transform in place.
        CView::CTransformer copy(view->GetTransformer());
        EXPECT_FALSE(copy.OwnsTransforms());
        EXPECT_TRUE(copy.HasUserTransforms());
        Line line;
        EXPECT_EQ(line.Apply(copy, 0), QRX_ERROR_NONE);
        EXPECT_EQ(line.cells[1], 5);
        copy.Clear();
    }
    EXPECT_EQ(CTestTransform::Live(), 1);
    EXPECT_EQ(view->GetTransformer().GetTransformCount(0), 1u);
}

TEST_F(TransformerTest, ABandWithoutADefaultTransformFailsItsLine)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 1));
    // A luminance-chrominance description counts three bands; the file gave one default transform.
    QRXFileInfo info = *view->GetFileInfo();
    // Setting the colour space to YUV makes the view count three bands, while the file supplied a
    // default transform for only one.
    info.eColourSpace = QRX_COLOURSPACE_YUV;
    info.pBandInfo = nullptr;
    info.pMetaData = nullptr;
    ASSERT_FALSE(view->ApplyFileInfoLocked(info).Failed());
    ASSERT_EQ(view->GetBandCount(), 3u);
    CView::CTransformer& transformer = view->GetTransformer();
    // Reset rebuilds the per-band lists from the view: three lists, a default transform for band 0
    // and none for band 2.
    ASSERT_FALSE(transformer.Reset(*view).Failed());
    EXPECT_EQ(transformer.GetBandListCount(), 3u);
    EXPECT_NE(transformer.GetDefaultTransform(0), nullptr);
    EXPECT_EQ(transformer.GetDefaultTransform(2), nullptr);
    Line line;
    // A band without a default transform fails its line the same way as the out-of-range bands 9
    // and -1.
    EXPECT_EQ(line.Apply(transformer, 2), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(line.Apply(transformer, 9), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(line.Apply(transformer, -1), QRX_ERROR_INVALID_PARAMETER);
    CView closed;
    // Reset on a view that was never opened fails with a message naming the missing file.
    const CError error = transformer.Reset(closed);
    EXPECT_EQ(Message(error), "File is NULL.  Is the view open?");
    EXPECT_STREQ(error.GetLocation(), "QRX::CView::CTransformer::Reset");
}

// ---- default band lists ----

struct BandListCase {
    const char* pName;
    uint16_t nBands;
    // A raw colour-space value, cast to QRXColourSpace after the view is opened.
    int32_t nColourSpace;
    const char* pNames;  // "names ..." line, or empty
    // The expected RGBA list; its first three entries are the expected RGB list.
    std::vector<uint32_t> expected;
};

// Band names, matched in any case, choose the entries before the colour space does; for "x Blue
// RED green" red is band 2, green band 3 and blue band 1, giving {2, 3, 1}, and a two-band
// grey-with-opacity file repeats band 0 three times and adds band 1.
TEST_F(TransformerTest, DefaultBandListsFollowNamesThenColourSpace)
{
    const BandListCase cases[] = {
        {"named in reverse", 3, 3, "names Blue Green Red\n", {2, 1, 0}},
        {"names win over the space", 4, 1, "names x Blue RED green\n", {2, 3, 1}},
        {"multiband", 5, 3, "", {2, 1, 0}},
        {"greyscale with opacity", 2, 1, "names Grayscale AllOpacity\n", {0, 0, 0, 1}},
        {"two multiband bands with opacity", 2, 3, "names x AllOpacity\n", {0, 0, 0, 1}},
        {"one multiband band", 1, 3, "", {0, 0, 0}},
        {"one multiband opacity band", 1, 3, "names AllOpacity\n", {0, 0, 0, 0}},
        {"rgb with opacity", 4, 4, "names Red Green Blue AllOpacity\n", {0, 1, 2, 3}},
        {"rgb", 3, 4, "", {0, 1, 2}},
        {"no space", 3, 0, "", {0, 1, 2}},
        {"short luminance", 2, 2, "", {0, 1, 2}},
    };
    for (const BandListCase& c : cases) {
        SCOPED_TRACE(c.pName);
        auto view = OpenView(WriteFake("b.vav", SDK::FILE_KIND_VAV, 4, 4, c.nBands, SDK::CELL_UINT8, c.pNames));
        QRXFileInfo* pInfo = view->GetFileInfo();
        // The colour space is written straight into the open view's file info, so no file needs to
        // carry it.
        pInfo->eColourSpace = static_cast<QRXColourSpace>(c.nColourSpace);
        std::vector<uint32_t> list;
        ASSERT_FALSE(view->GetDefaultRGBABandList(list).Failed());
        EXPECT_EQ(list, c.expected);
        // Starting from {9}, the RGB call must replace the list's contents, not append to them.
        std::vector<uint32_t> rgb{9};
        ASSERT_FALSE(view->GetDefaultRGBBandList(rgb).Failed());
        EXPECT_EQ(rgb, std::vector<uint32_t>(c.expected.begin(), c.expected.begin() + 3));
        uint32_t nCount = 0, array[4] = {};
        // The array form reports how many entries it filled, three or four as in the expected
        // list.
        ASSERT_FALSE(view->GetDefaultRGBABandList(&nCount, array).Failed());
        EXPECT_EQ(nCount, c.expected.size());
        (void)view->Close(true);
    }
}

TEST_F(TransformerTest, DefaultBandListsNeedAnOpenViewWithBands)
{
    // A closed view refuses both lists with QRX_ERROR_NO_OPEN_VAV_FILE and leaves the caller's {7,
    // 7} unchanged.
    CView closed;
    std::vector<uint32_t> list{7, 7};
    CError error = closed.GetDefaultRGBABandList(list);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_NO_OPEN_VAV_FILE);
    EXPECT_EQ(Message(error), "Cannot get bandlist because File View is not open");
    EXPECT_STREQ(error.GetLocation(), "QRX::CView::GetDefaultRGBABandList");
    EXPECT_EQ(list, (std::vector<uint32_t>{7, 7}));
    error = closed.GetDefaultRGBBandList(list);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_NO_OPEN_VAV_FILE);
    EXPECT_EQ(list, (std::vector<uint32_t>{7, 7}));

    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 3));
    QRXFileInfo* pInfo = view->GetFileInfo();
    const uint16_t nBands = pInfo->nBands;
    // A zero band count is set only for the one call and restored before the checks, so the view
    // closes with its real count.
    pInfo->nBands = 0;
    error = view->GetDefaultRGBABandList(list);
    pInfo->nBands = nBands;
    EXPECT_EQ(Message(error), "Cannot get bandlist because File Info is NULL or nBands is zero");
    EXPECT_EQ(list, (std::vector<uint32_t>{7, 7}));
}

}  // namespace
}  // namespace QRX::test
