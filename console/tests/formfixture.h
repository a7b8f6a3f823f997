// A fixture for tests that drive the real window against the simulated reader over a real
// pseudo-terminal: the simulator runs in process, the link's long waits are short, conversion
// errors are recorded instead of shown, and the process-wide state starts fresh in a settings
// folder of the test's own and is put back after the test.
#pragma once

#include "console/Unit1.h"
#include "console/tests/consolestate.h"
#include "sim/simulator.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

class FormFixture : public ::testing::Test {
  protected:
    // The link's exchange waits the fixture sets: short, so a silent reader costs little time.
    static constexpr uint32_t kShortWaitMs = 300;

    // A test fixture may set simOptions and linkWaitMs before FormFixture::SetUp runs.
    void SetUp() override;
    void TearDown() override;

    // Creates the window (which connects at once); by default to the simulator at 9600 baud.
    TForm1 &makeForm();
    TForm1 &makeForm(const FormStartValues &start);
    TForm1 &form() { return *form_; }

    // The message log, whole or from a line on.
    QStringList memo() const;
    QStringList memoFrom(qsizetype first) const;
    // Clicks the named button as the operator would (nothing happens if it is disabled).
    void click(const char *objectName);
    template <class T> T *control(const char *objectName) {
        T *widget = form_->findChild<T *>(QString::fromLatin1(objectName));
        EXPECT_NE(widget, nullptr) << objectName;
        return widget;
    }
    // Sets the edit text of an editable combo box.
    void setComboText(const char *objectName, const QString &text);

    // Commands the simulator received in good frames, oldest first; the last n of them.
    std::vector<std::string> commands() const { return sim_->receivedCommands(); }
    std::vector<std::string> lastCommands(size_t n) const;
    void clearCommands() { sim_->clearReceivedCommands(); }
    // One control command to the simulator ("fault badbcc once", ...); expects an OK answer.
    std::string simControl(const std::string &line);

    std::string simPath() const { return sim_->slavePath(); }
    qsim::Simulator &sim() { return *sim_; }
    QString port() const { return QString::fromStdString(sim_->slavePath()); }

    // Replaces the simulator with a new one made from simOptions (the same link name, if set,
    // is a reader plugged back in).
    void startSim();
    // The settings folder of this test's own.
    QString settingsDir() const { return state_->settingsDir(); }
    // The last line of the message log, empty while it has none.
    QString lastLine() const;

    QStringList errorBoxes; // texts of the error boxes the handlers raised
    qsim::SimOptions simOptions;
    uint32_t linkWaitMs = kShortWaitMs;

  private:
    std::unique_ptr<ConsoleStateGuard> state_;
    std::unique_ptr<qsim::Simulator> sim_;
    std::unique_ptr<TForm1> form_;
};
