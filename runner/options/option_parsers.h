// The option table's parse functions (option_table.cpp's rows point at them), and the checks they
// share with the table's templates.
#pragma once

#include "runner/options/option_table.h"

#include <string>
#include <string_view>

namespace runner::optionparse {

// Digits only (no sign, no spaces), from low to high; a rack file's integer as it is.
bool IntegerOf(const OptionValue &v, long long low, long long high, long long *value);
// Six hex bytes, spaces or commas between them as wanted.
bool ValidKey(const char *text);
// A word that is there and not empty.
bool Given(const OptionValue &v);
// A secret's file named as a service's systemd credential: a name without '/' while
// $CREDENTIALS_DIRECTORY is set (it is then read from there).
bool IsCredentialName(std::string_view file);

// Each takes v into o; false when it is refused, with the reason in *why where the row's
// refusal text does not say it.
bool SetPort(const OptionValue &v, Options &o, std::string *why);
bool SetBaud(const OptionValue &v, Options &o, std::string *why);
bool SetTest(const OptionValue &v, Options &o, std::string *why);
bool SetDuration(const OptionValue &v, Options &o, std::string *why);
bool SetReconnectTimeout(const OptionValue &v, Options &o, std::string *why);
bool SetMaxErrorRate(const OptionValue &v, Options &o, std::string *why);
bool SetKey(const OptionValue &v, Options &o, std::string *why);
bool SetReconnect(const OptionValue &v, Options &o, std::string *why);
bool SetNoReconnect(const OptionValue &v, Options &o, std::string *why);
bool SetSnapshot(const OptionValue &v, Options &o, std::string *why);
bool AddMerge(const OptionValue &v, Options &o, std::string *why);
bool SetMetricsListen(const OptionValue &v, Options &o, std::string *why);
bool SetWebConfig(const OptionValue &v, Options &o, std::string *why);
bool SetTraceMax(const OptionValue &v, Options &o, std::string *why);
bool AddSet(const OptionValue &v, Options &o, std::string *why);
bool AddSetFile(const OptionValue &v, Options &o, std::string *why);
bool SetKeyFile(const OptionValue &v, Options &o, std::string *why);
bool Stop(const OptionValue &v, Options &o, std::string *why);

} // namespace runner::optionparse
