#include "ifd/slots.h"
#include "link/link.h"

#include <cstdio>

namespace qifd {

namespace {

// One exchange and its reply read as the answer to command. Returns LINK_OK and fills *reply, or
// the negative link result (a reply that answers another command counts as a broken frame).
int Ask(const Exchange &exchange, std::string_view command, std::string &text, Reply *reply) {
    const int result = exchange(command, text);
    if (result < 0)
        return result;
    const auto parsed = ParseReply(command, text);
    if (!parsed)
        return LINK_ERR_FRAME;
    *reply = *parsed;
    return LINK_OK;
}

std::string TwoDigits(int n) {
    char text[4];
    std::snprintf(text, sizeof text, "%02d", n % 100);
    return text;
}

void Append(std::vector<uint8_t> &response, StatusWord sw) {
    response.push_back(sw.sw1);
    response.push_back(sw.sw2);
}

} // namespace

RESPONSECODE ContactSlot::powerUp(const Exchange &exchange, int *refusal) {
    unpower();
    std::string text;
    Reply reply;
    if (Ask(exchange, commands_.powerOn, text, &reply) != LINK_OK)
        return IFD_COMMUNICATION_ERROR;
    if (!reply.positive) {
        if (reply.code == code::kNoCard)
            chip_ = false;
        if (refusal != nullptr)
            *refusal = reply.code;
        return IFD_ERROR_POWER_ACTION;
    }
    auto atr = HexBytes(reply.data, MAX_ATR_SIZE);
    if (!atr || atr->size() < 2)
        return IFD_COMMUNICATION_ERROR;
    atr_ = std::move(*atr);
    powered_ = true;
    return IFD_SUCCESS;
}

RESPONSECODE ContactSlot::powerDown(const Exchange &exchange) {
    unpower();
    std::string text;
    Reply reply;
    if (Ask(exchange, commands_.powerDown, text, &reply) != LINK_OK)
        return IFD_COMMUNICATION_ERROR;
    return IFD_SUCCESS; // a refusal (no card) leaves it unpowered all the same
}

RESPONSECODE ContactSlot::transmit(const Exchange &exchange, std::span<const uint8_t> apdu,
                                   std::vector<uint8_t> &response) {
    response.clear();
    if (apdu.size() < 4 || apdu.size() > kMaxCommand) {
        Append(response, kSwWrongLength);
        return IFD_SUCCESS;
    }
    const std::string command = std::string(commands_.apdu) + HexText(apdu);
    std::string text;
    Reply reply;
    if (Ask(exchange, command, text, &reply) != LINK_OK)
        return IFD_COMMUNICATION_ERROR;
    if (!reply.positive) {
        const ContactRefusal refusal = ContactApduRefusal(reply.code);
        if (refusal.outcome == ContactOutcome::NoCard) {
            lost();
            return IFD_ICC_NOT_PRESENT;
        }
        if (refusal.outcome == ContactOutcome::Failed)
            return IFD_COMMUNICATION_ERROR;
        Append(response, refusal.sw);
        return IFD_SUCCESS;
    }
    auto bytes = HexBytes(reply.data, kMaxResponse);
    if (!bytes || bytes->size() < 2)
        return IFD_COMMUNICATION_ERROR;
    response = std::move(*bytes);
    return IFD_SUCCESS;
}

RESPONSECODE ContactSlot::probe(const Exchange &exchange) {
    int refusal = 0;
    const RESPONSECODE up = powerUp(exchange, &refusal);
    if (up == IFD_COMMUNICATION_ERROR)
        return up;
    if (up == IFD_SUCCESS && powerDown(exchange) != IFD_SUCCESS)
        return IFD_COMMUNICATION_ERROR;
    return refusal == code::kNoCard ? IFD_ICC_NOT_PRESENT : IFD_ICC_PRESENT;
}

RESPONSECODE ContactSlot::presence(const Exchange &exchange) {
    if (powered_ || chip_)
        return IFD_ICC_PRESENT;
    const RESPONSECODE probed = probe(exchange);
    chip_ = probed == IFD_ICC_PRESENT;
    return probed;
}

void ContactSlot::lost() {
    unpower();
    chip_ = false;
}

void ContactSlot::unpower() {
    powered_ = false;
    atr_.clear();
}

std::vector<uint8_t> ContactlessSlot::atr() const {
    if (!powered_)
        return {};
    const auto atr = ContactlessAtr();
    return {atr.begin(), atr.end()};
}

int ContactlessSlot::activate(const Exchange &exchange, Uid *uid) {
    std::string text;
    Reply reply;
    // Wake-up (request all, halted cards too), then anticollision for the UID and select by it.
    for (std::string_view command : {"CQ152", "CQ293"}) {
        if (const int link = Ask(exchange, command, text, &reply); link != LINK_OK)
            return link;
        if (!reply.positive)
            return reply.code;
    }
    const auto found = HexBytes(reply.data, 4);
    if (!found || found->size() != 4)
        return LINK_ERR_FRAME;
    std::copy(found->begin(), found->end(), uid->begin());
    if (const int link = Ask(exchange, "CQ393" + HexText(*uid), text, &reply); link != LINK_OK)
        return link;
    return reply.positive ? LINK_OK : reply.code;
}

RESPONSECODE ContactlessSlot::powerUp(const Exchange &exchange) {
    lost();
    std::string text;
    Reply reply;
    if (Ask(exchange, "C881", text, &reply) != LINK_OK)
        return IFD_COMMUNICATION_ERROR;
    if (!reply.positive)
        return IFD_ERROR_POWER_ACTION;
    const int result = activate(exchange, &uid_);
    if (result < 0)
        return IFD_COMMUNICATION_ERROR;
    if (result != LINK_OK) {
        (void)Ask(exchange, "C880", text, &reply);
        return IFD_ERROR_POWER_ACTION;
    }
    powered_ = active_ = true;
    return IFD_SUCCESS;
}

RESPONSECODE ContactlessSlot::powerDown(const Exchange &exchange) {
    lost();
    std::string text;
    Reply reply;
    return Ask(exchange, "C880", text, &reply) == LINK_OK ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE ContactlessSlot::probe(const Exchange &exchange) {
    std::string text;
    Reply reply;
    if (Ask(exchange, "C881", text, &reply) != LINK_OK)
        return IFD_COMMUNICATION_ERROR;
    if (!reply.positive)
        return IFD_ICC_NOT_PRESENT; // a reader without the station
    Reply request;
    const int link = Ask(exchange, "CQ152", text, &request);
    if (Ask(exchange, "C880", text, &reply) != LINK_OK || link != LINK_OK)
        return IFD_COMMUNICATION_ERROR;
    return request.positive ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

void ContactlessSlot::lost() {
    powered_ = active_ = false;
}

std::optional<StatusWord> ContactlessSlot::cardCommand(const Exchange &exchange,
                                                       const std::string &command,
                                                       std::string &text, Reply *reply, int *link) {
    if (const int result = Ask(exchange, command, text, reply); result != LINK_OK) {
        *link = result;
        return StatusWord{};
    }
    if (reply->positive)
        return std::nullopt;
    active_ = false; // the card drops out of its selection on any error
    return ContactlessRefusal(reply->code);
}

StatusWord ContactlessSlot::authenticate(const Exchange &exchange, const Authenticate &auth,
                                         int *link) {
    const auto &key = keys_[static_cast<size_t>(auth.number)];
    if (!key)
        return kSwKeyUnusable;
    // An earlier refusal dropped the card out of its selection: select it again, the same card.
    if (!active_) {
        Uid uid{};
        const int result = activate(exchange, &uid);
        if (result < 0) {
            *link = result;
            return {};
        }
        if (result != LINK_OK || uid != uid_)
            return kSwNoInformation;
        active_ = true;
    }
    std::string text;
    Reply reply;
    if (auto refused = cardCommand(exchange, "CQ5" + HexText(*key), text, &reply, link))
        return *refused;
    const std::string command =
        "CQ7" + HexText(std::array{auth.keyType}) + TwoDigits(auth.block) + HexText(uid_);
    return cardCommand(exchange, command, text, &reply, link).value_or(kSwOk);
}

StatusWord ContactlessSlot::read(const Exchange &exchange, const ReadBlock &read,
                                 std::vector<uint8_t> &data, int *link) {
    if (read.le != 0 && read.le < kBlockSize)
        return {0x6C, static_cast<uint8_t>(kBlockSize)};
    std::string text;
    Reply reply;
    if (auto refused =
            cardCommand(exchange, "CQ8" + TwoDigits(read.block) + "01", text, &reply, link))
        return *refused;
    const auto block = HexBytes(reply.data, kBlockSize);
    if (!block || block->size() != kBlockSize) {
        *link = LINK_ERR_FRAME;
        return {};
    }
    data = *block;
    return read.le > kBlockSize ? kSwEndOfData : kSwOk;
}

StatusWord ContactlessSlot::update(const Exchange &exchange, const UpdateBlock &update, int *link) {
    std::string text;
    Reply reply;
    const std::string command = "CQ9" + TwoDigits(update.block) + "01" + HexText(update.data);
    return cardCommand(exchange, command, text, &reply, link).value_or(kSwOk);
}

RESPONSECODE ContactlessSlot::transmit(const Exchange &exchange, std::span<const uint8_t> apdu,
                                       std::vector<uint8_t> &response) {
    response.clear();
    if (!powered_)
        return IFD_ICC_NOT_PRESENT;
    const auto parsed = ParsePseudoApdu(apdu);
    if (const auto *sw = std::get_if<StatusWord>(&parsed)) {
        Append(response, *sw);
        return IFD_SUCCESS;
    }
    const PseudoApdu &op = std::get<PseudoApdu>(parsed);
    int link = LINK_OK;
    StatusWord sw = kSwOk;
    if (const auto *get = std::get_if<GetUid>(&op)) {
        if (get->le != 0 && get->le < uid_.size()) {
            sw = {0x6C, static_cast<uint8_t>(uid_.size())};
        } else {
            response.assign(uid_.begin(), uid_.end());
            sw = get->le > uid_.size() ? kSwEndOfData : kSwOk;
        }
    } else if (const auto *load = std::get_if<LoadKey>(&op)) {
        keys_[static_cast<size_t>(load->number)] = load->key;
    } else if (const auto *auth = std::get_if<Authenticate>(&op)) {
        sw = authenticate(exchange, *auth, &link);
    } else if (const auto *read = std::get_if<ReadBlock>(&op)) {
        sw = this->read(exchange, *read, response, &link);
    } else if (const auto *write = std::get_if<UpdateBlock>(&op)) {
        sw = update(exchange, *write, &link);
    }
    if (link != LINK_OK) {
        response.clear();
        return IFD_COMMUNICATION_ERROR;
    }
    Append(response, sw);
    return IFD_SUCCESS;
}

} // namespace qifd
