#pragma once

// What the tests that stream JPEG 2000 datasets share: the files they serve (conformance streams and
// files of the independent encoder), JPEG 2000 file objects that record every packet the stream hands
// them, and the check that those packets, and the ones in the disk cache, are the server's.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "jp2/file/jp2_file.h"
#include "streaming/cache/zovo_cache.h"
#include "streaming/zovo/zovo_io_stream.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/streaming/support/remote_view_reading.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/flat_view_reading.h"
#include "view/format_registry.h"
#include "view/view.h"

namespace QRX::test::vav {

struct SJP2File {
    std::string name;
    std::string path;
};

// Streams of the first conformance profile's set.
inline std::vector<SJP2File> ConformanceStreams(std::initializer_list<const char*> numbers)
{
    std::vector<SJP2File> files;
    for (const char* pszNumber : numbers) {
        const std::string name = std::string("p0_") + pszNumber + ".j2k";
        files.push_back({name, DataPath("j2k/conformance/" + name)});
    }
    return files;
}

// JP2 files made by the independent encoder on first use: an RGB ramp with three quality layers and
// precincts, in each of the five progressions, one of them tiled. Empty without the encoder.
class CEncodedFiles {
public:
    static const std::vector<SJP2File>& Get()
    {
        static CEncodedFiles s_Files;
        return s_Files.m_Files;
    }

private:
    CEncodedFiles()
    {
        if (std::system("command -v opj_compress > /dev/null 2>&1") != 0)
            return;
        const std::string source = m_Directory / "ramp.ppm";
        WriteRamp(source, 200, 150);
        const struct {
            const char* pszProgression;
            const char* pszExtra;
        } settings[] = {
            {"LRCP", ""}, {"RLCP", ""}, {"RPCL", " -t 96,80"}, {"PCRL", ""}, {"CPRL", ""},
        };
        for (const auto& s : settings) {
            const std::string name = std::string("ramp_") + s.pszProgression + ".jp2";
            const std::string path = m_Directory / name;
            const std::string command = "opj_compress -i '" + source + "' -o '" + path + "' -n 4 -r 40,10,1 -c [32,32],[16,16] -b 16,16 -p " +
                                        s.pszProgression + s.pszExtra + " > /dev/null 2>&1";
            if (std::system(command.c_str()) == 0)
                m_Files.push_back({name, path});
        }
    }
    static void WriteRamp(const std::string& path, uint32_t nWidth, uint32_t nHeight)
    {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << nWidth << " " << nHeight << "\n255\n";
        for (uint32_t y = 0; y < nHeight; ++y) {
            for (uint32_t x = 0; x < nWidth; ++x) {
                const char rgb[3] = {char(x * 255 / nWidth), char(y * 255 / nHeight), char((x * 7 + y * 13) % 256)};
                out.write(rgb, 3);
            }
        }
    }

    CScratchDirectory m_Directory;
    std::vector<SJP2File> m_Files;
};

// The file of the tests that need one with three layers, precincts and tiles.
inline const SJP2File& LayeredFile()
{
    const std::vector<SJP2File>& encoded = CEncodedFiles::Get();
    static const SJP2File s_Fallback{"p0_02.j2k", DataPath("j2k/conformance/p0_02.j2k")};
    return encoded.size() > 2 ? encoded[2] : s_Fallback;
}

// The bytes every streamed JPEG 2000 file object was handed, by packet number, for the whole program.
class CDeliveries {
public:
    static CDeliveries& Get()
    {
        static CDeliveries s_Deliveries;
        return s_Deliveries;
    }
    void Record(const void* pFile, uint32_t nPacket, const void* pData, uint32_t nLength)
    {
        const auto* pBytes = static_cast<const uint8_t*>(pData);
        std::lock_guard hold(m_Mutex);
        m_Seen[pFile].emplace_back(nPacket, pBytes ? zovo::Bytes(pBytes, pBytes + nLength) : zovo::Bytes());
    }
    std::vector<std::pair<uint32_t, zovo::Bytes>> Of(const void* pFile)
    {
        std::lock_guard hold(m_Mutex);
        return m_Seen[pFile];
    }
    void Forget(const void* pFile)
    {
        std::lock_guard hold(m_Mutex);
        m_Seen.erase(pFile);
    }

private:
    std::mutex m_Mutex;
    std::map<const void*, std::vector<std::pair<uint32_t, zovo::Bytes>>> m_Seen;
};

class CRecordingJP2File : public JP2::CFile {
public:
    ~CRecordingJP2File() override { CDeliveries::Get().Forget(this); }
    void ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength) override
    {
        CDeliveries::Get().Record(this, nBlock, pData, nLength);
        JP2::CFile::ReceivedBlock(nBlock, pData, nLength);
    }
};

// JPEG 2000 views whose file objects record what their stream hands them.
inline bool RegisterRecordingJP2Views()
{
    if (!RegisterJP2Views())
        return false;
    SDK::SFormatEntry entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_JP2);
    entry.pfnMakeFile = []() -> SDK::CFileBase* { return new (std::nothrow) CRecordingJP2File(); };
    return SDK::CFormatRegistry::SetEntry(SDK::FILE_KIND_JP2, entry);
}

// Under the thread sanitizer a read of a large image at full size takes tens of seconds on a loaded
// machine, and a window fills only after some reads. There an image with more samples than this (over
// all bands) is compared at the reduced levels only; the address sanitizer's run compares it at full
// size too. Elsewhere every image is read whole at full size.
#if defined(__SANITIZE_THREAD__)
inline constexpr uint64_t kMostSamplesReadAtFullSize = uint64_t{1} << 19;
#else
inline constexpr uint64_t kMostSamplesReadAtFullSize = UINT64_MAX;
#endif

// The windows in which a remote read must come to equal the local read: the whole image at 1:4, the
// middle of the image at half its size, and the whole image at full size (but see above).
inline std::vector<SWindow> ComparedWindows(const CFlatView& view)
{
    const SWindow full = WholeImage(view, 1);
    const int32_t nW = full.nRight + 1, nH = full.nBottom + 1;
    std::vector<SWindow> windows;
    const SWindow quarter = WholeImage(view, 4);
    if (quarter.nWidth > 0 && quarter.nHeight > 0)
        windows.push_back(quarter);
    if (nW >= 4 && nH >= 4)
        windows.push_back({nW / 4, nH / 4, nW * 3 / 4 - 1, nH * 3 / 4 - 1, nW / 4, nH / 4});
    if (uint64_t(nW) * uint64_t(nH) * BandCount(view) <= kMostSamplesReadAtFullSize)
        windows.push_back(full);
    return windows;
}

inline JP2::CFile* RemoteJP2File(const CFlatView& view)
{
    return dynamic_cast<JP2::CFile*>(reinterpret_cast<CView*>(view.Get())->GetFile());
}

// Every packet handed to the file object, and every packet in the dataset's disk cache, is the
// server's true packet: a hostile reply may lose packets but never put other bytes in their place.
inline ::testing::AssertionResult HoldsOnlyTruePackets(const CFlatView& remote, const zovo::CZovoServer& server,
                                                       const std::string& layer)
{
    JP2::CFile* pFile = RemoteJP2File(remote);
    auto* pStream = pFile ? dynamic_cast<SDK::CZOVOIOStream*>(pFile->GetPacketStream()) : nullptr;
    if (pStream == nullptr)
        return ::testing::AssertionFailure() << "not a streamed JPEG 2000 file";
    for (const auto& [nPacket, bytes] : CDeliveries::Get().Of(pFile)) {
        zovo::Bytes truth;
        if (!server.TrueBlock(layer, nPacket, truth))
            return ::testing::AssertionFailure() << "the file was handed packet " << nPacket << ", which the server lacks";
        if (bytes != truth)
            return ::testing::AssertionFailure() << "the file was handed other bytes for packet " << nPacket;
    }
    for (uint32_t nPacket = 0; nPacket < pFile->GetBlockCount(); ++nPacket) {
        zovo::Bytes truth;
        SDK::CZOVOCache::CPacket cached;
        if (pStream->GetDiskCache() != nullptr && pStream->GetDiskCache()->ReadBlock(nPacket, cached) &&
            (!server.TrueBlock(layer, nPacket, truth) || zovo::Bytes(cached.GetData(), cached.GetData() + cached.GetLength()) != truth))
            return ::testing::AssertionFailure() << "the disk cache holds other bytes for packet " << nPacket;
    }
    return ::testing::AssertionSuccess();
}

// The hostile rounds over the layered file: each round serves it under a layer of its own.
inline void ExpectHostileRoundsToKeepOnlyTruePackets(const std::vector<SHostileRound>& rounds)
{
    const SJP2File& file = LayeredFile();
    const zovo::Bytes bytes = ReadBytes(file.path);
    CFlatView local;
    ASSERT_EQ(local.Open(file.path), QRX_ERROR_NONE);
    zovo::CZovoServer server(PatientServer());
    const SHostileDataset dataset{
        ".jp2", [&bytes](zovo::CZovoServer& s, const std::string& layer) { return s.AddJP2Bytes(layer, bytes); }, HoldsOnlyTruePackets};
    ExpectHostileRoundsToKeepOnlyTrueData(server, local, dataset, rounds);
    local.Close(true);
}

}  // namespace QRX::test::vav
