// The parse functions of the option table's rows that are not one line of a template: each
// takes a command line's word or a rack file's value into the options, or refuses it.
#include "runner/options/option_parsers.h"

#include "files/read.h"
#include "link/hexcodec.h"
#include "link/port.h"
#include "link/port_address.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace runner::optionparse {

// Digits only (no sign, no spaces), from low to high; a rack file's integer as it is.
bool IntegerOf(const OptionValue &v, long long low, long long high, long long *value) {
    if (v.integer) {
        if (*v.integer < low || *v.integer > high)
            return false;
        *value = *v.integer;
        return true;
    }
    const char *text = v.text;
    if (!text || !std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    long long n = 0;
    for (const char *p = text; *p; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)) || n > (LLONG_MAX - 9) / 10)
            return false;
        n = n * 10 + (*p - '0');
    }
    if (n < low || n > high)
        return false;
    *value = n;
    return true;
}

// Exactly six bytes of hex digits, spaces or commas between them as the window's key field
// takes them; anything else, and a seventh byte, is refused rather than cut off.
bool ValidKey(const char *text) {
    size_t digits = 0;
    for (const char *p = text; *p; ++p) {
        const uint8_t v = HexDigitValue(*p);
        if (v == HEX_END)
            return false;
        if (v != HEX_SEPARATOR)
            ++digits;
    }
    return digits == 2 * mifare::kKeyBytes;
}

bool Given(const OptionValue &v) {
    return v.text && *v.text;
}

bool SetPort(const OptionValue &v, Options &o, std::string *why) {
    if (!Given(v))
        return false;
    // A network name's user part is refused at open and never written anywhere.
    o.port = qlink::PortNameToShow(v.text);
    if (std::string reason; !qlink::CheckShownPortName(o.port, &reason)) {
        *why = ": " + reason;
        return false;
    }
    return true;
}

bool SetBaud(const OptionValue &v, Options &o, std::string *) {
    long long n = 0;
    if (!IntegerOf(v, 1, INT_MAX, &n))
        return false;
    for (const int rate : kBaudRates)
        if (rate == n) {
            o.baud = rate;
            return true;
        }
    return false;
}

bool SetTest(const OptionValue &v, Options &o, std::string *) {
    o.test = autotest::TestFromName(v.text ? v.text : "");
    return o.test.has_value();
}

bool SetDuration(const OptionValue &v, Options &o, std::string *) {
    return v.text && ParseDuration(v.text, &o.durationSeconds);
}

bool SetReconnectTimeout(const OptionValue &v, Options &o, std::string *) {
    if (!v.text || !ParseDuration(v.text, &o.reconnect.timeoutSeconds))
        return false;
    o.reconnect.timeoutText = v.text;
    return true;
}

bool SetMaxErrorRate(const OptionValue &v, Options &o, std::string *) {
    double p = -1;
    if (v.number) {
        p = *v.number;
    } else if (Given(v)) {
        char *end = nullptr;
        p = std::strtod(v.text, &end);
        if (*end)
            return false;
    }
    if (!(p >= 0 && p <= 100))
        return false;
    o.maxErrorRate = p;
    return true;
}

bool SetKey(const OptionValue &v, Options &o, std::string *) {
    if (!v.text || !ValidKey(v.text))
        return false;
    o.key = v.text;
    return true;
}

bool SetReconnect(const OptionValue &v, Options &o, std::string *) {
    o.reconnect.on = v.flag;
    return true;
}

bool SetNoReconnect(const OptionValue &v, Options &o, std::string *) {
    o.reconnect.on = !v.flag;
    return true;
}

// "off": none, also for a rack (which has them every 60 s without the option).
bool SetSnapshot(const OptionValue &v, Options &o, std::string *) {
    double seconds = 0;
    if (!(v.text && std::string_view(v.text) == "off") &&
        (!v.text || !ParseDuration(v.text, &seconds) || seconds > Options::kMaxSnapshotSeconds))
        return false;
    o.snapshotSeconds = seconds;
    return true;
}

// Called once a folder, or once with none when no folder follows.
bool AddMerge(const OptionValue &v, Options &o, std::string *) {
    if (!v.text)
        return false;
    o.merge.push_back(v.text);
    return true;
}

bool SetMetricsListen(const OptionValue &v, Options &o, std::string *why) {
    if (!MetricsListenAvailable()) {
        *why = " is not in this build (it has no HTTP server): use --metrics-file";
        return false;
    }
    ListenAddress address;
    if (!v.text) {
        *why = ": needs HOST:PORT or :PORT";
        return false;
    }
    if (!ParseListenAddress(v.text, &address, why)) {
        *why = ": " + *why;
        return false;
    }
    o.metricsListen = address;
    return true;
}

bool SetWebConfig(const OptionValue &v, Options &o, std::string *why) {
    if (!MetricsListenAvailable()) {
        *why = " is not in this build (it has no HTTP server)";
        return false;
    }
    if (!Given(v))
        return false;
    o.webConfig = v.text;
    return true;
}

bool SetTraceMax(const OptionValue &v, Options &o, std::string *) {
    return v.text && qlink::ParseTraceSize(v.text, &o.traceMax);
}

bool AddSet(const OptionValue &v, Options &o, std::string *why) {
    const char *eq = v.text ? std::strchr(v.text, '=') : nullptr;
    if (!eq || eq == v.text)
        return false;
    const std::string name(v.text, size_t(eq - v.text));
    if (!o.sets.emplace(name, eq + 1).second)
        *why = " " + name + " given twice";
    return why->empty();
}

// A secret given by file: a key, a PIN, a password.
constexpr size_t kMaxSecretBytes = 4096;

bool IsCredentialName(std::string_view file) {
    const char *credentials = std::getenv("CREDENTIALS_DIRECTORY");
    return file.find('/') == std::string_view::npos && credentials && *credentials;
}

// A secret's value from a file of this user's own, closed to others: FILE, or with no '/' in it
// and $CREDENTIALS_DIRECTORY set (a service's systemd credentials), the credential of that name.
// One line end at its end is dropped.
static bool ReadSecretValue(std::string file, std::string *value, std::string *why) {
    if (IsCredentialName(file))
        file = std::string(std::getenv("CREDENTIALS_DIRECTORY")) + "/" + file;
    files::ReadFailure failure;
    if (!files::ReadSecretFile(file, kMaxSecretBytes, value, &failure)) {
        *why = " " + file + ": " + failure.reason;
        return false;
    }
    if (!value->empty() && value->back() == '\n')
        value->pop_back();
    if (!value->empty() && value->back() == '\r')
        value->pop_back();
    return true;
}

bool AddSetFile(const OptionValue &v, Options &o, std::string *why) {
    const char *eq = v.text ? std::strchr(v.text, '=') : nullptr;
    if (!eq || eq == v.text || eq[1] == '\0')
        return false;
    const std::string name(v.text, size_t(eq - v.text));
    std::string value;
    if (!ReadSecretValue(eq + 1, &value, why))
        return false;
    if (!o.sets.emplace(name, value).second)
        *why = " " + name + " given twice";
    return why->empty();
}

bool SetKeyFile(const OptionValue &v, Options &o, std::string *why) {
    std::string key;
    if (!Given(v) || !ReadSecretValue(v.text, &key, why))
        return false;
    if (!ValidKey(key.c_str())) {
        // Built apart and moved in: GCC 12 warns falsely at -O3 (-Wrestrict) on a string
        // written in place here.
        std::string message(1, ' ');
        message += v.text;
        message += ": not six hex bytes (12 digits; spaces or commas between them)";
        *why = std::move(message);
        return false;
    }
    o.key = key;
    return true;
}

bool Stop(const OptionValue &, Options &, std::string *) {
    return true;
}

} // namespace runner::optionparse
