// JPEG 2000 code streams from untrusted bytes: the code-stream object parses the main header over a
// memory stream of the input, locates the tile parts (offset mode) or walks the SOT segments (scan
// mode, chosen by the input's last byte), parses every tile, counts the packets and reads the first
// packets whole. Nothing may crash, leak, hang or read outside the input. Inputs are capped at 1 MiB,
// tiles and packets in number, and each input's work in time, so every run stays short.
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "fuzz/input_stream.h"
#include "jpc/codestream/tile.h"
#include "runtime/memory.h"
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

constexpr size_t kMaxInput = 1u << 20;
constexpr uint32_t kMaxTiles = 256;
constexpr uint32_t kMaxPackets = 64;

void ParseTiles(QRX::test::CCodeStreamFile& file, QRX::CIOStream& stream, bool bOffsetMode, const CDeadline& deadline)
{
    const uint32_t nTiles = std::min(file.GetNumTiles(), kMaxTiles);
    if (bOffsetMode) {
        if (!file.CreateTiles(&file, 0, nTiles == 0 ? 0 : nTiles - 1) || file.CalcTPOffsets(file, stream).Failed())
            return;
    } else if (file.ParseMainSOTs(file, stream, 0).Failed()) {
        return;
    }
    for (uint32_t t = 0; t < nTiles && !deadline.Passed(); ++t) {
        QRX::JPC::CTilePartHeader* pTile = file.GetTile(int32_t(t), true, true);
        if (pTile == nullptr)
            continue;
        (void)file.ParseSOTs_MemoryWise_OneTile(file, stream, t, 0xFFFFFFFFu);
        (void)pTile->GetNumPackets();
        (void)pTile->UnRef();
    }
}

void ReadFirstPackets(QRX::test::CCodeStreamFile& file, const CDeadline& deadline)
{
    const uint32_t nPackets = std::min(file.GetNumPackets(), kMaxPackets);
    for (uint32_t p = 0; p < nPackets && !deadline.Passed(); ++p) {
        const uint32_t nLength = file.GetPacketLength(p);
        int32_t nRead = 0;
        uint8_t* pPacket = file.ReadPacket(p, nRead);
        // A packet read whole is as long as its length says and lies inside the input.
        Check(pPacket == nullptr || (nRead >= 0 && uint32_t(nRead) == nLength));
        QRXMemFree(pPacket);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > kMaxInput)
        return 0;
    const CDeadline deadline;
    QRX::fuzz::CInputStream input;
    if (!input.Open(data, size))
        return 0;
    QRX::CMemoryIOStream& stream = input.Stream();
    const bool bOffsetMode = (data[size - 1] & 1) == 0;
    QRX::test::CCodeStreamFile file(bOffsetMode);
    if (!file.OpenStream(stream).Failed()) {
        ParseTiles(file, stream, bOffsetMode, deadline);
        ReadFirstPackets(file, deadline);
    }
    return 0;
}
