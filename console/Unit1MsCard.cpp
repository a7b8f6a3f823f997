// The MS Card page: track read and decode, the counters, and the magnetic card auto test.
#include "Unit1.h"

#include "sensors.h"
#include "tracks.h"
#include "vcl.h"

#include <QLabel>
#include <QTimer>
#include <climits>
#include <cstring>

namespace {

// The reply buffer of the track read and of the auto test's exchanges.
constexpr size_t kTrackReplySize = 512;

// A count kept in a label's caption: read back as a decimal integer.
int CaptionCount(const QLabel *label) {
    return StrToInt(label->text());
}

// One more in a count label; a count at the top of the integer range stays there.
int RaiseCaptionCount(QLabel *label) {
    const int value = CaptionCount(label);
    const int raised = value < INT_MAX ? value + 1 : value;
    label->setText(IntToStr(raised));
    return raised;
}

} // namespace

void TForm1::setupMsCardPage() {
    OnClick(ButtonMscRead, &TForm1::ButtonMscReadClick);
    OnClick(ButtonMscClear, &TForm1::ButtonMscClearClick);
    OnClick(ButtonTestMSC, &TForm1::ButtonTestMSCClick);
    OnClick(ButtonStopMSC, &TForm1::ButtonStopMSCClick);
    OnTimer(TimerTestMSC, &TForm1::TimerTestMSCTimer);
}

void TForm1::ButtonMscReadClick() {
    char reply[kTrackReplySize];
    const int r = Exchange("C65", 3, "MS Card Read", reply, sizeof reply);
    if (r <= 0)
        return;
    ShowTracks(reply, r);
    // The reader expects "C66" after a read; its answer means nothing to the console.
    TestExchange("C66", 3, reply, sizeof reply);
}

void TForm1::ButtonMscClearClick() {
    for (QLabel *count : {LabelOK1, LabelOK2, LabelOK3, LabelERR1, LabelERR2, LabelERR3})
        count->setText(QStringLiteral("0"));
    for (MemoEdit *memo : {MemoTK1, MemoTK2, MemoTK3})
        memo->clear();
}

// Shows each track in its memo, counts it as a good read or an error in its labels and shows
// the track's error rate; then asks the reader for the feed speed. Only the length bytes of the
// reply are read: a track whose field lies beyond them is shown empty and counted as an error.
void TForm1::ShowTracks(const char *reply, int length) {
    struct TrackControls {
        MemoEdit *memo;
        QLabel *good;
        QLabel *errors;
        QLabel *rate;
    };
    const TrackControls controls[tracks::kTrackCount] = {
        {MemoTK1, LabelOK1, LabelERR1, LabelRateE1},
        {MemoTK2, LabelOK2, LabelERR2, LabelRateE2},
        {MemoTK3, LabelOK3, LabelERR3, LabelRateE3},
    };
    const auto decoded = tracks::DecodeTrackReply(reply, length > 0 ? size_t(length) : 0);
    for (size_t n = 0; n < tracks::kTrackCount; ++n) {
        const TrackControls &c = controls[n];
        const tracks::Track &track = decoded[n];
        // Each byte shows as the character with that code.
        c.memo->setPlainText(
            QString::fromLatin1(track.text.data(), static_cast<qsizetype>(track.text.size())));
        int good;
        int errors;
        if (track.isError()) {
            errors = RaiseCaptionCount(c.errors);
            good = CaptionCount(c.good);
        } else {
            good = RaiseCaptionCount(c.good);
            errors = CaptionCount(c.errors);
        }
        c.rate->setText(FloatToStr(tracks::TrackErrorRate(good, errors)));
    }

    char speedReply[256] = {};
    const int r = TestExchange("CU0", 3, speedReply, sizeof speedReply);
    float speed = 0;
    if (r > 4 && tracks::DecodeSpeedReply(speedReply, size_t(r), &speed))
        LabelSpeed->setText(FloatToStr(speed));
}

void TForm1::ButtonTestMSCClick() {
    GroupBoxMsc1->setEnabled(false);
    GroupBoxComm->setEnabled(false);
    ButtonTestMSC->setEnabled(false);
    TimerTestMSCTimer();
}

void TForm1::ButtonStopMSCClick() {
    GroupBoxMsc1->setEnabled(true);
    GroupBoxComm->setEnabled(true);
    ButtonTestMSC->setEnabled(true);
    TestStep = 0;
    TimerTestMSC->stop();
}

// One step of the magnetic card auto test: entry, status polls until the card is in place, the
// track read, two empty steps, front eject, then idle ticks up to 106. The exchanges after the
// entry go on whatever their result; a failed one shows an empty reply in its Host line.
void TForm1::TimerTestMSCTimer() {
    TimerTestMSC->stop();
    char reply[kTrackReplySize];
    // The text of the Host line for an unlogged exchange: the reply only when there is one.
    auto unlogged = [&](const char *command) {
        std::memset(reply, 0, sizeof reply);
        const int r = TestExchange(command, 3, reply, sizeof reply);
        LogExchange(command, r > 0 ? reply : "");
        return r;
    };

    // Negative steps are idle ticks too: the step is compared as an unsigned number.
    if (static_cast<unsigned>(TestStep) > 5u) {
        TestStep = TestStep >= 106 ? 0 : TestStep + 1;
        TimerTestMSC->start();
        return;
    }
    switch (TestStep) {
    case 0:
        if (Exchange("C22", 3, "Continue Test MS Card Read", reply, sizeof reply) <= 0)
            return; // halted: the timer stays off and the controls disabled until "Stop"
        TestStep = 1;
        break;
    case 1: {
        const int r = unlogged("C10");
        if (sensors::CardInPlace(reply, r))
            TestStep = 2;
        break;
    }
    case 2: {
        const int r = unlogged("C65");
        if (r > 0)
            ShowTracks(reply, r);
        TestStep = 3;
        break;
    }
    case 3:
    case 4:
        ++TestStep;
        break;
    case 5:
        unlogged("C30");
        TestStep = 6;
        break;
    }
    TimerTestMSC->start();
}
