#pragma once

// The record caches (speed cameras, fuel stations): a file read as the services read it, and
// for the round trip written as they write it and read once more.

#include "fuzzsupport.h"

#include "platform/jsonrecordfile.h"

#include <QJsonArray>

namespace fuzz {

template<typename Record>
std::optional<std::vector<std::shared_ptr<Record>>> readCache(const QString &path)
{
    QString why;
    auto records = JsonRecordFile::readRecords<Record>(
        path, QStringLiteral("non è un elenco"), [](const QJsonObject &o, QString *reason) { return Record::fromJson(o, reason); },
        &why);
    if (!records)
        FUZZ_CHECK(!why.isEmpty());
    return records;
}

template<typename Record>
void readCacheFile(const QByteArray &data)
{
    readCache<Record>(writeScratch(QStringLiteral("cache.plist"), data));
}

template<typename Record>
void roundTripCacheFile(const QByteArray &data)
{
    const auto records = readCache<Record>(writeScratch(QStringLiteral("cache.plist"), data));
    if (!records)
        return;
    QJsonArray written;
    for (const auto &record : *records)
        written.append(record->toJson());
    const QString path = scratchDir() + QStringLiteral("/written.plist");
    QString why;
    FUZZ_CHECK(JsonRecordFile::writeArray(path, written, &why));
    const auto again = readCache<Record>(path);
    FUZZ_CHECK(again && again->size() == records->size());
    for (size_t i = 0; i < again->size(); ++i)
        FUZZ_CHECK((*again)[i]->toJson() == written.at(qsizetype(i)).toObject());
}

} // namespace fuzz
