/*
 * Keeps the registry in one function-local static table holding the two format entries, the
 * service tables, the remote stream maker and fixed hook slots per step. Every setter, AddHook and
 * Clear check the atomic running flag first and refuse while it is set; the getters return
 * references into the table without locking. A hook takes the first empty slot of its step, so a
 * step's hooks run in the order added and a full step refuses more.
 */
#include "view/format_registry.h"

#include <array>
#include <atomic>

namespace QRX::SDK {

namespace {

constexpr int32_t kFirstStep = 0;
// Steps 0 to 19 are accepted, which covers every value of both step enums (at most 16).
constexpr int32_t kStepCount = 20;

using HookList = std::array<CFormatRegistry::Hook, CFormatRegistry::kMaxHooksPerStep>;

// Plain data filled while the toolkit is stopped; the running flag keeps writers out while it runs.
struct SRegistryTable {
    SFormatEntry vav;
    SFormatEntry jp2;
    // GetEntry hands out this entry for every unknown kind; SetEntry never writes it, so each of
    // its fields stays null.
    SFormatEntry none;  // stays empty: the answer for every other kind
    SGDTServices gdt;
    SGeotiffStoreServices geotiffStore;
    CFormatRegistry::RemoteStreamMaker pfnRemoteStreamMaker = nullptr;
    std::array<HookList, kStepCount> startup{};
    std::array<HookList, kStepCount> shutdown{};
};

SRegistryTable& Table()
{
    // Built on first use, so a setter called during static initialisation of another source still
    // finds the table.
    static SRegistryTable s_Table;
    return s_Table;
}

// Kept outside the table so that Clear, which replaces the table, cannot reset it.
std::atomic<bool> s_bRunning{false};

bool AddHook(std::array<HookList, kStepCount>& steps, int32_t nStep, CFormatRegistry::Hook pfnHook)
{
    if (s_bRunning.load() || pfnHook == nullptr || nStep < kFirstStep || nStep >= kStepCount)
        return false;
    // Slots are never emptied except by Clear, so the filled slots always form a prefix in order
    // of adding.
    for (CFormatRegistry::Hook& slot : steps[static_cast<size_t>(nStep)]) {
        if (slot == nullptr) {
            slot = pfnHook;
            return true;
        }
    }
    // Every one of the kMaxHooksPerStep slots is taken.
    return false;
}

void RunHooks(const std::array<HookList, kStepCount>& steps, int32_t nStep)
{
    // A step outside the table runs nothing.
    if (nStep < kFirstStep || nStep >= kStepCount)
        return;
    for (CFormatRegistry::Hook pfnHook : steps[static_cast<size_t>(nStep)])
        if (pfnHook != nullptr)
            pfnHook();
}

}  // namespace

bool CFormatRegistry::SetEntry(int32_t nKind, const SFormatEntry& entry)
{
    if (s_bRunning.load())
        return false;
    // Only kinds 1 and 2 have slots; any other kind, 0 included, is refused.
    if (nKind == FILE_KIND_VAV)
        Table().vav = entry;
    else if (nKind == FILE_KIND_JP2)
        Table().jp2 = entry;
    else
        return false;
    return true;
}

const SFormatEntry& CFormatRegistry::GetEntry(int32_t nKind)
{
    if (nKind == FILE_KIND_VAV)
        return Table().vav;
    if (nKind == FILE_KIND_JP2)
        return Table().jp2;
    return Table().none;
}

bool CFormatRegistry::SetRemoteStreamMaker(RemoteStreamMaker pfnMaker)
{
    if (s_bRunning.load())
        return false;
    Table().pfnRemoteStreamMaker = pfnMaker;
    return true;
}

CFormatRegistry::RemoteStreamMaker CFormatRegistry::GetRemoteStreamMaker()
{
    return Table().pfnRemoteStreamMaker;
}

bool CFormatRegistry::SetGDTServices(const SGDTServices& services)
{
    if (s_bRunning.load())
        return false;
    Table().gdt = services;
    return true;
}

const SGDTServices& CFormatRegistry::GetGDTServices()
{
    return Table().gdt;
}

bool CFormatRegistry::SetGeotiffStoreServices(const SGeotiffStoreServices& services)
{
    if (s_bRunning.load())
        return false;
    Table().geotiffStore = services;
    return true;
}

const SGeotiffStoreServices& CFormatRegistry::GetGeotiffStoreServices()
{
    return Table().geotiffStore;
}

bool CFormatRegistry::AddStartupHook(EStartupStep eStep, Hook pfnHook)
{
    return AddHook(Table().startup, static_cast<int32_t>(eStep), pfnHook);
}

bool CFormatRegistry::AddShutdownHook(EShutdownStep eStep, Hook pfnHook)
{
    return AddHook(Table().shutdown, static_cast<int32_t>(eStep), pfnHook);
}

void CFormatRegistry::RunStartupStep(EStartupStep eStep)
{
    RunHooks(Table().startup, static_cast<int32_t>(eStep));
}

void CFormatRegistry::RunShutdownStep(EShutdownStep eStep)
{
    RunHooks(Table().shutdown, static_cast<int32_t>(eStep));
}

bool CFormatRegistry::Clear()
{
    if (s_bRunning.load())
        return false;
    // Assigning a fresh table empties both entries, the services, the remote stream maker and
    // every hook slot at once.
    Table() = SRegistryTable();
    return true;
}

void CFormatRegistry::SetRunning(bool bRunning)
{
    // Unchecked: the library lifecycle may switch the flag at any time, and later setters follow
    // it.
    s_bRunning.store(bRunning);
}

bool CFormatRegistry::IsRunning()
{
    return s_bRunning.load();
}

}  // namespace QRX::SDK
