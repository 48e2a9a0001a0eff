#pragma once

#include <cstdint>

namespace QRX::platform {
class Event;
}

namespace QRX {

// Waitable event. A name is accepted but nothing is shared through it: every event is private to
// the process and to its owner.
class CEvent {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    explicit CEvent(bool bManualReset = false, bool bInitialState = false, const char* pName = nullptr);
    virtual ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // All three answer false when the event could not be made.
    bool Set();
    bool Reset();
    // True only when signalled within the time; kInfinite (callers pass -1) waits without limit, 0 only
    // looks at the state. An auto-reset event is cleared again by the wait that sees it signalled.
    bool Wait(uint32_t nMilliseconds);

    bool IsValid() const { return m_pEvent != nullptr; }

private:
    platform::Event* m_pEvent;
};

}  // namespace QRX

// Flat interface over heap events; every function accepts a null event.
QRX::CEvent* QRXEventCreate();
QRX::CEvent* QRXEventCreateEx(uint8_t bManualReset, uint8_t bInitialState, const char* pName);
void QRXEventDestroy(QRX::CEvent* pEvent);
bool QRXEventReset(QRX::CEvent* pEvent);
bool QRXEventSet(QRX::CEvent* pEvent);
bool QRXEventWait(QRX::CEvent* pEvent, uint32_t nMilliseconds);
