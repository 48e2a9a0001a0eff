#pragma once

// Holds that end with their scope: a counted reference on a tile or a precinct, and a shared hold of
// a spin reader/writer lock (the lock's own CScopedLock is the exclusive one).

#include "runtime/spin_lock.h"

namespace QRX::JPC::detail {

// Drops the reference of a counted object (a tile or a precinct) at the end of a scope; null is
// allowed.
template <class T>
class CRefHold {
public:
    explicit CRefHold(T* pObject) : m_pObject(pObject) {}
    ~CRefHold()
    {
        if (m_pObject != nullptr)
            m_pObject->UnRef();
    }
    CRefHold(const CRefHold&) = delete;
    CRefHold& operator=(const CRefHold&) = delete;
    T* Get() const { return m_pObject; }

private:
    T* m_pObject;
};

class CSharedSpinHold {
public:
    explicit CSharedSpinHold(SDK::CSpinRWLockImpl& lock) : m_Lock(lock) { m_Lock.LockShared(); }
    ~CSharedSpinHold() { m_Lock.Unlock(); }
    CSharedSpinHold(const CSharedSpinHold&) = delete;
    CSharedSpinHold& operator=(const CSharedSpinHold&) = delete;

private:
    SDK::CSpinRWLockImpl& m_Lock;
};

}  // namespace QRX::JPC::detail
