#pragma once

// A view that feeds a compression rectangle by rectangle (IsLineInput 0) from a picture, as a tiled
// source does: each WriteReadTile copies the picture's cells into the band buffers, or reports the
// rectangle empty when it lies inside one of the chosen empty areas. It can fail its reads or cancel
// after a number of reads, and it remembers the errors its hook was given. Every hook may run on
// several threads at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/error.h"
#include "tests/support/scene_picture.h"
#include "view/view.h"

namespace QRX::test::vav {

template <typename Cell>
class CTiledPictureView : public CView {
public:
    explicit CTiledPictureView(const BasicPicture<Cell>& picture) : m_Picture(picture) {}

    int32_t IsLineInput() override { return 0; }

    bool WriteReadTile(const SDK::CRect2D& rect, std::vector<SDK::CBuffer2D>& buffers, bool& bEmpty) override
    {
        const uint32_t nRead = ++m_nReads;
        if (m_OnRead)
            m_OnRead(rect);
        if (m_nFailFrom != 0 && nRead >= m_nFailFrom)
            return false;
        bEmpty = false;
        for (const SDK::CRect2D& area : m_EmptyAreas) {
            if (rect.m_nX0 >= area.m_nX0 && rect.m_nY0 >= area.m_nY0 && rect.m_nX1 <= area.m_nX1 &&
                rect.m_nY1 <= area.m_nY1) {
                bEmpty = true;
                return true;
            }
        }
        if (buffers.size() < m_Picture.nBands)
            return false;
        for (uint16_t b = 0; b < m_Picture.nBands; ++b) {
            for (int32_t y = rect.m_nY0; y < rect.m_nY1; ++y) {
                auto* pRow = reinterpret_cast<float*>(buffers[b].CellAt(rect.m_nX0, y));
                for (int32_t x = rect.m_nX0; x < rect.m_nX1; ++x)
                    pRow[x - rect.m_nX0] = float(m_Picture.At(b, uint32_t(x), uint32_t(y)));
            }
        }
        return true;
    }

    bool GetBackgroundValues(std::vector<float>& values) override
    {
        if (m_Background.empty())
            return false;
        values = m_Background;
        return true;
    }

    bool IsCompressionCancelled() override { return m_nCancelFrom != 0 && m_nReads.load() >= m_nCancelFrom; }

    bool CompressionErrorHook(CError error, const CWideText& /*message*/) override
    {
        std::lock_guard<std::mutex> hold(m_ErrorLock);
        m_Errors.push_back(error.GetCode());
        return m_bGoOnAfterErrors;
    }

    void CompressionStatusHook(float fPercent, const CWideText& text, const CompressionStatus* /*pStatus*/) override
    {
        std::string utf8;
        text.ToUtf8(utf8);
        std::lock_guard<std::mutex> hold(m_ErrorLock);
        if (utf8 == kSerialisingText)
            m_SerialisingPercents.push_back(fPercent);
        if (m_Statuses.empty() || m_Statuses.back() != utf8)
            m_Statuses.push_back(utf8);
    }

    // Each status text, once per run of equal texts.
    std::vector<std::string> Statuses()
    {
        std::lock_guard<std::mutex> hold(m_ErrorLock);
        return m_Statuses;
    }
    // The percentages reported while the assembled blocks are copied into the output.
    std::vector<float> SerialisingPercents()
    {
        std::lock_guard<std::mutex> hold(m_ErrorLock);
        return m_SerialisingPercents;
    }
    static constexpr const char* kSerialisingText = "Serialising assembled blocks to final file.";

    std::vector<QRXError> Errors()
    {
        std::lock_guard<std::mutex> hold(m_ErrorLock);
        return m_Errors;
    }

    // Set before the compression starts.
    std::vector<SDK::CRect2D> m_EmptyAreas;  // a rectangle wholly inside one is reported empty
    uint32_t m_nFailFrom = 0;                // this read and every later one fail (0: none)
    uint32_t m_nCancelFrom = 0;              // the cancel hook answers true from this read on (0: never)
    bool m_bGoOnAfterErrors = false;
    std::vector<float> m_Background;         // the bands' background values (none: zeros)
    std::function<void(const SDK::CRect2D&)> m_OnRead;  // called at every read, on the reading thread
    std::atomic<uint32_t> m_nReads{0};

private:
    const BasicPicture<Cell>& m_Picture;
    std::mutex m_ErrorLock;
    std::vector<QRXError> m_Errors;
    std::vector<std::string> m_Statuses;
    std::vector<float> m_SerialisingPercents;
};

}  // namespace QRX::test::vav
