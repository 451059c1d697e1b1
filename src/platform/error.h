#pragma once

#include <QString>

// An error value: domain, code and a localized (Italian) description.
struct Error {
    QString domain;
    int code = 0;
    QString localizedDescription;

    Error() = default;
    Error(QString d, int c, QString description)
        : domain(std::move(d)), code(c), localizedDescription(std::move(description)) {}
};

// Transport error codes of HttpSession. The numbers are fixed: callers and logs compare them.
namespace HttpError {
inline constexpr auto kDomain = "HttpSession";
inline constexpr int Cancelled = -999;
inline constexpr int BadURL = -1000;
inline constexpr int TimedOut = -1001;
inline constexpr int CannotFindHost = -1003;
inline constexpr int CannotConnectToHost = -1004;
inline constexpr int NetworkConnectionLost = -1005;
inline constexpr int DataLengthExceedsMaximum = -1103;
inline constexpr int SecureConnectionFailed = -1200;
inline constexpr int Unknown = -1;

// No server was reached at all: no name service, no route, nobody listening, or silence.
inline bool meansNoNetwork(const Error &e)
{
    return e.domain == QLatin1String(kDomain)
        && (e.code == CannotFindHost || e.code == CannotConnectToHost || e.code == NetworkConnectionLost
            || e.code == TimedOut);
}
} // namespace HttpError

// An answer that is not well-formed JSON.
namespace JsonError {
inline constexpr auto kDomain = "JSON";
inline constexpr int InvalidFormat = 3840;
} // namespace JsonError
