/*
 * Tests CFileBase behaviour through a CFakeFile that is never opened. One test covers the default
 * min/max transform ranges for each cell type and bit count; the rest cover client bookkeeping.
 * Walks must skip clients whose open flag is clear, and a client gets a new job only while none of
 * its jobs is alive. Job and access handles pin and unpin their client on copy, assignment and
 * destruction, and removing a client takes out only one occurrence.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "scaling/min_max_transform.h"
#include "tests/view/factory_test_support.h"
#include "view/file_base.h"

namespace {

using QRX::API::CMinMaxTransform;
using QRX::SDK::CellType;
using QRX::test::CFakeFile;
using QRX::test::CTestClient;
using namespace QRX::SDK;

// Expected ranges in the cell type's own width: integers through int64/uint64, floats through double.
struct SRangeCase {
    CellType eType;
    uint8_t nBits;
    const char* pszError;  // the message of a refusal, null for success
    // ExpectRange checks only the fields for the case's type family; the other fields are left at
    // zero.
    int64_t nSignedMin;
    int64_t nSignedMax;
    uint64_t nUnsignedMax;
    double dMin;
    double dMax;
};

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Bit counts below the type width narrow integer ranges: 12 bits gives 4095 on uint16 and -2048 to
// 2047 on int16. A bit count above the width is refused with the given message. Zero bits gives
// the full range for uint8 and the signed types, and int8 with 3 bits also expects the full range.
const SRangeCase kRangeCases[] = {
    {CELL_UINT8, 8, nullptr, 0, 0, 255, 0, 0},
    {CELL_UINT8, 0, nullptr, 0, 0, 255, 0, 0},
    {CELL_UINT8, 17, "Band bits (17) greater than max (8)", 0, 0, 0, 0, 0},
    {CELL_UINT16, 12, nullptr, 0, 0, 4095, 0, 0},
    {CELL_UINT16, 16, nullptr, 0, 0, 65535, 0, 0},
    {CELL_UINT16, 0, nullptr, 0, 0, 0, 0, 0},
    {CELL_UINT32, 20, nullptr, 0, 0, 1048575, 0, 0},
    {CELL_UINT32, 32, nullptr, 0, 0, 4294967295u, 0, 0},
    {CELL_UINT64, 40, nullptr, 0, 0, (uint64_t{1} << 40) - 1, 0, 0},
    {CELL_UINT64, 64, nullptr, 0, 0, kU64Max, 0, 0},
    {CELL_INT8, 3, nullptr, -128, 127, 0, 0, 0},
    {CELL_INT16, 12, nullptr, -2048, 2047, 0, 0, 0},
    {CELL_INT16, 16, nullptr, -32768, 32767, 0, 0, 0},
    {CELL_INT16, 0, nullptr, -32768, 32767, 0, 0, 0},  // 0 bits: the full range, not a shift by -1
    {CELL_INT16, 17, "Band bits (17) greater than max (16)", 0, 0, 0, 0, 0},
    {CELL_INT32, 31, nullptr, -(int64_t{1} << 30), (int64_t{1} << 30) - 1, 0, 0, 0},
    {CELL_INT32, 0, nullptr, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0, 0, 0},
    {CELL_INT64, 63, nullptr, -(int64_t{1} << 62), (int64_t{1} << 62) - 1, 0, 0, 0},
    {CELL_INT64, 64, nullptr, kI64Min, kI64Max, 0, 0, 0},
    {CELL_INT64, 0, nullptr, kI64Min, kI64Max, 0, 0, 0},
    {CELL_IEEE4, 200, nullptr, 0, 0, 0, FLT_MIN, FLT_MAX},
    {CELL_IEEE8, 0, nullptr, 0, 0, 0, DBL_MIN, DBL_MAX},
    {static_cast<CellType>(10), 0, nullptr, 0, 0, 255, 0, 0},
    {static_cast<CellType>(10), 1, "Band bits (1) greater than max (0)", 0, 0, 0, 0, 0},
};

// Reads min and max at the case's own width, so 64-bit ranges are compared without truncation. The
// 8-bit unsigned type and unknown codes are checked as uint8_t.
void ExpectRange(const CMinMaxTransform& transform, const SRangeCase& c)
{
    switch (c.eType) {
    case CELL_UINT16:
        EXPECT_EQ(transform.GetMin<uint16_t>(), 0);
        EXPECT_EQ(transform.GetMax<uint16_t>(), c.nUnsignedMax);
        break;
    case CELL_UINT32:
        EXPECT_EQ(transform.GetMin<uint32_t>(), 0u);
        EXPECT_EQ(transform.GetMax<uint32_t>(), c.nUnsignedMax);
        break;
    case CELL_UINT64:
        EXPECT_EQ(transform.GetMin<uint64_t>(), 0u);
        EXPECT_EQ(transform.GetMax<uint64_t>(), c.nUnsignedMax);
        break;
    case CELL_INT8:
        EXPECT_EQ(transform.GetMin<int8_t>(), c.nSignedMin);
        EXPECT_EQ(transform.GetMax<int8_t>(), c.nSignedMax);
        break;
    case CELL_INT16:
        EXPECT_EQ(transform.GetMin<int16_t>(), c.nSignedMin);
        EXPECT_EQ(transform.GetMax<int16_t>(), c.nSignedMax);
        break;
    case CELL_INT32:
        EXPECT_EQ(transform.GetMin<int32_t>(), c.nSignedMin);
        EXPECT_EQ(transform.GetMax<int32_t>(), c.nSignedMax);
        break;
    case CELL_INT64:
        EXPECT_EQ(transform.GetMin<int64_t>(), c.nSignedMin);
        EXPECT_EQ(transform.GetMax<int64_t>(), c.nSignedMax);
        break;
    case CELL_IEEE4:
        EXPECT_EQ(transform.GetMin<float>(), static_cast<float>(c.dMin));
        EXPECT_EQ(transform.GetMax<float>(), static_cast<float>(c.dMax));
        break;
    case CELL_IEEE8:
        EXPECT_EQ(transform.GetMin<double>(), c.dMin);
        EXPECT_EQ(transform.GetMax<double>(), c.dMax);
        break;
    default:  // 8-bit unsigned and unknown codes
        EXPECT_EQ(transform.GetMin<uint8_t>(), 0);
        EXPECT_EQ(transform.GetMax<uint8_t>(), c.nUnsignedMax);
        break;
    }
}

TEST(FileBaseTest, DefaultTransformRangesByCellTypeAndBits)
{
    CFakeFile file(FILE_KIND_VAV);
    for (const SRangeCase& c : kRangeCases) {
        SCOPED_TRACE(testing::Message() << "cell type " << static_cast<int>(c.eType) << ", bits " << int{c.nBits});
        // Starts non-null so the test can see that a refusal resets the output to null rather than
        // leaving it untouched.
        CMinMaxTransform* pTransform = reinterpret_cast<CMinMaxTransform*>(uintptr_t{1});
        const QRX::CError error = file.GetDefaultTransform(&pTransform, c.eType, c.nBits);
        // Takes ownership at once so each successful transform is freed at the end of its
        // iteration.
        std::unique_ptr<CMinMaxTransform> owned(pTransform);
        if (c.pszError != nullptr) {
            EXPECT_EQ(error.GetCode(), QRX_ERROR_INVALID_PARAMETER);
            EXPECT_EQ(std::string(error.GetMessage().ToUtf8()), c.pszError);
            EXPECT_STREQ(error.GetLocation(), "QRX::SDK::CFileBase::GetDefaultTransform");
            EXPECT_EQ(pTransform, nullptr);
            continue;
        }
        ASSERT_FALSE(error.Failed()) << error.GetMessage().ToUtf8();
        ASSERT_NE(pTransform, nullptr);
        ExpectRange(*pTransform, c);
    }
}

// Three clients are added with the middle one closed, and both walks must return only the open
// clients, in the order they were added. Each access pins its client while held, and clearing the
// vector drops the pin back to 0.
TEST(FileBaseTest, WalksSkipClientsWhoseOpenFlagIsClear)
{
    CFakeFile file(FILE_KIND_VAV);
    CTestClient open1, closed, open2;
    open1.SetOpenFlag(true);
    open2.SetOpenFlag(true);
    for (CTestClient* pClient : {&open1, &closed, &open2})
        file.AddClient(pClient);

    std::vector<CFileClientAccess> accesses;
    file.GetClientAccesses(accesses);
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_EQ(accesses[0].GetClient(), &open1);
    EXPECT_EQ(accesses[1].GetClient(), &open2);
    EXPECT_EQ(open1.GetAccessPins(), 1);
    EXPECT_EQ(closed.GetAccessPins(), 0);
    accesses.clear();
    EXPECT_EQ(open1.GetAccessPins(), 0);

    // No job is made for a closed client.
    EXPECT_EQ(file.CreateClientJob(&closed), nullptr);
    std::vector<CFileClientJob> copies;
    file.GetClientJobCopies(copies);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[1].GetClient(), &open2);
}

// Jobs are flagged delete-when-done and each pins its client, so a second pass makes none while
// those jobs are alive. A job checks the open flag when it runs, so the second client, closed
// after its job was made, gets no refresh. Once the jobs are deleted, both clients are eligible
// again.
TEST(FileBaseTest, ClientJobsAreMadeOnlyForClientsWithoutOneAlive)
{
    CFakeFile file(FILE_KIND_VAV);
    CTestClient first, second;
    first.SetOpenFlag(true);
    second.SetOpenFlag(true);
    file.AddClient(&first);
    file.AddClient(&second);

    std::vector<CFileClientJob*> jobs;
    file.CreateClientJobs(jobs);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(jobs[0]->IsDeleteWhenDone());
    EXPECT_EQ(first.GetJobPins(), 1);

    std::vector<CFileClientJob*> again;
    file.CreateClientJobs(again);
    EXPECT_TRUE(again.empty());

    jobs[0]->Run();
    EXPECT_EQ(first.m_nRefreshes.load(), 1);
    second.SetOpenFlag(false);
    jobs[1]->Run();  // a client closed meanwhile is left alone
    EXPECT_EQ(second.m_nRefreshes.load(), 0);

    for (CFileClientJob* pJob : jobs)
        delete pJob;
    EXPECT_EQ(first.GetJobPins(), 0);
    second.SetOpenFlag(true);
    file.CreateClientJobs(again);
    EXPECT_EQ(again.size(), 2u);
    for (CFileClientJob* pJob : again)
        delete pJob;
}

// Copy construction adds a pin. Assigning a handle for another client moves the pin from the old
// client to the new one, and leaving the scope releases all four handles, bringing every count
// back to zero.
TEST(FileBaseTest, PinsFollowCopiesAndAssignments)
{
    CTestClient a, b;
    {
        CFileClientJob job(&a);
        CFileClientJob copy(job);
        EXPECT_EQ(a.GetJobPins(), 2);
        copy = CFileClientJob(&b);
        EXPECT_EQ(a.GetJobPins(), 1);
        EXPECT_EQ(b.GetJobPins(), 1);
        CFileClientAccess access(&a);
        CFileClientAccess other;
        other = access;
        EXPECT_EQ(a.GetAccessPins(), 2);
        other = &b;
        EXPECT_EQ(a.GetAccessPins(), 1);
        EXPECT_EQ(b.GetAccessPins(), 1);
    }
    EXPECT_EQ(a.GetJobPins(), 0);
    EXPECT_EQ(b.GetJobPins(), 0);
    EXPECT_EQ(a.GetAccessPins(), 0);
    EXPECT_EQ(b.GetAccessPins(), 0);
}

// The same client added twice is listed twice, so one RemoveClient call must leave exactly one
// entry.
TEST(FileBaseTest, RemoveClientTakesTheFirstOccurrenceOnly)
{
    CFakeFile file(FILE_KIND_VAV);
    CTestClient client;
    client.SetOpenFlag(true);
    file.AddClient(&client);
    file.AddClient(&client);
    file.RemoveClient(&client);
    std::vector<CFileClientAccess> accesses;
    file.GetClientAccesses(accesses);
    EXPECT_EQ(accesses.size(), 1u);
}

}  // namespace
