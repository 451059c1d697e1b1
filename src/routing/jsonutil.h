#pragma once

// Small helpers over simdjson's DOM for the route parsers (internal to src/routing).

#include "platform/error.h"

#include <QString>
#include <simdjson.h>
#include <string_view>

namespace routejson {

// A server answers with the alternatives asked for plus one; routes beyond these in an answer
// are ignored (and logged), so that an oversized answer cannot make the duplicate filter or the
// route building run for minutes on the parsing thread.
inline constexpr size_t kMaxRoutesPerAnswer = 16;

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// A parser per thread: the answers are parsed on the sessions' worker threads. The parser keeps
// its buffers between answers (growing them costs more than the parse of a large answer); only
// one beyond the session's 64 MB body cap is dropped afterwards.
class ThreadParser {
public:
    simdjson::simdjson_result<element> parse(const char *data, size_t size);
    ~ThreadParser();

private:
    size_t m_size = 0;
};

// The decoder's error for a body that is not JSON.
Error decodeError(simdjson::error_code code);

inline double number(element e, double fallback = 0.0)
{
    double v;
    return e.get_double().get(v) == simdjson::SUCCESS ? v : fallback;
}

inline double numberMember(object o, std::string_view key, double fallback = 0.0)
{
    element e;
    return o[key].get(e) == simdjson::SUCCESS ? number(e, fallback) : fallback;
}

inline bool boolMember(object o, std::string_view key)
{
    bool v = false;
    return o[key].get_bool().get(v) == simdjson::SUCCESS && v;
}

// The member as text; `present` (when given) says whether it was a string at all.
inline QString stringMember(object o, std::string_view key, bool *present = nullptr)
{
    std::string_view v;
    const bool ok = o[key].get_string().get(v) == simdjson::SUCCESS;
    if (present)
        *present = ok;
    return ok ? QString::fromUtf8(v.data(), qsizetype(v.size())) : QString();
}

inline bool integerMember(object o, std::string_view key, int64_t *out)
{
    element e;
    if (o[key].get(e) != simdjson::SUCCESS)
        return false;
    int64_t i;
    if (e.get_int64().get(i) == simdjson::SUCCESS) {
        *out = i;
        return true;
    }
    return false;
}

} // namespace routejson
