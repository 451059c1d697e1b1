/*
 * Builds an item's JSON form from its fields; the coordinate puts latitude first, the reverse of
 * GeoJSON's order, so readers must not swap them.
 */
#include "search/searchitem.h"

#include <QJsonArray>

QJsonObject SearchItem::toJson() const
{
    return QJsonObject{
        {QStringLiteral("title"), title},
        {QStringLiteral("subtitle"), subtitle},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("coordinate"), QJsonArray{coordinate.latitude, coordinate.longitude}},
        {QStringLiteral("isRecent"), isRecent},
        {QStringLiteral("isExactHouseNumber"), isExactHouseNumber},
    };
}
