#pragma once

// Persistent preferences in two stores, machine-wide and per-user, each holding the key
// "Software\KESTO\Tessary" of the file-backed registry (platform/registry_store.h).
//
// The store classes lock themselves: a key opened from a store keeps that store's recursive lock until
// the key is destroyed, so one thread may hold several keys of a store while every other thread waits.
// The flat functions lock the store for the whole call and work on the store's current key, or, when
// there is none, on the store's own key opened for that call alone.
//
// Flat codes: 0 success; 44 before QRXPrefsInit (and after QRXPrefsShutdown) and when a store already
// has a current key; 39 when a value is absent or of another type, when an argument is null, when a
// set or delete fails and when the store is missing; 40 (store missing) and 37 (key cannot be opened
// or created) from the key functions. Getters leave their out argument unchanged on failure.
// Narrow names and paths are decoded by the narrow-text rule, a null narrow name being the unnamed
// value; a null wide name gives 39; a null path is the store's own key. Strings come back as UTF-8
// copies from QRXStrDup (free with QRXMemFree) and go in as narrow text, in the W forms too.

#include <cstdint>
#include <memory>

#include "platform/registry_store.h"
#include "runtime/error_codes.h"
#include "runtime/mutex.h"
#include "runtime/wide_text.h"

namespace QRX {

// A store of preferences. Its lock guards the store and every key opened from it.
class CPrefs : public CMutex {
public:
    class CKey;

    CPrefs() = default;
    ~CPrefs() override = default;

    // Locks the store and opens the key of a path relative to the hive. On success the lock stays held
    // until the key is destroyed; on failure it is released and null returned.
    virtual std::unique_ptr<CKey> OpenKey(const CWideText& path, bool bCreate, bool bReadOnly) = 0;
    // Deletes a key that has no subkeys; true on success.
    virtual bool DeleteKey(const CWideText& path) = 0;
};

// An open key with typed values. The getters set the out value to the default when they fail.
class CPrefs::CKey {
public:
    // pPrefs: the store whose lock this key holds (released once when the key is destroyed), or null
    // for a key opened from another key. The name is the last component of the path it was opened
    // with.
    CKey(CPrefs* pPrefs, const CWideText& name);
    virtual ~CKey();
    CKey(const CKey&) = delete;
    CKey& operator=(const CKey&) = delete;

    virtual bool GetBoolean(const CWideText& name, bool& bValue, bool bDefault) = 0;
    virtual bool GetDouble(const CWideText& name, double& dValue, double dDefault) = 0;
    virtual bool GetInt(const CWideText& name, int32_t& nValue, int32_t nDefault) = 0;
    virtual bool GetString(const CWideText& name, CWideText& value, const CWideText& defaultValue) = 0;
    virtual bool SetBoolean(const CWideText& name, bool bValue) = 0;
    virtual bool SetDouble(const CWideText& name, double dValue) = 0;
    virtual bool SetInt(const CWideText& name, int32_t nValue) = 0;
    virtual bool SetString(const CWideText& name, const CWideText& value) = 0;
    virtual bool DeleteValue(const CWideText& name) = 0;
    // With bRecursive, the subkeys of the subkey go first, depth first.
    virtual bool DeleteSubKey(const CWideText& name, bool bRecursive) = 0;
    // Keys opened from a key hold no lock; the caller owns them.
    virtual std::unique_ptr<CKey> OpenSubKey(const CWideText& path, bool bCreate, bool bReadOnly) = 0;
    // Enumeration in case-insensitive order of the names; each subkey opens for reading and writing.
    virtual std::unique_ptr<CKey> FirstSubKey() = 0;
    virtual std::unique_ptr<CKey> NextSubKey() = 0;

    virtual const CWideText& GetName() const { return m_Name; }

    // The name of the key opened with `path`: one trailing backslash dropped, then everything up to
    // the last remaining backslash ("A\B\" gives "B").
    static CWideText NameOfPath(const CWideText& path);

private:
    CPrefs* m_pPrefs;
    CWideText m_Name;
};

// The store over one hive of the file-backed registry.
class CPrefsWin : public CPrefs {
public:
    static constexpr int32_t kMachine = 0;  // machine-wide store
    static constexpr int32_t kUser = 1;     // per-user store

    class CKeyWin;

    // Makes sure the store's own key exists; when it cannot be created (a machine store that only root
    // may write) the store exists all the same.
    explicit CPrefsWin(int32_t nKind);

    std::unique_ptr<CKey> OpenKey(const CWideText& path, bool bCreate, bool bReadOnly) override;
    bool DeleteKey(const CWideText& path) override;

    int32_t GetKind() const { return m_nKind; }

private:
    int32_t m_nKind;
};

class CPrefsWin::CKeyWin : public CPrefs::CKey {
public:
    CKeyWin(CPrefs* pPrefs, const CWideText& name, std::unique_ptr<platform::CRegistryKey> hKey);
    ~CKeyWin() override;

    bool GetBoolean(const CWideText& name, bool& bValue, bool bDefault) override;
    bool GetDouble(const CWideText& name, double& dValue, double dDefault) override;
    bool GetInt(const CWideText& name, int32_t& nValue, int32_t nDefault) override;
    bool GetString(const CWideText& name, CWideText& value, const CWideText& defaultValue) override;
    bool SetBoolean(const CWideText& name, bool bValue) override;
    bool SetDouble(const CWideText& name, double dValue) override;
    bool SetInt(const CWideText& name, int32_t nValue) override;
    bool SetString(const CWideText& name, const CWideText& value) override;
    bool DeleteValue(const CWideText& name) override;
    bool DeleteSubKey(const CWideText& name, bool bRecursive) override;
    std::unique_ptr<CKey> OpenSubKey(const CWideText& path, bool bCreate, bool bReadOnly) override;
    std::unique_ptr<CKey> FirstSubKey() override;
    std::unique_ptr<CKey> NextSubKey() override;

private:
    std::unique_ptr<platform::CRegistryKey> m_hKey;
    int32_t m_nIndex = -1;
};

}  // namespace QRX

// The path of the stores' own key.
inline constexpr char16_t QRXPrefsRootKeyPath[] = u"Software\\KESTO\\Tessary";

// Deletes a subkey (a path below the key) that has no subkeys of its own; true on success. Fails for a
// key opened for reading only.
bool QRXRegDeleteSubKey(QRX::platform::CRegistryKey* hKey, const char16_t* pszSubKey);

// ---- Lifecycle -------------------------------------------------------------------------------------

// Creates the machine store, then the user store; later calls do nothing until QRXPrefsShutdown.
void QRXPrefsInit();
// Marks the layer uninitialised, closes a current key still open in either store (releasing its lock),
// then deletes the stores, machine first.
void QRXPrefsShutdown();
// As the second half of QRXPrefsShutdown, leaving the layer initialised with no stores.
void QRXPrefsReleaseStores();
QRX::CPrefsWin* QRXPrefsGetMachineStore();
QRX::CPrefsWin* QRXPrefsGetUserStore();

// ---- Current keys ----------------------------------------------------------------------------------

// nStore: QRX::CPrefsWin::kMachine or kUser (anything else is a missing store). Makes the key of the
// path the store's current key, which keeps the store locked until the matching close.
[[nodiscard]] QRXError QRXPrefsOpenKeyW(int32_t nStore, const char16_t* pszPath, bool bCreate, bool bReadOnly);
[[nodiscard]] QRXError QRXPrefsOpenKey(int32_t nStore, const char* pszPath, bool bCreate, bool bReadOnly);

// Create and open for writing.
[[nodiscard]] QRXError QRXPrefsMachineCreateKey(const char* pszPath);
[[nodiscard]] QRXError QRXPrefsMachineCreateKeyW(const char16_t* pszPath);
[[nodiscard]] QRXError QRXPrefsUserCreateKey(const char* pszPath);
[[nodiscard]] QRXError QRXPrefsUserCreateKeyW(const char16_t* pszPath);
// Open an existing key for writing.
[[nodiscard]] QRXError QRXPrefsUserOpenKey(const char* pszPath);
[[nodiscard]] QRXError QRXPrefsUserOpenKeyW(const char16_t* pszPath);
// Open an existing key for reading only (the machine store's plain openers too).
[[nodiscard]] QRXError QRXPrefsUserOpenKeyReadOnly(const char* pszPath);
[[nodiscard]] QRXError QRXPrefsUserOpenKeyReadOnlyW(const char16_t* pszPath);
[[nodiscard]] QRXError QRXPrefsMachineOpenKeyReadOnly(const char* pszPath);
[[nodiscard]] QRXError QRXPrefsMachineOpenKeyReadOnlyW(const char16_t* pszPath);
[[nodiscard]] QRXError QRXPrefsMachineOpenKey(const char* pszPath);
[[nodiscard]] QRXError QRXPrefsMachineOpenKeyW(const char16_t* pszPath);

// Close the store's current key, if any.
void QRXPrefsMachineCloseKey();
void QRXPrefsUserCloseKey();

// ---- Values of the current key ---------------------------------------------------------------------

[[nodiscard]] QRXError QRXPrefsMachineGetInt(const char* pszName, int32_t* pnValue);
[[nodiscard]] QRXError QRXPrefsMachineGetIntW(const char16_t* pszName, int32_t* pnValue);
[[nodiscard]] QRXError QRXPrefsMachineGetDouble(const char* pszName, double* pdValue);
[[nodiscard]] QRXError QRXPrefsMachineGetDoubleW(const char16_t* pszName, double* pdValue);
[[nodiscard]] QRXError QRXPrefsMachineGetBoolean(const char* pszName, bool* pbValue);
[[nodiscard]] QRXError QRXPrefsMachineGetBooleanW(const char16_t* pszName, bool* pbValue);
[[nodiscard]] QRXError QRXPrefsMachineGetString(const char* pszName, char** ppszValue);
[[nodiscard]] QRXError QRXPrefsMachineGetStringW(const char16_t* pszName, char** ppszValue);
[[nodiscard]] QRXError QRXPrefsMachineSetInt(const char* pszName, int32_t nValue);
[[nodiscard]] QRXError QRXPrefsMachineSetIntW(const char16_t* pszName, int32_t nValue);
[[nodiscard]] QRXError QRXPrefsMachineSetDouble(const char* pszName, double dValue);
[[nodiscard]] QRXError QRXPrefsMachineSetDoubleW(const char16_t* pszName, double dValue);
[[nodiscard]] QRXError QRXPrefsMachineSetBoolean(const char* pszName, bool bValue);
[[nodiscard]] QRXError QRXPrefsMachineSetBooleanW(const char16_t* pszName, bool bValue);
[[nodiscard]] QRXError QRXPrefsMachineSetString(const char* pszName, const char* pszValue);
[[nodiscard]] QRXError QRXPrefsMachineSetStringW(const char16_t* pszName, const char* pszValue);
[[nodiscard]] QRXError QRXPrefsMachineDeleteValue(const char* pszName);
[[nodiscard]] QRXError QRXPrefsMachineDeleteValueW(const char16_t* pszName);

[[nodiscard]] QRXError QRXPrefsUserGetInt(const char* pszName, int32_t* pnValue);
[[nodiscard]] QRXError QRXPrefsUserGetIntW(const char16_t* pszName, int32_t* pnValue);
[[nodiscard]] QRXError QRXPrefsUserGetDouble(const char* pszName, double* pdValue);
[[nodiscard]] QRXError QRXPrefsUserGetDoubleW(const char16_t* pszName, double* pdValue);
[[nodiscard]] QRXError QRXPrefsUserGetBoolean(const char* pszName, bool* pbValue);
[[nodiscard]] QRXError QRXPrefsUserGetBooleanW(const char16_t* pszName, bool* pbValue);
[[nodiscard]] QRXError QRXPrefsUserGetString(const char* pszName, char** ppszValue);
[[nodiscard]] QRXError QRXPrefsUserGetStringW(const char16_t* pszName, char** ppszValue);
[[nodiscard]] QRXError QRXPrefsUserSetInt(const char* pszName, int32_t nValue);
[[nodiscard]] QRXError QRXPrefsUserSetIntW(const char16_t* pszName, int32_t nValue);
[[nodiscard]] QRXError QRXPrefsUserSetDouble(const char* pszName, double dValue);
[[nodiscard]] QRXError QRXPrefsUserSetDoubleW(const char16_t* pszName, double dValue);
[[nodiscard]] QRXError QRXPrefsUserSetBoolean(const char* pszName, bool bValue);
[[nodiscard]] QRXError QRXPrefsUserSetBooleanW(const char16_t* pszName, bool bValue);
[[nodiscard]] QRXError QRXPrefsUserSetString(const char* pszName, const char* pszValue);
[[nodiscard]] QRXError QRXPrefsUserSetStringW(const char16_t* pszName, const char* pszValue);
[[nodiscard]] QRXError QRXPrefsUserDeleteValue(const char* pszName);
[[nodiscard]] QRXError QRXPrefsUserDeleteValueW(const char16_t* pszName);

// ---- Values by key path ----------------------------------------------------------------------------
// bMachine: true for the machine store, false for the user store. Each opens the key of the path as
// the store's current key (readers for reading only, writers and DeleteValueAt for writing), does the
// matching current-key operation and closes the key again.

[[nodiscard]] QRXError QRXPrefsReadInt(bool bMachine, const char* pszPath, const char* pszName, int32_t* pnValue);
[[nodiscard]] QRXError QRXPrefsReadIntW(bool bMachine, const char16_t* pszPath, const char16_t* pszName,
                                        int32_t* pnValue);
[[nodiscard]] QRXError QRXPrefsReadDouble(bool bMachine, const char* pszPath, const char* pszName, double* pdValue);
[[nodiscard]] QRXError QRXPrefsReadDoubleW(bool bMachine, const char16_t* pszPath, const char16_t* pszName,
                                           double* pdValue);
[[nodiscard]] QRXError QRXPrefsReadBoolean(bool bMachine, const char* pszPath, const char* pszName, bool* pbValue);
[[nodiscard]] QRXError QRXPrefsReadBooleanW(bool bMachine, const char16_t* pszPath, const char16_t* pszName,
                                            bool* pbValue);
[[nodiscard]] QRXError QRXPrefsReadString(bool bMachine, const char* pszPath, const char* pszName, char** ppszValue);
[[nodiscard]] QRXError QRXPrefsReadStringW(bool bMachine, const char16_t* pszPath, const char16_t* pszName,
                                           char** ppszValue);
[[nodiscard]] QRXError QRXPrefsWriteInt(bool bMachine, const char* pszPath, const char* pszName, int32_t nValue);
[[nodiscard]] QRXError QRXPrefsWriteIntW(bool bMachine, const char16_t* pszPath, const char16_t* pszName,
                                         int32_t nValue);
[[nodiscard]] QRXError QRXPrefsWriteDouble(bool bMachine, const char* pszPath, const char* pszName, double dValue);
[[nodiscard]] QRXError QRXPrefsWriteDoubleW(bool bMachine, const char16_t* pszPath, const char16_t* pszName,
                                            double dValue);
[[nodiscard]] QRXError QRXPrefsWriteBoolean(bool bMachine, const char* pszPath, const char* pszName, bool bValue);
[[nodiscard]] QRXError QRXPrefsWriteBooleanW(bool bMachine, const char16_t* pszPath, const char16_t* pszName,
                                             bool bValue);
[[nodiscard]] QRXError QRXPrefsWriteString(bool bMachine, const char* pszPath, const char* pszName,
                                           const char* pszValue);
[[nodiscard]] QRXError QRXPrefsWriteStringW(bool bMachine, const char16_t* pszPath, const char16_t* pszName,
                                            const char* pszValue);
[[nodiscard]] QRXError QRXPrefsDeleteValueAt(bool bMachine, const char* pszPath, const char* pszName);
[[nodiscard]] QRXError QRXPrefsDeleteValueAtW(bool bMachine, const char16_t* pszPath, const char16_t* pszName);
