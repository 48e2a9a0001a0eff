// Packet headers and bodies from untrusted bytes: the seeds are whole code streams whose tile-part data
// the fuzzer changes. Every tile is parsed (which reads all its packet headers into the precincts and
// synthesises the lengths of tile parts without PLT), then every precinct of every resolution reads its
// packets, gathers its code blocks' segments and decodes them. Nothing may crash, leak, hang or read
// outside the input. Inputs are capped at 256 KiB, tiles and precincts in number, and each input's
// work in time.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "jpc/codestream/code_block.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/precinct_map.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "tests/jpc/support/code_stream_file.h"

namespace QRX::test {

// The code-stream file's fixture lookup; a fuzz program has no fixture folder.
std::string DataPath(const std::string& relative)
{
    return relative;
}

}  // namespace QRX::test

namespace {

using QRX::fuzz::Check;
using QRX::fuzz::CDeadline;

using namespace QRX::JPC;

constexpr size_t kMaxInput = 256u << 10;
constexpr uint32_t kMaxTiles = 16;
constexpr uint32_t kMaxPrecincts = 256;

// Reads one precinct for all layers and checks what its blocks hold.
void ReadPrecinct(CPrecinct& precinct)
{
    CPrecinct::Context* pContext = precinct.PrepareContext(QRX::SDK::CNode2D::NextContextKey(), -1);
    (void)precinct.Read(pContext, true, QRX::SDK::CELL_INT32);
    for (uint32_t b = precinct.GetFirstBand(); b <= precinct.GetLastBand(); ++b) {
        CSubBand* pSubBand = precinct.GetSubBand(b);
        for (uint32_t n = 0; pSubBand != nullptr && n < pSubBand->GetCodeBlockCount(); ++n) {
            // Blocks never made hold no segments.
            const CCodeBlock* pBlock = pSubBand->FindCodeBlock(n);
            if (pBlock == nullptr)
                continue;
            for (const CSegment& segment : pBlock->GetSegments()) {
                // Gathered segments always end with the two bytes that stop the decoders.
                Check(segment.m_nLength == 0 ||
                      (segment.m_pData[segment.m_nLength] == 0xFF && segment.m_pData[segment.m_nLength + 1] == 0xFF));
            }
        }
    }
}

void ReadPrecincts(CTilePartHeader& tile, const CDeadline& deadline)
{
    uint32_t nRead = 0;
    for (CComponent* pComponent : tile.m_vComponents) {
        for (uint32_t r = 0; pComponent != nullptr && r <= pComponent->GetLevels(); ++r) {
            CResolution* pResolution = pComponent->GetResolutionObject(r);
            if (pResolution == nullptr)
                continue;
            CPrecinctMap& map = pResolution->m_PrecinctMap;
            for (uint32_t y = 0; y < map.GetPrecinctsHigh(); ++y) {
                for (uint32_t x = 0; x < map.GetPrecinctsWide(); ++x) {
                    if (++nRead > kMaxPrecincts || deadline.Passed())
                        return;
                    CPrecinct* pPrecinct = map.GetPrecinct(x, y);
                    if (pPrecinct == nullptr)
                        continue;
                    ReadPrecinct(*pPrecinct);
                    pPrecinct->UnRef();
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const CDeadline deadline;
    QRX::test::CCodeStreamFile file;
    if (file.OpenBytes(std::vector<uint8_t>(data, data + size)).Failed())
        return 0;
    const uint32_t nTiles = std::min(file.GetNumTiles(), kMaxTiles);
    if (nTiles == 0 || !file.CreateTiles(&file, 0, nTiles - 1) || file.CalcTPOffsets(file, *file.GetStream()).Failed())
        return 0;
    for (uint32_t t = 0; t < nTiles && !deadline.Passed(); ++t) {
        CTilePartHeader* pTile = file.GetTile(int32_t(t), true, true);
        if (pTile == nullptr)
            continue;
        ReadPrecincts(*pTile, deadline);
        (void)pTile->UnRef();
    }
    return 0;
}
