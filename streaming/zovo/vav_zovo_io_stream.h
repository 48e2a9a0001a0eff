#pragma once

// The version 2 stream of a VAV file: it also accepts an open reply that names an appended opacity
// file (type 8), whose layer it then opens as the file's opacity file, and it asks a block again when
// the file's block cache holds an entry whose data are gone.

#include "streaming/zovo/zovo_io_stream.h"

namespace QRX::VAV {

// The VAV file is a format above this layer: the stream reaches its block cache and its opacity file
// through the format registry.
class CZOVOIOStream : public SDK::CZOVOIOStream {
public:
    // pFile is a VAV file object (SDK::CZOVOIOStream::IsVavFile).
    CZOVOIOStream(SDK::CFileBase* pFile, const CWideText& url, const CWideText& headers);

    bool ShouldRequestAgain(uint32_t nPacket) override;

protected:
    const char* OpenLocation() const override { return "QRX::VAV::CZOVOIOStream::OpenInternal"; }
    bool MovesToNextDirectory(int32_t nError) const override { return nError == 22; }
    bool AcceptsOpacity() const override { return true; }
    void OnOpacityOffered() override { m_bOpacityOffered = true; }
    // Outside the stream lock: the file takes its own lock, and a closing file holds it while it
    // closes this stream. A reconnection keeps the opacity file already attached.
    void AfterOpen() override;

private:
    bool m_bOpacityOffered = false;
};

}  // namespace QRX::VAV
