// A fixture for tests that drive the real window against the simulated reader over a real
// pseudo-terminal: the simulator runs in process, the link's long waits are short, conversion
// errors are recorded instead of shown, and the process-wide state starts fresh.
#pragma once

#include "Unit1.h"
#include "simulator.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

class FormFixture : public ::testing::Test {
  protected:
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

    QStringList errorBoxes; // texts of the error boxes the handlers raised

  private:
    std::unique_ptr<qsim::Simulator> sim_;
    std::unique_ptr<TForm1> form_;
};
