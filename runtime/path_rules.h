#pragma once

// The Windows path rules, kept as pure string functions so that their behaviour stays testable
// whatever the host, and the one function that turns a toolkit path into a POSIX path at the
// operating-system boundary.

#include <string>
#include <vector>

#include "runtime/wide_text.h"

namespace QRX::Internal {

class IFileSystemHelper {
public:
    IFileSystemHelper() = default;
    virtual ~IFileSystemHelper() = default;
    IFileSystemHelper(const IFileSystemHelper&) = delete;
    IFileSystemHelper& operator=(const IFileSystemHelper&) = delete;

    // Splits a path into its root and its components (empty fields dropped). Throws
    // std::runtime_error("Unable to parse path") for a path with no recognised root.
    virtual void SplitPath(const CWideText& path, CWideText& root, std::vector<CWideText>& components) const = 0;
};

class IWindowsFileSystemHelper : public IFileSystemHelper {
public:
    void SplitPath(const CWideText& path, CWideText& root,
                   std::vector<CWideText>& components) const override = 0;
    virtual void AddLongPathPrefix(CWideText& path) const = 0;
    virtual bool HasLongPathPrefix(const CWideText& path) const = 0;
    virtual bool HasLongUNCPrefix(const CWideText& path) const = 0;
    virtual bool RemoveLongPathPrefix(const CWideText& path, CWideText& out) const = 0;
};

// Stateless; build one on the stack where needed.
class CWindowsFileSystemHelper final : public IWindowsFileSystemHelper {
public:
    // Roots: a drive ("C:", components after "C:\"), a UNC share ("\\server\share"), or "/" for a
    // POSIX absolute path (components split at "/" and "\"). A long-path prefix is removed first.
    void SplitPath(const CWideText& path, CWideText& root, std::vector<CWideText>& components) const override;

    // Turns "/" into "\"; from 248 characters on, a drive path loses doubled backslashes and gets
    // "\\?\" in front, a UNC path ("\\server...") loses doubled backslashes after its leading pair and
    // becomes "\\?\UNC\server..."; a relative path is left as it is.
    void AddLongPathPrefix(CWideText& path) const override;
    // "\\?\" followed by a drive letter and ':'.
    bool HasLongPathPrefix(const CWideText& path) const override;
    // "\\?\UNC\".
    bool HasLongUNCPrefix(const CWideText& path) const override;
    // The path without a drive or UNC long-path prefix (the UNC form keeps its leading "\\"); true
    // when a prefix was removed, otherwise out is a copy of the path.
    bool RemoveLongPathPrefix(const CWideText& path, CWideText& out) const override;
};

}  // namespace QRX::Internal

namespace QRX::detail {

// The separator of every path the toolkit builds itself.
inline constexpr char16_t kPathSeparator = u'/';

// A toolkit path as the operating system takes it, in UTF-8: "\\?\UNC\" becomes "//", any other
// "\\?\" is dropped, then every "\" becomes "/". Linux has no length limit to work around.
std::string ToPosixPath(const std::u16string& path);
std::string ToPosixPath(const CWideText& path);
// The same for a null-terminated wide text (null gives an empty path).
std::string ToPosixPath(const char16_t* pwszPath);

// The whole text of a value as a standard string (zero units included).
std::u16string ToU16String(const CWideText& text);

}  // namespace QRX::detail
