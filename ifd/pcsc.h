// The pcsc-lite headers of the IFD handler API, which declare their functions without C linkage
// for C++: included here once, inside extern "C".
#pragma once

extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}
