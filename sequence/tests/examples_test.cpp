#include "sequence/tests/harness.h"
