/*
 * Turns the host's byte stream into events, one byte at a time, and builds reply frames. feed()
 * runs the bytes through the state machine in byte(), which keeps its place between calls, so a
 * frame may be split across chunks at any point. Stray bytes gather in dropped_ and are flushed
 * before the event that follows them, which keeps events in stream order. expire() settles what is
 * unfinished once the bytes stop.
 */
#include "sim/frame.h"

namespace qsim {

// The STX is left out. For C65 the text gives 0x43 ^ 0x36 ^ 0x35 = 0x40, and the ETX makes it
// 0x43; an empty text gives 0x03.
uint8_t Bcc(std::string_view text) {
    uint8_t bcc = 0;
    for (char c : text)
        bcc ^= static_cast<uint8_t>(c);
    return bcc ^ kEtx;
}

std::string EncodeFrame(std::string_view text) {
    std::string frame;
    frame.reserve(text.size() + 4);
    frame += static_cast<char>(kStx);
    frame += text;
    frame += static_cast<char>(kEtx);
    frame += static_cast<char>(Bcc(text));
    frame += static_cast<char>(kCr);
    return frame;
}

void FrameCollector::feed(std::span<const uint8_t> bytes, std::vector<Event> &out) {
    for (size_t i = 0; i < bytes.size(); ++i)
        byte(bytes[i], i, out);
    // Stray bytes are not held over to the next chunk, so one run split across two chunks gives
    // two Dropped events.
    if (!bytes.empty())
        flushDropped(bytes.size() - 1, out);
}

void FrameCollector::drop(uint8_t b) {
    // The count may exceed the kept text: 100 stray bytes leave 64 in dropped_ and a count of 100.
    if (dropped_.size() < kDroppedKept)
        dropped_.push_back(static_cast<char>(b));
    ++droppedCount_;
}

void FrameCollector::flushDropped(size_t index, std::vector<Event> &out) {
    if (droppedCount_ == 0)
        return;
    out.push_back({EventKind::Dropped, std::move(dropped_), index, droppedCount_});
    dropped_.clear();
    droppedCount_ = 0;
}

// STX always opens a new frame: command texts are printable, so an STX inside a text means the
// host gave up on a frame and started again. What came of the old one is dropped.
void FrameCollector::beginFrame(size_t index, std::vector<Event> &out) {
    if (state_ == State::Text) {
        drop(kStx);
        for (char c : text_)
            drop(static_cast<uint8_t>(c));
    } else if (state_ == State::Skip || state_ == State::SkipBcc || state_ == State::SkipCr) {
        flushDropped(index, out);
        out.push_back({EventKind::Overflow, {}, index, 0});
    }
    flushDropped(index, out);
    state_ = State::Text;
    text_.clear();
    bcc_ = 0;
}

void FrameCollector::byte(uint8_t b, size_t index, std::vector<Event> &out) {
    switch (state_) {
    case State::Idle:
        if (b == kStx) {
            beginFrame(index, out);
        } else if (b == kEnq) {
            flushDropped(index, out);
            state_ = State::EnqSeen;
        } else {
            drop(b);
        }
        return;
    case State::EnqSeen:
        state_ = State::Idle;
        if (b == kCr) {
            out.push_back({EventKind::Enq, {}, index, 0});
        } else {
            // The ENQ led to nothing, so it becomes a stray byte. b is then judged afresh from
            // Idle, which does not call byte() again, so the recursion is one level deep.
            drop(kEnq);
            byte(b, index, out);
        }
        return;
    case State::Text:
        if (b == kStx) {
            beginFrame(index, out);
        } else if (b == kEtx) {
            bcc_ ^= b;
            state_ = State::AwaitBcc;
        } else if (text_.size() >= kMaxText) {
            // The ETX test comes first, so a text of exactly 4096 bytes still passes; the 4097th
            // byte lands here and the text is given up.
            text_.clear();
            state_ = State::Skip;
        } else {
            text_.push_back(static_cast<char>(b));
            bcc_ ^= b;
        }
        return;
    // A block check character can have any value, so even an STX here is taken as the BCC and
    // opens no frame.
    case State::AwaitBcc:
        receivedBcc_ = b;
        state_ = State::AwaitCr;
        return;
    case State::AwaitCr: {
        state_ = State::Idle;
        bool bccGood = receivedBcc_ == bcc_;
        if (b == kCr) {
            out.push_back({bccGood ? EventKind::Frame : EventKind::BadBcc,
                           bccGood ? std::move(text_) : std::string(), index, 0});
        } else {
            out.push_back({bccGood ? EventKind::NoCr : EventKind::BadBcc, {}, index, 0});
            // The byte that stood in place of the CR may open the next frame or poll.
            byte(b, index, out);
        }
        // text_ may have been moved from. If b has just opened a new frame, that frame has no text
        // yet, so clearing loses nothing.
        text_.clear();
        return;
    }
    case State::Skip:
        if (b == kStx)
            beginFrame(index, out);
        else if (b == kEtx)
            state_ = State::SkipBcc;
        return;
    case State::SkipBcc:
        state_ = State::SkipCr;
        return;
    case State::SkipCr:
        state_ = State::Idle;
        out.push_back({EventKind::Overflow, {}, index, 0});
        if (b != kCr)
            byte(b, index, out);
        return;
    }
}

void FrameCollector::expire(std::vector<Event> &out) {
    switch (state_) {
    case State::Idle:
        break;
    case State::EnqSeen:
        drop(kEnq);
        break;
    case State::Text:
        drop(kStx);
        for (char c : text_)
            drop(static_cast<uint8_t>(c));
        break;
    case State::AwaitBcc: // STX text ETX and nothing more: unfinished
        drop(kStx);
        for (char c : text_)
            drop(static_cast<uint8_t>(c));
        drop(kEtx);
        break;
    case State::AwaitCr:
        // There is no chunk to index into here, so the events of expire() carry index 0.
        out.push_back({receivedBcc_ == bcc_ ? EventKind::NoCr : EventKind::BadBcc, {}, 0, 0});
        break;
    case State::Skip:
    case State::SkipBcc:
    case State::SkipCr:
        out.push_back({EventKind::Overflow, {}, 0, 0});
        break;
    }
    state_ = State::Idle;
    text_.clear();
    flushDropped(0, out);
}

void FrameCollector::reset() {
    state_ = State::Idle;
    text_.clear();
    dropped_.clear();
    droppedCount_ = 0;
}

} // namespace qsim
