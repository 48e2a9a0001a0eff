#pragma once

// The stream through which tile and tile-part headers and packets are read: the code stream's own
// stream when it is a packet stream, otherwise one from the pool, given back on every path.

#include "jpc/codestream/code_stream.h"
#include "runtime/io_stream.h"

namespace QRX::JPC::detail {

class CTileStream {
public:
    explicit CTileStream(CJPC& codeStream) : m_CodeStream(codeStream)
    {
        CIOStream* pOwn = codeStream.GetStream();
        if (pOwn != nullptr && pOwn->IsPacketStream()) {
            m_pStream = pOwn;
            return;
        }
        m_pEntry = codeStream.GetPooledStream();
        m_pStream = m_pEntry ? m_pEntry->m_pStream : nullptr;
    }
    ~CTileStream() { m_CodeStream.ReleasePooledStream(m_pEntry, true); }
    CTileStream(const CTileStream&) = delete;
    CTileStream& operator=(const CTileStream&) = delete;

    CIOStream* Get() const { return m_pStream; }

private:
    CJPC& m_CodeStream;
    CJPC::SPooledStream* m_pEntry = nullptr;
    CIOStream* m_pStream = nullptr;
};

}  // namespace QRX::JPC::detail
