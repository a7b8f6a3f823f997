/*
 * Pins the text conversions and the error path of the console helpers by running tables of inputs
 * through them. The integer tables split accepted texts from refused ones, and a refusal must
 * carry the input unchanged in its message. The float tests share a fixture that fixes the default
 * locale, since the output depends on it. The last test drives RunHandler with a hook in place of
 * the modal box.
 */
#include "console/vcl.h"

#include <QLocale>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

struct IntCase {
    const char *text;
    int value;
};

TEST(StrToInt, AcceptsDecimalAndHexIntegers) {
    // The lowest int is written as -2147483647 - 1 because 2147483648 alone does not fit an int.
    const IntCase cases[] = {
        {"0", 0},
        {"9600", 9600},
        {"115200", 115200},
        {"-5", -5},
        {"+7", 7},
        {"  12", 12},
        {"007", 7},
        {"$1F", 31},
        {"0x10", 16},
        {"-$10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const IntCase &c : cases)
        EXPECT_EQ(StrToInt(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(StrToInt, RefusesEverythingElseWithTheTextInTheMessage) {
    // The full-width digits fail because digits are compared with ASCII ranges. "$80000000" is
    // 2^31, one past the positive limit, and does not wrap to a negative number.
    const char *cases[] = {
        "",     " ",          "12 ",         "abc", "1.5", "9600bps", "$",
        "0x",   "2147483648", "-2147483649", "1e3", "--1", "+",       "99999999999999999999",
        "１２", "$80000000"};
    for (const char *text : cases) {
        const QString q = QString::fromUtf8(text);
        try {
            StrToInt(q);
            ADD_FAILURE() << "accepted " << text;
        } catch (const EConvertError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(q));
        }
    }
}

TEST(IntToStr, PlainDecimal) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-42), "-42");
    EXPECT_EQ(IntToStr(2147483647), "2147483647");
}

class FloatToStrTest : public ::testing::Test {
  protected:
    // The default locale is process-wide, so it is set before each test and put back to the
    // system's afterwards.
    void SetUp() override { QLocale::setDefault(QLocale::c()); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

struct FloatCase {
    long double value;
    const char *text;
};

TEST_F(FloatToStrTest, GeneralFormatWithFifteenDigits) {
    // 1e15 has exponent 15, the first to switch to E notation, while 0.0001 with exponent -4 is
    // the last small one written out.
    const FloatCase cases[] = {
        {1.0L * 100 / 3, "33.3333333333333"},
        {1.0L * 100 / 8, "12.5"},
        {0.0L, "0"},
        {-0.0L, "0"},
        {100.0L, "100"},
        {200.0L, "200"},
        {2.0L / 3, "0.666666666666667"},
        {-2.25L, "-2.25"},
        {123456789012345.0L, "123456789012345"},
        {999999999999999.0L, "999999999999999"},
        {1e15L, "1E15"},
        {1e20L, "1E20"},
        {1.5e20L, "1.5E20"},
        {0.0001L, "0.0001"},
        {0.00012345L, "0.00012345"},
        {0.00001L, "1E-5"},
        {1.5e-7L, "1.5E-7"},
        {std::numeric_limits<long double>::quiet_NaN(), "NAN"},
        {std::numeric_limits<long double>::infinity(), "INF"},
        {-std::numeric_limits<long double>::infinity(), "-INF"},
    };
    for (const FloatCase &c : cases)
        EXPECT_EQ(FloatToStr(c.value).toStdString(), c.text) << double(c.value);
}

TEST_F(FloatToStrTest, SingleValuesShowTheirStoredDigits) {
    // Widening a float is exact, so digits past single precision appear instead of a rounded
    // 0.333333333333333.
    EXPECT_EQ(FloatToStr(1.0f / 3.0f), "0.333333343267441");
    EXPECT_EQ(FloatToStr(0.5f), "0.5");
    EXPECT_EQ(FloatToStr(500.0f), "500");
    EXPECT_EQ(FloatToStr(std::numeric_limits<float>::denorm_min()), "1.40129846432482E-45");
}

TEST_F(FloatToStrTest, UsesTheLocaleDecimalSeparator) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(FloatToStr(12.5L), "12,5");
    EXPECT_EQ(FloatToStr(1.5e-7L), "1,5E-7");
}

TEST(ErrorBox, HandlerErrorsReachTheHookAndStopTheHandler) {
    QStringList shown;
    // The hook holds shown by reference, so it is cleared before shown goes out of scope.
    SetErrorBoxHook([&](const QString &text) { shown << text; });
    bool after = false;
    RunHandler([&] {
        StrToInt(QStringLiteral("abc"));
        after = true;
    });
    // Not an EConvertError, so this takes RunHandler's std::exception branch.
    RunHandler([] { throw std::runtime_error("other failure"); });
    SetErrorBoxHook({});
    EXPECT_FALSE(after);
    EXPECT_EQ(shown, QStringList({QStringLiteral("'abc' is not a valid integer value"),
                                  QStringLiteral("other failure")}));
}

} // namespace
