// The process-wide state the console and its link keep, saved for the length of one test: the
// console's counters, the auto tests' pause, the link's exchange waits and installed port, the
// error-box hook, Form1 and the settings folder. A guard saves them all, starts the test from the
// console's start values in an empty settings folder of its own, and puts every saved value back
// when it goes, so no test leaks its changes into the next.
#pragma once

#include "console/Unit1.h"
#include "console/vcl.h"
#include "console/vcl_testing.h"
#include "link/link_testing.h"

#include <QSettings>
#include <QTemporaryDir>
#include <array>
#include <cstring>

class ConsoleStateGuard {
  public:
    ConsoleStateGuard()
        : messageNo_(MessageNo), testStep_(TestStep), iccTests_(IccTestCount),
          iccErrors_(IccErrorCount), rfTests_(RfTestCount), rfErrors_(RfErrorCount),
          autoTestWaitMs_(AutoTestWaitMs), timeouts_(LinkGetExchangeTimeouts()),
          port_(LinkUsedPort()), errorBoxHook_(GetErrorBoxHook()), form_(Form1) {
        std::memcpy(rfSerial_.data(), RfCardSerial, sizeof RfCardSerial);
        ResetConsoleGlobals();
        useSettingsIn(settings_.path());
    }
    ~ConsoleStateGuard() {
        MessageNo = messageNo_;
        TestStep = testStep_;
        IccTestCount = iccTests_;
        IccErrorCount = iccErrors_;
        RfTestCount = rfTests_;
        RfErrorCount = rfErrors_;
        std::memcpy(RfCardSerial, rfSerial_.data(), sizeof RfCardSerial);
        AutoTestWaitMs = autoTestWaitMs_;
        LinkSetExchangeTimeouts(timeouts_);
        if (LinkUsedPort() != port_)
            LinkUsePort(port_);
        SetErrorBoxHook(errorBoxHook_);
        Form1 = form_;
        // QSettings cannot say where it read before; what follows reads an empty folder too,
        // never the files of the user who runs the tests.
        static QTemporaryDir afterwards;
        useSettingsIn(afterwards.path());
    }
    ConsoleStateGuard(const ConsoleStateGuard &) = delete;
    ConsoleStateGuard &operator=(const ConsoleStateGuard &) = delete;

    // False when the settings folder could not be made (the test then reads no settings).
    bool settingsReady() const { return settings_.isValid(); }
    // The empty folder the test's settings are read from and written to.
    QString settingsDir() const { return settings_.path(); }

  private:
    static void useSettingsIn(const QString &dir) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, dir + "/system");
    }

    int messageNo_, testStep_, iccTests_, iccErrors_, rfTests_, rfErrors_;
    std::array<char, sizeof RfCardSerial> rfSerial_{};
    int autoTestWaitMs_;
    LinkExchangeTimeouts timeouts_;
    qlink::Port *port_;
    ErrorBoxHook errorBoxHook_;
    TForm1 *form_;
    QTemporaryDir settings_;
};
