#pragma once

// A started toolkit with the fake formats and the fake reader, a scratch directory for fake image
// files, and helpers to open views on them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/scratch_directory.h"
#include "tests/view/fake_files.h"
#include "tests/view/fake_reader.h"
#include "view/c_interface.h"
#include "view/file_factory.h"
#include "view/format_registry.h"
#include "view/view.h"

namespace QRX::test {

class CViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetFakeReaderSettings();
        ASSERT_TRUE(SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(RegisterFakeFormats(FakeViewSide()));
        QRXsdkInit();
    }
    void TearDown() override
    {
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
        ResetFakeReaderSettings();
        EXPECT_EQ(CFakeFile::LiveCount(), 0);
    }

    // Writes a fake image description and returns its path.
    std::string WriteFake(const std::string& name, int32_t nKind, uint32_t nWidth, uint32_t nHeight, uint16_t nBands,
                          SDK::CellType eCellType = SDK::CELL_UINT8, const std::string& extraLines = "")
    {
        m_Scratch.Write(name, MakeFakeDescription(nKind, nWidth, nHeight, nBands, eCellType, extraLines));
        return m_Scratch / name;
    }

    // A view opened on a path; the test fails when it does not open.
    std::unique_ptr<CView> OpenView(const std::string& path, bool bProgressive = false)
    {
        auto view = std::make_unique<CView>();
        const CError error = view->Open(path.c_str(), bProgressive, false);
        EXPECT_FALSE(error.Failed()) << error.GetFullMessage().ToUtf8();
        return view;
    }

    // Sets the full image as the view, 1:1, with the bands 0 .. n - 1.
    static CError SetWholeImage(CView& view, uint32_t nBands)
    {
        std::vector<uint32_t> bands(nBands);
        for (uint32_t i = 0; i < nBands; ++i)
            bands[i] = i;
        return view.SetView(nBands, bands.data(), 0u, 0u, view.GetWidth() - 1, view.GetHeight() - 1, view.GetWidth(),
                            view.GetHeight());
    }

    CScratchDirectory m_Scratch;
};

}  // namespace QRX::test
