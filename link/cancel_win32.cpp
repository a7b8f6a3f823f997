// The stop request on Windows: the flag, and a manual-reset event that is set while the request
// stands, for the waits that can watch a handle (a network port's socket waits). SetEvent may be
// called from any thread, a console control handler's too.
#include "link/cancel.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qlink {

// Without an event (the system refused one) the flag alone still works: waits then end by their
// own timeouts, as the COM port's do.
Cancel::Cancel() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Cancel::~Cancel() {
    if (event_ != nullptr)
        ::CloseHandle(static_cast<HANDLE>(event_));
}

void Cancel::request() noexcept {
    requested_.store(true, std::memory_order_release);
    if (event_ != nullptr)
        ::SetEvent(static_cast<HANDLE>(event_));
}

void Cancel::reset() noexcept {
    requested_.store(false, std::memory_order_release);
    if (event_ != nullptr)
        ::ResetEvent(static_cast<HANDLE>(event_));
}

} // namespace qlink
