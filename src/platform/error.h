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

// Transport error codes of HttpSession (the NSURLError numbers callers know).
namespace HttpError {
inline constexpr auto kDomain = "NSURLErrorDomain";
inline constexpr int Cancelled = -999;
inline constexpr int BadURL = -1000;
inline constexpr int TimedOut = -1001;
inline constexpr int CannotFindHost = -1003;
inline constexpr int CannotConnectToHost = -1004;
inline constexpr int NetworkConnectionLost = -1005;
inline constexpr int DataLengthExceedsMaximum = -1103;
inline constexpr int SecureConnectionFailed = -1200;
inline constexpr int Unknown = -1;
} // namespace HttpError
