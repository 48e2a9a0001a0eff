/*
 * Single-threaded checks of the file factory: how names decide whether an open reuses a loaded
 * file, which file kind a name selects, how open errors are reported, and when files are unloaded.
 * Most cases go through the CFactoryTest helpers Open and Release against fake files written to a
 * scratch directory. The fakes expose a cache usage figure, a purge step and a record of purge
 * calls, so the staged cache purge can be traced call by call, and the factory clock is moved by
 * SetClockOffset instead of by waiting. Later tests route local names through application I/O
 * callbacks backed by an in-memory map, schedule a refresh job, and shut the SDK down under an
 * open file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/memory_stream.h"
#include "runtime/system_utilities.h"
#include "runtime/thread_error.h"
#include "tests/support/scratch_directory.h"
#include "tests/view/factory_test_support.h"

namespace {

using QRX::CError;
using QRX::CWideText;
using QRX::SDK::CFileBase;
using QRX::test::CCaptureSink;
using QRX::test::CFactoryTest;
using QRX::test::CFakeFile;
using QRX::test::CTestClient;
using QRX::test::MakeFakeDescription;
using namespace QRX::SDK;

// Shared descriptions: the VAV one is 8 wide, as the callback test checks, and kOtherText matches
// neither kind, so both open attempts fail on it.
const std::string kVavText = MakeFakeDescription(FILE_KIND_VAV, 8, 6, 3);
const std::string kJP2Text = MakeFakeDescription(FILE_KIND_JP2, 5, 4, 1);
const std::string kOtherText = "something else";

class FileFactoryTest : public CFactoryTest {
protected:
    QRX::test::CScratchDirectory m_Directory;

    // Writes text under name in the scratch directory and returns the full path, which is the name
    // the factory sees.
    std::string Write(const std::string& name, const std::string& text)
    {
        m_Directory.Write(name, text);
        return m_Directory / name;
    }
};

TEST_F(FileFactoryTest, LocalNamesAreReusedOnlyWhenTheyMatchExactly)
{
    const std::string lower = Write("a.vav", kVavText);
    const std::string upper = Write("A.vav", kVavText);
    CTestClient first, sameName, otherCase;
    ASSERT_FALSE(Open(first, lower).Failed());
    ASSERT_FALSE(Open(sameName, lower).Failed());
    // The file name differs from lower only in case, yet it gets a separate file: local names are
    // compared exactly.
    ASSERT_FALSE(Open(otherCase, upper).Failed());
    EXPECT_EQ(first.GetFile(), sameName.GetFile());
    EXPECT_NE(first.GetFile(), otherCase.GetFile());
    // first and sameName share one file with two views; otherCase holds the only view of its own
    // file.
    EXPECT_EQ(first.GetFile()->GetViewCount(), 2);
    EXPECT_EQ(otherCase.GetFile()->GetViewCount(), 1);
    // No path normalisation: another spelling of the same path is another file object.
    CTestClient dotted;
    ASSERT_FALSE(Open(dotted, m_Directory.Path() + "/./a.vav").Failed());
    EXPECT_NE(dotted.GetFile(), first.GetFile());
    // Three entries: a.vav, A.vav and the dotted spelling.
    EXPECT_EQ(Factory()->GetOpenFiles().size(), 3u);
    // Releasing every client with the free flag unloads all three files; the shared one goes only
    // with its second release.
    for (CTestClient* pClient : {&first, &sameName, &otherCase, &dotted})
        EXPECT_FALSE(Release(*pClient, true).Failed());
    EXPECT_TRUE(Factory()->GetOpenFiles().empty());
}

TEST_F(FileFactoryTest, CallerStreamsWithRemoteNamesAreReusedIgnoringCase)
{
    // Set by openStream from the last client's file; checked only for null, which shows the opened
    // file is a CFakeFile.
    CFakeFile* pFile = nullptr;
    // Loads kVavText into the caller's memory stream under the given wide name, then opens it for
    // the client; only the names differ between streams, so the name alone decides reuse.
    auto openStream = [&](CTestClient& client, QRX::CMemoryIOStream& stream, const char16_t* pName) {
        EXPECT_FALSE(stream.OpenBuffer(const_cast<char*>(kVavText.data()), static_cast<uint32_t>(kVavText.size()),
                                       false, false, CWideText(pName))
                         .Failed());
        CError error;
        CFileBase::OpenStreamForClient(error, &client, &stream);
        pFile = dynamic_cast<CFakeFile*>(client.GetFile());
        return error;
    };
    QRX::CMemoryIOStream remote, remoteOtherCase;
    CTestClient a, b, c, d;
    // Two streams whose remote-style names differ only in case end up on one file with two views.
    ASSERT_FALSE(openStream(a, remote, u"ZOVO://Host/Images/A.vav").Failed());
    ASSERT_FALSE(openStream(b, remoteOtherCase, u"zovo://host/images/a.vav").Failed());
    EXPECT_EQ(a.GetFile(), b.GetFile());
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(a.GetFile()->GetViewCount(), 2);
    // The stream belongs to the test, not to the file, so OwnsStream reports false; the stream
    // objects stay in scope past the releases below.
    EXPECT_FALSE(a.GetFile()->OwnsStream());

    QRX::CMemoryIOStream localStream, localOtherCase;
    // Local-style names on caller streams keep the exact comparison, so the two spellings give two
    // files.
    ASSERT_FALSE(openStream(c, localStream, u"/data/B.vav").Failed());
    ASSERT_FALSE(openStream(d, localOtherCase, u"/data/b.vav").Failed());
    EXPECT_NE(c.GetFile(), d.GetFile());
    for (CTestClient* pClient : {&a, &b, &c, &d})
        EXPECT_FALSE(Release(*pClient, true).Failed());
}

TEST_F(FileFactoryTest, ConfigurationCode1GivesEveryOpenItsOwnFile)
{
    const std::string name = Write("shared.vav", kVavText);
    // With this flag set to 1 reuse is off, so two opens of one name load two files.
    ASSERT_EQ(QRXSetConfig(QRXCFG_SPARE_BOOL_1, 1), QRX_ERROR_NONE);
    CTestClient first, second;
    ASSERT_FALSE(Open(first, name).Failed());
    ASSERT_FALSE(Open(second, name).Failed());
    EXPECT_NE(first.GetFile(), second.GetFile());
    EXPECT_EQ(CFakeFile::LiveCount(), 2);
    EXPECT_FALSE(Release(first, true).Failed());
    EXPECT_FALSE(Release(second, true).Failed());
}

// One row of the routing table: the name and text written, the expected code, and either the kind
// opened on success or the location text expected on failure.
struct SRoutingCase {
    const char* pszName;
    const std::string* pText;
    QRXError eExpected;
    int32_t nKind;                 // of the file opened
    const char* pszLocation;       // of the failure
};

TEST_F(FileFactoryTest, TheNameChoosesTheFileKind)
{
    // Extensions match regardless of case (.VAV, .JPF); the location texts name the kind whose
    // attempt failed, so they show whose error was returned.
    const SRoutingCase cases[] = {
        {"plain.vav", &kVavText, QRX_ERROR_NONE, FILE_KIND_VAV, nullptr},
        {"upper.VAV", &kVavText, QRX_ERROR_NONE, FILE_KIND_VAV, nullptr},
        {"image.j2k", &kJP2Text, QRX_ERROR_NONE, FILE_KIND_JP2, nullptr},
        {"image.JPF", &kJP2Text, QRX_ERROR_NONE, FILE_KIND_JP2, nullptr},
        // A known extension tries its own kind only.
        {"wrong.vav", &kJP2Text, QRX_ERROR_FILE_INVALID, 0, "CFakeFile(kind 1)::Open"},
        {"wrong.jp2", &kVavText, QRX_ERROR_FILE_INVALID, 0, "CFakeFile(kind 2)::Open"},
        // Others try VAV first, then JPEG 2000, whose error is the one returned.
        {"noext", &kJP2Text, QRX_ERROR_NONE, FILE_KIND_JP2, nullptr},
        {"image.tif", &kVavText, QRX_ERROR_NONE, FILE_KIND_VAV, nullptr},
        {"neither.bin", &kOtherText, QRX_ERROR_FILE_INVALID, 0, "CFakeFile(kind 2)::Open"},
    };
    for (const SRoutingCase& c : cases) {
        // Labels any failure with the case name, since all cases run in one test.
        SCOPED_TRACE(c.pszName);
        // Each case writes its own file, so no earlier case's file is reused by name.
        const std::string path = Write(c.pszName, *c.pText);
        CTestClient client;
        const CError error = Open(client, path);
        EXPECT_EQ(error.GetCode(), c.eExpected);
        if (c.pszLocation != nullptr) {
            EXPECT_STREQ(error.GetLocation(), c.pszLocation);
        }
        if (!error.Failed()) {
            ASSERT_NE(client.GetFile(), nullptr);
            EXPECT_EQ(client.GetFile()->GetFileKind(), c.nKind);
        } else {
            // A failed open leaves the client without a file, and the release that follows must
            // still succeed.
            EXPECT_EQ(client.GetFile(), nullptr);
        }
        EXPECT_FALSE(Release(client, true).Failed());
    }
    // Each case released with the free flag, so no fake file is left.
    EXPECT_EQ(CFakeFile::LiveCount(), 0);
}

TEST_F(FileFactoryTest, MissingFilesAndRemoteNamesFailWithOpenFailed)
{
    CTestClient missing, remote;
    // A path in the scratch directory that was never written.
    EXPECT_EQ(Open(missing, m_Directory / "absent.vav").GetCode(), QRX_ERROR_FILE_OPEN_FAILED);
    // The fakes make no remote streams, so every remote attempt ends where it started.
    EXPECT_EQ(Open(remote, "zovo://server/images/a.vav").GetCode(), QRX_ERROR_FILE_OPEN_FAILED);
    // The second remote prefix fails the same way; neither attempt nor the missing file leaves an
    // entry in the open list.
    EXPECT_EQ(Open(remote, "veriv://server/images/a.jp2").GetCode(), QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_TRUE(Factory()->GetOpenFiles().empty());
    EXPECT_EQ(CFakeFile::LiveCount(), 0);
}

TEST_F(FileFactoryTest, WriteRequestsOnOpenOrRemoteNamesAreRefused)
{
    const std::string name = Write("read.vav", kVavText);
    CTestClient reader, writer, remote;
    ASSERT_FALSE(Open(reader, name).Failed());
    // The third argument asks for write access; a name already open for reading is refused, and
    // the same code with a message saying so is stored as the thread's error.
    const CError refused = Open(writer, name, true);
    EXPECT_EQ(refused.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXThreadErrorCode(), QRX_ERROR_INVALID_PARAMETER);
    // strstr lets the stored text carry more than this fragment.
    EXPECT_NE(std::strstr(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "File is already open for read"), nullptr);
    EXPECT_EQ(writer.GetFile(), nullptr);
    // A write request on a remote name is refused with the same code.
    EXPECT_EQ(Open(remote, "zovo://server/images/a.vav", true).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Release(reader, true).Failed());
}

TEST_F(FileFactoryTest, AKindWithoutMakerIsNotSupported)
{
    // Shuts down, empties the registry and initialises again, so no maker is registered when the
    // file is opened.
    QRXsdkShutdown();
    ASSERT_TRUE(CFormatRegistry::Clear());
    QRXsdkInit();
    const std::string name = Write("image.jp2", kJP2Text);
    CTestClient client;
    const CError error = Open(client, name);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(std::string(error.GetMessage().ToUtf8()),
              "The file type or version is not supported to allow the operation.");
}

TEST_F(FileFactoryTest, ClosingTheLastViewUnloadsOnlyWithTheFreeFlag)
{
    const std::string name = Write("keep.vav", kVavText);
    CTestClient client;
    ASSERT_FALSE(Open(client, name).Failed());
    // Without the free flag the client is detached but the file stays listed with zero views.
    EXPECT_FALSE(Release(client, false).Failed());
    EXPECT_EQ(client.GetFile(), nullptr);
    ASSERT_EQ(Factory()->GetOpenFiles().size(), 1u);
    EXPECT_EQ(Factory()->GetOpenFiles()[0]->GetViewCount(), 0);

    // Reopened by name: the same file comes back.
    CFileBase* pKept = Factory()->GetOpenFiles()[0];
    ASSERT_FALSE(Open(client, name).Failed());
    EXPECT_EQ(client.GetFile(), pKept);
    // This time the free flag removes the last view and unloads the file with it.
    EXPECT_FALSE(Release(client, true).Failed());
    EXPECT_TRUE(Factory()->GetOpenFiles().empty());
    EXPECT_EQ(CFakeFile::LiveCount(), 0);
}

TEST_F(FileFactoryTest, IdleFilesAreUnloadedOnceTheClockHasMovedOn)
{
    // Captures log output to check the unloading message; the sink lives on this test's stack, so
    // it is cleared before the test ends.
    CCaptureSink sink;
    QRXLogSetSink(&sink);
    // A file counts as idle after 60 000 ms without views.
    ASSERT_EQ(QRXSetConfig(QRXCFG_FILE_UNLOAD_AGE_MS, 60000), QRX_ERROR_NONE);
    const std::string name = Write("idle.vav", kVavText);
    CTestClient client, holder;
    ASSERT_FALSE(Open(client, name).Failed());
    EXPECT_FALSE(Release(client, false).Failed());

    // Within the idle time nothing goes, even when the 30 s pass is due.
    CFileBase::CFileFactory::SetClockOffset(45000);
    Factory()->Purge(1.0);
    EXPECT_EQ(Factory()->GetOpenFiles().size(), 1u);

    // A file with a view never goes; the idle one does, with the log line.
    const std::string other = Write("busy.vav", kVavText);
    ASSERT_FALSE(Open(holder, other).Failed());
    // At 200 000 ms the idle file is far past its 60 000 ms age and the pass at 45 000 is more
    // than 30 s back, so this pass runs and unloads it.
    CFileBase::CFileFactory::SetClockOffset(200000);
    Factory()->Purge(1.0);
    ASSERT_EQ(Factory()->GetOpenFiles().size(), 1u);
    // The remaining file is the one holder still views.
    EXPECT_EQ(Factory()->GetOpenFiles()[0], holder.GetFile());
    EXPECT_TRUE(sink.Contains("CFileFactory::Purge :: Automatically unloading dataset : " + name));

    // The pass runs at most every 30 s: a second call right away does nothing.
    EXPECT_FALSE(Release(holder, false).Failed());
    // Only 10 000 ms after the pass at 200 000, within the 30 s interval.
    CFileBase::CFileFactory::SetClockOffset(210000);
    Factory()->Purge(1.0);
    EXPECT_EQ(Factory()->GetOpenFiles().size(), 1u);
    QRXLogSetSink(nullptr);
}

TEST_F(FileFactoryTest, CachePurgeUnloadsFilesWithoutViewsAndPurgesTheOthersInStages)
{
    const std::string viewed = Write("viewed.vav", kVavText);
    const std::string unused = Write("unused.vav", kVavText);
    CTestClient client, gone;
    ASSERT_FALSE(Open(client, viewed).Failed());
    ASSERT_FALSE(Open(gone, unused).Failed());
    // gone released without the free flag, so unused.vav stays loaded with no views.
    EXPECT_FALSE(Release(gone, false).Failed());

    QRX::test::FakeCacheUsage() = 1000;
    QRX::test::FakePurgeStep() = 300;  // four calls bring it to 0
    // The cache purge unloads the viewless file outright and makes staged calls only on the viewed
    // one, one stage per call numbered from 0, all with factor 0.0, so the stages go on until
    // usage reaches 0.
    EXPECT_EQ(QRXcachePurge(), QRX_ERROR_NONE);
    ASSERT_EQ(Factory()->GetOpenFiles().size(), 1u);
    EXPECT_EQ(Factory()->GetOpenFiles()[0], client.GetFile());
    const auto calls = QRX::test::TakePurgeCalls();
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].pFile, client.GetFile());
        EXPECT_EQ(calls[i].nStage, static_cast<int32_t>(i));
        EXPECT_EQ(calls[i].dFactor, 0.0);
    }
    EXPECT_EQ(QRX::test::FakeCacheUsage().load(), 0u);
    EXPECT_FALSE(Release(client, true).Failed());
}

TEST_F(FileFactoryTest, TheStageLoopStopsOnceUnderTheLimitOldestFileFirst)
{
    // The purger thread's own first pass would otherwise land among the calls counted below when
    // it starts late on a busy machine.
    Factory()->Stop(true);
    ASSERT_EQ(QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, uint64_t{1000}), QRX_ERROR_NONE);
    const std::string older = Write("older.vav", kVavText);
    const std::string newer = Write("newer.vav", kVavText);
    CTestClient oldClient, newClient;
    ASSERT_FALSE(Open(oldClient, older).Failed());
    CFileBase::CFileFactory::SetClockOffset(10);  // the second file is attached later
    ASSERT_FALSE(Open(newClient, newer).Failed());

    // 2000 bytes against a limit of 1000 x 0.7: three calls of 500 bring it to 500.
    QRX::test::FakeCacheUsage() = 2000;
    QRX::test::FakePurgeStep() = 500;
    // Calls go round the files oldest first, one stage per file per round: old stage 0 (2000 to
    // 1500), new stage 0 (1500 to 1000), old stage 1 (1000 to 500); 500 is at or below 700, so the
    // loop stops.
    Factory()->Purge(0.7);
    const auto calls = QRX::test::TakePurgeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].pFile, oldClient.GetFile());
    EXPECT_EQ(calls[0].nStage, 0);
    EXPECT_EQ(calls[1].pFile, newClient.GetFile());
    EXPECT_EQ(calls[1].nStage, 0);
    EXPECT_EQ(calls[2].pFile, oldClient.GetFile());
    EXPECT_EQ(calls[2].nStage, 1);
    EXPECT_EQ(calls[2].dFactor, 0.7);

    // Under the limit itself no cache pass runs.
    QRX::test::FakeCacheUsage() = 900;
    Factory()->Purge(0.7);
    // So a purge starts only above the full limit, and the 0.7 factor sets only the target of a
    // purge that runs.
    EXPECT_TRUE(QRX::test::TakePurgeCalls().empty());
    EXPECT_FALSE(Release(oldClient, true).Failed());
    EXPECT_FALSE(Release(newClient, true).Failed());
}

TEST_F(FileFactoryTest, OverLimitTestAndUsageSums)
{
    ASSERT_EQ(QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, uint64_t{1000}), QRX_ERROR_NONE);
    // Buffer memory already counted; GetCacheUsage adds it to the fake figure, so the expected
    // values are offset by it.
    const uint64_t nBuffers = CBuffer2D::GetMemoryCounter()->Get();
    QRX::test::FakeCacheUsage() = 700;
    EXPECT_EQ(Factory()->GetCacheUsage(), 700 + nBuffers);
    EXPECT_EQ(Factory()->GetBufferCacheUsage(), CBuffer2D::GetCacheMemoryCounter()->Get());
    // Makes the total exactly 1000, the limit: not over at factor 1.0, over at 0.999, where the
    // threshold is 999.
    QRX::test::FakeCacheUsage() = 1000 - nBuffers;
    EXPECT_FALSE(Factory()->IsOverCacheLimit(1.0));
    EXPECT_TRUE(Factory()->IsOverCacheLimit(0.999));
    EXPECT_FALSE(Factory()->IsOverCacheLimit(1e300));  // a limit beyond 64 bits is never exceeded
    // A negative factor gives a threshold below zero, which the usage exceeds.
    EXPECT_TRUE(Factory()->IsOverCacheLimit(-1.0));
}

TEST_F(FileFactoryTest, LineNotificationsTestTheLimitOncePerInterval)
{
    // The default interval is 4096 lines: the first line and the 4097th test the limit.
    QRX::test::FakeCacheUsageQueries() = 0;
    for (int i = 0; i < 4097; ++i)
        Factory()->NotifyLineRead();
    EXPECT_EQ(QRX::test::FakeCacheUsageQueries().load(), 2u);

    // The counter now stands at 4097; with an interval of 4 the next test is at 4100.
    ASSERT_EQ(QRXSetConfig(QRXCFG_PURGE_CHECK_INTERVAL, 4), QRX_ERROR_NONE);
    QRX::test::FakeCacheUsageQueries() = 0;
    // These 12 lines take the counter from 4098 to 4109; the tests fall at 4100, 4104 and 4108,
    // three in all.
    for (int i = 0; i < 12; ++i)
        Factory()->NotifyLineRead();
    EXPECT_EQ(QRX::test::FakeCacheUsageQueries().load(), 3u);

    // 0 as an interval means every line.
    ASSERT_EQ(QRXSetConfig(QRXCFG_PURGE_CHECK_INTERVAL, 0), QRX_ERROR_NONE);
    QRX::test::FakeCacheUsageQueries() = 0;
    for (int i = 0; i < 5; ++i)
        Factory()->NotifyLineRead();
    // Five lines, five usage queries.
    EXPECT_EQ(QRX::test::FakeCacheUsageQueries().load(), 5u);
}

// An application's storage: names map to texts kept in memory.
std::map<std::string, std::string> g_Storage;
// One open handle: its own copy of the stored text and a read position, so handles on the same
// name read independently.
struct SHandle {
    std::string text;
    size_t nPosition = 0;
};

// Looks the path up in g_Storage; unknown names fail with FILE_OPEN_FAILED, found ones get a new
// handle that lives until CallbackClose deletes it.
QRXError CallbackOpen(const char* pszPath, void** ppClient)
{
    auto it = g_Storage.find(pszPath);
    if (it == g_Storage.end())
        return QRX_ERROR_FILE_OPEN_FAILED;
    *ppClient = new SHandle{it->second};
    return QRX_ERROR_NONE;
}

QRXError CallbackClose(void* pClient)
{
    delete static_cast<SHandle*>(pClient);
    return QRX_ERROR_NONE;
}

// Reads exactly nCount bytes or fails: a request past the end returns FILE_READ_WRITE without
// copying or moving the position.
QRXError CallbackRead(void* pClient, void* pBuffer, uint32_t nCount)
{
    auto* pHandle = static_cast<SHandle*>(pClient);
    if (pHandle->nPosition + nCount > pHandle->text.size())
        return QRX_ERROR_FILE_READ_WRITE;
    std::memcpy(pBuffer, pHandle->text.data() + pHandle->nPosition, nCount);
    pHandle->nPosition += nCount;
    return QRX_ERROR_NONE;
}

QRXError CallbackSeek(void* pClient, int64_t nOffset, int32_t nOrigin)
{
    auto* pHandle = static_cast<SHandle*>(pClient);
    // Origin 0 counts from the start, 1 from the current position, any other value from the end.
    const int64_t nBase = nOrigin == 0 ? 0 : nOrigin == 1 ? static_cast<int64_t>(pHandle->nPosition)
                                                          : static_cast<int64_t>(pHandle->text.size());
    pHandle->nPosition = static_cast<size_t>(nBase + nOffset);
    return QRX_ERROR_NONE;
}

QRXError CallbackTell(void* pClient, int64_t* pnPosition)
{
    *pnPosition = static_cast<int64_t>(static_cast<SHandle*>(pClient)->nPosition);
    return QRX_ERROR_NONE;
}

// Reports the whole text length whatever the position.
QRXError CallbackSize(void* pClient, int64_t* pnSize)
{
    *pnSize = static_cast<int64_t>(static_cast<SHandle*>(pClient)->text.size());
    return QRX_ERROR_NONE;
}

TEST_F(FileFactoryTest, LocalNamesGoThroughApplicationCallbacksWhenSet)
{
    // The only stored name has no scratch-directory path, so the open can succeed only through the
    // callbacks.
    g_Storage = {{"app:/images/b.vav", kVavText}};
    // Registers open, close, read, seek, tell and size, leaving the other three slots null.
    ASSERT_EQ(QRXioSetCallbacks(&CallbackOpen, nullptr, &CallbackClose, &CallbackRead, nullptr, nullptr,
                                &CallbackSeek, &CallbackTell, &CallbackSize),
              QRX_ERROR_NONE);
    CTestClient client;
    ASSERT_FALSE(Open(client, "app:/images/b.vav").Failed());
    ASSERT_NE(client.GetFile(), nullptr);
    auto* pFake = dynamic_cast<CFakeFile*>(client.GetFile());
    ASSERT_NE(pFake, nullptr);
    // Width 8 comes from kVavText, so the description was read through CallbackRead.
    EXPECT_EQ(pFake->Description().nWidth, 8u);
    EXPECT_NE(dynamic_cast<QRX::CFileIOStreamCallBacks*>(client.GetFile()->GetStream()), nullptr);
    EXPECT_FALSE(Release(client, true).Failed());
}

TEST_F(FileFactoryTest, CallerStreamsWithoutAKnownExtensionTryBothKindsFromTheSamePlace)
{
    std::string text = kJP2Text;
    QRX::CMemoryIOStream stream;
    // text is a local copy because OpenBuffer takes a non-const pointer; the name has no known
    // extension, so both kinds are tried on this one stream, and JPEG 2000 succeeding after VAV
    // fails shows the second attempt reads from where the first began.
    ASSERT_FALSE(stream.OpenBuffer(text.data(), static_cast<uint32_t>(text.size()), false, false, CWideText(u"MEMORY"))
                     .Failed());
    CTestClient client;
    CError error;
    CFileBase::OpenStreamForClient(error, &client, &stream);
    ASSERT_FALSE(error.Failed()) << error.GetMessage().ToUtf8();
    EXPECT_EQ(client.GetFile()->GetFileKind(), FILE_KIND_JP2);
    EXPECT_FALSE(Release(client, true).Failed());
}

// A worker job that counts its runs, for the client's refresh scheduling.
class CCountingJob : public QRX::CSchedulingThreadPool::CJob {
public:
    // Counts each run; the counter is atomic because the pool runs the job on a worker thread.
    void Run() override { m_nRuns.fetch_add(1); }
    int64_t GetDueTime() override { return 0; }
    std::atomic<int32_t> m_nRuns{0};
};

TEST_F(FileFactoryTest, QueueRefreshRunsTheWorkerJobOnTheSchedulingPool)
{
    const std::string name = Write("refresh.vav", kVavText);
    CCountingJob job;
    CTestClient client;
    client.SetJob(&job);
    ASSERT_FALSE(Open(client, name).Failed());
    client.QueueRefresh();  // closed: nothing
    client.SetOpenFlag(true);
    client.QueueRefresh();
    // Waits about 2 s at most for the run to finish: until the count is non-zero and the job is no
    // longer busy.
    for (int i = 0; i < 2000 && (job.m_nRuns.load() == 0 || job.IsBusy()); ++i)
        QRXSleep(1);
    // Exactly one run: the queue call while open scheduled one, the call while closed none.
    EXPECT_EQ(job.m_nRuns.load(), 1);
    client.SetOpenFlag(false);
    (void)Factory()->CancelJob(&job);
    EXPECT_FALSE(Release(client, true).Failed());
}

TEST_F(FileFactoryTest, ShutdownDeletesFilesStillInUseAndDetachesTheirClients)
{
    const std::string name = Write("left.vav", kVavText);
    CTestClient client;
    ASSERT_FALSE(Open(client, name).Failed());
    // Shutdown with a view still attached deletes the file and clears the client's pointer, so the
    // later release has nothing to detach yet succeeds; QRXsdkInit then restores the SDK for later
    // tests.
    QRXsdkShutdown();
    EXPECT_EQ(CFakeFile::LiveCount(), 0);
    EXPECT_EQ(client.GetFile(), nullptr);
    EXPECT_FALSE(Release(client, true).Failed());
    QRXsdkInit();
}

}  // namespace
