// What an open of a VAV file and one small read allocate must follow the file's bytes, not the bands
// and levels its header claims. Files of at most 1 MiB claim the most bands (with the levels that fit,
// or a single level, where per-band costs weigh most against the file's bytes) or the deepest level
// tree that pass the header checks; the open, one link and one read of a few cells through the first band's
// largest level together must allocate less than 16 bytes per file byte plus 1 MiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/node_2d.h"
#include "runtime/memory_stream.h"
#include "tests/support/bytes_stream.h"
#include "tests/support/counting_allocator.h"
#include "tests/vav/support/vav_crafted_claims.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"

namespace {

using namespace QRX::test::vav;
using QRX::test::CBytesStream;
using QRX::VAV::CFile;

constexpr size_t kFileLimit = size_t{1} << 20;

enum class EClaim {
    MostBands,          // the most bands with the levels that fit
    MostBandsOneLevel,  // the most bands over a single level
    DeepestTree,        // the most levels with the bands that fit
};

struct SShape {
    const char* pszName;
    bool bBoxForm;
    EClaim eClaim;
};

std::vector<uint8_t> CraftedFile(const SShape& shape)
{
    switch (shape.eClaim) {
    case EClaim::MostBands:
        return CraftedClaims(shape.bBoxForm, 0xFFFF, MostCraftedLevels(shape.bBoxForm, 0xFFFF, kFileLimit));
    case EClaim::MostBandsOneLevel:
        return CraftedClaims(shape.bBoxForm, 0xFFFF, 1);
    case EClaim::DeepestTree:
        break;
    }
    return CraftedClaims(shape.bBoxForm, MostCraftedBands(shape.bBoxForm, 0xFF, kFileLimit), 0xFF);
}

// The open, then a 2 x 2 read of the first band at its largest level, which decodes every level below.
void OpenAndRead(CFile& file, QRX::CIOStream& stream)
{
    ASSERT_FALSE(file.Open(&stream).Failed());
    CFile::CComponent* pComponent = file.GetComponent(0);
    ASSERT_NE(pComponent, nullptr);
    const uint64_t nKey = QRX::SDK::CNode2D::NextContextKey();
    ASSERT_TRUE(pComponent->LinkResolution(nKey, pComponent->GetResolutionCount() - 1, false));
    QRX::SDK::CBuffer2D out;
    ASSERT_TRUE(out.Alloc(QRX::SDK::CRect2D(0, 0, 2, 2), QRX::SDK::CELL_INT16, 0));
    out.SetNodeFlag(true);
    EXPECT_TRUE(pComponent->Read(nKey, &out, 0));
    (void)pComponent->UnLinkResolution(nKey, pComponent->GetResolutionCount() - 1, 0);
}

std::string ShapeName(const ::testing::TestParamInfo<SShape>& info)
{
    static const char* const kClaims[] = {"MostBands", "MostBandsOneLevel", "DeepestTree"};
    return std::string(info.param.bBoxForm ? "BoxForm" : "HeaderForm") + kClaims[static_cast<int>(info.param.eClaim)];
}

class VavOpenAllocation : public ::testing::TestWithParam<SShape> {
protected:
    static void SetUpTestSuite()
    {
        // The process-wide state that a first open sets up is not the file's cost.
        CBytesStream stream(CraftedClaims(false, 3, 2));
        CFile file;
        OpenAndRead(file, stream);
    }
};

TEST_P(VavOpenAllocation, FollowsTheFilesSize)
{
    const std::vector<uint8_t> bytes = CraftedFile(GetParam());
    ASSERT_LE(bytes.size(), kFileLimit);
    CBytesStream stream(bytes);
    CFile file;
    const QRX::test::SAllocations allocated = QRX::test::AllocationsDuring([&] { OpenAndRead(file, stream); });
    const uint64_t nLimit = 16 * uint64_t{bytes.size()} + kFileLimit;
    RecordProperty("file_bytes", std::to_string(bytes.size()));
    RecordProperty("allocated_bytes", std::to_string(allocated.nBytes));
    std::printf("%s: %zu file bytes, %zu bands x %u levels: %llu bytes in %llu allocations (%.1f per file byte)\n",
                GetParam().pszName, bytes.size(), static_cast<size_t>(file.GetComponentCount()),
                file.GetTopLevel() ? unsigned{file.GetTopLevel()->nLevel} : 0u,
                static_cast<unsigned long long>(allocated.nBytes), static_cast<unsigned long long>(allocated.nCalls),
                static_cast<double>(allocated.nBytes) / static_cast<double>(bytes.size()));
    EXPECT_LT(allocated.nBytes, nLimit);
}

INSTANTIATE_TEST_SUITE_P(CraftedClaims, VavOpenAllocation,
                         ::testing::Values(SShape{"header form, most bands", false, EClaim::MostBands},
                                           SShape{"header form, most bands, one level", false, EClaim::MostBandsOneLevel},
                                           SShape{"header form, deepest tree", false, EClaim::DeepestTree},
                                           SShape{"box form, most bands", true, EClaim::MostBands},
                                           SShape{"box form, most bands, one level", true, EClaim::MostBandsOneLevel},
                                           SShape{"box form, deepest tree", true, EClaim::DeepestTree}),
                         ShapeName);

// Fill lines are made for the bands that are read: a box-form file giving each of its 65,535 bands a
// fill value of its own, in blocks 32,768 cells wide (128 KiB of lines per value), costs about what
// the same file with one fill value for all does.
TEST_F(VavOpenAllocation, AFillValuePerBandCostsNoMoreThanOneForAll)
{
    constexpr uint16_t kWideBlocks = 32768;
    uint64_t nAllocated[2] = {};
    for (int nDistinct = 0; nDistinct < 2; ++nDistinct) {
        CBytesStream stream(CraftedClaims(true, 0xFFFF, 1, kWideBlocks, static_cast<float>(nDistinct)));
        CFile file;
        nAllocated[nDistinct] = QRX::test::AllocationsDuring([&] { OpenAndRead(file, stream); }).nBytes;
    }
    EXPECT_LT(nAllocated[1], nAllocated[0] + kFileLimit);
}

}  // namespace
