/*
 * Keeps preferences in the registry through two stores, one per hive, and gives them a flat C
 * interface. Each CPrefsWin store opens keys with its lock taken: a top-level key keeps that lock
 * until it is destroyed, and subkeys opened from it do not hold the lock. CKeyWin stores values by
 * registry type: ints as four-byte DWORDs, strings as zero-terminated UTF-16, doubles as formatted
 * text and booleans as ints. The flat layer keeps process-wide state with at most one current key
 * per store. A call works on that current key, or on the store's root key opened for that call
 * alone. QRXPrefsInit must run before any call, and QRXPrefsShutdown releases both stores.
 */
#include "runtime/preferences.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "runtime/format_engine.h"
#include "runtime/memory.h"
#include "runtime/wide_scan.h"

using QRX::CPrefs;
using QRX::CPrefsWin;
using QRX::CWideText;
using QRX::platform::CRegistryKey;
using QRX::platform::RegistryResult;
using QRX::platform::RegistryValue;

namespace {

// The registry query buffer of a string: 2600 UTF-16 units, its terminating zero included.
constexpr size_t kStringBufferBytes = 5200;
// "%lf" of the largest double needs 317 characters; a shorter buffer would cut it and store another
// number.
constexpr size_t kDoubleTextUnits = 512;

// Views the text up to its first zero unit, so a text with an embedded zero ends there.
std::u16string_view Units(const CWideText& text)
{
    return std::u16string_view(text.c_str());
}

// Deletes every subkey below `name`, depth first.
bool DeleteSubKeysOf(CRegistryKey& parent, std::u16string_view name)
{
    // Opened writable because each child below it is deleted, and a missing key fails the whole
    // deletion.
    const std::unique_ptr<CRegistryKey> key = parent.OpenSubKey(name, true);
    if (!key)
        return false;
    std::u16string child;
    // Always asks for index 0, because deleting a child moves the next one to index 0. The loop
    // ends when the key has no child left.
    while (key->SubKeyName(0, child) == RegistryResult::kOk) {
        if (!DeleteSubKeysOf(*key, child) || key->DeleteSubKey(child) != RegistryResult::kOk)
            return false;
    }
    return true;
}

}  // namespace

namespace QRX {

// ---- CPrefs::CKey ------------------------------------------------------------------------------------

CPrefs::CKey::CKey(CPrefs* pPrefs, const CWideText& name) : m_pPrefs(pPrefs), m_Name(name) {}

// Only a key that was given a store releases that store's lock. Subkeys get null and leave the
// lock alone.
CPrefs::CKey::~CKey()
{
    if (m_pPrefs)
        m_pPrefs->Unlock();
}

// Drops one trailing backslash and then keeps the part after the last backslash. For example,
// "A\B\C\" gives "C" and "C" gives "C"; an empty path gives empty text.
CWideText CPrefs::CKey::NameOfPath(const CWideText& path)
{
    std::u16string_view name = Units(path);
    if (!name.empty() && name.back() == u'\\')
        name.remove_suffix(1);
    const size_t separator = name.rfind(u'\\');
    if (separator != std::u16string_view::npos)
        name.remove_prefix(separator + 1);
    return CWideText(std::u16string(name));
}

// ---- CPrefsWin ---------------------------------------------------------------------------------------

namespace {

platform::RegistryHive HiveOf(int32_t nKind)
{
    // Every kind other than kMachine maps to the current-user hive.
    return nKind == CPrefsWin::kMachine ? platform::RegistryHive::kLocalMachine : platform::RegistryHive::kCurrentUser;
}

}  // namespace

CPrefsWin::CPrefsWin(int32_t nKind) : m_nKind(nKind)
{
    // Opening with create makes sure the store's key exists; the key closes (and unlocks) at once.
    try {
        // Any exception is swallowed, so a failure to create the root key does not stop the store
        // from being built.
        CPrefsWin::OpenKey(CWideText(QRXPrefsRootKeyPath), true, false);
    } catch (...) {
    }
}

std::unique_ptr<CPrefs::CKey> CPrefsWin::OpenKey(const CWideText& path, bool bCreate, bool bReadOnly)
{
    // On success the returned key owns this lock and releases it in its destructor. Every other
    // path must reach the Unlock below.
    Lock();
    try {
        const platform::RegistryHive hive = HiveOf(m_nKind);
        // The key is opened writable unless read-only is asked for. It is created only if opening
        // fails and bCreate is set.
        std::unique_ptr<CRegistryKey> hKey = CRegistryKey::Open(hive, Units(path), !bReadOnly);
        if (!hKey && bCreate)
            hKey = CRegistryKey::Create(hive, Units(path));
        // The key is named after the last part of the path, as NameOfPath gives it.
        if (hKey)
            return std::make_unique<CKeyWin>(this, CKey::NameOfPath(path), std::move(hKey));
    } catch (...) {
    }
    // Reached when no key was found or an exception was thrown, including one from make_unique.
    // Either way the lock is released.
    Unlock();
    return nullptr;
}

bool CPrefsWin::DeleteKey(const CWideText& path)
{
    // The guard holds the store's lock only for the length of this deletion.
    CMutexLock lock(this);
    return CRegistryKey::DeleteKey(HiveOf(m_nKind), Units(path));
}

// ---- CPrefsWin::CKeyWin ------------------------------------------------------------------------------

CPrefsWin::CKeyWin::CKeyWin(CPrefs* pPrefs, const CWideText& name, std::unique_ptr<CRegistryKey> hKey)
    : CKey(pPrefs, name), m_hKey(std::move(hKey))
{
}

// The handle closes with the member, before the base destructor releases the store.
CPrefsWin::CKeyWin::~CKeyWin() = default;

bool CPrefsWin::CKeyWin::GetInt(const CWideText& name, int32_t& nValue, int32_t nDefault)
{
    try {
        RegistryValue value;
        // A size limit of 4 bytes fits a DWORD and nothing larger.
        if (m_hKey->QueryValue(Units(name), value, 4) == RegistryResult::kOk &&
            value.nType == platform::kRegistryDword && value.data.size() == 4) {
            const auto& d = value.data;
            // The value is stored little-endian. For example, bytes 01 00 00 80 give 0x80000001,
            // which is -2147483647.
            nValue = static_cast<int32_t>(static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8) |
                                          (static_cast<uint32_t>(d[2]) << 16) | (static_cast<uint32_t>(d[3]) << 24));
            return true;
        }
    } catch (...) {
    }
    nValue = nDefault;
    return false;
}

bool CPrefsWin::CKeyWin::GetBoolean(const CWideText& name, bool& bValue, bool bDefault)
{
    int32_t nValue = 0;
    // Any nonzero stored int counts as true: 2 reads as true and 0 as false.
    if (GetInt(name, nValue, 0)) {
        bValue = nValue != 0;
        return true;
    }
    bValue = bDefault;
    return false;
}

bool CPrefsWin::CKeyWin::GetString(const CWideText& name, CWideText& value, const CWideText& defaultValue)
{
    try {
        RegistryValue stored;
        // The query is limited to kStringBufferBytes, which is 2600 units. Only a string-typed
        // value is accepted.
        if (m_hKey->QueryValue(Units(name), stored, kStringBufferBytes) == RegistryResult::kOk &&
            stored.nType == platform::kRegistryString) {
            std::u16string text;
            // Pairs the bytes into little-endian UTF-16 units. The text stops at the first zero
            // unit, and an odd trailing byte is dropped.
            for (size_t i = 0; i + 1 < stored.data.size(); i += 2) {
                const auto unit = static_cast<char16_t>(stored.data[i] | (stored.data[i + 1] << 8));
                if (unit == 0)
                    break;
                text += unit;
            }
            value = CWideText(text);
            return true;
        }
        // The default is set only when the query ran without throwing. After an exception, value
        // is left as it was.
        value = defaultValue;
    } catch (...) {
    }
    return false;
}

bool CPrefsWin::CKeyWin::GetDouble(const CWideText& name, double& dValue, double dDefault)
{
    try {
        CWideText text;
        double read = 0;
        // The text must parse as a number. For example, "1.5" reads as 1.5, while "abc", or a
        // value that is not a string, gives the default.
        if (GetString(name, text, CWideText()) && QRXswscanf(text.c_str(), u"%lf", &read) == 1) {
            dValue = read;
            return true;
        }
    } catch (...) {
    }
    dValue = dDefault;
    return false;
}

bool CPrefsWin::CKeyWin::SetInt(const CWideText& name, int32_t nValue)
{
    try {
        // Reinterpreting the value as unsigned makes the shifts well defined for negative values.
        // For example, -1 is stored as FF FF FF FF.
        const auto bits = static_cast<uint32_t>(nValue);
        RegistryValue value;
        value.nType = platform::kRegistryDword;
        // Least significant byte first, which is the order GetInt reassembles.
        value.data = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
                      static_cast<uint8_t>(bits >> 24)};
        return m_hKey->SetValue(Units(name), value) == RegistryResult::kOk;
    } catch (...) {
        return false;
    }
}

bool CPrefsWin::CKeyWin::SetBoolean(const CWideText& name, bool bValue)
{
    // True is stored as the DWORD 1, so GetInt on the same name reads 1.
    return SetInt(name, bValue ? 1 : 0);
}

bool CPrefsWin::CKeyWin::SetString(const CWideText& name, const CWideText& text)
{
    try {
        RegistryValue value;
        value.nType = platform::kRegistryString;
        // Each unit is written low byte first. For example, "ab" becomes 61 00 62 00 and then the
        // 00 00 terminator, 6 bytes in all.
        for (char16_t unit : Units(text)) {
            value.data.push_back(static_cast<uint8_t>(unit));
            value.data.push_back(static_cast<uint8_t>(unit >> 8));
        }
        // The two zero bytes end the string on disk, and GetString stops reading at them.
        value.data.push_back(0);
        value.data.push_back(0);
        return m_hKey->SetValue(Units(name), value) == RegistryResult::kOk;
    } catch (...) {
        return false;
    }
}

bool CPrefsWin::CKeyWin::SetDouble(const CWideText& name, double dValue)
{
    try {
        char16_t text[kDoubleTextUnits];
        // The double is stored as "%lf" text, so GetDouble reads it back by parsing. By printf
        // rules "%lf" keeps six decimals, so 0.1234567 is stored as "0.123457".
        detail::Format(text, kDoubleTextUnits, u"%lf", dValue);
        return SetString(name, CWideText(text));
    } catch (...) {
        return false;
    }
}

bool CPrefsWin::CKeyWin::DeleteValue(const CWideText& name)
{
    return m_hKey->DeleteValue(Units(name)) == RegistryResult::kOk;
}

bool CPrefsWin::CKeyWin::DeleteSubKey(const CWideText& name, bool bRecursive)
{
    try {
        // A key opened read-only refuses the whole deletion before anything is touched.
        if (!m_hKey->IsWritable())
            return false;
        // For a recursive delete the descendants go first, because the named subkey can be deleted
        // only once it has no children.
        if (bRecursive && !DeleteSubKeysOf(*m_hKey, Units(name)))
            return false;
        return QRXRegDeleteSubKey(m_hKey.get(), name.c_str());
    } catch (...) {
        return false;
    }
}

std::unique_ptr<CPrefs::CKey> CPrefsWin::CKeyWin::OpenSubKey(const CWideText& path, bool bCreate, bool bReadOnly)
{
    try {
        // The subkey is opened writable unless read-only is asked for, and created only when
        // opening fails and bCreate is set.
        std::unique_ptr<CRegistryKey> hKey = m_hKey->OpenSubKey(Units(path), !bReadOnly);
        if (!hKey && bCreate)
            hKey = m_hKey->CreateSubKey(Units(path));
        // The subkey gets no store, so it never takes part in the store's lock.
        if (hKey)
            return std::make_unique<CKeyWin>(nullptr, NameOfPath(path), std::move(hKey));
    } catch (...) {
    }
    return nullptr;
}

std::unique_ptr<CPrefs::CKey> CPrefsWin::CKeyWin::FirstSubKey()
{
    // Starts at -1 so that the first NextSubKey asks for index 0.
    m_nIndex = -1;
    return NextSubKey();
}

std::unique_ptr<CPrefs::CKey> CPrefsWin::CKeyWin::NextSubKey()
{
    try {
        // Stops at INT32_MAX so that the increment below cannot overflow.
        if (m_nIndex == INT32_MAX)
            return nullptr;
        ++m_nIndex;
        std::u16string name;
        // Enumeration ends at the first index the registry cannot name.
        if (m_hKey->SubKeyName(static_cast<uint32_t>(m_nIndex), name) != RegistryResult::kOk)
            return nullptr;
        // Each enumerated child is opened writable and never created. A child that fails to open
        // also ends the walk with null.
        return OpenSubKey(CWideText(name), false, false);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace QRX

bool QRXRegDeleteSubKey(CRegistryKey* hKey, const char16_t* pszSubKey)
{
    // A null key or a null name gives false without reaching the registry.
    return hKey && pszSubKey && hKey->DeleteSubKey(pszSubKey) == RegistryResult::kOk;
}

// ---- The flat interface ------------------------------------------------------------------------------

namespace {

constexpr int32_t kMachine = CPrefsWin::kMachine;
constexpr int32_t kUser = CPrefsWin::kUser;

// The layer's process-wide state. The flag and the store pointers change only in QRXPrefsInit,
// QRXPrefsShutdown and QRXPrefsReleaseStores; each current-key slot is touched only under its store's
// lock. Never destroyed, so that nothing runs at exit against stores a host never shut down.
struct PrefsState {
    // Serialises Init, Shutdown and ReleaseStores against each other.
    std::mutex lifecycle;
    std::atomic<bool> bInitialised{false};
    // Indexed by store kind, so each kind used here must be index 0 or 1.
    std::atomic<CPrefsWin*> stores[2] = {nullptr, nullptr};
    // The current key of each store, also indexed by kind. While a slot is filled, its key keeps
    // the lock that OpenKey took on that store.
    std::unique_ptr<CPrefs::CKey> currentKeys[2];
};

PrefsState& State()
{
    // Allocated on first use and never deleted, as the comment on PrefsState requires.
    static PrefsState& state = *new PrefsState;
    return state;
}

bool IsInitialised()
{
    // A relaxed load, because the flag is written only under the lifecycle lock.
    return State().bInitialised.load(std::memory_order_relaxed);
}

CPrefsWin* StoreOf(int32_t nKind)
{
    // Null after the stores are released, or if a store could not be allocated.
    return State().stores[nKind].load(std::memory_order_relaxed);
}

// A name or path argument from either front end: a null narrow text is the empty text, a null wide
// one is missing. Conversion waits until the call is inside its exception guard.
struct TextArgument {
    const char* pszNarrow = nullptr;
    const char16_t* pszWide = nullptr;
    bool bWide = false;

    // Only a wide argument can be missing. A null narrow argument still gives text.
    bool Missing() const { return bWide && !pszWide; }
    CWideText Text() const { return bWide ? CWideText(pszWide) : CWideText(pszNarrow); }
};

TextArgument Arg(const char* psz)
{
    return {psz, nullptr, false};
}

TextArgument Arg(const char16_t* psz)
{
    return {nullptr, psz, true};
}

// No exception leaves the flat interface.
template <typename Body>
QRXError Guarded(Body&& body)
{
    // Maps bad_alloc to out-of-memory and every other exception to QRX_ERROR_UNKNOWN.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QRX_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return QRX_ERROR_UNKNOWN;
    }
}

// A null path is the store's own key.
QRXError OpenCurrentKey(int32_t nKind, const TextArgument& path, bool bCreate, bool bReadOnly)
{
    return Guarded([&] {
        // Checks run in order: a layer that is not initialised gives UNKNOWN, and an unknown kind
        // or a missing store gives TYPE_MISMATCH.
        if (!IsInitialised())
            return QRX_ERROR_UNKNOWN;
        if (nKind != kMachine && nKind != kUser)
            return QRX_ERROR_REGISTRY_TYPE_MISMATCH;
        CPrefsWin* pStore = StoreOf(nKind);
        if (!pStore)
            return QRX_ERROR_REGISTRY_TYPE_MISMATCH;
        QRX::CMutexLock lock(pStore);
        std::unique_ptr<CPrefs::CKey>& current = State().currentKeys[nKind];
        // Only one current key is allowed per store. A second open before closing the first fails
        // with UNKNOWN and leaves the first key open.
        if (current)
            return QRX_ERROR_UNKNOWN;
        // A null path in either width opens the store's root key, QRXPrefsRootKeyPath.
        const bool bRoot = path.bWide ? !path.pszWide : !path.pszNarrow;
        current = pStore->OpenKey(bRoot ? CWideText(QRXPrefsRootKeyPath) : path.Text(), bCreate, bReadOnly);
        // Any failure to open reports the local-machine error code, even for the user store.
        return current ? QRX_ERROR_NONE : QRX_ERROR_INVALID_LOCAL_MACHINE_KEY;
    });
}

void CloseCurrentKey(int32_t nKind)
{
    CPrefsWin* pStore = StoreOf(nKind);
    if (!pStore)
        return;
    QRX::CMutexLock lock(pStore);
    // Destroying the key releases the store lock that OpenKey took.
    State().currentKeys[nKind].reset();
}

// Runs `operation` on the store's current key, or on the store's own key opened for this call alone.
// `operation` returns the call's code.
template <typename Operation>
QRXError WithCurrentKey(int32_t nKind, bool bWrite, bool bArgumentsPresent, Operation&& operation)
{
    return Guarded([&] {
        // A layer that is not initialised gives UNKNOWN. A missing store or a missing argument
        // gives REGISTRY_QUERY before anything is opened.
        if (!IsInitialised())
            return QRX_ERROR_UNKNOWN;
        CPrefsWin* pStore = StoreOf(nKind);
        if (!pStore || !bArgumentsPresent)
            return QRX_ERROR_REGISTRY_QUERY;
        QRX::CMutexLock lock(pStore);
        CPrefs::CKey* pKey = State().currentKeys[nKind].get();
        // Declared after the lock, so it is destroyed first, releasing its own lock before the
        // guard unlocks.
        std::unique_ptr<CPrefs::CKey> callKey;
        if (!pKey) {
            // The per-call root key is writable only for writes and is never created. A missing
            // root gives INVALID_LOCAL_MACHINE_KEY.
            callKey = pStore->OpenKey(CWideText(QRXPrefsRootKeyPath), false, !bWrite);
            if (!callKey)
                return QRX_ERROR_INVALID_LOCAL_MACHINE_KEY;
            pKey = callKey.get();
        }
        return operation(*pKey);
    });
}

QRXError Succeeded(bool bSuccess)
{
    // A false result from the key maps to REGISTRY_QUERY.
    return bSuccess ? QRX_ERROR_NONE : QRX_ERROR_REGISTRY_QUERY;
}

QRXError GetInt(int32_t nKind, const TextArgument& name, int32_t* pnValue)
{
    // Reads never create anything. The output is written only on success, so on failure *pnValue
    // keeps its old value.
    return WithCurrentKey(nKind, false, !name.Missing() && pnValue, [&](CPrefs::CKey& key) {
        int32_t nValue = 0;
        if (!key.GetInt(name.Text(), nValue, 0))
            return QRX_ERROR_REGISTRY_QUERY;
        *pnValue = nValue;
        return QRX_ERROR_NONE;
    });
}

QRXError GetDouble(int32_t nKind, const TextArgument& name, double* pdValue)
{
    return WithCurrentKey(nKind, false, !name.Missing() && pdValue, [&](CPrefs::CKey& key) {
        double dValue = 0;
        if (!key.GetDouble(name.Text(), dValue, 0))
            return QRX_ERROR_REGISTRY_QUERY;
        *pdValue = dValue;
        return QRX_ERROR_NONE;
    });
}

QRXError GetBoolean(int32_t nKind, const TextArgument& name, bool* pbValue)
{
    return WithCurrentKey(nKind, false, !name.Missing() && pbValue, [&](CPrefs::CKey& key) {
        bool bValue = false;
        if (!key.GetBoolean(name.Text(), bValue, false))
            return QRX_ERROR_REGISTRY_QUERY;
        *pbValue = bValue;
        return QRX_ERROR_NONE;
    });
}

QRXError GetString(int32_t nKind, const TextArgument& name, char** ppszValue)
{
    return WithCurrentKey(nKind, false, !name.Missing() && ppszValue, [&](CPrefs::CKey& key) {
        CWideText value;
        if (!key.GetString(name.Text(), value, CWideText()))
            return QRX_ERROR_REGISTRY_QUERY;
        // The UTF-8 copy becomes the caller's, and it is stored only after the copy succeeds.
        char* pszCopy = QRXStrDup(value.ToUtf8());
        if (!pszCopy)
            return QRX_ERROR_OUT_OF_MEMORY;
        *ppszValue = pszCopy;
        return QRX_ERROR_NONE;
    });
}

QRXError SetInt(int32_t nKind, const TextArgument& name, int32_t nValue)
{
    return WithCurrentKey(nKind, true, !name.Missing(),
                          [&](CPrefs::CKey& key) { return Succeeded(key.SetInt(name.Text(), nValue)); });
}

QRXError SetDouble(int32_t nKind, const TextArgument& name, double dValue)
{
    return WithCurrentKey(nKind, true, !name.Missing(),
                          [&](CPrefs::CKey& key) { return Succeeded(key.SetDouble(name.Text(), dValue)); });
}

QRXError SetBoolean(int32_t nKind, const TextArgument& name, bool bValue)
{
    // Stored as the int 1 or 0, the same as CKeyWin::SetBoolean.
    return WithCurrentKey(nKind, true, !name.Missing(),
                          [&](CPrefs::CKey& key) { return Succeeded(key.SetInt(name.Text(), bValue ? 1 : 0)); });
}

QRXError SetString(int32_t nKind, const TextArgument& name, const char* pszValue)
{
    // A null value counts as a missing argument and gives REGISTRY_QUERY.
    return WithCurrentKey(nKind, true, !name.Missing() && pszValue, [&](CPrefs::CKey& key) {
        return Succeeded(key.SetString(name.Text(), CWideText(pszValue)));
    });
}

QRXError DeleteValue(int32_t nKind, const TextArgument& name)
{
    return WithCurrentKey(nKind, true, !name.Missing(),
                          [&](CPrefs::CKey& key) { return Succeeded(key.DeleteValue(name.Text())); });
}

// Opens the key of the path as the store's current key for one current-key operation, holding the
// store's lock throughout so that no other thread's key slips in between.
template <typename Operation>
QRXError AtPath(bool bMachine, const TextArgument& path, bool bWrite, Operation&& operation)
{
    return Guarded([&] {
        // The inner calls take an int kind, so the bool becomes kMachine or kUser here.
        const int32_t nKind = bMachine ? kMachine : kUser;
        // With the layer not initialised, the store is null and OpenCurrentKey reports UNKNOWN.
        CPrefsWin* pStore = IsInitialised() ? StoreOf(nKind) : nullptr;
        QRX::CMutexLock lock(pStore);
        // The path's key is never created, and it is read-only unless the call writes. While a
        // current key is already open for this store, this returns UNKNOWN.
        const QRXError eOpened = OpenCurrentKey(nKind, path, false, !bWrite);
        if (eOpened != QRX_ERROR_NONE)
            return eOpened;
        // The operation finds the path's key as the current key and does not open the root.
        const QRXError eResult = operation(nKind);
        // The key is closed before the result is returned, whether the operation succeeded or not.
        CloseCurrentKey(nKind);
        return eResult;
    });
}

}  // namespace

// ---- Lifecycle -------------------------------------------------------------------------------------

namespace {

// Closes the current keys, then deletes the stores, machine first. The caller holds the lifecycle lock.
void ReleaseStores(PrefsState& state)
{
    // The keys go before the stores, because each key's destructor unlocks its store and must not
    // reach a deleted one.
    CloseCurrentKey(kMachine);
    CloseCurrentKey(kUser);
    // Exchanging the pointer for null first means that StoreOf returns null from then on.
    for (int32_t nKind : {kMachine, kUser})
        delete state.stores[nKind].exchange(nullptr);
}

}  // namespace

void QRXPrefsInit()
{
    PrefsState& state = State();
    std::lock_guard<std::mutex> guard(state.lifecycle);
    // Does nothing when already initialised, so a second Init keeps the existing stores.
    if (state.bInitialised.load(std::memory_order_relaxed))
        return;
    for (int32_t nKind : {kMachine, kUser}) {
        // Without memory for a store the layer still starts; calls on that store report it missing.
        CPrefsWin* pStore = nullptr;
        try {
            pStore = new CPrefsWin(nKind);
        } catch (...) {
        }
        // A store that failed to allocate is recorded as null.
        state.stores[nKind].store(pStore, std::memory_order_relaxed);
    }
    // Set only after both stores are stored.
    state.bInitialised.store(true, std::memory_order_relaxed);
}

void QRXPrefsShutdown()
{
    PrefsState& state = State();
    std::lock_guard<std::mutex> guard(state.lifecycle);
    // The exchange lets only one Shutdown release the stores. A later call returns at once.
    if (!state.bInitialised.exchange(false, std::memory_order_relaxed))
        return;
    ReleaseStores(state);
}

void QRXPrefsReleaseStores()
{
    PrefsState& state = State();
    std::lock_guard<std::mutex> guard(state.lifecycle);
    // Leaves the flag set, so later calls see a missing store, and QRXPrefsInit cannot create new
    // stores until Shutdown clears the flag.
    ReleaseStores(state);
}

CPrefsWin* QRXPrefsGetMachineStore()
{
    // Returns the raw store, which may be null. It is not counted, so it becomes invalid when the
    // stores are released.
    return StoreOf(kMachine);
}

CPrefsWin* QRXPrefsGetUserStore()
{
    return StoreOf(kUser);
}

// ---- Current keys ----------------------------------------------------------------------------------

QRXError QRXPrefsOpenKeyW(int32_t nStore, const char16_t* pszPath, bool bCreate, bool bReadOnly)
{
    // The store number is not checked here. OpenCurrentKey rejects any value other than kMachine
    // or kUser.
    return OpenCurrentKey(nStore, Arg(pszPath), bCreate, bReadOnly);
}

QRXError QRXPrefsOpenKey(int32_t nStore, const char* pszPath, bool bCreate, bool bReadOnly)
{
    return OpenCurrentKey(nStore, Arg(pszPath), bCreate, bReadOnly);
}

QRXError QRXPrefsMachineCreateKey(const char* pszPath)
{
    // Creates the key when it is missing and opens it writable.
    return OpenCurrentKey(kMachine, Arg(pszPath), true, false);
}

QRXError QRXPrefsMachineCreateKeyW(const char16_t* pszPath)
{
    return OpenCurrentKey(kMachine, Arg(pszPath), true, false);
}

QRXError QRXPrefsUserCreateKey(const char* pszPath)
{
    return OpenCurrentKey(kUser, Arg(pszPath), true, false);
}

QRXError QRXPrefsUserCreateKeyW(const char16_t* pszPath)
{
    return OpenCurrentKey(kUser, Arg(pszPath), true, false);
}

QRXError QRXPrefsUserOpenKey(const char* pszPath)
{
    // Opens the key writable but never creates it.
    return OpenCurrentKey(kUser, Arg(pszPath), false, false);
}

QRXError QRXPrefsUserOpenKeyW(const char16_t* pszPath)
{
    return OpenCurrentKey(kUser, Arg(pszPath), false, false);
}

QRXError QRXPrefsUserOpenKeyReadOnly(const char* pszPath)
{
    // Read-only and never created. Writes through this key then fail with REGISTRY_QUERY.
    return OpenCurrentKey(kUser, Arg(pszPath), false, true);
}

QRXError QRXPrefsUserOpenKeyReadOnlyW(const char16_t* pszPath)
{
    return OpenCurrentKey(kUser, Arg(pszPath), false, true);
}

QRXError QRXPrefsMachineOpenKeyReadOnly(const char* pszPath)
{
    return OpenCurrentKey(kMachine, Arg(pszPath), false, true);
}

QRXError QRXPrefsMachineOpenKeyReadOnlyW(const char16_t* pszPath)
{
    return OpenCurrentKey(kMachine, Arg(pszPath), false, true);
}

QRXError QRXPrefsMachineOpenKey(const char* pszPath)
{
    // Uses the same arguments as QRXPrefsMachineOpenKeyReadOnly, so the key opens read-only.
    return OpenCurrentKey(kMachine, Arg(pszPath), false, true);
}

QRXError QRXPrefsMachineOpenKeyW(const char16_t* pszPath)
{
    return OpenCurrentKey(kMachine, Arg(pszPath), false, true);
}

void QRXPrefsMachineCloseKey()
{
    CloseCurrentKey(kMachine);
}

void QRXPrefsUserCloseKey()
{
    CloseCurrentKey(kUser);
}

// ---- Values of the current key ---------------------------------------------------------------------

QRXError QRXPrefsMachineGetInt(const char* pszName, int32_t* pnValue)
{
    return GetInt(kMachine, Arg(pszName), pnValue);
}

QRXError QRXPrefsMachineGetIntW(const char16_t* pszName, int32_t* pnValue)
{
    return GetInt(kMachine, Arg(pszName), pnValue);
}

QRXError QRXPrefsMachineGetDouble(const char* pszName, double* pdValue)
{
    return GetDouble(kMachine, Arg(pszName), pdValue);
}

QRXError QRXPrefsMachineGetDoubleW(const char16_t* pszName, double* pdValue)
{
    return GetDouble(kMachine, Arg(pszName), pdValue);
}

QRXError QRXPrefsMachineGetBoolean(const char* pszName, bool* pbValue)
{
    return GetBoolean(kMachine, Arg(pszName), pbValue);
}

QRXError QRXPrefsMachineGetBooleanW(const char16_t* pszName, bool* pbValue)
{
    return GetBoolean(kMachine, Arg(pszName), pbValue);
}

QRXError QRXPrefsMachineGetString(const char* pszName, char** ppszValue)
{
    return GetString(kMachine, Arg(pszName), ppszValue);
}

QRXError QRXPrefsMachineGetStringW(const char16_t* pszName, char** ppszValue)
{
    return GetString(kMachine, Arg(pszName), ppszValue);
}

QRXError QRXPrefsMachineSetInt(const char* pszName, int32_t nValue)
{
    return SetInt(kMachine, Arg(pszName), nValue);
}

QRXError QRXPrefsMachineSetIntW(const char16_t* pszName, int32_t nValue)
{
    return SetInt(kMachine, Arg(pszName), nValue);
}

QRXError QRXPrefsMachineSetDouble(const char* pszName, double dValue)
{
    return SetDouble(kMachine, Arg(pszName), dValue);
}

QRXError QRXPrefsMachineSetDoubleW(const char16_t* pszName, double dValue)
{
    return SetDouble(kMachine, Arg(pszName), dValue);
}

QRXError QRXPrefsMachineSetBoolean(const char* pszName, bool bValue)
{
    return SetBoolean(kMachine, Arg(pszName), bValue);
}

QRXError QRXPrefsMachineSetBooleanW(const char16_t* pszName, bool bValue)
{
    return SetBoolean(kMachine, Arg(pszName), bValue);
}

QRXError QRXPrefsMachineSetString(const char* pszName, const char* pszValue)
{
    return SetString(kMachine, Arg(pszName), pszValue);
}

// The name is wide but the value is narrow text.
QRXError QRXPrefsMachineSetStringW(const char16_t* pszName, const char* pszValue)
{
    return SetString(kMachine, Arg(pszName), pszValue);
}

QRXError QRXPrefsMachineDeleteValue(const char* pszName)
{
    return DeleteValue(kMachine, Arg(pszName));
}

QRXError QRXPrefsMachineDeleteValueW(const char16_t* pszName)
{
    return DeleteValue(kMachine, Arg(pszName));
}

QRXError QRXPrefsUserGetInt(const char* pszName, int32_t* pnValue)
{
    return GetInt(kUser, Arg(pszName), pnValue);
}

QRXError QRXPrefsUserGetIntW(const char16_t* pszName, int32_t* pnValue)
{
    return GetInt(kUser, Arg(pszName), pnValue);
}

QRXError QRXPrefsUserGetDouble(const char* pszName, double* pdValue)
{
    return GetDouble(kUser, Arg(pszName), pdValue);
}

QRXError QRXPrefsUserGetDoubleW(const char16_t* pszName, double* pdValue)
{
    return GetDouble(kUser, Arg(pszName), pdValue);
}

QRXError QRXPrefsUserGetBoolean(const char* pszName, bool* pbValue)
{
    return GetBoolean(kUser, Arg(pszName), pbValue);
}

QRXError QRXPrefsUserGetBooleanW(const char16_t* pszName, bool* pbValue)
{
    return GetBoolean(kUser, Arg(pszName), pbValue);
}

QRXError QRXPrefsUserGetString(const char* pszName, char** ppszValue)
{
    return GetString(kUser, Arg(pszName), ppszValue);
}

QRXError QRXPrefsUserGetStringW(const char16_t* pszName, char** ppszValue)
{
    return GetString(kUser, Arg(pszName), ppszValue);
}

QRXError QRXPrefsUserSetInt(const char* pszName, int32_t nValue)
{
    return SetInt(kUser, Arg(pszName), nValue);
}

QRXError QRXPrefsUserSetIntW(const char16_t* pszName, int32_t nValue)
{
    return SetInt(kUser, Arg(pszName), nValue);
}

QRXError QRXPrefsUserSetDouble(const char* pszName, double dValue)
{
    return SetDouble(kUser, Arg(pszName), dValue);
}

QRXError QRXPrefsUserSetDoubleW(const char16_t* pszName, double dValue)
{
    return SetDouble(kUser, Arg(pszName), dValue);
}

QRXError QRXPrefsUserSetBoolean(const char* pszName, bool bValue)
{
    return SetBoolean(kUser, Arg(pszName), bValue);
}

QRXError QRXPrefsUserSetBooleanW(const char16_t* pszName, bool bValue)
{
    return SetBoolean(kUser, Arg(pszName), bValue);
}

QRXError QRXPrefsUserSetString(const char* pszName, const char* pszValue)
{
    return SetString(kUser, Arg(pszName), pszValue);
}

QRXError QRXPrefsUserSetStringW(const char16_t* pszName, const char* pszValue)
{
    return SetString(kUser, Arg(pszName), pszValue);
}

QRXError QRXPrefsUserDeleteValue(const char* pszName)
{
    return DeleteValue(kUser, Arg(pszName));
}

QRXError QRXPrefsUserDeleteValueW(const char16_t* pszName)
{
    return DeleteValue(kUser, Arg(pszName));
}

// ---- Values by key path ----------------------------------------------------------------------------

QRXError QRXPrefsReadInt(bool bMachine, const char* pszPath, const char* pszName, int32_t* pnValue)
{
    // The path's key is opened read-only for this one read and closed again before returning.
    return AtPath(bMachine, Arg(pszPath), false, [&](int32_t nKind) { return GetInt(nKind, Arg(pszName), pnValue); });
}

QRXError QRXPrefsReadIntW(bool bMachine, const char16_t* pszPath, const char16_t* pszName, int32_t* pnValue)
{
    return AtPath(bMachine, Arg(pszPath), false, [&](int32_t nKind) { return GetInt(nKind, Arg(pszName), pnValue); });
}

QRXError QRXPrefsReadDouble(bool bMachine, const char* pszPath, const char* pszName, double* pdValue)
{
    return AtPath(bMachine, Arg(pszPath), false, [&](int32_t nKind) {
        return GetDouble(nKind, Arg(pszName), pdValue);
    });
}

QRXError QRXPrefsReadDoubleW(bool bMachine, const char16_t* pszPath, const char16_t* pszName, double* pdValue)
{
    return AtPath(bMachine, Arg(pszPath), false, [&](int32_t nKind) {
        return GetDouble(nKind, Arg(pszName), pdValue);
    });
}

QRXError QRXPrefsReadBoolean(bool bMachine, const char* pszPath, const char* pszName, bool* pbValue)
{
    return AtPath(bMachine, Arg(pszPath), false, [&](int32_t nKind) {
        return GetBoolean(nKind, Arg(pszName), pbValue);
    });
}

QRXError QRXPrefsReadBooleanW(bool bMachine, const char16_t* pszPath, const char16_t* pszName, bool* pbValue)
{
    return AtPath(bMachine, Arg(pszPath), false, [&](int32_t nKind) {
        return GetBoolean(nKind, Arg(pszName), pbValue);
    });
}

QRXError QRXPrefsReadString(bool bMachine, const char* pszPath, const char* pszName, char** ppszValue)
{
    return AtPath(bMachine, Arg(pszPath), false, [&](int32_t nKind) {
        return GetString(nKind, Arg(pszName), ppszValue);
    });
}

QRXError QRXPrefsReadStringW(bool bMachine, const char16_t* pszPath, const char16_t* pszName, char** ppszValue)
{
    return AtPath(bMachine, Arg(pszPath), false, [&](int32_t nKind) {
        return GetString(nKind, Arg(pszName), ppszValue);
    });
}

QRXError QRXPrefsWriteInt(bool bMachine, const char* pszPath, const char* pszName, int32_t nValue)
{
    // The path's key must already exist. A missing key gives INVALID_LOCAL_MACHINE_KEY, because
    // AtPath never creates it.
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) { return SetInt(nKind, Arg(pszName), nValue); });
}

QRXError QRXPrefsWriteIntW(bool bMachine, const char16_t* pszPath, const char16_t* pszName, int32_t nValue)
{
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) { return SetInt(nKind, Arg(pszName), nValue); });
}

QRXError QRXPrefsWriteDouble(bool bMachine, const char* pszPath, const char* pszName, double dValue)
{
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) { return SetDouble(nKind, Arg(pszName), dValue); });
}

QRXError QRXPrefsWriteDoubleW(bool bMachine, const char16_t* pszPath, const char16_t* pszName, double dValue)
{
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) { return SetDouble(nKind, Arg(pszName), dValue); });
}

QRXError QRXPrefsWriteBoolean(bool bMachine, const char* pszPath, const char* pszName, bool bValue)
{
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) { return SetBoolean(nKind, Arg(pszName), bValue); });
}

QRXError QRXPrefsWriteBooleanW(bool bMachine, const char16_t* pszPath, const char16_t* pszName, bool bValue)
{
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) { return SetBoolean(nKind, Arg(pszName), bValue); });
}

QRXError QRXPrefsWriteString(bool bMachine, const char* pszPath, const char* pszName, const char* pszValue)
{
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) {
        return SetString(nKind, Arg(pszName), pszValue);
    });
}

QRXError QRXPrefsWriteStringW(bool bMachine, const char16_t* pszPath, const char16_t* pszName, const char* pszValue)
{
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) {
        return SetString(nKind, Arg(pszName), pszValue);
    });
}

QRXError QRXPrefsDeleteValueAt(bool bMachine, const char* pszPath, const char* pszName)
{
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) { return DeleteValue(nKind, Arg(pszName)); });
}

QRXError QRXPrefsDeleteValueAtW(bool bMachine, const char16_t* pszPath, const char16_t* pszName)
{
    return AtPath(bMachine, Arg(pszPath), true, [&](int32_t nKind) { return DeleteValue(nKind, Arg(pszName)); });
}
