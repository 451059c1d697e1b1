#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

// Cache files of records: a JSON array of objects, written atomically. A file that does not
// read back as such is refused whole, with the reason in Italian: a cache is never half-trusted.
namespace JsonRecordFile {

// The array in `path`, or none with the reason (unreadable, not JSON, or `notAList`).
std::optional<QJsonArray> readArray(const QString &path, const QString &notAList, QString *why);
// Writes the array compactly through a QSaveFile; false with the reason on failure.
bool writeArray(const QString &path, const QJsonArray &array, QString *why);

// Every element through `parse(object, &reason) -> std::optional<Record>`; none at the first
// element that is not an object or does not parse ("elemento N: ...").
template <typename Record, typename Parse>
std::optional<std::vector<std::shared_ptr<Record>>> readRecords(const QString &path, const QString &notAList, Parse parse,
                                                                 QString *why)
{
    const std::optional<QJsonArray> array = readArray(path, notAList, why);
    if (!array)
        return std::nullopt;
    std::vector<std::shared_ptr<Record>> records;
    records.reserve(size_t(array->size()));
    for (qsizetype i = 0; i < array->size(); ++i) {
        QString reason = QStringLiteral("non è un oggetto");
        std::optional<Record> record;
        if (array->at(i).isObject())
            record = parse(array->at(i).toObject(), &reason);
        if (!record) {
            if (why)
                *why = QStringLiteral("elemento %1: %2").arg(i).arg(reason);
            return std::nullopt;
        }
        records.push_back(std::make_shared<Record>(std::move(*record)));
    }
    return records;
}

} // namespace JsonRecordFile
