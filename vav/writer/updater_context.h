#pragma once

// The region updater's block serialiser: the compressor's serialiser, except that it hands every
// finished block to the updater as soon as it sees one, in any order, and walks only the blocks of
// each level that the update recompresses. The updater records where each block went, so order does
// not matter; an empty or invalid block reaches it as a zero length.

#include "vav/writer/writer_context_serialiser.h"

namespace QRX::VAV {

class CUpdaterContext : public CFile::CWriterContext {
public:
    // The update ranges of the tree's levels and the status record's expected counts are set first.
    CUpdaterContext(CView::CWriterBase& updater, IBlockWriter& blocks, const QmfLevel* pTree)
        : CWriterContext(updater, blocks, pTree, true, "CUpdaterContext")
    {
        StartThread();
    }
    // Stops the thread before the object it runs in goes.
    ~CUpdaterContext() override { StopAndReap(); }
};

}  // namespace QRX::VAV
