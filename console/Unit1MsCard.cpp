// The MS Card page: track read and decode and the counters (its auto test: Unit1AutoTest.cpp).
#include "console/Unit1.h"

#include "console/vcl.h"
#include "protocol/tracks.h"

#include <QLabel>
#include <climits>

namespace {

// The reply buffer of the track read.
constexpr size_t kTrackReplySize = 512;
// The reply buffer of the feed speed query.
constexpr size_t kSpeedReplySize = 256;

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
    // The feed speed query, unlogged; a reply that carries no speed leaves the label as it is.
    char speedReply[kSpeedReplySize] = {};
    const int s = TestExchange("CU0", 3, speedReply, sizeof speedReply);
    float speed = 0;
    if (s > 4 && tracks::DecodeSpeedReply(speedReply, size_t(s), &speed))
        ShowSpeed(speed);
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
// the track's error rate. Only the length bytes of the reply are read: a track whose field lies
// beyond them is shown empty and counted as an error. Nothing is sent.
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
}

void TForm1::ShowSpeed(float mmPerSecond) {
    LabelSpeed->setText(FloatToStr(mmPerSecond));
}
