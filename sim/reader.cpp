/*
 * Answers the host in two stages. A good frame passes the fault plan first and then, unless a
 * fault stops it, the device; the reply is stored and only an acknowledgement goes out. A later
 * poll encodes the stored reply, bent by the faults that were held back with it. Control lines go
 * to the reader itself, the fault plan or the device, in that order.
 */
#include "sim/reader.h"

#include "sim/codes.h"
#include "sim/words.h"

#include <algorithm>

namespace qsim {

namespace {

std::string Pair(uint8_t first, uint8_t second) {
    return std::string{static_cast<char>(first), static_cast<char>(second)};
}

constexpr const char *kHelp =
    "OK status | reset | card insert|remove|at POSITION | polls N | reinsert on|off | "
    "sensors raw HH HH|auto | mag track N data TEXT|fault KIND [once]|ok|default | "
    "mag tracks FILE | mag speed MM_PER_S|raw HHHHHHHH | mag reset | "
    "fault KIND [ARG] [once|every N|always] [cmd PREFIX] | fault random SEED RATE [KIND...] | "
    "fault random off | fault list | fault clear | faults [log|reset] | line [clear] | "
    "STATION WORDS...";

} // namespace

void Reader::feed(std::span<const uint8_t> bytes, std::vector<ReaderStep> &steps) {
    std::vector<FrameCollector::Event> events;
    collector_.feed(bytes, events);
    for (FrameCollector::Event &event : events)
        steps.push_back(handle(std::move(event)));
}

void Reader::expire(std::vector<ReaderStep> &steps) {
    std::vector<FrameCollector::Event> events;
    collector_.expire(events);
    for (FrameCollector::Event &event : events)
        steps.push_back(handle(std::move(event)));
}

// Needs lastReply_ to be set; handle() checks that before it calls here.
std::string Reader::response(const FaultEffects &effects) const {
    const std::string &text = *lastReply_;
    // Dripping wins over any response fault: the reply is padded with '0' to at least kMaxLong
    // characters and framed correctly.
    if (effects.dripMs != 0) {
        std::string padded = text;
        padded.resize(std::max<size_t>(text.size(), FaultPlan::kMaxLong), '0');
        return EncodeFrame(padded);
    }
    if (!effects.response)
        return EncodeFrame(text);
    std::string frame;
    switch (*effects.response) {
    case FaultKind::BadBcc:
        frame = EncodeFrame(text);
        // The BCC is the last byte but one, before the CR. Flipping all its bits guarantees a
        // wrong value whatever the text.
        frame[frame.size() - 2] = static_cast<char>(frame[frame.size() - 2] ^ 0xFF);
        return frame;
    case FaultKind::NoCr:
        frame = EncodeFrame(text);
        frame.pop_back();
        return frame;
    case FaultKind::BadCr:
        frame = EncodeFrame(text);
        frame.back() = '\n';
        return frame;
    case FaultKind::Cut:
        // Half is rounded down: a text of 5 characters goes out as STX and 2 characters, with no
        // ETX, BCC or CR.
        return static_cast<char>(kStx) + text.substr(0, text.size() / 2);
    case FaultKind::Garbage:
        // The length is passed because the bytes include a zero, which would end a C string early.
        return std::string(reinterpret_cast<const char *>(kGarbage), sizeof kGarbage) +
               EncodeFrame(text);
    case FaultKind::Empty:
        return EncodeFrame({});
    case FaultKind::Long: {
        std::string padded = text;
        // A reply already long enough is left as it is, never shortened.
        if (padded.size() < effects.longLength)
            padded.append(effects.longLength - padded.size(), '0');
        return EncodeFrame(padded);
    }
    default:
        return EncodeFrame(text);
    }
}

static std::string FiredNote(const FaultEffects &effects) {
    std::string note;
    for (FaultKind kind : effects.fired) {
        note += note.empty() ? "fault " : ", ";
        note += FaultName(kind);
    }
    return note;
}

ReaderStep Reader::handle(FrameCollector::Event event) {
    using Kind = FrameCollector::EventKind;
    // The event moves into the step first, so everything below must read step.event and not event.
    ReaderStep step{std::move(event), std::nullopt, {}};
    switch (step.event.kind) {
    case Kind::Frame: {
        const std::string &command = step.event.text;
        // The oldest commands make room before the new one is added. The empty check ends the loop
        // even for a command that exceeds the byte limit alone.
        while (!received_.empty() && (received_.size() >= kReceivedLimit ||
                                      receivedBytes_ + command.size() > kReceivedBytesLimit)) {
            receivedBytes_ -= received_.front().size();
            received_.pop_front();
        }
        received_.push_back(command);
        receivedBytes_ += command.size();
        FaultEffects effects = faults_.next(command);
        step.note = FiredNote(effects);
        // A kind other than Nak and BadAck leaves the output empty, so the host hears nothing.
        // lastReply_ and pending_ stay as they were: a poll after this still gets the reply to an
        // earlier command.
        if (effects.ack) {
            // The frame counts as lost: the command is not carried out.
            if (*effects.ack == FaultKind::Nak)
                step.output = Output{Pair(kNak, kCr), effects.delayAckMs, effects.slowMs};
            else if (*effects.ack == FaultKind::BadAck)
                step.output = Output{Pair(kAck, '\n'), effects.delayAckMs, effects.slowMs};
            return step;
        }
        // A refused command never reaches the device, so its state does not change.
        std::string reply = effects.refuseCode ? NegativeReply(command, *effects.refuseCode)
                                               : device_.execute(command);
        // An ETX inside the text would look to the host like the end of the frame.
        if (reply.find(static_cast<char>(kEtx)) != std::string::npos) {
            reply = NegativeReply(command, kErrBadReply);
            step.note += step.note.empty() ? "" : "; ";
            step.note += "the reply held an ETX and was replaced by a refusal";
        }
        lastReply_ = std::move(reply);
        // Only the acknowledgement's delay and the byte gap apply now; the rest waits for the
        // poll.
        pending_ = effects;
        step.output = Output{Pair(kAck, kCr), effects.delayAckMs, effects.slowMs};
        return step;
    }
    // Damaged frames do not reach the fault plan or the history, and the stored reply survives
    // them.
    case Kind::BadBcc:
    case Kind::NoCr:
    case Kind::Overflow:
        step.output = Output{Pair(kNak, kCr), 0, 0};
        return step;
    case Kind::Enq:
        if (!lastReply_) {
            step.note = "no command to answer yet";
            step.output = Output{Pair(kNak, kCr), 0, 0};
            return step;
        }
        // Built before pending_ is cleared below. The larger gap wins: slowMs 5 with dripMs 20
        // sends a byte every 20 ms.
        step.output = Output{response(pending_), pending_.delayResponseMs,
                             std::max(pending_.slowMs, pending_.dripMs)};
        step.note = FiredNote(pending_);
        // A second poll gets the same reply again, without the faults of the first.
        pending_ = FaultEffects{};
        return step;
    case Kind::Dropped:
        return step;
    }
    return step;
}

std::string Reader::control(std::string_view line) {
    if (line.size() > kControlLineMax)
        return "ERR line longer than " + std::to_string(kControlLineMax) + " characters";
    std::vector<std::string> words = SplitWords(line);
    if (words.empty())
        return "ERR empty command (try help)";
    const std::string &first = words[0];
    if (first == "help" && words.size() == 1)
        return kHelp;
    if (first == "status" && words.size() == 1)
        return "OK " + device_.describe() + "; faults: " + faults_.describe();
    // With the stored reply gone, a poll gets NAK until the next command is carried out.
    if (first == "reset" && words.size() == 1) {
        device_.reset();
        faults_.clear();
        lastReply_.reset();
        pending_ = FaultEffects{};
        collector_.reset();
        clearReceivedCommands();
        return "OK reset";
    }
    if (first == "fault" || first == "faults")
        return faults_.control(words);
    // Whatever was not matched above lands here, including "help" or "status" with extra words; no
    // answer from the device means the command is unknown.
    std::optional<std::string> answer = device_.control(words);
    if (answer)
        return *answer;
    return "ERR unknown command '" + Printable(first) + "' (try help)";
}

} // namespace qsim
