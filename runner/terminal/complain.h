// The program's own messages on standard error, for every room.
#pragma once

#include <string>

namespace runner {

// "quilmark-autotest: MESSAGE" on standard error.
void Complain(const std::string &message);

} // namespace runner
