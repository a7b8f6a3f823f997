// Program entry: the one window, connected at start to the port and baud rate given.
#include "Unit1.h"
#include "linelog.h"
#include "ports.h"
#include "vcl.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <cstdio>
#include <cstring>

namespace {

// Saves the whole window once per function page as NN-<page>.png into dir; true on success.
bool saveScreenshots(TForm1 &form, const QString &dir) {
    if (!QDir().mkpath(dir))
        return false;
    form.show();
    bool ok = true;
    for (int i = 0; i < form.PageControl_Func->count(); ++i) {
        form.PageControl_Func->setCurrentIndex(i);
        QApplication::processEvents();
        const QString name = QStringLiteral("%1/%2-%3.png")
                                 .arg(dir)
                                 .arg(i + 1, 2, 10, QLatin1Char('0'))
                                 .arg(form.PageControl_Func->widget(i)->objectName());
        ok = form.grab().save(name) && ok;
    }
    return ok;
}

// --list-ports: the detected serial ports, one a line, to stdout. Runs before the application
// object exists, so it needs no display.
bool listPortsAsked(int argc, char *argv[]) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--list-ports") == 0)
            return true;
    return false;
}

int listPorts() {
    for (const qlink::DetectedPort &port : qlink::ListSerialPorts())
        std::printf("%s\n", qlink::PortListLine(port).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[]) {
    if (listPortsAsked(argc, argv))
        return listPorts();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quilmark-console"));
    QApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
    // Ties the window to its desktop entry, so desktops show the entry's name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quilmark.console"));
    try {
        QCommandLineParser parser;
        parser.setApplicationDescription(
            QStringLiteral("Console for operating and testing the Varnel Quilmark card reader."));
        parser.addHelpOption();
        parser.addVersionOption();
        const QCommandLineOption portOption(
            QStringLiteral("port"),
            QStringLiteral("Serial port to connect to at start (default: the last one connected, "
                           "else COM1, that is /dev/ttyS0; a name with a '/' is a device path)."),
            QStringLiteral("NAME"));
        const QCommandLineOption baudOption(
            QStringLiteral("baud"),
            QStringLiteral("Baud rate to connect with at start (default: the last one "
                           "connected with, else 9600)."),
            QStringLiteral("N"));
        const QCommandLineOption listOption(
            QStringLiteral("list-ports"),
            QStringLiteral("Print the detected serial ports, one a line, and exit."));
        const QCommandLineOption logFileOption(
            QStringLiteral("log-file"),
            QStringLiteral("Append every line of the message log to FILE as it is written, each "
                           "after its local time (ISO 8601, milliseconds)."),
            QStringLiteral("FILE"));
        const QCommandLineOption reconnectOption(
            QStringLiteral("auto-reconnect"),
            QStringLiteral("Check Auto-reconnect at start: when the port goes away, connect again "
                           "as soon as it is back under the same name."));
        QCommandLineOption shotsOption(QStringLiteral("screenshots"),
                                       QStringLiteral("Save one PNG per page into DIR and exit."),
                                       QStringLiteral("DIR"));
        shotsOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(portOption);
        parser.addOption(baudOption);
        parser.addOption(listOption);
        parser.addOption(logFileOption);
        parser.addOption(reconnectOption);
        parser.addOption(shotsOption);
        parser.process(app);

        FormStartValues start =
            RememberedStartValues(parser.value(portOption), parser.value(baudOption));
        start.explainPortFailures = true;
        if (parser.isSet(reconnectOption))
            start.autoReconnect = true;
        autotest::LineLog logFile;
        if (parser.isSet(logFileOption)) {
            std::string error;
            if (!logFile.open(parser.value(logFileOption).toStdString(), &error)) {
                std::fprintf(stderr, "quilmark-console: --log-file %s\n", error.c_str());
                return 1;
            }
            start.logTap = [&logFile, failed = false](std::string_view line) mutable {
                if (!logFile.write(line) && !failed) {
                    failed = true;
                    std::fprintf(stderr, "quilmark-console: --log-file: %s\n",
                                 logFile.lastError().c_str());
                }
            };
        }

        TForm1 form(start);
        Form1 = &form;
        if (parser.isSet(shotsOption)) {
            const bool ok = saveScreenshots(form, parser.value(shotsOption));
            Form1 = nullptr;
            return ok ? 0 : 1;
        }
        form.show();
        const int rc = QApplication::exec();
        Form1 = nullptr;
        (void)rc;
    } catch (const EConvertError &e) {
        ShowErrorBox(e.message());
    } catch (const std::exception &e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowErrorBox(QString());
    }
    return 0;
}
