#pragma once

#include <cstdint>

namespace QRX::detail {

// One object per thread that two parties may free: the end of the thread, and the toolkit's shutdown
// (or any other early release) called on that thread. Whichever comes first frees it; the second finds
// nothing. At process exit the main thread's thread-local destructors run before the exit handlers,
// so the shutdown of a library usually comes second.
//
// The pointer and the slot's state are trivially destructible thread-locals: they have no destructor,
// so they stay readable until the thread is gone, and the shutdown may look at them at any time. Only
// a small guard reacts to the end of the thread, and nothing reads the guard. Once the end of the thread
// has freed the object, the slot refuses a new one, since nothing would ever free it: the caller then
// goes on as when an allocation fails.
template <typename T, void (*Destroy)(T*) noexcept>
class CThreadExitSlot {
public:
    // The calling thread's object; null when it has none.
    static T* Get() noexcept { return t_pObject; }

    // The calling thread's object, made by create() when it has none. Null when create() gives null,
    // or when the end of the thread has passed.
    template <typename Create>
    static T* GetOrCreate(Create create) noexcept(noexcept(create()))
    {
        if (t_pObject == nullptr && Arm())
            t_pObject = create();
        return t_pObject;
    }

    // Frees the calling thread's object now; a later GetOrCreate makes a new one.
    static void Free() noexcept
    {
        T* pObject = t_pObject;
        t_pObject = nullptr;
        if (pObject != nullptr)
            Destroy(pObject);
    }

    // Leaves the calling thread without its object, without freeing it: its new owner frees it.
    static void Forget() noexcept { t_pObject = nullptr; }

private:
    enum class EState : uint8_t { kUnarmed, kArmed, kEnded };

    struct CThreadEndGuard {
        CThreadEndGuard() noexcept = default;
        CThreadEndGuard(const CThreadEndGuard&) = delete;
        CThreadEndGuard& operator=(const CThreadEndGuard&) = delete;
        ~CThreadEndGuard()
        {
            Free();
            t_eState = EState::kEnded;
        }
    };

    // Constructs the guard on first use, which schedules its destructor for the end of the thread.
    static bool Arm() noexcept
    {
        if (t_eState == EState::kUnarmed) {
            [[maybe_unused]] CThreadEndGuard& guard = t_Guard;
            t_eState = EState::kArmed;
        }
        return t_eState == EState::kArmed;
    }

    static inline thread_local T* t_pObject = nullptr;
    static inline thread_local EState t_eState = EState::kUnarmed;
    static inline thread_local CThreadEndGuard t_Guard;
};

}  // namespace QRX::detail
