/*
 * Moves a JSON array between memory and disk: each step that can fail ends the call with a null
 * optional or false, and fills `why` if the caller passed one. An empty array is a success, so it
 * stays distinct from a failed read.
 */
#include "platform/jsonrecordfile.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

namespace JsonRecordFile {

std::optional<QJsonArray> readArray(const QString &path, const QString &notAList, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (why)
            *why = file.errorString();
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (why)
            *why = parseError.errorString();
        return std::nullopt;
    }
    if (!doc.isArray()) {
        if (why)
            *why = notAList;
        return std::nullopt;
    }
    return doc.array();
}

bool writeArray(const QString &path, const QJsonArray &array, QString *why)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (why)
            *why = file.errorString();
        return false;
    }
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    // Errors of the write above surface here too. Until commit succeeds the data sits in a
    // temporary file, so a failure leaves the previous file as it was.
    if (!file.commit()) {
        if (why)
            *why = file.errorString();
        return false;
    }
    return true;
}

} // namespace JsonRecordFile
