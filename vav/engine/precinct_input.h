#pragma once

// A precinct's compression input: the IEEE4 window that collects the low bands of the finer level's
// precincts (its contributions) before the forward transform. Its cells are never its own: they come
// from the writer context (its pool or the scalable allocator) and go back there with the buffer.

#include "buffers/buffer_2d.h"
#include "vav/engine/precinct.h"
#include "vav/engine/writer_context.h"

namespace QRX::VAV {

class CFile::CPrecinct::CInputBuffer : public SDK::CBuffer2D {
public:
    // Wraps the cells over the rectangle with the pool's layout; the cells go back to the context
    // when the buffer goes.
    CInputBuffer(IWriterContext& context, const IWriterContext::InputCells& cells, const SDK::CRect2D& rect);
    ~CInputBuffer() override;
    CInputBuffer(const CInputBuffer&) = delete;
    CInputBuffer& operator=(const CInputBuffer&) = delete;

    // Set when the buffer starts one column or row before the rectangle the filter aligns to.
    bool m_bNominalRect = false;
    SDK::CRect2D m_NominalRect{0, 0, 0, 0};

private:
    IWriterContext& m_Context;
    IWriterContext::InputCells m_Cells;
};

}  // namespace QRX::VAV
