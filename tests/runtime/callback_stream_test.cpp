/*
 * Tests a callback-backed file stream by installing callbacks that serve named byte blocks from an
 * in-memory store, then driving CFileIOStreamCallBacks through them. Each test fills the store and
 * installs the full callback set in SetUp. Some tests then replace part of the set mid-test to
 * check how the stream reports missing, failing or throwing callbacks. The callbacks reach the
 * store through one global pointer, and each opened client keeps its own read position, so clones
 * and reopens can be counted through the store's open and close tallies. TearDown clears every
 * callback so each test starts with none installed.
 */
#include "runtime/file_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using QRX::CFileIOStreamCallBacks;

// The application's storage: named byte blocks, opened as clients that keep their own position.
struct FakeStore {
    // One open handle: pBytes points at a block held in files, and nPosition is the offset where
    // the next sequential read starts.
    struct Client {
        const Bytes* pBytes;
        int64_t nPosition = 0;
    };

    // Keyed by UTF-16 path. lastNarrowPath records the last path the narrow open callback
    // received. nOpen and nClose count successful opens and closes.
    std::map<std::u16string, Bytes> files;
    std::string lastNarrowPath;
    int nOpen = 0;
    int nClose = 0;
};

// Callbacks get only an opaque client pointer, so they reach the current test's store through this
// global, which is set in SetUp and cleared in TearDown.
FakeStore* g_pStore = nullptr;

FakeStore::Client& ClientOf(void* pClient)
{
    return *static_cast<FakeStore::Client*>(pClient);
}

// Looks up the path and hands back a newly allocated Client as the opaque handle. An unknown path
// returns QRX_ERROR_FILE_NOT_FOUND without allocating or counting.
QRXError OpenClient(const std::u16string& path, void** ppClient)
{
    auto it = g_pStore->files.find(path);
    if (it == g_pStore->files.end())
        return QRX_ERROR_FILE_NOT_FOUND;
    *ppClient = new FakeStore::Client{&it->second};
    ++g_pStore->nOpen;
    return QRX_ERROR_NONE;
}

QRXError OpenW(const char16_t* pwszPath, void** ppClient)
{
    return OpenClient(pwszPath, ppClient);
}

// Records the UTF-8 bytes the stream passed, then converts them back to UTF-16 so both open
// callbacks share one lookup.
QRXError OpenNarrow(const char* pszPath, void** ppClient)
{
    g_pStore->lastNarrowPath = pszPath;
    return OpenClient(QRXUtf8ToWide(std::string(pszPath)), ppClient);
}

QRXError CloseClient(void* pClient)
{
    // Frees the Client that OpenClient allocated, so each handle can be closed only once.
    delete &ClientOf(pClient);
    ++g_pStore->nClose;
    return QRX_ERROR_NONE;
}

// Copies up to nCount bytes from the current position and advances by the count copied. Example: a
// 5-byte block at position 4 with nCount 2 gives nLeft 1 and copies 1 byte. At position 5 or
// beyond, nLeft is zero or negative, the clamp yields n 0, and the result is
// QRX_ERROR_END_OF_FILE.
QRXError ReadPartial(void* pClient, void* pBuffer, uint32_t nCount, uint32_t* pnRead)
{
    FakeStore::Client& client = ClientOf(pClient);
    const int64_t nLeft = static_cast<int64_t>(client.pBytes->size()) - client.nPosition;
    const uint32_t n = static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(nLeft, nCount)));
    if (n != 0)
        std::memcpy(pBuffer, client.pBytes->data() + client.nPosition, n);
    client.nPosition += n;
    *pnRead = n;
    return n == 0 ? QRX_ERROR_END_OF_FILE : QRX_ERROR_NONE;
}

// All-or-nothing read built on ReadPartial. A short read and end of file both become
// QRX_ERROR_FILE_IO_ERROR, while the position still advances by what was copied.
QRXError Read(void* pClient, void* pBuffer, uint32_t nCount)
{
    uint32_t nRead = 0;
    return ReadPartial(pClient, pBuffer, nCount, &nRead) == QRX_ERROR_NONE && nRead == nCount ? QRX_ERROR_NONE
                                                                                             : QRX_ERROR_FILE_IO_ERROR;
}

// Positioned read that never touches nPosition. It fails unless the whole range from nOffset to
// nOffset + nCount lies within the block.
QRXError ReadAt(void* pClient, int64_t nOffset, void* pBuffer, uint32_t nCount)
{
    FakeStore::Client& client = ClientOf(pClient);
    if (nOffset < 0 || nOffset + nCount > static_cast<int64_t>(client.pBytes->size()))
        return QRX_ERROR_FILE_IO_ERROR;
    std::memcpy(pBuffer, client.pBytes->data() + nOffset, nCount);
    return QRX_ERROR_NONE;
}

QRXError Seek(void* pClient, int64_t nOffset, int32_t nOrigin)
{
    FakeStore::Client& client = ClientOf(pClient);
    // Origin 0 counts from the start, 1 from the current position, and any other value from the
    // end. For example, Seek(-1, 2) on a 5-byte block lands at 4. Positions past the end are
    // accepted, and later reads there report end of file.
    const int64_t nBase = nOrigin == 0 ? 0 : nOrigin == 1 ? client.nPosition : static_cast<int64_t>(client.pBytes->size());
    // Only a negative result is refused, with QRX_ERROR_FILE_READ_WRITE, and the position is left
    // unchanged.
    if (nBase + nOffset < 0)
        return QRX_ERROR_FILE_READ_WRITE;
    client.nPosition = nBase + nOffset;
    return QRX_ERROR_NONE;
}

QRXError Tell(void* pClient, int64_t* pnPosition)
{
    *pnPosition = ClientOf(pClient).nPosition;
    return QRX_ERROR_NONE;
}

QRXError Size(void* pClient, int64_t* pnSize)
{
    *pnSize = static_cast<int64_t>(ClientOf(pClient).pBytes->size());
    return QRX_ERROR_NONE;
}

class CallbackStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_Store.files[u"store:a"] = {0xFF, 0x9A, 0x3C, 0x12, 0x34};
        m_Store.files[u"store:\u00e9"] = {7};
        g_pStore = &m_Store;
        InstallAll();
    }
    void TearDown() override
    {
        (void)QRXSetIOCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        g_pStore = nullptr;
    }
    // Installs all nine callbacks. Tests that need a partial set call QRXSetIOCallbacks again
    // after SetUp.
    static void InstallAll()
    {
        ASSERT_FALSE(
            QRXSetIOCallbacks(OpenNarrow, OpenW, CloseClient, Read, ReadAt, ReadPartial, Seek, Tell, Size).Failed());
    }

    FakeStore m_Store;
};

TEST_F(CallbackStreamTest, ReadsThroughTheCallbacks)
{
    EXPECT_TRUE(QRXHasIOCallbacks());
    CFileIOStreamCallBacks stream;
    ASSERT_FALSE(stream.Open(u"store:a", false).Failed());
    EXPECT_NE(stream.GetClientHandle(), nullptr);
    // Size comes from the size callback: the 5 bytes stored under "store:a".
    EXPECT_EQ(stream.Size(), 5);

    // The bit reader's bytes come through the read callback as well.
    std::string bits;
    // Fifteen bits span the first byte and part of the second. Tell then reports 2 because the
    // second byte was fetched whole for the bit reader.
    for (int i = 0; i < 15; ++i) {
        bool bBit = false;
        ASSERT_TRUE(stream.ReadBit(bBit));
        bits += bBit ? '1' : '0';
    }
    EXPECT_EQ(bits, "11111111" "0011010");
    EXPECT_EQ(stream.Tell(), 2);

    // Seeks to offset 3 from the start. ReadMSB then combines bytes 3 and 4 with the first as the
    // high byte, giving 0x1234 and leaving the position at 5.
    ASSERT_TRUE(stream.Seek(3, 0));
    uint16_t n = 0;
    ASSERT_TRUE(stream.ReadMSB(n));
    EXPECT_EQ(n, 0x1234);
    EXPECT_EQ(stream.Tell(), 5);

    uint8_t buffer[2] = {};
    // ReadAt goes through the positioned callback, so Tell stays at 5.
    ASSERT_TRUE(stream.ReadAt(1, buffer, 2));
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x9A, 0x3C}));
    EXPECT_EQ(stream.Tell(), 5);

    uint32_t nRead = 9;
    // At position 5 nothing is left, so ReadPartial answers false with an end-of-file error. After
    // seeking to 4, it returns the single remaining byte as a success.
    EXPECT_FALSE(stream.ReadPartial(buffer, 2, nRead));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_END_OF_FILE);
    ASSERT_TRUE(stream.Seek(-1, 2));
    EXPECT_TRUE(stream.ReadPartial(buffer, 2, nRead));
    EXPECT_EQ(nRead, 1u);

    EXPECT_FALSE(stream.Close().Failed());
    EXPECT_EQ(stream.GetClientHandle(), nullptr);
    EXPECT_EQ(m_Store.nClose, 1);
}

TEST_F(CallbackStreamTest, OpenCallbackFailureLeavesTheStreamClosed)
{
    CFileIOStreamCallBacks stream;
    // The open callback's own error code is what Open returns and what GetError reports, and the
    // name stays empty.
    EXPECT_EQ(stream.Open(u"store:missing", false).GetCode(), QRX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(stream.GetClientHandle(), nullptr);
    EXPECT_EQ(stream.GetName().Length(), 0u);
}

TEST_F(CallbackStreamTest, NarrowOpenGetsUtf8)
{
    (void)QRXSetIOCallbacks(OpenNarrow, nullptr, CloseClient, Read, nullptr, nullptr, nullptr, nullptr, nullptr);
    CFileIOStreamCallBacks stream;
    // No wide open callback is set, so the path reaches the narrow callback with its accented
    // character in two-byte UTF-8 form.
    ASSERT_FALSE(stream.Open(u"store:\u00e9", false).Failed());
    EXPECT_EQ(m_Store.lastNarrowPath, "store:\xc3\xa9");
}

// A missing callback is a failure that the error tells, never a silent code 0.
TEST_F(CallbackStreamTest, MissingCallbacksFailWith92)
{
    CFileIOStreamCallBacks stream;
    // The stream is opened with full callbacks, then everything but open and close is removed. The
    // handle stays live, but the stream has no way to read, seek, tell or size it.
    ASSERT_FALSE(stream.Open(u"store:a", false).Failed());
    (void)QRXSetIOCallbacks(OpenNarrow, OpenW, CloseClient, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

    uint8_t buffer[2] = {};
    uint32_t nRead = 0;
    uint8_t n = 0;
    EXPECT_FALSE(stream.Read(buffer, 1));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
    const std::vector<std::pair<const char*, bool>> results = {
        {"ReadMSB", stream.ReadMSB(n)},
        {"ReadPartial", stream.ReadPartial(buffer, 1, nRead)},
        {"Seek", stream.Seek(1, 0)},
        {"ReadAt", stream.ReadAt(0, buffer, 1)},
    };
    for (const auto& [pszName, bResult] : results)
        EXPECT_FALSE(bResult) << pszName;
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
    // With no tell or size callback, Tell reports -1 and Size reports 0.
    EXPECT_EQ(stream.Tell(), -1);
    EXPECT_EQ(stream.Size(), 0);
    // No write callback exists: writes fail.
    EXPECT_FALSE(stream.Write(buffer, 1));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
    // Locking and resizing fail as well.
    EXPECT_FALSE(stream.LockRange(0, 1, false, false));
    EXPECT_FALSE(stream.SetFileSize(1));
}

TEST_F(CallbackStreamTest, WithoutOpenCallbacksNothingOpens)
{
    (void)QRXSetIOCallbacks(nullptr, nullptr, CloseClient, Read, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Any installed callback counts as having callbacks, yet Open fails with
    // QRX_ERROR_FILE_OPEN_FAILED when both open callbacks are null.
    EXPECT_TRUE(QRXHasIOCallbacks());
    CFileIOStreamCallBacks stream;
    EXPECT_EQ(stream.Open(u"store:a", false).GetCode(), QRX_ERROR_FILE_OPEN_FAILED);
    (void)QRXSetIOCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(QRXHasIOCallbacks());
}

TEST_F(CallbackStreamTest, CloneOpensANewClient)
{
    CFileIOStreamCallBacks stream;
    ASSERT_FALSE(stream.OpenWithFlags(u"store:a", 1).Failed());
    ASSERT_TRUE(stream.Seek(3, 0));
    // The clone opens its own client on the same path, so the store counts two opens and the clone
    // starts at 0 rather than at the original's offset 3.
    std::unique_ptr<QRX::CIOStream> clone = stream.Clone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(m_Store.nOpen, 2);
    EXPECT_EQ(clone->Tell(), 0);
    uint8_t n = 0;
    ASSERT_TRUE(clone->ReadMSB(n));
    EXPECT_EQ(n, 0xFF);

    // With the path gone, the clone's open fails and Clone returns null.
    m_Store.files.erase(u"store:a");
    EXPECT_EQ(stream.Clone(), nullptr);
}

TEST_F(CallbackStreamTest, DestructionClosesTheClient)
{
    {
        CFileIOStreamCallBacks stream;
        ASSERT_FALSE(stream.Open(u"store:a", false).Failed());
        // Reopening closes the first client rather than losing it.
        ASSERT_FALSE(stream.Open(u"store:a", false).Failed());
        EXPECT_EQ(m_Store.nClose, 1);
    }
    // The destructor closed the second client, so each open is matched by a close.
    EXPECT_EQ(m_Store.nOpen, 2);
    EXPECT_EQ(m_Store.nClose, 2);
}

TEST_F(CallbackStreamTest, ThrowingCallbackIsAnIOFailure)
{
    // This read callback throws. The stream must report the failure as QRX_ERROR_FILE_IO_ERROR
    // instead of letting the exception escape Read.
    auto pfnThrow = [](void*, void*, uint32_t) -> QRXError { throw std::runtime_error("host failure"); };
    (void)QRXSetIOCallbacks(OpenNarrow, OpenW, CloseClient, pfnThrow, nullptr, nullptr, nullptr, nullptr, nullptr);
    CFileIOStreamCallBacks stream;
    ASSERT_FALSE(stream.Open(u"store:a", false).Failed());
    uint8_t n = 0;
    EXPECT_FALSE(stream.Read(&n, 1));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
}

}  // namespace
