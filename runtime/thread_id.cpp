/*
 * Builds a thread identity from the platform identifier of the calling thread.
 */
#include "runtime/thread_id.h"

#include "platform/thread_id.h"

namespace QRX {

CThreadID::~CThreadID() = default;

CThreadID CThreadID::Current()
{
    return CThreadID(platform::CurrentThreadId());
}

}  // namespace QRX
