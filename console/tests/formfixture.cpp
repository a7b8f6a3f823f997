/*
 * Sets up and takes down the surroundings of a window test. SetUp saves the process state,
 * shortens the waits and starts the simulator; the window comes later, from makeForm. TearDown
 * goes the other way, so window, port and simulator are gone before the saved state returns. The
 * helpers reach the window through form_ and need makeForm to have run.
 */
#include "console/tests/formfixture.h"

#include "console/vcl.h"
#include "link/link.h"
#include "link/link_testing.h"

#include <QAbstractButton>
#include <QComboBox>
#include <algorithm>

void FormFixture::SetUp() {
    state_ = std::make_unique<ConsoleStateGuard>();
    ASSERT_TRUE(state_->settingsReady());
    AutoTestWaitMs = 0;
    LinkSetExchangeTimeouts({linkWaitMs, linkWaitMs});
    SetErrorBoxHook([this](const QString &text) { errorBoxes << text; });
    startSim();
}

void FormFixture::startSim() {
    sim_ = std::make_unique<qsim::Simulator>(simOptions);
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
}

void FormFixture::TearDown() {
    // Like the program, the window does not close the port; the fixture does, for the next test.
    Form1 = nullptr;
    form_.reset();
    CommClose();
    sim_.reset();
    state_.reset();
}

TForm1 &FormFixture::makeForm() {
    return makeForm({port(), QStringLiteral("9600")});
}

TForm1 &FormFixture::makeForm(const FormStartValues &start) {
    // Cleared before the old window is destroyed, so the global never points at a dead one.
    Form1 = nullptr;
    form_.reset();
    form_ = std::make_unique<TForm1>(start);
    Form1 = form_.get();
    return *form_;
}

QStringList FormFixture::memo() const {
    return form_->Memo1->lines();
}

QString FormFixture::lastLine() const {
    // An empty log has no line at index -1, hence the test.
    return form_->Memo1->lineCount() ? form_->Memo1->line(form_->Memo1->lineCount() - 1)
                                     : QString();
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
    // With five commands and n = 2 the first three go; a shorter list is returned whole.
    if (all.size() > n)
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
    return all;
}

std::string FormFixture::simControl(const std::string &line) {
    const std::string answer = sim_->control(line);
    // rfind from position 0 matches only at the start.
    EXPECT_EQ(answer.rfind("OK", 0), 0u) << line << " -> " << answer;
    return answer;
}
