/*
 * Registration and startup come first, and the destructor undoes them in reverse order: shutdown,
 * a cleared registry, then removal of the directory. Only construction writes the image
 * description file.
 */
#pragma once

// A started toolkit with the fake formats and a fake image in a private directory, for the view
// benchmarks.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/view/fake_files.h"
#include "tests/view/fake_reader.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace QRX::bench {

class CFakeToolkit {
public:
    CFakeToolkit(uint32_t nWidth, uint32_t nHeight, uint16_t nBands, SDK::CellType eCellType = SDK::CELL_UINT8)
    {
        (void)SDK::CFormatRegistry::Clear();
        (void)test::RegisterFakeFormats(test::FakeViewSide());
        QRXsdkInit();
        std::string pattern = (std::filesystem::temp_directory_path() / "qrx_bench_XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so pattern then names the created directory. On
        // failure the toolkit stays started, but m_sDirectory and Image() stay empty.
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        m_sDirectory = pattern;
        m_sImage = m_sDirectory + "/image.vav";
        std::ofstream(m_sImage) << test::MakeFakeDescription(SDK::FILE_KIND_VAV, nWidth, nHeight, nBands, eCellType);
    }
    ~CFakeToolkit()
    {
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
        if (!m_sDirectory.empty()) {
            // The error_code overload keeps remove_all from throwing out of the destructor.
            std::error_code error;
            std::filesystem::remove_all(m_sDirectory, error);
        }
    }
    // Copies are deleted so that no two objects shut down the toolkit or remove the same
    // directory.
    CFakeToolkit(const CFakeToolkit&) = delete;
    CFakeToolkit& operator=(const CFakeToolkit&) = delete;

    const std::string& Image() const { return m_sImage; }

private:
    std::string m_sDirectory;
    std::string m_sImage;
};

}  // namespace QRX::bench
