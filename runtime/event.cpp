/*
 * Wraps a platform event that may fail to be created; every member and flat function then answers
 * false instead of touching it. The flat functions own heap events and accept null.
 */
#include "runtime/event.h"

#include <new>

#include "platform/event.h"

namespace QRX {

CEvent::CEvent(bool bManualReset, bool bInitialState, const char* /*pName: nothing to share it with*/)
    : m_pEvent(platform::Event::Create(bManualReset, bInitialState))
{
}

CEvent::~CEvent()
{
    delete m_pEvent;
}

bool CEvent::Set()
{
    if (!m_pEvent)
        return false;
    m_pEvent->Set();
    return true;
}

bool CEvent::Reset()
{
    if (!m_pEvent)
        return false;
    m_pEvent->Reset();
    return true;
}

bool CEvent::Wait(uint32_t nMilliseconds)
{
    return m_pEvent && m_pEvent->Wait(nMilliseconds);
}

}  // namespace QRX

QRX::CEvent* QRXEventCreate()
{
    // An auto-reset event that starts unsignalled.
    return QRXEventCreateEx(0, 0, nullptr);
}

QRX::CEvent* QRXEventCreateEx(uint8_t bManualReset, uint8_t bInitialState, const char* pName)
{
    // With nothrow, an allocation failure gives null instead of an exception, so the flat
    // interface reports it as a null event.
    auto* pEvent = new (std::nothrow) QRX::CEvent(bManualReset != 0, bInitialState != 0, pName);
    // An event whose system part could not be made would fail every call: hand out none instead.
    if (pEvent && !pEvent->IsValid()) {
        delete pEvent;
        return nullptr;
    }
    return pEvent;
}

void QRXEventDestroy(QRX::CEvent* pEvent)
{
    delete pEvent;
}

bool QRXEventReset(QRX::CEvent* pEvent)
{
    return pEvent && pEvent->Reset();
}

bool QRXEventSet(QRX::CEvent* pEvent)
{
    return pEvent && pEvent->Set();
}

bool QRXEventWait(QRX::CEvent* pEvent, uint32_t nMilliseconds)
{
    return pEvent && pEvent->Wait(nMilliseconds);
}
