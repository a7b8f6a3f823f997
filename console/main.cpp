// Program entry: the one window, connected at start to the port and baud rate given.
#include "autotest/linelog.h"
#include "console/Unit1.h"
#include "console/logfilewriter.h"
#include "console/vcl.h"
#include "files/outfile.h"
#include "link/connection.h"
#include "link/ports.h"
#include "link/tracefile.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

// Saves the whole window once per function page as NN-<page>.png into dir; true on success.
bool saveScreenshots(TForm1 &form, const QString &dir) {
    // An existing directory counts as success here, so a second run into the same place replaces
    // its pictures.
    if (!QDir().mkpath(dir))
        return false;
    form.show();
    bool ok = true;
    for (int i = 0; i < form.PageControl_Func->count(); ++i) {
        form.PageControl_Func->setCurrentIndex(i);
        // No event loop runs in this mode, so the pending layout and paint events of the page just
        // selected are handled here, before the window is grabbed.
        QApplication::processEvents();
        // The number is the page index plus one, padded to two digits: index 0 gives "01-" and
        // index 11 gives "12-", so the files sort in tab order.
        const QString name = QStringLiteral("%1/%2-%3.png")
                                 .arg(dir)
                                 .arg(i + 1, 2, 10, QLatin1Char('0'))
                                 .arg(form.PageControl_Func->widget(i)->objectName());
        // The save stands left of && so that it still runs after an earlier page failed; one bad
        // file makes the result false but doesn't cost the remaining pages.
        ok = form.grab().save(name) && ok;
    }
    return ok;
}

// --list-ports: the detected serial ports, one a line, to stdout. Runs before the application
// object exists, so it needs no display.
bool listPortsAsked(int argc, char *argv[]) {
    // The search starts at 1 because argv[0] is the program's name. Only the exact spelling
    // matches.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--list-ports") == 0)
            return true;
    return false;
}

int listPorts() {
    for (const qlink::DetectedPort &port : qlink::ListSerialPorts())
        std::printf("%s\n", qlink::PortListLine(port).c_str());
    // printf may only fill the buffer, so an output that can't be written, such as a full disk,
    // can first show at the flush. Its result therefore decides the exit code.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The program's options, added to parser.
struct Options {
    // The members below are initialized before this body runs, so their addresses can be taken
    // here. The object must be built before parser.process, which rejects options it doesn't know,
    // and main keeps it to look up values by member instead of by repeated name.
    explicit Options(QCommandLineParser &parser) {
        parser.setApplicationDescription(
            QStringLiteral("Console for operating and testing the Varnel Quilmark card reader."));
        parser.addHelpOption();
        parser.addVersionOption();
        // Set before the loop because addOption stores a copy; a flag changed afterwards would not
        // reach the parser.
        shots.setFlags(QCommandLineOption::HiddenFromHelp);
        for (const QCommandLineOption *option : std::initializer_list<const QCommandLineOption *>{
                 &port, &baud, &list, &logFile, &reconnect, &trace, &traceMax, &shots})
            parser.addOption(*option);
    }
    const QCommandLineOption port{
        QStringLiteral("port"),
        QStringLiteral("Serial port to connect to at start (default: the last one connected, "
                       "else COM1, that is /dev/ttyS0; a name with a '/' is a device path)."),
        QStringLiteral("NAME")};
    const QCommandLineOption baud{QStringLiteral("baud"),
                                  QStringLiteral("Baud rate to connect with at start (default: the "
                                                 "last one connected with, else 9600)."),
                                  QStringLiteral("N")};
    const QCommandLineOption list{
        QStringLiteral("list-ports"),
        QStringLiteral("Print the detected serial ports, one a line, and exit.")};
    const QCommandLineOption logFile{
        QStringLiteral("log-file"),
        QStringLiteral("Append every line of the message log to FILE as it is written, each "
                       "after its local time (ISO 8601, milliseconds)."),
        QStringLiteral("FILE")};
    const QCommandLineOption reconnect{
        QStringLiteral("auto-reconnect"),
        QStringLiteral("Check Auto-reconnect at start: when the port goes away, connect again "
                       "as soon as it is back under the same name.")};
    const QCommandLineOption trace{
        QStringLiteral("trace"),
        QStringLiteral("Write every byte on the line both ways into FILE, each line with its time "
                       "since the start, in the simulator's trace format (FILE is started "
                       "afresh; a link, FIFO or device there is refused)."),
        QStringLiteral("FILE")};
    const QCommandLineOption traceMax{
        QStringLiteral("trace-max"),
        QStringLiteral("Stop the trace at SIZE (default 100MB; k, M, G, T are powers of 1000, "
                       "KiB, MiB, GiB, TiB of 1024; at least 1000 bytes)."),
        QStringLiteral("SIZE")};
    // Not const like the others, since the constructor still changes its flags.
    QCommandLineOption shots{QStringLiteral("screenshots"),
                             QStringLiteral("Save one PNG per page into DIR and exit."),
                             QStringLiteral("DIR")};
};

void setApplicationNames() {
    QCoreApplication::setApplicationName(QStringLiteral("quilmark-console"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
}

// True when the command line asks for help or the version, which print and exit.
bool answersWithoutWindow(int argc, char *argv[]) {
    // Forms not listed here, such as combined short options, go on to the window's parser, which
    // knows the same options and answers them there.
    for (int i = 1; i < argc; ++i)
        for (const char *option : {"-h", "-?", "--help", "--help-all", "-v", "--version"})
            if (std::strcmp(argv[i], option) == 0)
                return true;
    return false;
}

} // namespace

int main(int argc, char *argv[]) {
    // A log or trace that reaches the file size limit stops with its reason; the window stays.
    files::FileSizeLimitAsError();
    if (listPortsAsked(argc, argv))
        return listPorts();
    // Help and version need no display: answered from a core application before any window.
    if (answersWithoutWindow(argc, argv)) {
        QCoreApplication core(argc, argv);
        setApplicationNames();
        QCommandLineParser parser;
        const Options options(parser);
        parser.process(core); // prints and exits
        return 0;
    }
    QApplication app(argc, argv);
    setApplicationNames();
    // Ties the window to its desktop entry, so desktops show the entry's name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quilmark.console"));
    // app lives outside this block, so a handler can still open an error box after form, the log
    // and the parser have been destroyed by the unwinding.
    try {
        QCommandLineParser parser;
        const Options options(parser);
        parser.process(app);
        // An option that was not given yields an empty string here.
        FormStartValues start =
            RememberedStartValues(parser.value(options.port), parser.value(options.baud));
        start.explainPortFailures = true;
        // The option can only switch this on; without it, the value from RememberedStartValues
        // stands.
        if (parser.isSet(options.reconnect))
            start.autoReconnect = true;
        // Declared before form, and logFile before logWriter, because each later object refers to
        // an earlier one: the writer holds a reference to logFile, and form receives a plain
        // pointer to the writer. Destruction runs in reverse, so neither is left pointing at
        // something gone.
        autotest::LineLog logFile;
        std::unique_ptr<LogFileWriter> logWriter;
        if (parser.isSet(options.logFile)) {
            const std::string path = parser.value(options.logFile).toStdString();
            std::string error;
            if (!logFile.open(path, &error)) {
                std::fprintf(stderr, "quilmark-console: --log-file %s\n", error.c_str());
                return 1;
            }
            // Built only after the open succeeded, as LogFileWriter expects an open file. Without
            // --log-file the pointer stays null and start.logFile is not touched.
            logWriter = std::make_unique<LogFileWriter>(logFile, path);
            start.logFile = logWriter.get();
        }

        // The trace is on the window's connection before it connects at start.
        if (parser.isSet(options.traceMax) && !parser.isSet(options.trace)) {
            std::fprintf(stderr, "quilmark-console: --trace-max is for --trace\n");
            return 1;
        }
        if (parser.isSet(options.trace)) {
            // Stays at the default unless --trace-max is given; the && below skips the parsing
            // otherwise, so an absent size is not taken for a bad one.
            uint64_t traceMax = qlink::kTraceMaxDefault;
            if (parser.isSet(options.traceMax) &&
                !qlink::ParseTraceSize(parser.value(options.traceMax).toStdString(), &traceMax)) {
                std::fprintf(stderr, "quilmark-console: --trace-max needs a size of at least 1000 "
                                     "bytes, such as 500k, 100MB or 1GiB\n");
                return 1;
            }
            std::string error;
            auto trace =
                qlink::OpenTraceFile(parser.value(options.trace).toStdString(), traceMax, &error);
            if (!trace) {
                std::fprintf(stderr, "quilmark-console: --trace %s\n", error.c_str());
                return 1;
            }
            // Set before the trace is moved into the connection. The lambda captures nothing, so
            // it can be called after the locals of this block are gone.
            trace->report = [](const std::string &message) {
                std::fprintf(stderr, "quilmark-console: %s\n", message.c_str());
            };
            qlink::ProcessConnection().SetTrace(std::move(*trace));
        }

        TForm1 form(start);
        // Form1 points at a local object, so it is set back to nullptr before form goes out of
        // scope, both after the screenshots and after the event loop.
        Form1 = &form;
        if (parser.isSet(options.shots)) {
            const bool ok = saveScreenshots(form, parser.value(options.shots));
            Form1 = nullptr;
            return ok ? 0 : 1;
        }
        form.show();
        const int rc = QApplication::exec();
        Form1 = nullptr;
        (void)rc;
    } catch (const EConvertError &e) {
        // Handlers are tried in order, so the conversion error is caught by its own type first and
        // its message() is passed on without the UTF-8 conversion that what() needs.
        ShowErrorBox(e.message());
    } catch (const std::exception &e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowErrorBox(QString());
    }
    return 0;
}
