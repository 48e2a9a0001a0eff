#pragma once

// What the compression tests check besides the pictures: an output that runs out of room, and the
// task's temporary directory while a compression runs.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/file_stream.h"

namespace QRX::test::vav {

// A file whose writes fail once nLimit bytes have been written: a full disk.
class CFullDiskStream : public CFileIOStream {
public:
    explicit CFullDiskStream(uint64_t nLimit) : m_nLimit(nLimit) {}
    bool Write(const void* pBuffer, uint32_t nCount) override
    {
        if (m_nWritten + nCount > m_nLimit) {
            SetError(QRX_ERROR_FILE_READ_WRITE);
            return false;
        }
        m_nWritten += nCount;
        return CFileIOStream::Write(pBuffer, nCount);
    }

private:
    uint64_t m_nLimit;
    uint64_t m_nWritten = 0;
};

// Everything wrong with the temporary files under base: every directory must have mode 0700, every
// file mode 0600 and lie in a directory below base; and there must be at least one file.
inline std::vector<std::string> TemporaryFileFaults(const std::string& base)
{
    std::vector<std::string> faults;
    size_t nFiles = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
        struct stat info{};
        if (::lstat(entry.path().c_str(), &info) != 0)
            continue;
        const unsigned nMode = info.st_mode & 07777;
        if (S_ISDIR(info.st_mode) && nMode != 0700)
            faults.push_back(entry.path().string() + " directory mode " + std::to_string(nMode));
        if (S_ISREG(info.st_mode)) {
            ++nFiles;
            if (nMode != 0600)
                faults.push_back(entry.path().string() + " file mode " + std::to_string(nMode));
            if (entry.path().parent_path() == std::filesystem::path(base))
                faults.push_back(entry.path().string() + " lies outside the task's directory");
        }
    }
    if (nFiles == 0)
        faults.push_back("no temporary file seen");
    return faults;
}

}  // namespace QRX::test::vav
