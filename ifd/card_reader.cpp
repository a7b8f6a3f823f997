#include "ifd/card_reader.h"
#include "link/port_advice.h"
#include "link/ports.h"
#include "link/tracefile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <system_error>

namespace qifd {

namespace {

constexpr int kDebug = 0, kInfo = 1, kError = 2;

// Replies hold at most a 258-byte response APDU in hex after five characters.
constexpr size_t kReplyCapacity = 1100;
// What an exchange puts on the line beside the two texts: STX, ETX, BCC and CR of the command,
// ACK CR, ENQ CR, and STX, ETX, BCC and CR of the reply.
constexpr size_t kCommandFrame = 4, kAck = 2, kEnq = 2, kReplyFrame = 4;

// What a port failure means for the person setting the reader up.
std::string PortReason(const LinkFailure &failure) {
    std::string reason;
    switch (failure.kind) {
    case LinkFailureKind::Busy:
        reason = "busy: another program holds the port (the console, or another pcscd); close it "
                 "first, the port serves one program at a time";
        break;
    case LinkFailureKind::NotFound:
        reason = "no such device";
        break;
    case LinkFailureKind::PermissionDenied:
        reason = "permission denied: the user pcscd runs as must be in the port's group (dialout)";
        break;
    case LinkFailureKind::NotSerial:
        reason = "not a serial port";
        break;
    case LinkFailureKind::BaudRate:
        reason = "the baud rate is refused";
        break;
    default:
        reason = LinkFailureKindName(failure.kind);
        break;
    }
    if (failure.text[0] != '\0')
        reason += std::string(" [") + failure.text + "]";
    return reason;
}

// The command as the log shows it: a key sent to the reader is masked.
std::string Shown(std::string_view command) {
    std::string text(command);
    if (text.starts_with("CQ5") && text.size() > 3)
        text.replace(3, std::string::npos, text.size() - 3, '*');
    return text;
}

} // namespace

namespace {

// The port at the start of a DEVICENAME: its name, and where it ends (npos: at the end). Any
// port but a network port ends at the first ':'. A network port's URL ends with its port number;
// its host is a name, an IPv4 address, an IPv6 address in brackets, or - since pcscd's reader.conf
// takes no brackets in a value - an IPv6 address without them and its port after a dot
// (socket://::1.4002), given to the link in brackets. nullopt, with why, for a URL without
// HOST:PORT; why never repeats the URL, whose user part may hold a password.
struct PortPart {
    std::string path;
    size_t end = std::string_view::npos;
};

bool IsHexOrColonOrDot(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// The position of the dot before a bare IPv6 address's port and of the port's end, when the host
// part is one: hexadecimal digits, colons (two at least) and dots up to a dot followed by digits
// that end the name or come before ':'.
std::optional<std::pair<size_t, size_t>> BareIpv6Port(std::string_view name, size_t host) {
    for (size_t dot = name.find('.', host); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
        const std::string_view address = name.substr(host, dot - host);
        if (!std::all_of(address.begin(), address.end(), IsHexOrColonOrDot))
            return std::nullopt;
        size_t end = dot + 1;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9')
            ++end;
        if (end > dot + 1 && (end == name.size() || name[end] == ':') &&
            std::count(address.begin(), address.end(), ':') >= 2)
            return std::make_pair(dot, end);
    }
    return std::nullopt;
}

std::optional<PortPart> PortOf(std::string_view name, std::string *why) {
    PortPart part;
    if (!qlink::IsNetworkPortName(name)) {
        part.end = name.find(':');
        part.path = std::string(name.substr(0, part.end));
        return part;
    }
    const size_t host = name.find("://") + 3;
    if (qlink::NetworkUserPartEnd(name) != std::string_view::npos) {
        *why = "a user name or password (before '@') is not taken: the server asks for none";
        return std::nullopt;
    }
    if (const auto bare = BareIpv6Port(name, host)) {
        const auto [dot, end] = *bare;
        part.path = std::string(name.substr(0, host)) + "[" +
                    std::string(name.substr(host, dot - host)) +
                    "]:" + std::string(name.substr(dot + 1, end - dot - 1));
        part.end = end == name.size() ? std::string_view::npos : end;
        return part;
    }
    size_t colon = std::string_view::npos; // the one before the port number
    if (host < name.size() && name[host] == '[') {
        const size_t close = name.find(']', host);
        if (close != std::string_view::npos)
            colon = close + 1;
    } else {
        colon = name.find(':', host);
    }
    const char *usage =
        "names no network port HOST:PORT (rfc2217://HOST:PORT or socket://HOST:PORT; an "
        "IPv6 host in brackets, or without them and its port after a dot: "
        "socket://::1.4002; then the options after ':')";
    if (colon == std::string_view::npos || colon >= name.size() || name[colon] != ':' ||
        colon == host) {
        *why = usage;
        return std::nullopt;
    }
    size_t end = colon + 1;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9')
        ++end;
    if (end < name.size() && std::string_view("/?#").find(name[end]) != std::string_view::npos) {
        *why = "nothing may follow the port number of a network port but ':' and the options";
        return std::nullopt;
    }
    if (end == colon + 1 || (end < name.size() && name[end] != ':')) {
        *why = usage;
        return std::nullopt;
    }
    part.end = end == name.size() ? std::string_view::npos : end;
    part.path = std::string(name.substr(0, part.end));
    return part;
}

} // namespace

std::optional<Options> ParseDeviceName(std::string_view name, std::string *error) {
    Options options;
    // pcscd hands a value written in quotes over with its quotes (reader.conf takes some
    // characters, such as the brackets of an IPv6 address, in quotes only).
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
        name.back() == name.front())
        name = name.substr(1, name.size() - 2);
    std::string why;
    std::optional<PortPart> port = PortOf(name, &why);
    if (!port) {
        *error = "DEVICENAME '" + qlink::PortNameToShow(name) + "': " + why;
        return std::nullopt;
    }
    const size_t colon = port->end;
    options.path = std::move(port->path);
    if (options.path.empty()) {
        *error = "DEVICENAME names no serial port";
        return std::nullopt;
    }
    std::string_view rest = colon == std::string_view::npos ? "" : name.substr(colon + 1);
    std::vector<std::string_view> given; // each option's name, up to its '='
    while (colon != std::string_view::npos) {
        const size_t next = rest.find(':');
        const std::string_view option = rest.substr(0, next);
        // A second value for the same option would silently win over the first.
        const std::string_view key = option.substr(0, option.find('='));
        if (std::find(given.begin(), given.end(), key) != given.end()) {
            *error = "repeated DEVICENAME option '" + std::string(option) +
                     "' (each of baud=N, entry=ic, eject=front|rear, trace=FILE, trace-max=SIZE "
                     "at most once)";
            return std::nullopt;
        }
        given.push_back(key);
        if (option.starts_with("baud=")) {
            const std::string_view digits = option.substr(5);
            int32_t baud = 0;
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), baud);
            if (ec != std::errc() || end != digits.data() + digits.size() || baud <= 0) {
                *error = "bad baud rate in DEVICENAME option '" + std::string(option) + "'";
                return std::nullopt;
            }
            options.baud = baud;
        } else if (option == "entry=ic") {
            options.entryIc = true;
        } else if (option == "eject=front" || option == "eject=rear") {
            options.ejectAtClose = option == "eject=front" ? Eject::Front : Eject::Rear;
        } else if (option.starts_with("trace=")) {
            // pcscd's working folder is nobody's choice: the file is named in full.
            options.trace = std::string(option.substr(6));
            if (!options.trace.starts_with('/')) {
                *error = "DEVICENAME option '" + std::string(option) +
                         "' needs an absolute path (trace=/var/log/quilmark.trace)";
                return std::nullopt;
            }
        } else if (option.starts_with("trace-max=")) {
            if (!qlink::ParseTraceSize(option.substr(10), &options.traceMax)) {
                *error = "bad size in DEVICENAME option '" + std::string(option) +
                         "' (at least 1000 bytes, such as 500k, 100MB or 1GiB)";
                return std::nullopt;
            }
        } else {
            *error = "unknown DEVICENAME option '" + std::string(option) +
                     "' (known: baud=N, entry=ic, eject=front, eject=rear, trace=FILE, "
                     "trace-max=SIZE)";
            return std::nullopt;
        }
        if (next == std::string_view::npos)
            break;
        rest = rest.substr(next + 1);
    }
    if (given.end() != std::find(given.begin(), given.end(), "trace-max") &&
        options.trace.empty()) {
        *error = "DEVICENAME option trace-max=SIZE is for trace=FILE";
        return std::nullopt;
    }
    return options;
}

namespace {
std::unique_ptr<qlink::Port> PortOrPlatform(std::unique_ptr<qlink::Port> port) {
    return port ? std::move(port) : qlink::MakePlatformPort();
}
} // namespace

Reader::Reader(LogSink log, std::unique_ptr<qlink::Port> port)
    : log_(std::move(log)), link_(PortOrPlatform(std::move(port))),
      exchange_([this](std::string_view command, std::string &reply) {
          return exchange(command, reply);
      }) {}

Reader::~Reader() {
    close();
}

void Reader::log(int priority, const std::string &line) const {
    if (log_)
        log_(priority, (options_.path.empty() ? "" : options_.path + ": ") + line);
}

void Reader::setExchangeTimeouts(LinkExchangeTimeouts timeouts) {
    std::lock_guard lock(mutex_);
    link_.SetExchangeTimeouts(timeouts);
    std::lock_guard state(stateMutex_);
    answerWait_ = std::chrono::milliseconds(timeouts.ackMs);
}

void Reader::setReconnectInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    reconnectInterval_ = interval;
}

int Reader::exchange(std::string_view command, std::string &reply) {
    reply.clear();
    int result = link_.SendCommand(static_cast<uint32_t>(command.size()), command.data());
    wireBytes_ += command.size() + kCommandFrame + kAck;
    if (result == LINK_OK) {
        char buffer[kReplyCapacity];
        result = link_.ReceiveResponse(buffer);
        wireBytes_ += kEnq + kReplyFrame;
        if (result > 0) {
            reply.assign(buffer, static_cast<size_t>(result));
            wireBytes_ += reply.size();
        }
    }
    // A run of the same failure (an unplugged line, every poll) is logged once.
    if (result < 0 && result != lastFailure_)
        log(kError, Shown(command) + ": link error " + std::to_string(result) +
                        (result == LINK_ERR_READ ? " (no answer)" : ""));
    lastFailure_ = result < 0 ? result : 0;
    if (result >= 0 && !polling_)
        log(kDebug, Shown(command) + " -> " + reply);
    if (result >= 0)
        lastAnswer_ = Clock::now();
    if (open_)
        lineAfter(result);
    return result;
}

void Reader::lineAfter(int result) {
    Line now;
    {
        std::lock_guard state(stateMutex_);
        now = line_;
    }
    if (result >= 0) {
        if (now == Line::Silent) {
            log(kInfo, "the reader answers again");
            setLine(Line::Up);
        }
        return;
    }
    const LinkFailureKind kind = link_.LastFailure().kind;
    if (kind == LinkFailureKind::Gone && now != Line::Lost) {
        // Nothing more can go through this descriptor: the port is opened again once it is back.
        link_.CommClose();
        forgetCards();
        nextLook_ = Clock::now() + reconnectInterval_;
        otherSerial_.clear();
        otherTerminal_.reset();
        lastOpenFailure_.clear();
        setLine(Line::Lost);
        log(kError, "the port went away: the slots report no card until it is back (looked for "
                    "every " +
                        std::to_string(reconnectInterval_.count()) + " ms)");
    } else if (kind == LinkFailureKind::TimedOut && now == Line::Up) {
        forgetCards();
        setLine(Line::Silent);
        log(kError, "the reader does not answer: the slots report an error until it answers "
                    "again");
    }
}

void Reader::setLine(Line line) {
    std::lock_guard state(stateMutex_);
    line_ = line;
    if (line == Line::Up) {
        pollNow_ = true; // the slots as they are now, at once
    } else {
        states_.fill(line == Line::Lost ? IFD_ICC_NOT_PRESENT : IFD_COMMUNICATION_ERROR);
        polled_ = true;
    }
    changed_.notify_all();
}

bool Reader::takeLine(std::unique_lock<std::mutex> &line, bool awaitAnswer) {
    Line now;
    {
        std::lock_guard state(stateMutex_);
        now = line_;
    }
    bool waited = false;
    if (now == Line::Up) {
        line.lock();
        {
            std::lock_guard state(stateMutex_);
            if (line_ == Line::Up)
                return true;
            now = line_;
        }
        // The reader went silent or away while this call waited for the line.
        line.unlock();
        waited = true;
    }
    if (now == Line::Silent && awaitAnswer) {
        // A power on that came before the silence was known, or found it: the resource
        // manager's connect behind it cannot tell a failed power on from a card of another
        // protocol, so the reader gets the time of one ACK wait to answer again (its polls, or
        // other calls, ask it meanwhile).
        {
            std::unique_lock state(stateMutex_);
            changed_.wait_for(state, answerWait_, [&] { return line_ != Line::Silent || quit_; });
            if (line_ != Line::Up || quit_)
                return false;
        }
        return takeLine(line, false);
    }
    // While the reader is silent only a free line is taken: this call's exchange asks whether it
    // is back. A call that already waited for an exchange that timed out fails at once.
    return now == Line::Silent && !waited && line.try_lock();
}

void Reader::forgetCards() {
    icc_.lost();
    sam_.lost();
    contactless_.lost();
    atIc_ = false;
    lastTransport_.reset();
    recheck_ = true;
}

bool Reader::reconnect() {
    const Clock::time_point now = Clock::now();
    if (now < nextLook_)
        return false;
    nextLook_ = now + reconnectInterval_;
    const qlink::PortIdentity identity = qlink::PortIdentityAt(devicePath_);
    if (!identity.present)
        return false;
    if (!qlink::MayReopen(identity_, identity)) {
        // Another program's terminal under the old number: not a byte is sent to it.
        if (otherTerminal_ != identity.links)
            log(kError, qlink::OtherTerminalLine(options_.path));
        otherTerminal_ = identity.links;
        return false;
    }
    std::string serialAtOpen;
    {
        std::lock_guard state(stateMutex_);
        serialAtOpen = serial_;
    }
    const std::string serial = qlink::UsbSerialAt(devicePath_);
    if (!qlink::SameDevice(serialAtOpen, serial)) {
        if (serial != otherSerial_)
            log(kError, qlink::OtherDeviceLine(options_.path, serial, serialAtOpen));
        otherSerial_ = serial;
        return false;
    }
    const int opened = link_.CommOpen(options_.path.c_str(), options_.baud);
    if (opened != LINK_OK) {
        const std::string why = PortReason(link_.LastFailure());
        if (why != lastOpenFailure_)
            log(kError, "cannot open the serial port again: " + why);
        lastOpenFailure_ = why;
        link_.CommClose();
        return false;
    }
    const double down = std::chrono::duration<double>(now - lastAnswer_).count();
    const auto status = transport();
    if (!status) {
        link_.CommClose();
        return false;
    }
    forgetCards();
    identity_ = identity;
    setLine(Line::Up);
    log(kInfo, qlink::ReconnectedLine(options_.path, down));
    armEntry(*status, true);
    return true;
}

RESPONSECODE Reader::open(std::string_view deviceName) {
    stopPolling(); // a reader opened again starts without the last one's thread
    std::lock_guard lock(mutex_);
    std::string error;
    auto options = ParseDeviceName(deviceName, &error);
    if (!options) {
        log(kError, "cannot use DEVICENAME '" + qlink::PortNameToShow(deviceName) + "': " + error);
        return IFD_COMMUNICATION_ERROR;
    }
    options_ = *options;
    // The trace is there before the port opens, so it holds the open; a file it cannot write
    // refuses the reader before the first exchange.
    link_.SetTrace({});
    if (!options_.trace.empty()) {
        auto trace = qlink::OpenTraceFile(options_.trace, options_.traceMax, &error);
        if (!trace) {
            log(kError, "cannot use DEVICENAME '" + qlink::PortNameToShow(deviceName) +
                            "': cannot write the trace: " + error);
            return IFD_COMMUNICATION_ERROR;
        }
        trace->report = [this](const std::string &message) { log(kError, message); };
        link_.SetTrace(std::move(*trace));
    }
    char path[LINK_PORT_PATH_BUFFER];
    devicePath_ = CommPortPath(options_.path.c_str(), path, sizeof path) ? path : options_.path;
    identity_ = qlink::PortIdentityAt(devicePath_);
    const int opened = link_.CommOpen(options_.path.c_str(), options_.baud);
    if (opened != LINK_OK) {
        const LinkFailure failure = link_.LastFailure();
        log(kError, "cannot open the serial port: " + PortReason(failure) + " (link result " +
                        std::to_string(opened) + ")");
        link_.CommClose();
        return failure.kind == LinkFailureKind::NotFound ? IFD_NO_SUCH_DEVICE
                                                         : IFD_COMMUNICATION_ERROR;
    }
    const auto status = transport();
    if (!status) {
        log(kError, "the reader does not answer the status poll; check the cable and the baud "
                    "rate (" +
                        std::to_string(options_.baud) + ")");
        link_.CommClose();
        return IFD_COMMUNICATION_ERROR;
    }
    open_ = true;
    forgetCards();
    const std::string serial = qlink::UsbSerialAt(devicePath_);
    {
        std::lock_guard state(stateMutex_);
        line_ = Line::Up;
        serial_ = serial;
        portName_ = options_.path;
        polled_ = false;
        reported_.fill(IFD_SUCCESS); // no answer yet
        stop_.fill(false);
        quit_ = false;
        pollNow_ = false;
    }
    log(kInfo, "reader open at " + std::to_string(options_.baud) + " baud" +
                   (options_.entryIc ? ", entry to the IC position" : "") +
                   (options_.ejectAtClose == Eject::Front  ? ", eject to the front at close"
                    : options_.ejectAtClose == Eject::Rear ? ", eject to the rear at close"
                                                           : ""));
    armEntry(*status, true);
    return IFD_SUCCESS;
}

void Reader::close() {
    stopPolling();
    std::lock_guard lock(mutex_);
    if (!open_)
        return;
    bool up;
    {
        std::lock_guard state(stateMutex_);
        up = line_ == Line::Up;
    }
    // A silent or lost reader gets no more commands: each would wait out its timeout.
    if (up && options_.ejectAtClose != Eject::None)
        (void)eject(options_.ejectAtClose == Eject::Front ? "C30" : "C31");
    if (up && icc_.powered())
        (void)icc_.powerDown(exchange_);
    if (up && sam_.powered())
        (void)sam_.powerDown(exchange_);
    if (up && contactless_.powered())
        (void)contactless_.powerDown(exchange_);
    link_.CommClose();
    link_.SetTrace({}); // the file is closed with the reader
    open_ = false;
    {
        std::lock_guard state(stateMutex_);
        line_ = Line::Up; // a closed reader answers every call with an error
    }
    log(kInfo, "reader closed");
}

std::string Reader::serialNumber() {
    std::lock_guard state(stateMutex_);
    return serial_.empty() ? portName_ : serial_;
}

std::optional<Reader::Transport> Reader::transport() {
    std::string reply;
    if (exchange("C10", reply) < 0 || reply.size() < 5 || !reply.starts_with("P10"))
        return std::nullopt;
    return Transport{reply[3], reply[4]};
}

void Reader::armEntry(const Transport &status, bool atOpen) {
    if (status.card == '0')
        ejected_ = false; // whatever was ejected has been taken
    if (!options_.entryIc || status.entry != '0')
        return;
    const bool offered = status.card == '1' && (atOpen || !ejected_);
    if (status.card != '0' && !offered)
        return;
    std::string reply;
    (void)sendEntryIc(reply);
}

int Reader::sendEntryIc(std::string &reply) {
    const int result = exchange("C22", reply);
    if (reply.starts_with("P"))
        log(kInfo, "entry to the IC position armed");
    return result;
}

RESPONSECODE Reader::eject(std::string_view command) {
    if (icc_.powered())
        (void)icc_.powerDown(exchange_);
    if (contactless_.powered())
        (void)contactless_.powerDown(exchange_);
    icc_.lost();
    contactless_.lost();
    recheck_ = true;
    std::string reply;
    if (exchange(command, reply) < 0)
        return IFD_COMMUNICATION_ERROR;
    if (!reply.starts_with("P")) {
        log(kError, "eject refused: " + reply);
        return IFD_ERROR_EJECT;
    }
    ejected_ = true;
    log(kInfo, command == "C30" ? "card ejected to the front" : "card ejected to the rear");
    return IFD_SUCCESS;
}

RESPONSECODE Reader::power(int slot, DWORD action, std::vector<uint8_t> &atr) {
    atr.clear();
    const bool up = action == IFD_POWER_UP || action == IFD_RESET;
    std::unique_lock line(mutex_, std::defer_lock);
    if (!takeLine(line, up) || !open_)
        return IFD_COMMUNICATION_ERROR;
    RESPONSECODE result = powerLine(slot, action, atr);
    bool silent;
    {
        std::lock_guard state(stateMutex_);
        silent = line_ == Line::Silent;
    }
    if (up && result == IFD_COMMUNICATION_ERROR && silent) {
        // This power on found the reader silent: it waits for the answer as one that came
        // behind it would, and tries once more.
        line.unlock();
        if (!takeLine(line, true) || !open_)
            return IFD_COMMUNICATION_ERROR;
        result = powerLine(slot, action, atr);
    }
    return result;
}

RESPONSECODE Reader::powerLine(int slot, DWORD action, std::vector<uint8_t> &atr) {
    atr.clear();
    if (action != IFD_POWER_UP && action != IFD_RESET && action != IFD_POWER_DOWN)
        return IFD_NOT_SUPPORTED;
    const bool up = action != IFD_POWER_DOWN;
    if (slot == kSlotContactless) {
        if (!up)
            return contactless_.powerDown(exchange_);
        const RESPONSECODE result = contactless_.powerUp(exchange_);
        atr = contactless_.atr();
        return result;
    }
    if (slot != kSlotIcc && slot != kSlotSam)
        return IFD_NOT_SUPPORTED;
    ContactSlot &contact = slot == kSlotIcc ? icc_ : sam_;
    if (!up)
        return contact.powerDown(exchange_);
    int refusal = 0;
    const RESPONSECODE result = contact.powerUp(exchange_, &refusal);
    if (result == IFD_ERROR_POWER_ACTION) {
        log(kInfo,
            std::string(slot == kSlotIcc ? "IC card" : "SAM") +
                (refusal == code::kMute ? ": no answer to reset"
                                        : ": power on refused, code " + std::to_string(refusal)));
        if (refusal == code::kNoCard)
            recheck_ = true;
    }
    atr = contact.atr();
    return result;
}

RESPONSECODE Reader::transmit(int slot, std::span<const uint8_t> apdu,
                              std::vector<uint8_t> &response) {
    response.clear();
    std::unique_lock line(mutex_, std::defer_lock);
    if (!takeLine(line) || !open_)
        return IFD_COMMUNICATION_ERROR;
    RESPONSECODE result = IFD_COMMUNICATION_ERROR;
    switch (slot) {
    case kSlotIcc:
        result = icc_.transmit(exchange_, apdu, response);
        break;
    case kSlotSam:
        result = sam_.transmit(exchange_, apdu, response);
        break;
    case kSlotContactless:
        result = contactless_.transmit(exchange_, apdu, response);
        break;
    default:
        break;
    }
    if (result == IFD_ICC_NOT_PRESENT) {
        // The reader found no card: the slot's presence follows at the next poll.
        recheck_ = true;
        std::lock_guard state(stateMutex_);
        pollNow_ = true;
        changed_.notify_all();
    }
    return result;
}

RESPONSECODE Reader::iccPresence() {
    const auto status = transport();
    if (!status)
        return IFD_COMMUNICATION_ERROR;
    armEntry(*status, false);
    bool atIc = false;
    if (status->card == '2') {
        std::string sensors;
        if (exchange("C<1", sensors) < 0)
            return IFD_COMMUNICATION_ERROR;
        atIc = sensors.size() >= 5 && sensors.starts_with("P<1") && (sensors[4] & 0x02) != 0;
    }
    if (!atIc) {
        icc_.lost();
        return IFD_ICC_NOT_PRESENT;
    }
    return icc_.presence(exchange_);
}

RESPONSECODE Reader::contactlessPresence() {
    const auto status = transport();
    if (!status)
        return IFD_COMMUNICATION_ERROR;
    if (status->card == '0') {
        contactless_.lost();
        return IFD_ICC_NOT_PRESENT;
    }
    if (contactless_.powered())
        return IFD_ICC_PRESENT;
    return contactless_.probe(exchange_);
}

RESPONSECODE Reader::slotPresence(int slot) {
    switch (slot) {
    case kSlotIcc:
        return iccPresence();
    case kSlotSam:
        return sam_.presence(exchange_);
    case kSlotContactless:
        return contactlessPresence();
    default:
        return IFD_COMMUNICATION_ERROR;
    }
}

RESPONSECODE Reader::presence(int slot) {
    if (slot < 0 || slot >= kSlotCount)
        return IFD_COMMUNICATION_ERROR;
    {
        std::lock_guard state(stateMutex_);
        if (pollerStarted_ && polled_)
            return reported_[slot] = states_[slot];
    }
    // No polling thread: the slot is polled now, and a lost port looked for.
    RESPONSECODE result = IFD_COMMUNICATION_ERROR;
    std::unique_lock line(mutex_, std::defer_lock);
    Line now;
    {
        std::lock_guard state(stateMutex_);
        now = line_;
    }
    bool taken;
    if (now == Line::Lost) {
        line.lock();
        taken = open_ && reconnect();
    } else {
        taken = takeLine(line) && open_;
    }
    if (taken) {
        polling_ = true;
        result = slotPresence(slot);
        polling_ = false;
    }
    std::lock_guard state(stateMutex_);
    if (result == IFD_COMMUNICATION_ERROR && line_ == Line::Lost)
        result = IFD_ICC_NOT_PRESENT; // lost, or lost by this poll
    return reported_[slot] = result;
}

RESPONSECODE Reader::control(DWORD code, std::vector<uint8_t> &out) {
    out.clear();
    if (code == CM_IOCTL_GET_FEATURE_REQUEST)
        return IFD_SUCCESS; // no PIN pad or other feature
    std::unique_lock line(mutex_, std::defer_lock);
    if (!takeLine(line) || !open_)
        return IFD_COMMUNICATION_ERROR;
    RESPONSECODE result = IFD_ERROR_NOT_SUPPORTED;
    if (code == kControlEjectFront || code == kControlEjectRear) {
        result = eject(code == kControlEjectFront ? "C30" : "C31");
    } else if (code == kControlEntryIc) {
        std::string reply;
        if (sendEntryIc(reply) < 0) {
            result = IFD_COMMUNICATION_ERROR;
        } else if (!reply.starts_with("P")) {
            log(kError, "entry refused: " + reply);
            result = IFD_ERROR_SWALLOW;
        } else {
            ejected_ = false;
            result = IFD_SUCCESS;
        }
    }
    if (code == kControlEjectFront || code == kControlEjectRear || code == kControlEntryIc) {
        // The card moves: the reader's own polls look at every slot again, now.
        recheck_ = true;
        std::lock_guard state(stateMutex_);
        pollNow_ = true;
        changed_.notify_all();
    }
    return result;
}

std::vector<uint8_t> Reader::atr(int slot) {
    std::unique_lock line(mutex_, std::defer_lock);
    if (!takeLine(line))
        return {};
    switch (slot) {
    case kSlotIcc:
        return icc_.atr();
    case kSlotSam:
        return sam_.atr();
    case kSlotContactless:
        return contactless_.atr();
    default:
        return {};
    }
}

RESPONSECODE Reader::waitForChange(int slot, long timeoutMs) {
    if (slot < 0 || slot >= kSlotCount)
        return IFD_COMMUNICATION_ERROR;
    std::unique_lock state(stateMutex_);
    if (quit_)
        return IFD_COMMUNICATION_ERROR; // not open
    if (!pollerStarted_) {
        try {
            poller_ = std::thread(&Reader::pollLoop, this);
        } catch (const std::system_error &) {
            return IFD_COMMUNICATION_ERROR; // the resource manager polls on, as without events
        }
        pollerStarted_ = true;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0L, timeoutMs));
    changed_.wait_until(state, deadline, [&] {
        return quit_ || stop_[static_cast<size_t>(slot)] ||
               (polled_ &&
                states_[static_cast<size_t>(slot)] != reported_[static_cast<size_t>(slot)]);
    });
    stop_[static_cast<size_t>(slot)] = false;
    return quit_ ? IFD_COMMUNICATION_ERROR : IFD_SUCCESS;
}

void Reader::stopWaiting(int slot) {
    if (slot < 0 || slot >= kSlotCount)
        return;
    std::lock_guard state(stateMutex_);
    stop_[static_cast<size_t>(slot)] = true;
    changed_.notify_all();
}

void Reader::stopPolling() {
    std::thread poller;
    {
        std::lock_guard state(stateMutex_);
        quit_ = true;
        pollerStarted_ = false;
        poller = std::move(poller_);
        changed_.notify_all();
    }
    if (poller.joinable())
        poller.join();
}

void Reader::pollLoop() {
    for (;;) {
        Clock::time_point next;
        {
            std::unique_lock line(mutex_); // an exchange under way ends first
            {
                std::lock_guard state(stateMutex_);
                if (quit_)
                    return;
                pollNow_ = false;
            }
            wireBytes_ = moveBytes_ = 0;
            const auto states = pollOnce();
            if (states)
                publish(*states);
            // The line rests for kPollShare - 1 times the wire time of this poll.
            const double wire = static_cast<double>(wireBytes_ - moveBytes_) * 10.0 / options_.baud;
            const auto rest = std::max<Clock::duration>(
                kPollRestMin, std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(wire * (kPollShare - 1))));
            next = Clock::now() + rest;
            Line now;
            {
                std::lock_guard state(stateMutex_);
                now = line_;
            }
            if (now == Line::Lost)
                next = std::max(next, nextLook_);
        }
        std::unique_lock state(stateMutex_);
        changed_.wait_until(state, next, [&] { return quit_ || pollNow_; });
        if (quit_)
            return;
    }
}

std::optional<Reader::States> Reader::pollOnce() {
    if (!open_)
        return std::nullopt;
    States states;
    Line now;
    {
        std::lock_guard state(stateMutex_);
        states = states_;
        now = line_;
    }
    if (now == Line::Lost && !reconnect())
        return std::nullopt; // the slots stay without a card
    polling_ = true;
    const auto status = transport();
    polling_ = false;
    if (!status)
        return std::nullopt; // a lost or silent line told the slots itself; a garbled answer
                             // changes nothing until the next poll
    {
        std::lock_guard state(stateMutex_);
        if (!polled_ || line_ != Line::Up)
            states.fill(IFD_COMMUNICATION_ERROR); // nothing known yet: every slot is looked at
    }
    polling_ = true;
    armEntry(*status, false);
    // A card that moved (or a probe to repeat) is looked at closely: the sensors, its chip, its
    // contactless answer. Only a move changes these (the driver alone drives the reader), so
    // they are not asked again while the status stays the same.
    const bool moved = recheck_ || !lastTransport_ || *status != *lastTransport_;
    const size_t beforeProbes = wireBytes_;
    recheck_ = false;
    lastTransport_ = status;
    bool failed = false;
    const auto take = [&](RESPONSECODE &slot, RESPONSECODE now) {
        if (now == IFD_COMMUNICATION_ERROR)
            failed = true; // the last answer stands, and the probe is repeated next time
        else
            slot = now;
    };

    if (status->card != '2') {
        atIc_ = false;
    } else if (moved) {
        std::string sensors;
        if (exchange("C<1", sensors) < 0) {
            polling_ = false;
            recheck_ = true;
            return std::nullopt;
        }
        atIc_ = sensors.size() >= 5 && sensors.starts_with("P<1") && (sensors[4] & 0x02) != 0;
    }
    if (!atIc_) {
        icc_.lost();
        states[kSlotIcc] = IFD_ICC_NOT_PRESENT;
    } else if (icc_.known()) {
        states[kSlotIcc] = IFD_ICC_PRESENT;
    } else if (moved) {
        take(states[kSlotIcc], icc_.presence(exchange_));
    }
    if (status->card == '0') {
        contactless_.lost();
        states[kSlotContactless] = IFD_ICC_NOT_PRESENT;
    } else if (contactless_.powered()) {
        states[kSlotContactless] = IFD_ICC_PRESENT;
    } else if (moved && !failed) {
        take(states[kSlotContactless], contactless_.probe(exchange_));
    }
    // What a move costs comes once per move: it is not held against the line's rest.
    moveBytes_ = wireBytes_ - beforeProbes;
    // The SAM sits in the reader, apart from the card: present once it answered, looked for
    // now and then while none does.
    const Clock::time_point at = Clock::now();
    if (sam_.known()) {
        states[kSlotSam] = IFD_ICC_PRESENT;
    } else if ((moved || at >= nextSamProbe_) && !failed) {
        nextSamProbe_ = at + kSlowProbeInterval;
        take(states[kSlotSam], sam_.presence(exchange_));
    }
    polling_ = false;
    if (failed)
        recheck_ = true;
    return states;
}

void Reader::publish(const States &states) {
    std::lock_guard state(stateMutex_);
    if (line_ != Line::Up)
        return; // the line failed during the poll and told the slots itself
    const bool changed = !polled_ || states != states_;
    states_ = states;
    polled_ = true;
    if (changed)
        changed_.notify_all();
}

} // namespace qifd
