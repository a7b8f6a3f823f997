#include "card_reader.h"

#include <algorithm>
#include <charconv>

namespace qifd {

namespace {

constexpr int kDebug = 0, kInfo = 1, kError = 2;

// Replies hold at most a 258-byte response APDU in hex after five characters.
constexpr size_t kReplyCapacity = 1100;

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

std::optional<Options> ParseDeviceName(std::string_view name, std::string *error) {
    Options options;
    const size_t colon = name.find(':');
    options.path = std::string(name.substr(0, colon));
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
                     "' (each of baud=N, entry=ic, eject=front|rear at most once)";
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
        } else {
            *error = "unknown DEVICENAME option '" + std::string(option) +
                     "' (known: baud=N, entry=ic, eject=front, eject=rear)";
            return std::nullopt;
        }
        if (next == std::string_view::npos)
            break;
        rest = rest.substr(next + 1);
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
}

int Reader::exchange(std::string_view command, std::string &reply) {
    reply.clear();
    int result = link_.SendCommand(static_cast<uint32_t>(command.size()), command.data());
    if (result == LINK_OK) {
        char buffer[kReplyCapacity];
        result = link_.ReceiveResponse(buffer);
        if (result > 0)
            reply.assign(buffer, static_cast<size_t>(result));
    }
    // A run of the same failure (an unplugged line, every poll) is logged once.
    if (result < 0 && result != lastFailure_)
        log(kError, Shown(command) + ": link error " + std::to_string(result) +
                        (result == LINK_ERR_READ ? " (no answer)" : ""));
    lastFailure_ = result < 0 ? result : 0;
    if (result >= 0 && !polling_)
        log(kDebug, Shown(command) + " -> " + reply);
    return result;
}

RESPONSECODE Reader::open(std::string_view deviceName) {
    std::lock_guard lock(mutex_);
    std::string error;
    auto options = ParseDeviceName(deviceName, &error);
    if (!options) {
        log(kError, "cannot use DEVICENAME '" + std::string(deviceName) + "': " + error);
        return IFD_COMMUNICATION_ERROR;
    }
    options_ = *options;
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
    log(kInfo, "reader open at " + std::to_string(options_.baud) + " baud" +
                   (options_.entryIc ? ", entry to the IC position" : "") +
                   (options_.ejectAtClose == Eject::Front  ? ", eject to the front at close"
                    : options_.ejectAtClose == Eject::Rear ? ", eject to the rear at close"
                                                           : ""));
    armEntry(*status, true);
    return IFD_SUCCESS;
}

void Reader::close() {
    std::lock_guard lock(mutex_);
    if (!open_)
        return;
    if (options_.ejectAtClose != Eject::None)
        (void)eject(options_.ejectAtClose == Eject::Front ? "C30" : "C31");
    if (icc_.powered())
        (void)icc_.powerDown(exchange_);
    if (sam_.powered())
        (void)sam_.powerDown(exchange_);
    if (contactless_.powered())
        (void)contactless_.powerDown(exchange_);
    link_.CommClose();
    open_ = false;
    log(kInfo, "reader closed");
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
    std::lock_guard lock(mutex_);
    atr.clear();
    if (!open_)
        return IFD_COMMUNICATION_ERROR;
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
    if (result == IFD_ERROR_POWER_ACTION)
        log(kInfo,
            std::string(slot == kSlotIcc ? "IC card" : "SAM") +
                (refusal == code::kMute ? ": no answer to reset"
                                        : ": power on refused, code " + std::to_string(refusal)));
    atr = contact.atr();
    return result;
}

RESPONSECODE Reader::transmit(int slot, std::span<const uint8_t> apdu,
                              std::vector<uint8_t> &response) {
    std::lock_guard lock(mutex_);
    response.clear();
    if (!open_)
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

RESPONSECODE Reader::presence(int slot) {
    std::lock_guard lock(mutex_);
    if (!open_)
        return IFD_COMMUNICATION_ERROR;
    polling_ = true;
    RESPONSECODE result = IFD_COMMUNICATION_ERROR;
    switch (slot) {
    case kSlotIcc:
        result = iccPresence();
        break;
    case kSlotSam:
        result = sam_.presence(exchange_);
        break;
    case kSlotContactless:
        result = contactlessPresence();
        break;
    default:
        break;
    }
    polling_ = false;
    return result;
}

RESPONSECODE Reader::control(DWORD code, std::vector<uint8_t> &out) {
    std::lock_guard lock(mutex_);
    out.clear();
    if (code == CM_IOCTL_GET_FEATURE_REQUEST)
        return IFD_SUCCESS; // no PIN pad or other feature
    if (!open_)
        return IFD_COMMUNICATION_ERROR;
    if (code == kControlEjectFront || code == kControlEjectRear)
        return eject(code == kControlEjectFront ? "C30" : "C31");
    if (code == kControlEntryIc) {
        std::string reply;
        if (sendEntryIc(reply) < 0)
            return IFD_COMMUNICATION_ERROR;
        if (!reply.starts_with("P")) {
            log(kError, "entry refused: " + reply);
            return IFD_ERROR_SWALLOW;
        }
        ejected_ = false;
        return IFD_SUCCESS;
    }
    return IFD_ERROR_NOT_SUPPORTED;
}

std::vector<uint8_t> Reader::atr(int slot) {
    std::lock_guard lock(mutex_);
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

} // namespace qifd
