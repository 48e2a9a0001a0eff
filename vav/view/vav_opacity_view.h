#pragma once

// The view that reads the single band of a VAV file's appended opacity file for a main view. It is
// opened over the opacity file object that the main file owns, reads lines like any view, and hands
// its refresh notifications to the main view, whose refresh draws both.

#include <cstdint>

#include "view/view.h"

namespace QRX::VAV {

class CFile;

class CVAVOpacityView : public CView {
public:
    CVAVOpacityView() = default;
    ~CVAVOpacityView() override;
    CVAVOpacityView(const CVAVOpacityView&) = delete;
    CVAVOpacityView& operator=(const CVAVOpacityView&) = delete;

    // Runs the main view's refresh instead, when there is a main view.
    void QueueRefresh() override;
    // Queues the block with the reader, then refreshes through the main view; false when the view is
    // not open or has no reader.
    bool ReceivedBlock(uint32_t nBlock) override;
    void RunRefresh() override;
    // The view's close; the main view is forgotten.
    CError Close(bool bFreeCache) override;

    // Closes the view, remembers the main view and opens the view over the opacity file object
    // (which must have a stream that is not open for writing); the main view's blocking time and
    // refresh interval are copied. The opacity band is the file's band 0 ("AllOpacity").
    CError OpenOverFile(CView* pMainView, CFile* pFile, bool bProgressive);

    // The main view is known only to the reader that opened the view through the format registry;
    // its blocking time and refresh interval are copied as by OpenOverFile.
    void SetMainView(CView* pMainView);
    CView* GetMainView() const { return m_pMainView; }

private:
    CView* m_pMainView = nullptr;  // not owned
};

}  // namespace QRX::VAV
