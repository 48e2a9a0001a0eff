#pragma once

// Test helpers for the version 3 box tree: a byte builder for box files (its own big-endian writer,
// independent of the reader) and a minimal file object that owns the box tree.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/memory_stream.h"
#include "vav/boxes/version3_boxes.h"
#include "view/file_base.h"

namespace QRX::test::v3 {

class CBytes {
public:
    CBytes& U8(uint8_t n) { m_Data.push_back(n); return *this; }
    CBytes& U16(uint16_t n) { return U8(uint8_t(n >> 8)).U8(uint8_t(n)); }
    CBytes& U32(uint32_t n) { return U16(uint16_t(n >> 16)).U16(uint16_t(n)); }
    CBytes& U64(uint64_t n) { return U32(uint32_t(n >> 32)).U32(uint32_t(n)); }
    CBytes& F32(float f)
    {
        uint32_t n = 0;
        static_assert(sizeof n == sizeof f);
        __builtin_memcpy(&n, &f, 4);
        return U32(n);
    }
    CBytes& Append(const std::vector<uint8_t>& bytes)
    {
        m_Data.insert(m_Data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    CBytes& Text(const std::string& text)
    {
        m_Data.insert(m_Data.end(), text.begin(), text.end());
        return *this;
    }
    // A box with an 8-byte header around the content.
    CBytes& Box(uint32_t nType, const std::vector<uint8_t>& content)
    {
        return U32(uint32_t(8 + content.size())).U32(nType).Append(content);
    }
    const std::vector<uint8_t>& Data() const { return m_Data; }
    size_t Size() const { return m_Data.size(); }

private:
    std::vector<uint8_t> m_Data;
};

// The description of a small version 3 file. Defaults: 128 x 128, one band, 64 x 64 blocks, one level
// below the full image (64 x 64): two table entries (one block plus one).
struct SImage {
    uint32_t nSignature = VAV::kVavSignatureWord;
    uint32_t nSignatureVersion = 3;
    uint32_t nBrand = VAV::kBoxTypeSignature;
    std::vector<uint32_t> compatibility = {VAV::kBoxTypeSignature, VAV::kBrandVav3};
    uint8_t nHeaderVersion = 1;
    uint8_t nColourSpace = 1;
    uint32_t nWidth = 128;
    uint32_t nHeight = 128;
    uint16_t nBands = 1;
    uint16_t nBlockWidth = 64;
    uint16_t nBlockHeight = 64;
    uint8_t nSampleDepth = 8;
    uint16_t nEdgeValue = 0;
    std::vector<float> fillValues;  // per band, 0 when missing
    // Levels below the full image, smallest first: (number, width, height).
    struct SLevel {
        uint8_t nNumber;
        uint32_t nWidth;
        uint32_t nHeight;
    };
    std::vector<SLevel> levels = {{0, 64, 64}};
    int nLevelCount = -1;          // written level count; -1 takes levels.size()
    bool bWithChannels = false;
    std::vector<uint16_t> channels;  // channel, type, association triples
    int64_t nTableLength = -1;     // -1: a plain table of 12 x entries
    uint8_t nTableFormat = 1;
    int64_t nIhdrContentCut = 0;   // bytes taken off the end of the 'ihdr' content
    std::vector<std::vector<uint8_t>> boxesBeforeCodestream;  // whole boxes
    std::vector<std::vector<uint8_t>> boxesAfterCodestream;
};

// Block-table entries (all blocks + 1) of the description's levels.
uint64_t TableEntries(const SImage& image);
std::vector<uint8_t> ImageHeaderContent(const SImage& image);
// The whole file; the 'vavc' box has a 16-byte header and ends after a few data bytes.
std::vector<uint8_t> BuildFile(const SImage& image);

class CTestFile : public SDK::CFileBase, public VAV::CVersion3Boxes {
public:
    explicit CTestFile(int32_t nKind = 1) : m_nKind(nKind) {}
    const uint8_t* GetMemImage(uint32_t& nLength) override
    {
        nLength = 0;
        return nullptr;
    }
    uint32_t GetBlockLength(uint32_t) override { return 0; }
    uint8_t* ReadBlock(uint32_t, uint32_t& nLength) override
    {
        nLength = 0;
        return nullptr;
    }
    uint32_t GetBlockCount() override { return 0; }
    CError CreateComponents(const QRXFileInfo&) override { return CError(); }
    int32_t ProcessAssembledBlocks() override { return 0; }
    int32_t GetFileKind() override { return m_nKind; }
    QRXFileInfo* GetFileInfo() override { return &m_FileInfo; }
    void ReceivedBlock(uint32_t, const void*, uint32_t) override {}
    void PurgeMemory(int32_t, double) override {}
    CIOStream* CreateStream(const CWideText&, const CWideText&, bool) override { return nullptr; }

    // Parses the whole stream as the outermost super box.
    CError ParseAll(CIOStream& stream)
    {
        m_nDataLength = stream.Size();
        return Parse(this, stream);
    }

private:
    int32_t m_nKind;
};

// A memory stream over a copy of the bytes.
class CInputStream : public CMemoryIOStream {
public:
    explicit CInputStream(const std::vector<uint8_t>& bytes);

private:
    std::vector<uint8_t> m_Bytes;
};

// A growable memory stream to write into; Bytes() gives what was written.
class COutputStream : public CMemoryIOStream {
public:
    COutputStream();
    std::vector<uint8_t> Bytes() const;
};

// A stream whose writes fail once armed.
class CFailingStream : public COutputStream {
public:
    bool Write(const void* pBuffer, uint32_t nCount) override;
    bool m_bFail = false;
};

}  // namespace QRX::test::v3
