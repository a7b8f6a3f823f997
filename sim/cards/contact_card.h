// A contact IC card: its answer to reset and an ISO 7816-4 command responder over a small file
// tree with a PIN. It models the card alone; power and the reader's refusals are the slot's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace qsim::cards {

using Bytes = std::vector<uint8_t>;

// An ISO 7816-3 answer to reset: TS 3B, T0 carrying y1 (the presence bits of TA1..TD1) and the
// number of historical bytes, the interface bytes, the historical bytes, and the check byte TCK
// when a TD byte offers a protocol other than T=0 (the XOR of T0 up to TCK is then 0).
// Returns an empty vector when the interface bytes do not match the presence bits or more than
// 15 historical bytes are given.
Bytes ComposeAtr(uint8_t y1, std::span<const uint8_t> interfaceBytes,
                 std::span<const uint8_t> historical);

struct CardFile {
    enum class Kind { Df, Transparent, LinearFixed };
    Kind kind = Kind::Transparent;
    uint16_t fid = 0;
    int parent = -1;            // index of the DF that holds this file; -1 for the MF
    uint8_t sfi = 0;            // short EF identifier 1..30, 0 for none
    Bytes aid;                  // DF name, selectable with SELECT by name
    Bytes body;                 // contents of a transparent EF
    std::vector<Bytes> records; // records of a linear fixed EF, all of one length
    bool updateNeedsPin = false;
};

// Everything that makes one card: its ATR, its files (files[0] is the MF) and its secrets.
struct CardProfile {
    Bytes atr;
    std::vector<CardFile> files;
    Bytes pin;
    int pinTries = 3;
    // Stand-in for the card's authentication key: EXTERNAL AUTHENTICATE expects the challenge
    // XOR this key, INTERNAL AUTHENTICATE answers its data XOR this key (no cipher).
    std::array<uint8_t, 8> authKey{};
};

// The card of the IC card station: T=0, MF with a serial number EF and one application DF.
CardProfile IccProfile();
// The security module: T=1 (so its ATR carries TCK), its own serial number and application.
CardProfile SamProfile();

class ContactCard {
  public:
    static constexpr size_t kMaxApdu = 261; // CLA INS P1 P2 Lc, 255 data bytes, Le

    explicit ContactCard(CardProfile profile);

    const Bytes &atr() const { return profile_.atr; }
    // A cold or warm reset: the MF is selected, the PIN is no longer verified and any response
    // waiting for GET RESPONSE or EXTERNAL AUTHENTICATE is dropped. Files and the PIN retry
    // counter live in the card's memory and survive.
    void reset();
    // One command APDU in, the response APDU (data, SW1, SW2) out.
    Bytes transmit(std::span<const uint8_t> apdu);

    int pinTriesLeft() const { return pinTriesLeft_; }
    bool pinVerified() const { return pinVerified_; }

  private:
    struct Apdu;
    Bytes dispatch(const Apdu &apdu);
    Bytes getChallenge(const Apdu &apdu);
    Bytes getResponse(const Apdu &apdu);
    Bytes externalAuthenticate(const Apdu &apdu);
    Bytes internalAuthenticate(const Apdu &apdu);
    Bytes select(const Apdu &apdu);
    Bytes readBinary(const Apdu &apdu);
    Bytes updateBinary(const Apdu &apdu);
    Bytes readRecord(const Apdu &apdu);
    Bytes updateRecord(const Apdu &apdu);
    Bytes verify(const Apdu &apdu);

    // Makes the EF of a short identifier (0: keep the current EF) current; SW on failure.
    std::optional<uint16_t> useShortEf(uint8_t sfi);
    int findChild(int df, uint16_t fid, bool wantDf, bool wantEf) const;
    Bytes fileControl(int file, bool fci) const;
    // Leaves data for GET RESPONSE and answers 61xx.
    Bytes queue(Bytes data);

    CardProfile profile_;
    std::mt19937_64 random_;
    int pinTriesLeft_;
    bool pinVerified_ = false;
    int currentDf_ = 0;
    int currentEf_ = -1;
    Bytes pending_;
    std::optional<std::array<uint8_t, 8>> challenge_;
};

} // namespace qsim::cards
