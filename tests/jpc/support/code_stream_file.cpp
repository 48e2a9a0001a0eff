/*
 * Opens a code stream for tests in one of three ways, each ending in ParseCodestream over the
 * chosen stream. A file or a copy of bytes is held in m_pOwnedStream for the object's life, while
 * a caller's stream is only borrowed. The operations that belong to a JP2 file answer with
 * nothing: no memory image, no blocks and no stream, and component creation reports success.
 */
#include "tests/jpc/support/code_stream_file.h"

#include <fstream>
#include <iterator>

#include "runtime/file_stream.h"
#include "tests/support/bytes_stream.h"
#include "tests/support/test_data.h"

namespace QRX::test {

CCodeStreamFile::~CCodeStreamFile()
{
    // The tiles and pooled clones go before the stream they read.
    FreeTilesAndStreams();
}

CError CCodeStreamFile::OpenFile(const std::string& path)
{
    auto pStream = std::make_unique<CFileIOStream>();
    CError error = pStream->Open(CWideText(path.c_str()), false);
    if (error.Failed())
        return error;
    // The stream is stored only once it has opened, so a failed open returns before m_pOwnedStream
    // changes; it stays stored even when parsing then fails.
    m_pOwnedStream = std::move(pStream);
    return ParseCodestream(m_pOwnedStream.get());
}

CError CCodeStreamFile::OpenBytes(std::vector<uint8_t> bytes)
{
    m_pOwnedStream = std::make_unique<CBytesStream>(std::move(bytes));
    return ParseCodestream(m_pOwnedStream.get());
}

CError CCodeStreamFile::OpenStream(CIOStream& stream)
{
    // Nothing is stored, so the caller's stream must outlive every tile that reads it.
    return ParseCodestream(&stream);
}

const uint8_t* CCodeStreamFile::GetMemImage(uint32_t& nLength)
{
    // Both outputs are set, so callers get a zero length along with the null image.
    nLength = 0;
    return nullptr;
}

uint8_t* CCodeStreamFile::ReadBlock(uint32_t /*nBlock*/, uint32_t& nLength)
{
    nLength = 0;
    return nullptr;
}

CError CCodeStreamFile::CreateComponents(const QRXFileInfo& /*info*/)
{
    return CError();
}

void CCodeStreamFile::ReceivedBlock(uint32_t /*nBlock*/, const void* /*pData*/, uint32_t /*nLength*/) {}

void CCodeStreamFile::PurgeMemory(int32_t /*nStage*/, double /*dFactor*/) {}

CIOStream* CCodeStreamFile::CreateStream(const CWideText& /*name*/, const CWideText& /*options*/, bool /*bVersion3*/)
{
    return nullptr;
}

std::vector<uint8_t> ReadDataFile(const std::string& relative)
{
    std::ifstream file(DataPath(relative), std::ios::binary);
    // A file that cannot be opened gives an empty vector, because the stream iterator starts at
    // its end.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace QRX::test
