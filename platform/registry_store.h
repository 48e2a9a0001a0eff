#pragma once

// The file-backed stand-in for the registry. Two hives hold the toolkit's key "Software\KESTO\Tessary":
// the machine-wide one at MachineConfigRoot() and the per-user one at UserConfigRoot()
// (platform/config_root.h). That key is the store's directory; a subkey is a subdirectory named by
// EscapeKeyName; the values of a key are one file, ".values", in its directory (platform/registry_values.h).
//
// Key paths are relative to the hive: they split at '\', empty fields are dropped, and names compare
// case-insensitively (A-Z only) while keeping the spelling they were created with. A path that is not
// the toolkit's key or below it names a key of some other program, which does not exist here.
//
// Every change rewrites a whole file (a temporary file created exclusively beside it, then renamed over
// it) under an exclusive flock on the store's ".lock" file; reads take that lock shared, or go without
// it when the lock file cannot be opened (a machine store that only root may write). The per-user
// store makes its directories 0700 and its files 0600, since it can hold a proxy setting; the machine
// store uses 0755 and 0644.
//
// Nothing here throws; a failure is a null key or a result other than kOk.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_values.h"

namespace QRX::platform {

enum class RegistryHive { kLocalMachine, kCurrentUser };

enum class RegistryResult {
    kOk,
    kNotFound,      // no such key or value, or the key was deleted while open
    kAccessDenied,  // a change through a key opened for reading
    kMoreData,      // the value is larger than the caller accepts
    kFailed,        // the file system refused, or a damaged values file would have lost data
};

// An open key. It names a directory; it does not hold it open, so a key deleted by another handle
// fails every later operation with kNotFound.
class CRegistryKey {
public:
    ~CRegistryKey();
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;

    // Opens an existing key by its path below the hive. A key opened without write access refuses
    // every change; opening never checks whether the files could be written.
    static std::unique_ptr<CRegistryKey> Open(RegistryHive hive, std::u16string_view path, bool bWritable);
    // Opens the key, creating it and every missing key on its way; always writable.
    static std::unique_ptr<CRegistryKey> Create(RegistryHive hive, std::u16string_view path);
    // Deletes a key that has no subkeys. The toolkit's key itself is never deleted.
    static bool DeleteKey(RegistryHive hive, std::u16string_view path);

    // The same below this key; an empty path opens this key again.
    std::unique_ptr<CRegistryKey> OpenSubKey(std::u16string_view path, bool bWritable) const;
    // Creation below a key needs a writable key.
    std::unique_ptr<CRegistryKey> CreateSubKey(std::u16string_view path) const;

    // The value of that name; kMoreData (and no data) when it holds more than nMaxBytes bytes.
    RegistryResult QueryValue(std::u16string_view name, RegistryValue& value, size_t nMaxBytes) const;
    RegistryResult SetValue(std::u16string_view name, const RegistryValue& value);
    RegistryResult DeleteValue(std::u16string_view name);

    // The name of the subkey at that index, in case-insensitive order; kNotFound past the last.
    RegistryResult SubKeyName(uint32_t nIndex, std::u16string& name) const;
    // Deletes a subkey (a path below this key) that has no subkeys of its own.
    RegistryResult DeleteSubKey(std::u16string_view path);

    bool IsWritable() const { return m_bWritable; }

    struct Store {
        std::string sDirectory;
        unsigned nDirectoryMode = 0;
        unsigned nFileMode = 0;
    };

private:
    CRegistryKey(Store store, std::vector<std::string> fileNames, bool bWritable);

    std::string Directory() const;
    std::unique_ptr<CRegistryKey> Resolve(const std::vector<std::u16string>& names, bool bCreate,
                                          bool bWritable) const;

    Store m_Store;
    std::vector<std::string> m_FileNames;  // escaped names of the directories below the store's
    bool m_bWritable;
};

}  // namespace QRX::platform
