// Tier-1 encoding speed on 64 x 64 blocks, per encoder width (the cell type: 16-, 32- and 64-bit) and
// content (random 8-, 12- and 16-bit values, sparse values, zeros): blocks per second, MB/s of cells,
// ns per coded bit and allocations per block (counted on the C allocator, to which the memory manager
// is pinned). Where libopenjp2 is there, that library encodes a picture made of the same blocks (one
// tile, no wavelet level, 64 x 64 blocks, one layer, lossless, one thread) in turn with ours, for the
// ns per coefficient of both in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "buffers/buffer_2d.h"
#include "jpc/t1/t1_coder.h"
#include "runtime/memory_manager.h"
#include "tests/support/counting_allocator.h"

#ifdef QRX_HAVE_OPENJP2
#include <openjpeg.h>
#endif

namespace {

using namespace QRX;

constexpr int32_t kSide = 64;
constexpr int32_t kBlocks = 16;  // distinct blocks, encoded in turn: a 256 x 256 picture

enum EContent { kRandom8, kRandom12, kRandom16, kSparse, kZero };
constexpr const char* kContentNames[] = {"random 8-bit", "random 12-bit", "random 16-bit", "sparse 12-bit", "zero"};
constexpr int kContentDepth[] = {8, 12, 16, 12, 8};

// The value of sample i of block b: signed, of the content's depth (16-bit values stop at -32767 so
// that every width codes them itself).
std::vector<int32_t> MakeValues(EContent eContent)
{
    std::mt19937 random(uint32_t(eContent) + 1);
    const int32_t nHalf = 1 << (kContentDepth[eContent] - 1);
    std::uniform_int_distribution<int32_t> full(-nHalf + 1, nHalf - 1);
    std::vector<int32_t> values(size_t(kBlocks) * kSide * kSide);
    for (int32_t& value : values) {
        if (eContent == kZero)
            value = 0;
        else if (eContent == kSparse)
            value = random() % 10 == 0 ? full(random) >> (random() % 12) : 0;
        else
            value = full(random);
    }
    return values;
}

std::vector<SDK::CBuffer2D> MakeBlocks(const std::vector<int32_t>& values, SDK::CellType eType)
{
    std::vector<SDK::CBuffer2D> blocks;
    for (int32_t b = 0; b < kBlocks; ++b) {
        blocks.emplace_back(uint32_t(kSide), uint32_t(kSide), eType, 0);
        for (int32_t y = 0; y < kSide; ++y)
            for (int32_t x = 0; x < kSide; ++x) {
                const int64_t nValue = values[(size_t(b) * kSide + y) * kSide + x];
                const int16_t n16 = int16_t(nValue);
                const int32_t n32 = int32_t(nValue);
                std::memcpy(blocks.back().CellAt(x, y),
                            eType == SDK::CELL_INT16 ? static_cast<const void*>(&n16)
                            : eType == SDK::CELL_INT32 ? static_cast<const void*>(&n32)
                                                       : static_cast<const void*>(&nValue),
                            size_t(QRXCellSize(eType)));
            }
    }
    return blocks;
}

// Encodes every block once; the coded bits, or -1 when a block failed.
double EncodeAll(std::vector<SDK::CBuffer2D>& blocks, std::vector<JPC::CSegment>& segments, uint8_t nMagnitudeBitplanes)
{
    double fBits = 0;
    for (SDK::CBuffer2D& block : blocks) {
        uint8_t nZeroBitplanes = 0;
        segments.clear();  // keeps the capacity, so the list costs no allocation per block
        if (!JPC::CT1Coder::GetProcessCoder().Encode(0, nMagnitudeBitplanes, nZeroBitplanes, segments, block, 1, 1))
            return -1;
        fBits += 8.0 * segments[0].m_nLength;
    }
    return fBits;
}

void BM_T1Encode(benchmark::State& state)
{
    const auto eType = static_cast<SDK::CellType>(state.range(0));
    const auto eContent = static_cast<EContent>(state.range(1));
    state.SetLabel(kContentNames[eContent]);
    std::vector<SDK::CBuffer2D> blocks = MakeBlocks(MakeValues(eContent), eType);
    std::vector<JPC::CSegment> segments;
    segments.reserve(1);
    const uint8_t nMagnitudeBitplanes = uint8_t(kContentDepth[eContent] + 1);
    double fBits = 0, fSeconds = 0;
    uint64_t nAllocations = 0;
    for (auto _ : state) {
        const uint64_t nBefore = test::ThreadAllocations().nCalls;
        const auto start = std::chrono::steady_clock::now();
        fBits = EncodeAll(blocks, segments, nMagnitudeBitplanes);
        fSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        nAllocations += test::ThreadAllocations().nCalls - nBefore;
        if (fBits < 0) {
            state.SkipWithError("a block failed to encode");
            return;
        }
    }
    const double fIterations = double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlocks * kSide * kSide * QRXCellSize(eType));
    state.counters["ns_per_coded_bit"] = fBits > 0 ? 1e9 * fSeconds / (fIterations * fBits) : 0.0;
    state.counters["allocs_per_block"] = double(nAllocations) / (fIterations * kBlocks);
}
BENCHMARK(BM_T1Encode)
    ->ArgNames({"cellType", "content"})
    ->ArgsProduct({{SDK::CELL_INT16, SDK::CELL_INT32, SDK::CELL_INT64}, {kRandom8, kRandom12, kRandom16, kSparse, kZero}});

#ifdef QRX_HAVE_OPENJP2
// libopenjp2 encoding the blocks as one 256 x 256 picture into memory. Encoding one tile takes the
// picture's samples over, so every encoding gets a fresh picture (a copy of 256 KB, small beside the
// encoding).
class COpenJpegEncoder {
public:
    COpenJpegEncoder(const std::vector<int32_t>& values, int nDepth) : m_nDepth(nDepth)
    {
        // Block b sits at column (b % 4) x 64 and row (b / 4) x 64 of the picture.
        m_vPicture.resize(values.size());
        for (int32_t b = 0; b < kBlocks; ++b)
            for (int32_t y = 0; y < kSide; ++y)
                for (int32_t x = 0; x < kSide; ++x)
                    m_vPicture[size_t((b / 4) * kSide + y) * kPictureSide + size_t((b % 4) * kSide + x)] =
                        values[(size_t(b) * kSide + y) * kSide + x];
        opj_set_default_encoder_parameters(&m_Parameters);
        m_Parameters.numresolution = 1;
        m_Parameters.cblockw_init = m_Parameters.cblockh_init = kSide;
        m_Parameters.tcp_numlayers = 1;
        m_Parameters.tcp_rates[0] = 0;
        m_Parameters.cp_disto_alloc = 1;
    }

    // The size of the code stream, 0 when encoding failed.
    size_t Encode()
    {
        m_vOutput.clear();
        opj_image_cmptparm_t component{};
        component.dx = component.dy = 1;
        component.w = component.h = kPictureSide;
        component.prec = OPJ_UINT32(m_nDepth);
        component.sgnd = 1;
        opj_image_t* pImage = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
        if (!pImage)
            return 0;
        pImage->x1 = pImage->y1 = kPictureSide;
        std::memcpy(pImage->comps[0].data, m_vPicture.data(), m_vPicture.size() * sizeof(int32_t));
        opj_codec_t* pCodec = opj_create_compress(OPJ_CODEC_J2K);
        opj_stream_t* pStream = opj_stream_create(1 << 20, OPJ_FALSE);
        opj_stream_set_user_data(pStream, this, nullptr);
        opj_stream_set_write_function(pStream, [](void* pBuffer, OPJ_SIZE_T nBytes, void* pUser) -> OPJ_SIZE_T {
            auto& output = static_cast<COpenJpegEncoder*>(pUser)->m_vOutput;
            output.insert(output.end(), static_cast<uint8_t*>(pBuffer), static_cast<uint8_t*>(pBuffer) + nBytes);
            return nBytes;
        });
        opj_stream_set_skip_function(pStream, [](OPJ_OFF_T nBytes, void* pUser) -> OPJ_OFF_T {
            auto& output = static_cast<COpenJpegEncoder*>(pUser)->m_vOutput;
            output.resize(output.size() + size_t(nBytes));
            return nBytes;
        });
        opj_stream_set_seek_function(pStream, [](OPJ_OFF_T, void*) -> OPJ_BOOL { return OPJ_FALSE; });
        const bool bEncoded = opj_setup_encoder(pCodec, &m_Parameters, pImage) && opj_codec_set_threads(pCodec, 1) &&
                              opj_start_compress(pCodec, pImage, pStream) && opj_encode(pCodec, pStream) &&
                              opj_end_compress(pCodec, pStream);
        opj_stream_destroy(pStream);
        opj_destroy_codec(pCodec);
        opj_image_destroy(pImage);
        return bEncoded ? m_vOutput.size() : 0;
    }

private:
    static constexpr uint32_t kPictureSide = 4 * kSide;
    int m_nDepth;
    std::vector<int32_t> m_vPicture;
    opj_cparameters_t m_Parameters{};
    std::vector<uint8_t> m_vOutput;
};

// Ours and libopenjp2 in turn within each iteration, on the same blocks, so that both see the same
// machine load. libopenjp2's time includes its stream writing, a small share with no wavelet level.
void BM_T1EncodeAgainstOpenJpeg(benchmark::State& state)
{
    const auto eContent = static_cast<EContent>(state.range(0));
    state.SetLabel(kContentNames[eContent]);
    const std::vector<int32_t> values = MakeValues(eContent);
    const SDK::CellType eType = kContentDepth[eContent] <= 15 ? SDK::CELL_INT16 : SDK::CELL_INT32;
    std::vector<SDK::CBuffer2D> blocks = MakeBlocks(values, eType);
    std::vector<JPC::CSegment> segments;
    COpenJpegEncoder peer(values, kContentDepth[eContent]);
    double fOurs = 0, fPeer = 0, fOurBits = 0;
    size_t nPeerBytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        fOurBits = EncodeAll(blocks, segments, uint8_t(kContentDepth[eContent] + 1));
        const auto middle = std::chrono::steady_clock::now();
        nPeerBytes = peer.Encode();
        const auto end = std::chrono::steady_clock::now();
        if (fOurBits < 0 || nPeerBytes == 0) {
            state.SkipWithError("an encoder failed");
            return;
        }
        fOurs += std::chrono::duration<double>(middle - start).count();
        fPeer += std::chrono::duration<double>(end - middle).count();
    }
    const double fCoefficients = double(state.iterations()) * kBlocks * kSide * kSide;
    state.counters["ours_ns_per_coefficient"] = 1e9 * fOurs / fCoefficients;
    state.counters["libopenjp2_ns_per_coefficient"] = 1e9 * fPeer / fCoefficients;
    state.counters["ours_bytes"] = fOurBits / 8;
    state.counters["libopenjp2_stream_bytes"] = double(nPeerBytes);
}
BENCHMARK(BM_T1EncodeAgainstOpenJpeg)->ArgName("content")->DenseRange(kRandom8, kZero);
#endif

}  // namespace

int main(int argc, char** argv)
{
    // Every allocation then comes from the C allocator, where it is counted.
    QRXUseMallocMemoryManager();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
