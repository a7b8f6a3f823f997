/*
 * Simulates two contact smart cards that answer short command APDUs with data and ISO 7816-4
 * status words. The profile builders describe a card as an ATR, a flat list of files linked by
 * parent index, a PIN and a key; ContactCard owns that profile and updates it in place. transmit
 * parses the raw bytes, decides whether queued response data survives, and passes the command to
 * dispatch, which picks the handler. The handlers share the current DF and EF, the PIN state, the
 * queued response and the last challenge.
 */
#include "sim/cards/contact_card.h"

#include <algorithm>

namespace qsim::cards {

namespace {

// ISO 7816-4 status words (SW1 SW2) the cards answer with.
namespace sw {
constexpr uint16_t kOk = 0x9000;                     // normal processing
constexpr uint16_t kBytesAvailable = 0x6100;         // | N: N response bytes wait for GET RESPONSE
constexpr uint16_t kVerifyFailed = 0x6300;           // verification failed, no counter given
constexpr uint16_t kTriesLeft = 0x63C0;              // | N: verification failed, N tries left
constexpr uint16_t kWrongLength = 0x6700;            // wrong length (Lc or the data)
constexpr uint16_t kNoLogicalChannel = 0x6881;       // logical channels not supported
constexpr uint16_t kNoSecureMessaging = 0x6882;      // secure messaging not supported
constexpr uint16_t kIncompatibleFile = 0x6981;       // command incompatible with the file structure
constexpr uint16_t kSecurityNotSatisfied = 0x6982;   // security status not satisfied
constexpr uint16_t kAuthBlocked = 0x6983;            // authentication method blocked
constexpr uint16_t kConditionsNotSatisfied = 0x6985; // conditions of use not satisfied
constexpr uint16_t kNoCurrentEf = 0x6986;            // command not allowed (no current EF)
constexpr uint16_t kFileNotFound = 0x6A82;           // file or application not found
constexpr uint16_t kRecordNotFound = 0x6A83;         // record not found
constexpr uint16_t kWrongP1P2 = 0x6A86;              // incorrect parameters P1-P2
constexpr uint16_t kDataNotFound = 0x6A88;           // referenced data not found
constexpr uint16_t kWrongOffset = 0x6B00;     // wrong parameters P1-P2 (offset outside the EF)
constexpr uint16_t kWrongLe = 0x6C00;         // | N: wrong Le, N bytes available
constexpr uint16_t kInsNotSupported = 0x6D00; // instruction not supported
constexpr uint16_t kClaNotSupported = 0x6E00; // class not supported
} // namespace sw

Bytes Sw(uint16_t sw) {
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw & 0xFF)};
}

Bytes WithSw(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
}

// The length goes into a single byte, and BER-TLV reads that form as a length only up to 127, so
// values and nested templates must stay below 128 bytes.
void AppendTlv(Bytes &out, uint8_t tag, std::span<const uint8_t> value) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

Bytes Ascii(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Historical bytes: category indicator 80 followed by one COMPACT-TLV object of card issuer's
// data (tag 5) naming the card.
Bytes Historical(std::string_view name) {
    // The name's length shares a byte with the tag, so it must fit four bits. ComposeAtr takes at
    // most 15 historical bytes, which leaves 13 for the name. "SIM-ICC" has 7 characters, giving
    // 80 57 and the name, 9 bytes in all.
    Bytes hist(2 + name.size());
    hist[0] = 0x80;
    hist[1] = static_cast<uint8_t>(0x50 | name.size());
    std::copy(name.begin(), name.end(), hist.begin() + 2);
    return hist;
}

CardFile Df(uint16_t fid, int parent, Bytes aid) {
    CardFile f;
    f.kind = CardFile::Kind::Df;
    f.fid = fid;
    f.parent = parent;
    f.aid = std::move(aid);
    return f;
}

// kind is not set here, so this builder relies on the default that CardFile gives it.
CardFile Transparent(uint16_t fid, int parent, uint8_t sfi, Bytes body, bool updateNeedsPin) {
    CardFile f;
    f.fid = fid;
    f.parent = parent;
    f.sfi = sfi;
    f.body = std::move(body);
    f.updateNeedsPin = updateNeedsPin;
    return f;
}

CardFile Records(uint16_t fid, int parent, uint8_t sfi, std::vector<Bytes> records) {
    CardFile f;
    f.kind = CardFile::Kind::LinearFixed;
    f.fid = fid;
    f.parent = parent;
    f.sfi = sfi;
    f.records = std::move(records);
    f.updateNeedsPin = true;
    return f;
}

} // namespace

// Builds TS, T0, the interface bytes, the historical bytes and, where needed, TCK. Bits 0 to 3 of
// y1 announce TA, TB, TC and TD of the first group. The result is empty if the interface bytes run
// out early, if some are left over, or if a count does not fit its four bits. For IccProfile, y1 5
// and 9 historical bytes give T0 59, followed by TA1 and TC1.
Bytes ComposeAtr(uint8_t y1, std::span<const uint8_t> interfaceBytes,
                 std::span<const uint8_t> historical) {
    if (historical.size() > 15 || y1 > 0x0F)
        return {};
    Bytes atr{0x3B, static_cast<uint8_t>(y1 << 4 | historical.size())};
    // Walk the interface bytes group by group: a TD byte gives the presence bits of the next
    // group and a protocol; T=0 alone needs no check byte, any other protocol does.
    bool needsTck = false;
    size_t pos = 0;
    uint8_t presence = y1;
    while (presence != 0) {
        uint8_t next = 0;
        for (int bit = 0; bit < 4; ++bit) {
            if (!(presence & (1 << bit)))
                continue;
            if (pos >= interfaceBytes.size())
                return {};
            const uint8_t b = interfaceBytes[pos++];
            atr.push_back(b);
            if (bit == 3) {
                // Only a TD byte leads to another group. SamProfile's TD1 81 gives next 8, so only
                // TD2 follows; TD2 31 gives 3, so TA3 and TB3 follow and the walk ends.
                next = b >> 4;
                if ((b & 0x0F) != 0)
                    needsTck = true;
            }
        }
        presence = next;
    }
    if (pos != interfaceBytes.size())
        return {};
    atr.insert(atr.end(), historical.begin(), historical.end());
    if (needsTck) {
        uint8_t tck = 0;
        // The sum starts at T0 and leaves out TS, so that the XOR of everything from T0 through
        // TCK is zero.
        for (size_t i = 1; i < atr.size(); ++i)
            tck ^= atr[i];
        atr.push_back(tck);
    }
    return atr;
}

// The parent argument of each file is an index into p.files, so the order of the push_back calls
// matters: the MF must be entry 0, which reset and select rely on, and the DF 1001 is entry 2, the
// parent of the three files after it. Inserting a file before the DF means changing those numbers.
CardProfile IccProfile() {
    CardProfile p;
    // TA1 11 (Fi 372, Di 1), TC1 00 (no extra guard time); no TD1, so T=0 and no TCK.
    const uint8_t interfaceBytes[] = {0x11, 0x00};
    p.atr = ComposeAtr(0x5, interfaceBytes, Historical("SIM-ICC"));
    p.files.push_back(Df(0x3F00, -1, {}));
    p.files.push_back(
        Transparent(0x0002, 0, 2, {0x86, 0x01, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}, true));
    p.files.push_back(Df(0x1001, 0, {0xF0, 0x53, 0x49, 0x4D, 0x41, 0x50, 0x50, 0x01}));
    Bytes issuer = Ascii("SIMULATED ISSUER");
    issuer.resize(30, 0x00);
    p.files.push_back(Transparent(0x0015, 2, 0x15, issuer, true));
    // 300 bytes are more than one READ BINARY can return, so reading it all takes at least two
    // commands. The values wrap: offset 256 holds 00 again. This is the one file here that can be
    // updated without the PIN.
    Bytes scratch(300);
    for (size_t i = 0; i < scratch.size(); ++i)
        scratch[i] = static_cast<uint8_t>(i);
    p.files.push_back(Transparent(0x0016, 2, 0x16, scratch, false));
    std::vector<Bytes> records;
    for (uint8_t r = 1; r <= 5; ++r) {
        Bytes rec(16, 0x00);
        rec[0] = r;
        records.push_back(rec);
    }
    p.files.push_back(Records(0x0018, 2, 0x18, records));
    p.pin = {0x12, 0x34, 0x56};
    p.pinTries = 3;
    p.authKey = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    return p;
}

// Laid out like IccProfile, with the MF at entry 0 and the DF 2001 at entry 2 as the parent of the
// last two files. Each record is filled with its own number, so a read shows which one was
// returned.
CardProfile SamProfile() {
    CardProfile p;
    // TA1 13 (Fi 372, Di 4), TC1 00, TD1 81 (TD2 follows, T=1), TD2 31 (TA3 TB3 follow, T=1),
    // TA3 FE (IFSC 254), TB3 45 (BWI 4, CWI 5). T=1 is offered, so the ATR ends in TCK.
    const uint8_t interfaceBytes[] = {0x13, 0x00, 0x81, 0x31, 0xFE, 0x45};
    p.atr = ComposeAtr(0xD, interfaceBytes, Historical("SIM-SAM"));
    p.files.push_back(Df(0x3F00, -1, {}));
    p.files.push_back(
        Transparent(0x0002, 0, 2, {0x53, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x01}, true));
    p.files.push_back(Df(0x2001, 0, {0xF0, 0x53, 0x49, 0x4D, 0x53, 0x41, 0x4D, 0x01}));
    Bytes keys(32);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = static_cast<uint8_t>(0xA0 + i);
    p.files.push_back(Transparent(0x0011, 2, 0x11, keys, true));
    std::vector<Bytes> records;
    for (uint8_t r = 1; r <= 3; ++r)
        records.push_back(Bytes(8, r));
    p.files.push_back(Records(0x0012, 2, 0x12, records));
    p.pin = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
    p.pinTries = 3;
    p.authKey = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
    return p;
}

// One command APDU, short lengths only. Nc is data.size(); Ne is 1..256 when hasLe.
struct ContactCard::Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::span<const uint8_t> data;
    bool hasLe = false;
    bool leZero = false; // Le was 00: "as much as available, up to 256"
    size_t ne = 0;

    // The four cases of ISO 7816-3; false for a length that fits none of them.
    static bool Parse(std::span<const uint8_t> raw, Apdu &out) {
        // The total length decides the case: 4 bytes have neither data nor Le, 5 have Le only, 5 +
        // Lc have data only, and 6 + Lc have both. For example, 00 A4 00 00 02 10 01 is 7 bytes
        // with Lc 2, so it has data and no Le. out.data points into raw and must not outlive it.
        if (raw.size() < 4 || raw.size() > kMaxApdu)
            return false;
        out.cla = raw[0];
        out.ins = raw[1];
        out.p1 = raw[2];
        out.p2 = raw[3];
        if (raw.size() == 4)
            return true;
        if (raw.size() == 5) {
            out.hasLe = true;
            out.leZero = raw[4] == 0;
            out.ne = raw[4] == 0 ? 256 : raw[4];
            return true;
        }
        const size_t lc = raw[4];
        // A zero here with more bytes behind it is how an extended-length APDU begins, a form this
        // card does not take.
        if (lc == 0)
            return false;
        if (raw.size() == 5 + lc) {
            out.data = raw.subspan(5, lc);
            return true;
        }
        if (raw.size() == 6 + lc) {
            out.data = raw.subspan(5, lc);
            out.hasLe = true;
            out.leZero = raw[5 + lc] == 0;
            out.ne = raw[5 + lc] == 0 ? 256 : raw[5 + lc];
            return true;
        }
        return false;
    }
};

// The card works on its own profile, so UPDATE commands change this object's files and nothing in
// the profile functions.
ContactCard::ContactCard(CardProfile profile)
    : profile_(std::move(profile)), random_(std::random_device{}()),
      pinTriesLeft_(std::clamp(profile_.pinTries, 1, 15)) {
    profile_.pinTries = pinTriesLeft_; // the retry count must fit the low nibble of 63Cx
}

// Returns to the MF with no EF selected and drops the PIN state, queued data and challenge. The
// remaining PIN tries and the file contents are left alone, so a reset neither unblocks the PIN
// nor undoes an update.
void ContactCard::reset() {
    pinVerified_ = false;
    currentDf_ = 0;
    currentEf_ = -1;
    pending_.clear();
    challenge_.reset();
}

// The queued data is taken out before the length check, so a malformed command discards it too.
// Only GET RESPONSE with class 00 gets it back.
Bytes ContactCard::transmit(std::span<const uint8_t> raw) {
    Apdu apdu;
    const bool wellFormed = Apdu::Parse(raw, apdu);
    // Data waiting for GET RESPONSE is only good for the command right after it.
    Bytes pending = std::move(pending_);
    pending_.clear();
    if (!wellFormed)
        return Sw(sw::kWrongLength);
    if (apdu.cla == 0x00 && apdu.ins == 0xC0)
        pending_ = std::move(pending);
    return dispatch(apdu);
}

// Class bits 0C ask for secure messaging. So 84 24 answers 6982 and 80 24 answers 6D00, while
// class 04 answers 6882 and class 01, a logical channel, answers 6881. The instruction is looked
// up only for class 00.
Bytes ContactCard::dispatch(const Apdu &apdu) {
    if (apdu.cla >= 0x80 && apdu.cla <= 0x8F) {
        // Proprietary class. The application and card management commands need a secure
        // messaging session, which this card never opens.
        const bool managed =
            apdu.ins == 0x1E || apdu.ins == 0x18 || apdu.ins == 0x16 || apdu.ins == 0x24;
        return Sw(managed && (apdu.cla & 0x0C) != 0 ? sw::kSecurityNotSatisfied
                                                    : sw::kInsNotSupported);
    }
    if (apdu.cla != 0x00) {
        if (apdu.cla <= 0x0F)
            return Sw((apdu.cla & 0x0C) != 0 ? sw::kNoSecureMessaging
                                             : sw::kNoLogicalChannel); // SM, logical channel
        return Sw(sw::kClaNotSupported);
    }
    switch (apdu.ins) {
    case 0x84:
        return getChallenge(apdu);
    case 0xC0:
        return getResponse(apdu);
    case 0x82:
        return externalAuthenticate(apdu);
    case 0x88:
        return internalAuthenticate(apdu);
    case 0xA4:
        return select(apdu);
    case 0xB0:
        return readBinary(apdu);
    case 0xD6:
        return updateBinary(apdu);
    case 0xB2:
        return readRecord(apdu);
    case 0xDC:
        return updateRecord(apdu);
    case 0x20:
        return verify(apdu);
    default:
        return Sw(sw::kInsNotSupported);
    }
}

// Replaces whatever was queued and returns the 61xx status the handler should answer with. A
// template of 16 bytes gives 61 10.
Bytes ContactCard::queue(Bytes data) {
    const auto count = static_cast<uint8_t>(data.size() & 0xFF); // 256 is announced as 00
    pending_ = std::move(data);
    return Sw(static_cast<uint16_t>(sw::kBytesAvailable | count));
}

// Le sets how many random bytes are returned, 1 to 256, but only the first 8 are kept for
// externalAuthenticate. A request for fewer than 8 also discards an earlier challenge, so none is
// left to answer.
Bytes ContactCard::getChallenge(const Apdu &apdu) {
    if (!apdu.data.empty() || !apdu.hasLe)
        return Sw(sw::kWrongLength);
    if (apdu.p1 != 0 || apdu.p2 != 0)
        return Sw(sw::kWrongP1P2);
    Bytes challenge(apdu.ne);
    for (auto &b : challenge)
        b = static_cast<uint8_t>(random_());
    if (challenge.size() >= 8) {
        std::array<uint8_t, 8> first{};
        std::copy_n(challenge.begin(), 8, first.begin());
        challenge_ = first;
    } else {
        challenge_.reset();
    }
    return WithSw(std::move(challenge), sw::kOk);
}

// Le 00 fetches everything that waits. A smaller Le fetches the front and queues the rest again:
// with 8 bytes waiting, Le 03 returns 3 bytes and 61 05. A larger Le returns no data and 6C 08.
// Wrong parameters leave the queue as it is.
Bytes ContactCard::getResponse(const Apdu &apdu) {
    if (!apdu.data.empty() || !apdu.hasLe)
        return Sw(sw::kWrongLength);
    if (apdu.p1 != 0 || apdu.p2 != 0)
        return Sw(sw::kWrongP1P2);
    if (pending_.empty())
        return Sw(sw::kConditionsNotSatisfied);
    Bytes waiting = std::move(pending_);
    pending_.clear();
    if (apdu.leZero || apdu.ne == waiting.size())
        return WithSw(std::move(waiting), sw::kOk);
    if (apdu.ne > waiting.size()) {
        const auto available = static_cast<uint16_t>(waiting.size());
        pending_ = std::move(waiting); // still there for a GET RESPONSE with the right Le
        return Sw(static_cast<uint16_t>(sw::kWrongLe | available));
    }
    Bytes part(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(apdu.ne));
    Bytes rest(waiting.begin() + static_cast<std::ptrdiff_t>(apdu.ne), waiting.end());
    const Bytes more = queue(std::move(rest));
    return WithSw(std::move(part), static_cast<uint16_t>(more[0] << 8 | more[1]));
}

// The expected answer is the stored challenge XORed with the key, byte by byte: challenge byte 0F
// and key byte 40 need 4F. The format checks come before the challenge is consumed, so a malformed
// command leaves it usable, while a wrong answer uses it up.
Bytes ContactCard::externalAuthenticate(const Apdu &apdu) {
    if (apdu.data.size() != 8 || apdu.hasLe)
        return Sw(sw::kWrongLength);
    if (apdu.p1 != 0)
        return Sw(sw::kWrongP1P2);
    if (apdu.p2 != 0)
        return Sw(sw::kDataNotFound);
    if (!challenge_)
        return Sw(sw::kConditionsNotSatisfied);
    const auto challenge = *challenge_;
    challenge_.reset(); // one answer per challenge
    for (size_t i = 0; i < 8; ++i)
        if (apdu.data[i] != (challenge[i] ^ profile_.authKey[i]))
            return Sw(sw::kVerifyFailed);
    return Sw(sw::kOk);
}

// The 8 bytes are XORed with the key and queued, so the command itself answers 61 08 whether or
// not it carried an Le.
Bytes ContactCard::internalAuthenticate(const Apdu &apdu) {
    if (apdu.data.size() != 8)
        return Sw(sw::kWrongLength);
    if (apdu.p1 != 0)
        return Sw(sw::kWrongP1P2);
    if (apdu.p2 != 0)
        return Sw(sw::kDataNotFound);
    Bytes answer(8);
    for (size_t i = 0; i < 8; ++i)
        answer[i] = apdu.data[i] ^ profile_.authKey[i];
    return queue(std::move(answer));
}

// Returns the index of the first match in profile order, or -1. Only direct children of df are
// looked at; the MF has parent -1 and is therefore never found here.
int ContactCard::findChild(int df, uint16_t fid, bool wantDf, bool wantEf) const {
    for (size_t i = 0; i < profile_.files.size(); ++i) {
        const CardFile &f = profile_.files[i];
        const bool isDf = f.kind == CardFile::Kind::Df;
        if (f.parent == df && f.fid == fid && (isDf ? wantDf : wantEf))
            return static_cast<int>(i);
    }
    return -1;
}

// Builds the template that select queues; index must name an existing file. For EF 0015 the inner
// objects are 80 02 00 1E, 82 01 01, 83 02 00 15 and 88 01 A8, 14 bytes together, so the FCP
// starts with 62 0E and is 16 bytes long.
Bytes ContactCard::fileControl(int index, bool fci) const {
    const CardFile &f = profile_.files[static_cast<size_t>(index)];
    Bytes inner;
    const uint8_t fid[] = {static_cast<uint8_t>(f.fid >> 8), static_cast<uint8_t>(f.fid)};
    switch (f.kind) {
    case CardFile::Kind::Df: {
        const uint8_t descriptor[] = {0x38};
        AppendTlv(inner, 0x82, descriptor);
        AppendTlv(inner, 0x83, fid);
        if (!f.aid.empty())
            AppendTlv(inner, 0x84, f.aid);
        break;
    }
    case CardFile::Kind::Transparent: {
        const uint8_t size[] = {static_cast<uint8_t>(f.body.size() >> 8),
                                static_cast<uint8_t>(f.body.size())};
        const uint8_t descriptor[] = {0x01};
        AppendTlv(inner, 0x80, size);
        AppendTlv(inner, 0x82, descriptor);
        AppendTlv(inner, 0x83, fid);
        break;
    }
    case CardFile::Kind::LinearFixed: {
        // The first record's length is reported for the whole file, so all records must be equally
        // long; updateRecord keeps them so.
        const size_t length = f.records.empty() ? 0 : f.records[0].size();
        const uint8_t descriptor[] = {0x02, 0x21, 0x00, static_cast<uint8_t>(length),
                                      static_cast<uint8_t>(f.records.size())};
        AppendTlv(inner, 0x82, descriptor);
        AppendTlv(inner, 0x83, fid);
        break;
    }
    }
    if (f.sfi != 0) {
        const uint8_t sfi[] = {static_cast<uint8_t>(f.sfi << 3)};
        AppendTlv(inner, 0x88, sfi);
    }
    Bytes out;
    AppendTlv(out, fci ? 0x6F : 0x62, inner);
    return out;
}

// Finds the file first and changes the selection only after a match, so a failed SELECT leaves the
// current DF and EF as they were. The PIN state is not touched by a selection.
Bytes ContactCard::select(const Apdu &apdu) {
    // P2: 00 return the FCI, 04 the FCP, 0C nothing; first occurrence only.
    if (apdu.p2 != 0x00 && apdu.p2 != 0x04 && apdu.p2 != 0x0C)
        return Sw(sw::kWrongP1P2);
    int found = -1;
    switch (apdu.p1) {
    case 0x00: // MF, DF or EF by file identifier
    case 0x01: // child DF
    case 0x02: // EF under the current DF
        if (apdu.data.empty() && apdu.p1 == 0x00) {
            found = 0;
            break;
        }
        if (apdu.data.size() != 2)
            return Sw(sw::kWrongLength);
        {
            const auto fid = static_cast<uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
            const bool wantDf = apdu.p1 != 0x02;
            const bool wantEf = apdu.p1 != 0x01;
            if (apdu.p1 == 0x00 && fid == 0x3F00) {
                found = 0;
            } else {
                found = findChild(currentDf_, fid, wantDf, wantEf);
                // The MF is excluded because its parent is -1 and would be used as an index. From
                // DF 1001, identifier 0002 is not a child, but is found under the parent, the MF.
                if (found < 0 && apdu.p1 == 0x00 && currentDf_ != 0) {
                    // Also the parent DF itself and the files beside the current DF.
                    const int parent = profile_.files[static_cast<size_t>(currentDf_)].parent;
                    if (profile_.files[static_cast<size_t>(parent)].fid == fid)
                        found = parent;
                    else
                        found = findChild(parent, fid, true, true);
                }
            }
        }
        break;
    case 0x04: // DF by name; a right-truncated name selects the first DF it starts
        if (apdu.data.empty() || apdu.data.size() > 16)
            return Sw(sw::kWrongLength);
        // Searches the whole card, whatever DF is current. On the ICC card the two bytes F0 53 are
        // enough to select DF 1001.
        for (size_t i = 0; i < profile_.files.size() && found < 0; ++i) {
            const CardFile &f = profile_.files[i];
            if (f.kind == CardFile::Kind::Df && !f.aid.empty() &&
                apdu.data.size() <= f.aid.size() &&
                std::equal(apdu.data.begin(), apdu.data.end(), f.aid.begin()))
                found = static_cast<int>(i);
        }
        break;
    default:
        return Sw(sw::kWrongP1P2);
    }
    if (found < 0)
        return Sw(sw::kFileNotFound);
    const CardFile &f = profile_.files[static_cast<size_t>(found)];
    if (f.kind == CardFile::Kind::Df) {
        currentDf_ = found;
        currentEf_ = -1;
    } else {
        // Selecting an EF beside the current DF also moves the current DF, so later short
        // identifiers are looked up in the EF's own directory.
        currentDf_ = f.parent;
        currentEf_ = found;
    }
    if (apdu.p2 == 0x0C)
        return Sw(sw::kOk);
    // Answered the T=0 way: the template waits for GET RESPONSE.
    return queue(fileControl(found, apdu.p2 == 0x00));
}

// The result is an error status, and nullopt means the command may go on. Identifier 0 keeps the
// current EF, which the caller must still check for. A match becomes the current EF and stays so
// for later commands, even if this one fails afterwards.
std::optional<uint16_t> ContactCard::useShortEf(uint8_t sfi) {
    if (sfi == 0)
        return std::nullopt;
    for (size_t i = 0; i < profile_.files.size(); ++i) {
        const CardFile &f = profile_.files[i];
        if (f.parent == currentDf_ && f.sfi == sfi && f.kind != CardFile::Kind::Df) {
            currentEf_ = static_cast<int>(i);
            return std::nullopt;
        }
    }
    return uint16_t{sw::kFileNotFound};
}

// With the top bit of P1 set, its low five bits are a short identifier and P2 is the offset: P1
// 95, P2 04 reads file 15 from byte 4. Otherwise P1 and P2 form a 15-bit offset. In the 300-byte
// file at offset 256, Le 00 returns the last 44 bytes, while Le 40 asks for 64 and gets 6C 2C.
Bytes ContactCard::readBinary(const Apdu &apdu) {
    if (!apdu.data.empty() || !apdu.hasLe)
        return Sw(sw::kWrongLength);
    size_t offset = 0;
    if (apdu.p1 & 0x80) {
        if (apdu.p1 & 0x60)
            return Sw(sw::kWrongP1P2);
        if (auto sw = useShortEf(apdu.p1 & 0x1F))
            return Sw(*sw);
        offset = apdu.p2;
    } else {
        offset = static_cast<size_t>(apdu.p1) << 8 | apdu.p2;
    }
    if (currentEf_ < 0)
        return Sw(sw::kNoCurrentEf);
    const CardFile &f = profile_.files[static_cast<size_t>(currentEf_)];
    if (f.kind != CardFile::Kind::Transparent)
        return Sw(sw::kIncompatibleFile);
    if (offset >= f.body.size())
        return Sw(sw::kWrongOffset);
    const size_t available = f.body.size() - offset;
    size_t count = apdu.ne;
    if (apdu.leZero)
        count = std::min<size_t>(available, 256);
    else if (count > available)
        return Sw(static_cast<uint16_t>(sw::kWrongLe | available));
    const auto begin = f.body.begin() + static_cast<std::ptrdiff_t>(offset);
    return WithSw(Bytes(begin, begin + static_cast<std::ptrdiff_t>(count)), sw::kOk);
}

// Addresses the file as readBinary does. All checks come before the copy, so a refused update
// changes nothing, and the file never grows: 3 bytes at offset 28 of a 30-byte file answer 6700.
Bytes ContactCard::updateBinary(const Apdu &apdu) {
    if (apdu.data.empty() || apdu.hasLe)
        return Sw(sw::kWrongLength);
    size_t offset = 0;
    if (apdu.p1 & 0x80) {
        if (apdu.p1 & 0x60)
            return Sw(sw::kWrongP1P2);
        if (auto sw = useShortEf(apdu.p1 & 0x1F))
            return Sw(*sw);
        offset = apdu.p2;
    } else {
        offset = static_cast<size_t>(apdu.p1) << 8 | apdu.p2;
    }
    if (currentEf_ < 0)
        return Sw(sw::kNoCurrentEf);
    CardFile &f = profile_.files[static_cast<size_t>(currentEf_)];
    if (f.kind != CardFile::Kind::Transparent)
        return Sw(sw::kIncompatibleFile);
    if (f.updateNeedsPin && !pinVerified_)
        return Sw(sw::kSecurityNotSatisfied);
    if (offset >= f.body.size())
        return Sw(sw::kWrongOffset);
    // The offset is already known to lie inside the file, so the subtraction cannot wrap.
    if (apdu.data.size() > f.body.size() - offset)
        return Sw(sw::kWrongLength);
    std::copy(apdu.data.begin(), apdu.data.end(),
              f.body.begin() + static_cast<std::ptrdiff_t>(offset));
    return Sw(sw::kOk);
}

// P2 holds a short identifier in its upper five bits and must end in 4. P1 03 with P2 C4 reads
// record 3 of file 18. Records count from 1, and Le must be 00 or the exact record length: for a
// 16-byte record, Le 08 gets 6C 10.
Bytes ContactCard::readRecord(const Apdu &apdu) {
    if (!apdu.data.empty() || !apdu.hasLe)
        return Sw(sw::kWrongLength);
    if ((apdu.p2 & 0x07) != 0x04) // only "record number in P1"
        return Sw(sw::kWrongP1P2);
    if (auto sw = useShortEf(apdu.p2 >> 3))
        return Sw(*sw);
    if (currentEf_ < 0)
        return Sw(sw::kNoCurrentEf);
    const CardFile &f = profile_.files[static_cast<size_t>(currentEf_)];
    if (f.kind != CardFile::Kind::LinearFixed)
        return Sw(sw::kIncompatibleFile);
    if (apdu.p1 == 0 || apdu.p1 > f.records.size())
        return Sw(sw::kRecordNotFound);
    const Bytes &record = f.records[apdu.p1 - 1];
    if (!apdu.leZero && apdu.ne != record.size())
        return Sw(static_cast<uint16_t>(sw::kWrongLe | record.size()));
    return WithSw(record, sw::kOk);
}

// A record is replaced whole, and only by data of the same length. The PIN is checked before the
// record number, so without it even a missing record answers 6982.
Bytes ContactCard::updateRecord(const Apdu &apdu) {
    if (apdu.data.empty() || apdu.hasLe)
        return Sw(sw::kWrongLength);
    if ((apdu.p2 & 0x07) != 0x04)
        return Sw(sw::kWrongP1P2);
    if (auto sw = useShortEf(apdu.p2 >> 3))
        return Sw(*sw);
    if (currentEf_ < 0)
        return Sw(sw::kNoCurrentEf);
    CardFile &f = profile_.files[static_cast<size_t>(currentEf_)];
    if (f.kind != CardFile::Kind::LinearFixed)
        return Sw(sw::kIncompatibleFile);
    if (f.updateNeedsPin && !pinVerified_)
        return Sw(sw::kSecurityNotSatisfied);
    if (apdu.p1 == 0 || apdu.p1 > f.records.size())
        return Sw(sw::kRecordNotFound);
    Bytes &record = f.records[apdu.p1 - 1];
    if (apdu.data.size() != record.size())
        return Sw(sw::kWrongLength);
    record.assign(apdu.data.begin(), apdu.data.end());
    return Sw(sw::kOk);
}

// With 3 tries, wrong PINs answer 63C2, 63C1 and 63C0; after that even the right PIN and the retry
// query answer 6983, because the blocked check comes first. A correct PIN restores the full count,
// and a wrong one also withdraws an earlier verification.
Bytes ContactCard::verify(const Apdu &apdu) {
    if (apdu.hasLe)
        return Sw(sw::kWrongLength);
    if (apdu.p1 != 0)
        return Sw(sw::kWrongP1P2);
    if (apdu.p2 != 0)
        return Sw(sw::kDataNotFound);
    if (pinTriesLeft_ == 0)
        return Sw(sw::kAuthBlocked);
    if (apdu.data.empty()) // the retry query
        return Sw(pinVerified_ ? sw::kOk : static_cast<uint16_t>(sw::kTriesLeft | pinTriesLeft_));
    // Both ranges are given in full, so a PIN of the wrong length is a mismatch and costs a try.
    if (std::equal(apdu.data.begin(), apdu.data.end(), profile_.pin.begin(), profile_.pin.end())) {
        pinTriesLeft_ = profile_.pinTries;
        pinVerified_ = true;
        return Sw(sw::kOk);
    }
    --pinTriesLeft_;
    pinVerified_ = false;
    return Sw(static_cast<uint16_t>(sw::kTriesLeft | pinTriesLeft_));
}

} // namespace qsim::cards
