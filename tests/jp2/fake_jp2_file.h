#pragma once

// A file object of a chosen kind that only answers its kind and its information record: what the JP2
// header boxes ask of the file they belong to.

#include "view/file_base.h"
#include "view/file_info.h"

namespace QRX::test {

class CFakeJP2File : public SDK::CFileBase {
public:
    explicit CFakeJP2File(int32_t nKind = 2) : m_nKind(nKind) {}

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
    CError CreateComponents(const QRXFileInfo&) override { return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE); }
    int32_t ProcessAssembledBlocks() override { return 0; }
    int32_t GetFileKind() override { return m_nKind; }
    QRXFileInfo* GetFileInfo() override { return &m_Info; }
    void ReceivedBlock(uint32_t, const void*, uint32_t) override {}
    void PurgeMemory(int32_t, double) override {}
    CIOStream* CreateStream(const CWideText&, const CWideText&, bool) override { return nullptr; }

    QRXFileInfo m_Info{};

private:
    int32_t m_nKind;
};

}  // namespace QRX::test
