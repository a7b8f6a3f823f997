// The stop request on Windows: the flag alone. The link looks at it before each port call, so a
// wait already under way ends by its own timeout.
#include "link/cancel.h"

namespace qlink {

Cancel::Cancel() = default;
Cancel::~Cancel() = default;

void Cancel::request() noexcept {
    requested_.store(true, std::memory_order_release);
}

void Cancel::reset() noexcept {
    requested_.store(false, std::memory_order_release);
}

} // namespace qlink
