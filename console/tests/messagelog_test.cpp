#include "messagelog.h"

#include <gtest/gtest.h>

TEST(LineStore, Placeholder) {
    LineStore s;
    EXPECT_EQ(s.size(), 0u);
}
