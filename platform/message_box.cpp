/*
 * Routes message boxes to a handler the host installs in an atomic pointer, which may be swapped
 * from any thread. With no handler, ShowMessageBox shows nothing and answers kAnswerOk (1).
 */
#include "platform/message_box.h"

#include <atomic>

namespace {

constexpr int32_t kAnswerOk = 1;

std::atomic<QRXMessageBoxHandler> g_pHandler{nullptr};

}  // namespace

QRXMessageBoxHandler QRXSetMessageBoxHandler(QRXMessageBoxHandler pHandler)
{
    return g_pHandler.exchange(pHandler, std::memory_order_acq_rel);
}

namespace QRX::platform {

int32_t ShowMessageBox(void* pOwner, const char16_t* pText, const char16_t* pCaption, uint32_t nStyle)
{
    const QRXMessageBoxHandler pHandler = g_pHandler.load(std::memory_order_acquire);
    return pHandler != nullptr ? pHandler(pOwner, pText, pCaption, nStyle) : kAnswerOk;
}

}  // namespace QRX::platform
