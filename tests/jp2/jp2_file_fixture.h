#pragma once

// JP2 files for the file-object tests: a code stream wrapped in a box tree built here from the
// format's rules (signature, file type, header boxes, code-stream box), and a file object opened over
// bytes written into a private directory.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jp2/file/jp2_file.h"
#include "runtime/file_stream.h"
#include "runtime/memory.h"
#include "tests/jp2/box_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"

namespace QRX::test {

inline Bytes ReadFixture(const std::string& relative)
{
    const std::string text = ReadWholeFile(DataPath(relative));
    return Bytes(text.begin(), text.end());
}

// A palette of nEntries rows whose columns have the given depth bytes (bit 7 signed, depth - 1 below);
// values are the row number in every column.
inline Bytes PaletteBox(uint16_t nEntries, const std::vector<uint8_t>& depths)
{
    CBytes content;
    content.U16(nEntries).U8(static_cast<uint8_t>(depths.size()));
    for (uint8_t nDepth : depths)
        content.U8(nDepth);
    for (uint16_t nRow = 0; nRow < nEntries; ++nRow) {
        for (uint8_t nDepth : depths) {
            if ((nDepth & 0x7F) + 1 > 8)
                content.U16(nRow);
            else
                content.U8(static_cast<uint8_t>(nRow));
        }
    }
    return CBytes().Box("pclr", content.Data()).Data();
}

struct SMapping {
    uint16_t nCMP;
    uint8_t nMTYP, nPCOL;
};

inline Bytes MappingBox(const std::vector<SMapping>& entries)
{
    CBytes content;
    for (const SMapping& entry : entries)
        content.U16(entry.nCMP).U8(entry.nMTYP).U8(entry.nPCOL);
    return CBytes().Box("cmap", content.Data()).Data();
}

// A resolution super box with one capture ('resc') or default display ('resd') box.
inline Bytes ResolutionBox(const char (&type)[5], uint16_t nVN, uint16_t nVD, uint16_t nHN, uint16_t nHD, int8_t nVE,
                           int8_t nHE)
{
    const Bytes inner = CBytes()
                            .Box(type, CBytes()
                                           .U16(nVN)
                                           .U16(nVD)
                                           .U16(nHN)
                                           .U16(nHD)
                                           .U8(static_cast<uint8_t>(nVE))
                                           .U8(static_cast<uint8_t>(nHE))
                                           .Data())
                            .Data();
    return CBytes().Box("res ", inner).Data();
}

// A file object opened over a file that the test owns; closed before the stream goes.
class COpenedJP2 {
public:
    explicit COpenedJP2(const std::string& path)
    {
        m_pStream = std::make_unique<CFileIOStream>();
        m_Error = m_pStream->Open(CWideText(path.c_str()), false);
        if (!m_Error.Failed())
            m_Error = m_pFile->Open(m_pStream.get());
    }
    ~COpenedJP2() { (void)m_pFile->Close().Failed(); }
    COpenedJP2(const COpenedJP2&) = delete;
    COpenedJP2& operator=(const COpenedJP2&) = delete;

    JP2::CFile& File() { return *m_pFile; }
    const CError& Error() const { return m_Error; }
    const QRXFileInfo& Info() { return *m_pFile->GetFileInfo(); }

private:
    std::unique_ptr<CFileIOStream> m_pStream;
    std::unique_ptr<JP2::CFile> m_pFile = std::make_unique<JP2::CFile>();
    CError m_Error;
};

// A file object of a test's own class, opened over a path, with every packet's bytes at hand (empty
// for a packet that did not read).
template <class TFile>
struct SOpenedFileOf {
    explicit SOpenedFileOf(const std::string& path)
    {
        EXPECT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed());
        EXPECT_FALSE(file.Open(&stream).Failed());
    }
    ~SOpenedFileOf() { (void)file.Close().Failed(); }
    SOpenedFileOf(const SOpenedFileOf&) = delete;
    SOpenedFileOf& operator=(const SOpenedFileOf&) = delete;

    std::vector<Bytes> ReadAllPackets()
    {
        std::vector<Bytes> packets(file.GetBlockCount());
        for (uint32_t n = 0; n < packets.size(); ++n) {
            uint32_t nLength = 0;
            uint8_t* pBytes = file.ReadBlock(n, nLength);
            if (pBytes != nullptr)
                packets[n].assign(pBytes, pBytes + nLength);
            QRXMemFree(pBytes);
        }
        return packets;
    }

    CFileIOStream stream;
    TFile file;
};

// Writes the bytes into the directory under the name and returns the path.
inline std::string WriteBytes(const CScratchDirectory& directory, const std::string& name, const Bytes& bytes)
{
    directory.Write(name, std::string(bytes.begin(), bytes.end()));
    return directory / name;
}

}  // namespace QRX::test
