/*
 * Parses answers with one simdjson parser per thread and turns its error codes into the
 * application's Error. The parsed elements point into that parser, so a document must be used
 * before the same thread parses again and while its ThreadParser exists.
 */
#include "routing/jsonutil.h"

namespace routejson {

namespace {
constexpr size_t kKeepParserBelow = 64 * 1024 * 1024;
thread_local std::unique_ptr<simdjson::dom::parser> t_parser;
} // namespace

simdjson::simdjson_result<element> ThreadParser::parse(const char *data, size_t size)
{
    if (!t_parser)
        t_parser = std::make_unique<simdjson::dom::parser>();
    m_size = size;
    // An empty body may come with a null pointer, which simdjson copies from.
    static const char kEmpty[1] = {0};
    return t_parser->parse(size == 0 ? kEmpty : data, size, true);
}

ThreadParser::~ThreadParser()
{
    // Exactly 64 MB still keeps the buffers.
    if (m_size > kKeepParserBelow)
        t_parser.reset();
}

Error decodeError(simdjson::error_code code)
{
    return Error(QString::fromLatin1(JsonError::kDomain), JsonError::InvalidFormat,
                 QStringLiteral("Il dato non può essere letto perché non è nel formato corretto (%1).")
                     .arg(QString::fromUtf8(simdjson::error_message(code))));
}

} // namespace routejson
