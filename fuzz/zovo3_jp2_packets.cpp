// Packets that an image server sends for a JPEG 2000 dataset are hostile input: the file object takes
// each into its precinct (in any order of layers, held back until the lower layers are there) and must
// survive any bytes under any packet number. Delivered in the input's order or sorted by number (each
// precinct's layers in turn), the first copy for every place leaves the same code-block data behind.
//
// Input: a 4-byte little-endian length n, n bytes of a code stream (the dataset), then records of a
// 4-byte packet number, a 2-byte length and that many bytes. Code streams are capped at 64 KiB, images
// at 2048 x 2048 on the reference grid, and records at 512.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "jp2/file/jp2_file.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/precinct_map.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"

namespace {

using QRX::fuzz::Check;

constexpr uint32_t kMaxCodeStream = 1u << 16;
constexpr uint64_t kMaxSide = 2048;
constexpr size_t kMaxRecords = 512;

struct SRecord {
    uint32_t nPacket = 0;
    const uint8_t* pData = nullptr;
    uint16_t nLength = 0;
};

uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::vector<SRecord> ReadRecords(const uint8_t* p, size_t nSize)
{
    std::vector<SRecord> records;
    while (nSize >= 6 && records.size() < kMaxRecords) {
        SRecord record;
        record.nPacket = ReadLE32(p);
        record.nLength = static_cast<uint16_t>(p[4] | p[5] << 8);
        p += 6;
        nSize -= 6;
        record.nLength = static_cast<uint16_t>(std::min<size_t>(record.nLength, nSize));
        record.pData = p;
        p += record.nLength;
        nSize -= record.nLength;
        records.push_back(record);
    }
    return records;
}

// The code stream opened as a local file, so that packet numbers place packets in its precincts.
class CDataset {
public:
    CDataset(const uint8_t* pData, uint32_t nSize) : m_Bytes(pData, pData + nSize)
    {
        if (m_Stream.OpenBuffer(m_Bytes.data(), nSize, false, false, QRX::CWideText(u"dataset")).Failed())
            return;
        m_bOpen = !m_File.Open(&m_Stream).Failed();
        if (m_bOpen) {
            const auto& siz = m_File.m_SIZ;
            m_bOpen = uint64_t{siz.m_nXsiz} - siz.m_nXOsiz <= kMaxSide && uint64_t{siz.m_nYsiz} - siz.m_nYOsiz <= kMaxSide;
        }
    }
    ~CDataset()
    {
        (void)m_File.Close();
        (void)m_Stream.Close();
    }
    bool IsOpen() const { return m_bOpen; }
    QRX::JP2::CFile& File() { return m_File; }

    // Where the file puts a packet (tile, resolution, component, precinct, layer); the number itself
    // when it has no place.
    std::vector<uint32_t> PlaceOf(uint32_t nPacket)
    {
        uint16_t nTile = 0, nComponent = 0, nLayer = 0;
        uint8_t nResolution = 0;
        uint32_t nX = 0, nY = 0;
        if (!m_File.GetPacketLocation(nPacket, nTile, nResolution, nComponent, nX, nY, nLayer))
            return {nPacket};
        return {nTile, nResolution, nComponent, nX, nY, nLayer, 0xFFFFFFFF};
    }

    // The code-block bytes held by every precinct the packets reached.
    uint64_t HeldBytes(const std::vector<uint32_t>& packets)
    {
        std::map<std::vector<uint32_t>, bool> seen;
        uint64_t nBytes = 0;
        for (uint32_t nPacket : packets) {
            uint16_t nTile = 0, nComponent = 0, nLayer = 0;
            uint8_t nResolution = 0;
            uint32_t nX = 0, nY = 0;
            if (!m_File.GetPacketLocation(nPacket, nTile, nResolution, nComponent, nX, nY, nLayer) ||
                !seen.emplace(std::vector<uint32_t>{nTile, nResolution, nComponent, nX, nY}, true).second)
                continue;
            QRX::JPC::CTilePartHeader* pTile = m_File.GetTile(nTile, false, true);
            if (pTile == nullptr)
                continue;
            if (nComponent < pTile->m_vComponents.size() && pTile->m_vComponents[nComponent] != nullptr) {
                QRX::JPC::CResolution* pResolution = pTile->m_vComponents[nComponent]->GetResolutionObject(nResolution);
                QRX::JPC::CPrecinct* pPrecinct =
                    pResolution != nullptr ? pResolution->m_PrecinctMap.FindPrecinct(nX, nY, false) : nullptr;
                nBytes += pPrecinct != nullptr ? SegmentBytes(*pPrecinct) : 0;
            }
            (void)pTile->UnRef();
        }
        return nBytes;
    }

private:
    static uint64_t SegmentBytes(QRX::JPC::CPrecinct& precinct)
    {
        uint64_t nBytes = 0;
        for (uint32_t nBand = precinct.GetFirstBand(); nBand <= precinct.GetLastBand(); ++nBand) {
            QRX::JPC::CSubBand* pBand = precinct.GetSubBand(nBand);
            for (uint32_t n = 0; pBand != nullptr && n < pBand->GetCodeBlockCount(); ++n) {
                if (const QRX::JPC::CCodeBlock* pBlock = pBand->FindCodeBlock(n)) {
                    for (const QRX::JPC::CSegment& segment : pBlock->GetSegments())
                        nBytes += segment.m_nLength;
                }
            }
        }
        return nBytes;
    }

    std::vector<uint8_t> m_Bytes;
    QRX::CMemoryIOStream m_Stream;
    QRX::JP2::CFile m_File;
    bool m_bOpen = false;
};

// Delivers the records to a fresh file of the code stream; the bytes its precincts then hold.
uint64_t Deliver(const uint8_t* pCodeStream, uint32_t nSize, const std::vector<SRecord>& records)
{
    CDataset dataset(pCodeStream, nSize);
    if (!dataset.IsOpen())
        return 0;
    QRX::JP2::CFile& file = dataset.File();
    std::vector<uint32_t> delivered;
    for (const SRecord& record : records) {
        file.ReceivedBlock(record.nPacket, record.pData, record.nLength);
        delete file.GetPrecinctPacketNumbers(record.nPacket);
        delivered.push_back(record.nPacket);
    }
    return dataset.HeldBytes(delivered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 4)
        return 0;
    const uint32_t nCodeStream = ReadLE32(pData);
    if (nCodeStream == 0 || nCodeStream > kMaxCodeStream || nCodeStream > nSize - 4)
        return 0;
    const uint8_t* pCodeStream = pData + 4;
    std::vector<SRecord> records = ReadRecords(pCodeStream + nCodeStream, nSize - 4 - nCodeStream);
    // The first copy for each place (a damaged header may give two numbers one place), so that both
    // orders parse the same bytes.
    std::vector<SRecord> firsts;
    {
        CDataset dataset(pCodeStream, nCodeStream);
        if (!dataset.IsOpen())
            return 0;
        std::set<std::vector<uint32_t>> places;
        for (const SRecord& record : records) {
            if (places.insert(dataset.PlaceOf(record.nPacket)).second)
                firsts.push_back(record);
        }
    }
    (void)Deliver(pCodeStream, nCodeStream, records);
    const uint64_t nAsSent = Deliver(pCodeStream, nCodeStream, firsts);
    std::stable_sort(firsts.begin(), firsts.end(), [](const SRecord& a, const SRecord& b) { return a.nPacket < b.nPacket; });
    const uint64_t nInOrder = Deliver(pCodeStream, nCodeStream, firsts);
    // The order of arrival must not change what the precincts hold.
    Check(nAsSent == nInOrder);
    return 0;
}
