/*
 * Reads values out of shared JSON records and turns single values into text, integers or yes/no
 * answers. The readers that take a Record hold recordMutex() for the whole read and return a copy,
 * so later changes by other threads do not touch the result; those that take a Json do no locking
 * themselves. Text is built by mutual recursion: textForm lays a value out by its kind and passes
 * nested elements to itemForm, which quotes strings and hands everything else back. Failed reads
 * and conversions throw Error.
 */
#include "platform/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace pelk::vum::dak::platform {

std::recursive_mutex& recordMutex() {
    // Never destroyed: a thread may still be ending while the process exits.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

// The copy is complete before the lock is released, because locals are destroyed only after the
// return value has been built.
Json snapshot(const Record& record) {
    RecordLock lock(recordMutex());
    if (!record) throw Error("no record");
    return *record;
}

Json at(const Json& value, const std::string& key) {
    // find() on a list or a number also yields end(), so the kind is tested first to keep a wrong
    // kind apart from a missing key.
    if (!value.is_object()) throw Error("not a record, cannot read key '" + key + "'");
    auto it = value.find(key);
    if (it == value.end()) throw Error("missing key '" + key + "'");
    return *it;
}

Json at(const Json& value, std::size_t index) {
    if (!value.is_array()) throw Error("not a list, cannot read index " + std::to_string(index));
    // operator[] on a const value checks no bounds, so the range must be tested before it is used:
    // a list of 3 already throws at index 3.
    if (index >= value.size()) throw Error("index " + std::to_string(index) + " out of range");
    return value[index];
}

Json at(const Record& record, const std::string& key) {
    RecordLock lock(recordMutex());
    if (!record) throw Error("no record");
    return at(*record, key);
}

Json pointerAt(const Record& record, const std::string& jsonPointer) {
    RecordLock lock(recordMutex());
    if (!record) throw Error("no record");
    // The pointer is parsed inside the try as well: a malformed one, such as a/b without its
    // leading slash, reaches the caller as Error just as an unresolved path does.
    try {
        return record->at(Json::json_pointer(jsonPointer));
    } catch (const std::exception& e) {
        throw Error("cannot read " + jsonPointer + ": " + e.what());
    }
}

std::string decimalForm(double value) {
    // Neither of these has the digits and exponent that the layout below takes apart.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, then laid out: fixed notation for exponents
    // from -4 to 15, scientific beyond.
    char buf[64];
    // 1234.5 gives 1.2345e+03 here, which is split into the digits 12345 and the exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            std::string intPart, frac;
            // The point belongs after exp + 1 digits. 1234.5 has 5 digits against 4, giving 1234
            // and 5; 100.0 has the single digit 1 against 3, so two zeros fill it up and the
            // fraction becomes 0.
            if (static_cast<int>(digits.size()) > exp + 1) {
                intPart = digits.substr(0, exp + 1);
                frac = digits.substr(exp + 1);
            } else {
                intPart = digits + std::string(exp + 1 - digits.size(), '0');
            }
            out = intPart + "." + (frac.empty() ? "0" : frac);
        } else {
            // 0.00012 has the digits 12 and the exponent -4, so three zeros go between the point
            // and the digits.
            out = "0." + std::string(-exp - 1, '0') + digits;
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += e;
    }
    // The sign was taken off so that it would not count as a digit; negative zero keeps it and
    // comes out as -0.0.
    return neg ? "-" + out : out;
}

// Uses single quotes unless the text holds a single quote and no double one, so it's is wrapped in
// double quotes unescaped. With both kinds present, single quotes are used and the inner ones get
// a backslash.
static std::string quoted(const std::string& s) {
    bool hasSingle = s.find('\'') != std::string::npos;
    bool hasDouble = s.find('"') != std::string::npos;
    char q = (hasSingle && !hasDouble) ? '"' : '\'';
    std::string out(1, q);
    // Unsigned, so that bytes from 0x80 up (UTF-8 sequences) are not taken for control characters
    // below 0x20 and pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\x%02x", c);
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += q;
    return out;
}

std::string itemForm(const Json& value) {
    if (value.is_string()) return quoted(value.get<std::string>());
    return textForm(value);
}

static std::string joined(const Json& items, const char* open, const char* close) {
    std::string out(open);
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += itemForm(item);
    }
    return out + close;
}

// Only a string at the top level stays bare: the text a gives a, while a list of a, 1 and null
// gives ['a', 1, None].
std::string textForm(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::null:
            return "None";
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<long long>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<unsigned long long>());
        case Json::value_t::number_float:
            return decimalForm(value.get<double>());
        case Json::value_t::array:
            return joined(value, "[", "]");
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += quoted(it.key()) + ": " + itemForm(it.value());
            }
            return out + "}";
        }
        default:
            return value.dump();
    }
}

std::string tupleForm(const Json& fields) {
    // A group of one keeps a trailing comma, (5,), which tells it from a value in parentheses.
    if (fields.size() == 1) return "(" + itemForm(fields[0]) + ",)";
    return joined(fields, "(", ")");
}

long long integerOf(const Json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d)) throw Error("cannot convert " + textForm(value) + " to an integer");
        return static_cast<long long>(std::trunc(d));
    }
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        std::size_t b = 0, e = s.size();
        while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
        std::size_t p = b;
        if (p < e && (s[p] == '+' || s[p] == '-')) ++p;
        // At least one digit must follow the optional sign, so empty text, blanks or a lone sign
        // are refused, as is 1.5.
        bool ok = p < e;
        for (std::size_t i = p; i < e; ++i) ok = ok && std::isdigit(static_cast<unsigned char>(s[i]));
        if (!ok) throw Error("invalid literal for an integer: '" + s + "'");
        long long out = 0;
        // from_chars accepts a minus but no plus, so a plus is stepped over. For " +42 " the
        // trimmed range starts at the sign and parsing starts at the 4.
        const char* first = s.data() + (s[b] == '+' ? b + 1 : b);
        auto r = std::from_chars(first, s.data() + e, out);
        if (r.ec != std::errc()) throw Error("integer out of range: '" + s + "'");
        return out;
    }
    throw Error("cannot convert " + textForm(value) + " to an integer");
}

bool equalsTrue(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() == 1;
    if (value.is_number_unsigned()) return value.get<unsigned long long>() == 1;
    if (value.is_number_float()) return value.get<double>() == 1.0;
    return false;
}

bool wordEquals(const Json& value, const char* word) {
    return value.is_string() && value.get_ref<const std::string&>() == word;
}

std::string textOf(const Json& value) {
    if (!value.is_string()) throw Error("expected a text, got " + textForm(value));
    return value.get<std::string>();
}

}  // namespace pelk::vum::dak::platform
