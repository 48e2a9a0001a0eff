#pragma once

// Byte streams over the two safe-rewrite services, so that the box and table writers that take a
// stream write through the journal or into the new file without knowing it.

#include <cstdint>
#include <memory>

#include "runtime/io_stream.h"
#include "runtime/safe_rewrite.h"

namespace QRX {

// A stream whose reads and writes go to absolute offsets of its medium: the position lives here, and
// a derived stream supplies ReadAt, WriteAt and Size.
class CPositionedStream : public CIOStream {
public:
    // A stream over one edit or one new file has no second reader: a clone could not share its state.
    [[nodiscard]] std::unique_ptr<CIOStream> Clone() override { return nullptr; }
    bool IsSeekable() override { return true; }
    // A target before the start fails with 48 and leaves the position.
    bool Seek(int64_t nOffset, int32_t nOrigin) override;
    // Exactly nCount bytes, else 92 (47 for a null buffer) and the position stays.
    bool Read(void* pBuffer, uint32_t nCount) override;
    // 48 when the medium refuses the write (a full disk included).
    bool Write(const void* pBuffer, uint32_t nCount) override;

protected:
    virtual bool WriteAt(int64_t nOffset, const void* pBuffer, uint32_t nCount) = 0;
    // Sets 92, or 47 for a null buffer, and gives false.
    bool FailRead(const void* pBuffer);
};

// The editor stream of an in-place edit: reads see the content as the commit will leave it, writes go
// to the edit (held below the original length). Like the editor's file stream it presents itself to
// the readers as a read stream. The edit is borrowed and must outlive the stream.
class CInPlaceEditStream : public CPositionedStream {
public:
    CInPlaceEditStream(detail::InPlaceEdit& edit, const CWideText& name);

    bool IsWrite() override { return false; }
    int64_t Size() override { return static_cast<int64_t>(m_Edit.Size()); }
    // Past the end: 92, nothing read.
    bool ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount) override;

protected:
    bool WriteAt(int64_t nOffset, const void* pBuffer, uint32_t nCount) override;

private:
    detail::InPlaceEdit& m_Edit;
};

// A read-write stream over a descriptor it does not own: the new file of a whole rewrite.
class CDescriptorStream : public CPositionedStream {
public:
    CDescriptorStream(int nFile, const CWideText& name);

    // The descriptor's size now; 0 when it cannot be read.
    int64_t Size() override;
    bool ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount) override;

protected:
    bool WriteAt(int64_t nOffset, const void* pBuffer, uint32_t nCount) override;

private:
    int m_nFile;
};

namespace detail {
// The new position of a seek, or -1 when it lies before the start or overflows.
int64_t SeekTarget(int64_t nPosition, int64_t nSize, int64_t nOffset, int32_t nOrigin);
}  // namespace detail

}  // namespace QRX
