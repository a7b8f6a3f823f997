// Test seams of the console's helpers. Production code never calls these.
#pragma once

#include "console/vcl.h"

// The hook SetErrorBoxHook installed, empty while errors are shown in the message box.
ErrorBoxHook GetErrorBoxHook();
