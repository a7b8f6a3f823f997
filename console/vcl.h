// Small platform helpers with the semantics the console's handlers rely on: integer and float
// text conversion as the operator sees it, and the one place where a conversion error is shown.
#pragma once

#include <QString>
#include <functional>
#include <stdexcept>

// Raised by StrToInt for a text that is not a 32-bit integer. what() holds the UTF-8 message.
class EConvertError : public std::runtime_error {
  public:
    explicit EConvertError(const QString &message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString &message() const { return message_; }

  private:
    QString message_;
};

// Converts a decimal text (optional leading blanks and sign, digits; or a hexadecimal text with
// a "$" or "0x" prefix) to a signed 32-bit integer. Anything else, trailing blanks included, and
// any value outside the 32-bit range throws EConvertError("'<text>' is not a valid integer
// value").
int StrToInt(const QString &text);

QString IntToStr(long long value);

// General number format: at most 15 significant digits, trailing zeros dropped, the locale's
// decimal separator; scientific notation ("1.5E-7", "1E20") below 0.00001 or beyond 15 integer
// digits; "NAN", "INF" and "-INF" for the special values.
QString FloatToStr(long double value);
inline QString FloatToStr(double value) {
    return FloatToStr(static_cast<long double>(value));
}
// The single-precision value as it is stored: 1/3 as a float shows 0.333333343267441.
inline QString FloatToStr(float value) {
    return FloatToStr(static_cast<long double>(value));
}

// Shows the text of an error that stopped a handler, in a modal message box. Tests replace the
// box with a hook that records the text; an empty hook restores the box.
using ErrorBoxHook = std::function<void(const QString &text)>;
void SetErrorBoxHook(ErrorBoxHook hook);
void ShowErrorBox(const QString &text);

// Runs an event handler the way the platform's event dispatch does: a conversion error or any
// other exception that escapes it ends the handler and is shown with ShowErrorBox, so nothing is
// thrown through the Qt event loop.
template <class F> void RunHandler(F &&handler) {
    try {
        handler();
    } catch (const EConvertError &e) {
        ShowErrorBox(e.message());
    } catch (const std::exception &e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    }
}
