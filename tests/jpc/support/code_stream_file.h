#pragma once

// A code stream opened as a file for tests: the code-stream object over a file or over bytes in
// memory, with neutral answers for the operations that belong to the JP2 file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jpc/codestream/code_stream.h"

namespace QRX::test {

class CCodeStreamFile : public JPC::CJPC {
public:
    explicit CCodeStreamFile(bool bOffsetMode = true) : CJPC(bOffsetMode) {}
    ~CCodeStreamFile() override;

    // Opens the file and parses the code stream; the stream stays with this object.
    CError OpenFile(const std::string& path);
    // The same over a copy of the bytes.
    CError OpenBytes(std::vector<uint8_t> bytes);
    // The same over a caller's stream, which the caller keeps.
    CError OpenStream(CIOStream& stream);

    const uint8_t* GetMemImage(uint32_t& nLength) override;
    uint8_t* ReadBlock(uint32_t nBlock, uint32_t& nLength) override;
    CError CreateComponents(const QRXFileInfo& info) override;
    int32_t ProcessAssembledBlocks() override { return 0; }
    int32_t GetFileKind() override { return 2; }
    QRXFileInfo* GetFileInfo() override { return &m_FileInfo; }
    void ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength) override;
    void PurgeMemory(int32_t nStage, double dFactor) override;
    CIOStream* CreateStream(const CWideText& name, const CWideText& options, bool bVersion3) override;

private:
    std::unique_ptr<CIOStream> m_pOwnedStream;
};

// The bytes of a fixture under tests/data/.
std::vector<uint8_t> ReadDataFile(const std::string& relative);

}  // namespace QRX::test
