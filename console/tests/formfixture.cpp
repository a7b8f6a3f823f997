#include "formfixture.h"

#include "link.h"
#include "link_testing.h"
#include "vcl.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>

namespace {

// The window reads the user's settings at start; tests read an empty settings directory of
// their own instead, never the files of the user who runs them.
void useTestSettings() {
    static QTemporaryDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, dir.path() + "/system");
}

} // namespace

void FormFixture::SetUp() {
    useTestSettings();
    ResetConsoleGlobals();
    AutoTestWaitMs = 0;
    LinkSetExchangeTimeouts({300, 300});
    SetErrorBoxHook([this](const QString &text) { errorBoxes << text; });
    sim_ = std::make_unique<qsim::Simulator>();
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
}

void FormFixture::TearDown() {
    // Like the program, the window does not close the port; the fixture does, for the next test.
    Form1 = nullptr;
    form_.reset();
    CommClose();
    sim_.reset();
    SetErrorBoxHook({});
    LinkSetExchangeTimeouts({});
    AutoTestWaitMs = 5000;
}

TForm1 &FormFixture::makeForm() {
    return makeForm({port(), QStringLiteral("9600")});
}

TForm1 &FormFixture::makeForm(const FormStartValues &start) {
    Form1 = nullptr;
    form_.reset();
    form_ = std::make_unique<TForm1>(start);
    Form1 = form_.get();
    return *form_;
}

QStringList FormFixture::memo() const {
    return form_->Memo1->lines();
}

QStringList FormFixture::memoFrom(qsizetype first) const {
    return memo().mid(first);
}

void FormFixture::click(const char *objectName) {
    if (auto *button = control<QAbstractButton>(objectName))
        button->click();
}

void FormFixture::setComboText(const char *objectName, const QString &text) {
    if (auto *box = control<QComboBox>(objectName))
        box->setEditText(text);
}

std::vector<std::string> FormFixture::lastCommands(size_t n) const {
    std::vector<std::string> all = commands();
    if (all.size() > n)
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
    return all;
}

std::string FormFixture::simControl(const std::string &line) {
    const std::string answer = sim_->control(line);
    EXPECT_EQ(answer.rfind("OK", 0), 0u) << line << " -> " << answer;
    return answer;
}
