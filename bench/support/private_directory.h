#pragma once

// A private directory (mkdtemp, mode 0700) for a benchmark's files, in the temporary directory or in
// another base, removed with its contents at the end of the scope. Path() is empty when the
// directory could not be made.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace QRX::bench {

class CPrivateDirectory {
public:
    explicit CPrivateDirectory(const std::filesystem::path& base = std::filesystem::temp_directory_path())
    {
        std::string pattern = (base / "qrx_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            m_sPath = pattern;
    }
    ~CPrivateDirectory()
    {
        std::error_code error;
        if (!m_sPath.empty())
            std::filesystem::remove_all(m_sPath, error);
    }
    CPrivateDirectory(const CPrivateDirectory&) = delete;
    CPrivateDirectory& operator=(const CPrivateDirectory&) = delete;
    const std::string& Path() const { return m_sPath; }

private:
    std::string m_sPath;
};

}  // namespace QRX::bench
