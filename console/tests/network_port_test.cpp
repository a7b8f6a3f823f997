// A network port typed into the CommPort box: the window connects through a real ser2net in front
// of the simulated reader, keeps the URL in the box's list and in the settings, and a reconnect
// try to a server that does not answer leaves the window responsive.
#include "console/tests/formfixture.h"

#include "link/link_testing.h"
#include "testing/ser2net_process.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long the window's events were held at most: the longest gap between the ticks of a 10 ms
// timer, from construction to stop().
class EventGaps {
  public:
    EventGaps() {
        QObject::connect(&ticker_, &QTimer::timeout,
                         [this] { longest_ = std::max(longest_, sinceTick_.restart()); });
        ticker_.start(10);
        sinceTick_.start();
    }
    qint64 stop() {
        ticker_.stop();
        return longest_ = std::max(longest_, sinceTick_.elapsed()); // a block at the very end
    }

  private:
    QTimer ticker_;
    QElapsedTimer sinceTick_;
    qint64 longest_ = 0;
};

const QString kNetworkPorts = QStringLiteral("connection/networkPorts");

QSettings Settings() {
    return QSettings(QStringLiteral("Quilmark"), QStringLiteral("console"));
}

class NetworkPortConsole : public FormFixture {
  protected:
    void SetUp() override {
        FormFixture::SetUp();
        if (HasFatalFailure())
            return;
        std::string why;
        ASSERT_TRUE(ser2net_.start({{true, simPath()}}, &why)) << why;
        url_ = QString::fromStdString(ser2net_.url(0));
    }

    // The items of the CommPort list above COM1.
    QStringList itemsAboveCom1() {
        QComboBox *box = form().ComboBox_COM;
        QStringList items;
        for (int i = 0; i < box->count() && box->itemText(i) != "COM1"; ++i)
            items << box->itemText(i);
        return items;
    }

    qmtest::Ser2netProcess ser2net_;
    QString url_;
};

TEST_F(NetworkPortConsole, AConnectedUrlIsKeptInTheListAndRememberedLikeADevice) {
    // What a settings file may hold besides: a device, a name no Connect opens, a long text.
    Settings().setValue(kNetworkPorts,
                        QStringList{QStringLiteral("/dev/ttyS0"), QStringLiteral("rfc2217://x"),
                                    QString(5000, QChar('a')),
                                    QStringLiteral("socket://[::1]:4001")});
    makeForm(RememberedStartValues(url_, QStringLiteral("9600")));
    ASSERT_TRUE(form().ButtonDisConnect->isEnabled()) << memo().join('\n').toStdString();
    EXPECT_EQ(memo().value(0), "0: Set " + url_ + " 9600bps -( OK )");
    EXPECT_EQ(itemsAboveCom1(), (QStringList{url_, QStringLiteral("socket://[::1]:4001")}));
    EXPECT_EQ(Settings().value(kNetworkPorts).toStringList(),
              (QStringList{url_, QStringLiteral("socket://[::1]:4001")}));

    // The next start with nothing given connects to it again; the list holds it once.
    form().ButtonDisConnectClick();
    ResetConsoleGlobals();
    const FormStartValues next = RememberedStartValues({}, {});
    EXPECT_EQ(next.port, url_);
    makeForm(next);
    ASSERT_TRUE(form().ButtonDisConnect->isEnabled()) << memo().join('\n').toStdString();
    EXPECT_EQ(itemsAboveCom1(), (QStringList{url_, QStringLiteral("socket://[::1]:4001")}));
    EXPECT_EQ(form().ComboBox_COM->currentText(), url_);
    clearCommands();
    form().ButtonEjectFClick();
    EXPECT_EQ(lastCommands(1), std::vector<std::string>{"C30"});
}

// ser2net goes away and a server that takes connections but never answers comes up on its port:
// every reconnect try connects and then waits for the Telnet answers. The window's events keep
// flowing meanwhile: the longest gap between the ticks of a 10 ms timer is measured.
TEST_F(NetworkPortConsole, ReconnectTriesToASilentServerLeaveTheWindowResponsive) {
    FormStartValues start{url_, QStringLiteral("9600")};
    start.autoReconnect = true;
    start.explainPortFailures = true;
    start.session.pollMs = 50;
    makeForm(start);
    ASSERT_TRUE(form().ButtonDisConnect->isEnabled()) << memo().join('\n').toStdString();

    ser2net_.stop();
    const int port = QUrl(url_).port();
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 64), 0);

    form().ButtonEjectFClick(); // finds the port gone
    ASSERT_TRUE(form().WatchingForPort()) << memo().join('\n').toStdString();

    EventGaps gaps;
    QElapsedTimer watch;
    watch.start();
    while (watch.elapsed() < 2000)
        QTest::qWait(10);
    const qint64 longestGap = gaps.stop();
    ::close(silent);
    std::printf("longest gap between window events during reconnect tries: %lld ms\n",
                static_cast<long long>(longestGap));
    EXPECT_TRUE(form().WatchingForPort()) << memo().join('\n').toStdString();
    // A try without the bound waits 3 s for the first answer.
    EXPECT_LT(longestGap, 1000);
}

// ser2net is started again on its port while the reader behind it is off: each reconnect try
// connects, ser2net answers its settings, and the init command gets no ACK. With the link's own
// 3 s ACK wait, the window's events keep flowing (the longest gap between the ticks of a 10 ms
// timer stays near the try's 250 ms ACK wait), and the tries that fail the same way are written
// once, with their count before the reconnect once the reader answers.
class ReaderOffBehindSer2net : public NetworkPortConsole {
  protected:
    void SetUp() override {
        linkWaitMs = LinkExchangeTimeouts{}.ackMs; // the production ACK wait
        NetworkPortConsole::SetUp();
    }
};

TEST_F(ReaderOffBehindSer2net, TriesKeepTheWindowResponsiveAndAreWrittenOnceWithTheirCount) {
    FormStartValues start{url_, QStringLiteral("9600")};
    start.autoReconnect = true;
    start.explainPortFailures = true;
    start.session.pollMs = 50;
    makeForm(start);
    ASSERT_TRUE(form().ButtonDisConnect->isEnabled()) << memo().join('\n').toStdString();

    const int port = QUrl(url_).port();
    ser2net_.stop();
    form().ButtonEjectFClick(); // finds the port gone
    ASSERT_TRUE(form().WatchingForPort()) << memo().join('\n').toStdString();
    simControl("fault noack always"); // the reader switched off
    std::string why;
    ASSERT_TRUE(ser2net_.start({{true, simPath(), port}}, &why)) << why;
    clearCommands();
    const qsizetype first = memo().size();

    EventGaps gaps;
    QElapsedTimer watch;
    watch.start();
    while (watch.elapsed() < 2000)
        QTest::qWait(10);
    simControl("fault clear"); // the reader switched on
    while (form().WatchingForPort() && watch.elapsed() < 10000)
        QTest::qWait(10);
    const qint64 longestGap = gaps.stop();
    std::printf("longest gap between window events while the reader behind ser2net is off: "
                "%lld ms\n",
                static_cast<long long>(longestGap));
    ASSERT_FALSE(form().WatchingForPort()) << memo().join('\n').toStdString();

    const QStringList lines = memoFrom(first);
    const QString log = lines.join('\n');
    // The first failed try, then the reconnect: each with its Set line.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^\\d+: Set "))).size(), 2)
        << log.toStdString();
    const QStringList repeated = lines.filter(QStringLiteral("    Repeated  : "));
    ASSERT_EQ(repeated.size(), 1) << log.toStdString();
    const QRegularExpressionMatch count =
        QRegularExpression(QStringLiteral("^    Repeated  : (\\d+) more reconnect tries failed the "
                                          "same way$"))
            .match(repeated[0]);
    ASSERT_TRUE(count.hasMatch()) << repeated[0].toStdString();
    // Each try sent the init command once: the first, those left out, the reconnect.
    const std::vector<std::string> received = commands();
    const auto inits = std::count(received.begin(), received.end(), "C0032403000000");
    EXPECT_EQ(count.captured(1).toInt() + 2, inits) << log.toStdString();
    EXPECT_GE(inits, 5) << "a try takes about one ACK wait of 250 ms";
    EXPECT_TRUE(lines.last().startsWith("Reconnected to " + url_ + " after ")) << log.toStdString();
    // Without the bound a try waits 3 s for the ACK (about 270 ms with it; a loaded machine
    // adds to that).
    EXPECT_LT(longestGap, 1000);
}

} // namespace
