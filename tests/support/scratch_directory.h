#pragma once

// A private directory made with mkdtemp for one test and removed with everything in it afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "runtime/wide_text.h"

namespace QRX::test {

class CScratchDirectory {
public:
    CScratchDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrx_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            m_sPath = pattern;
        EXPECT_FALSE(m_sPath.empty()) << "mkdtemp failed";
    }
    ~CScratchDirectory()
    {
        std::error_code error;
        // Tests may leave directories without write permission; give it back so that all can go.
        for (auto it = std::filesystem::recursive_directory_iterator(m_sPath, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error))
                chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(m_sPath, error);
    }
    CScratchDirectory(const CScratchDirectory&) = delete;
    CScratchDirectory& operator=(const CScratchDirectory&) = delete;

    const std::string& Path() const { return m_sPath; }
    // The path of an entry inside, narrow and wide.
    std::string operator/(const std::string& name) const { return m_sPath + "/" + name; }
    std::u16string Wide(const std::string& name = "") const
    {
        return QRXUtf8ToWide(name.empty() ? m_sPath : *this / name);
    }

    // Writes a file inside (parents must exist).
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(*this / name, std::ios::binary) << bytes;
    }
    void MakeDir(const std::string& name) const { std::filesystem::create_directories(*this / name); }

private:
    std::string m_sPath;
};

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

}  // namespace QRX::test
