#include "sequence/sequence.h"
#include <gtest/gtest.h>
