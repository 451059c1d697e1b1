#pragma once

#include "common/fixturehttpserver.h"
#include "platform/coordinate.h"

#include <QMap>
#include <QString>

// The recorded detour answers of tests/fixtures/osrm/corridor, as its INDEX.md lists them.
struct CorridorFixtures {
    static const Coordinate kFontvieille, kMonteCarlo, kHills, kEzeCoast;

    CorridorFixtures();
    // The request path (with its query) each file answered, by file name.
    QMap<QString, QString> paths;
    // The file name of a trip ("monaco_fontvieille_to_montecarlo", "hills_to_eze_coast") and kind
    // ("plain", "offset-0.30.nearest", "offset+0.22.via", ...).
    static QString file(const QString &trip, const QString &kind);
    FixtureHttpServer::Response answer(const QString &file) const;
    // The point a recorded `nearest` request asked about.
    Coordinate nearestPoint(const QString &file) const;

    // Serves every plain and via path with its file, and answers `nearest` asked within 10 m of
    // a recorded point with that point's file (our via points lie a few metres from the recorder's).
    void serve(FixtureHttpServer &server) const;
};
