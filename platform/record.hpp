// The dynamic record every module shares: ordered JSON values, their text
// form for logs and FFmpeg option values, and the value rules (integer of a
// value, "equals true", exact word matching).
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelk::vum::dak::platform {

// Objects keep the order their keys were added in; integers, decimals,
// booleans and null stay distinct kinds.
using Json = nlohmann::ordered_json;

// A record that several modules hold at once (a channel's settings are kept in
// `streams` and in the channel's entry, and written by the channel start and
// the monitors). Every read or write of a shared record happens under
// recordMutex().
using Record = std::shared_ptr<Json>;

inline Record makeRecord(Json value = Json::object()) { return std::make_shared<Json>(std::move(value)); }

// The one project error type: a failure that propagates carries a clear message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One lock for every shared record and registry. Hold it only for single
// reads, writes, appends or removals: never while a child starts, a probe runs
// or a thread sleeps. Recursive so that a locked helper may call another.
std::recursive_mutex& recordMutex();
using RecordLock = std::lock_guard<std::recursive_mutex>;

template <class F>
auto locked(F&& f) -> decltype(f()) {
    RecordLock lock(recordMutex());
    return f();
}

// Reads of a shared record: a copy taken under the lock; a missing key, a bad
// index or the wrong kind throws.
Json snapshot(const Record& record);
Json at(const Record& record, const std::string& key);
Json at(const Json& value, const std::string& key);
Json at(const Json& value, std::size_t index);
Json pointerAt(const Record& record, const std::string& jsonPointer);

// Text form of a value, as written into log messages and option values:
// text unchanged, integers in decimal, decimals in shortest form with at least
// one digit after the point, None/True/False, lists as [a, b].
std::string textForm(const Json& value);
// A fixed group of fields (a pair or a triple): (a, b).
std::string tupleForm(const Json& fields);
// The form a value takes inside a list or group (texts quoted and escaped).
std::string itemForm(const Json& value);
// Text form of a decimal number alone.
std::string decimalForm(double value);

// The integer of a value: a number loses any fraction toward zero, a text must
// spell a whole decimal number; anything else throws.
long long integerOf(const Json& value);

// True, 1 and 1.0 equal true; the text "true" does not.
bool equalsTrue(const Json& value);

// Exact, case-sensitive match of a settings value with a fixed word; a value of
// another kind matches no word.
bool wordEquals(const Json& value, const char* word);

// The text of a value that must be a text; throws otherwise.
std::string textOf(const Json& value);

}  // namespace pelk::vum::dak::platform
