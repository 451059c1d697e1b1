#pragma once

#include "platform/coordinate.h"

#include <QJsonObject>
#include <QString>
#include <memory>

// One search result or recent destination.
struct SearchItem {
    QString title;
    QString subtitle;
    QString displayName; // the full text used when the item is chosen
    Coordinate coordinate;
    bool isRecent = false;
    bool isExactHouseNumber = false; // the geocoder returned this house number for this street

    // {"title", "subtitle", "displayName", "coordinate": [lat, lon], "isRecent", "isExactHouseNumber"}
    QJsonObject toJson() const;
};

using SearchItemPtr = std::shared_ptr<SearchItem>;
