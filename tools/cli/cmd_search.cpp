/*
 * Searches for a destination and prints the results as JSON. The remaining words are joined into
 * one query, which a search engine built for this run handles, optionally around a given position.
 * The event loop runs until the engine signals that it has finished; the handler then prints the
 * items or reports the failure, and sets the exit status.
 */
#include "clicommand.h"

#include "search/searchengine.h"
#include "speech/localizationmanager.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

namespace {
int runSearch(CliContext &ctx)
{
    QStringList args = ctx.args;
    const std::optional<QString> near = Cli::takeOption(args, QStringLiteral("--near"));
    // takeOption has removed the option if it had a value, so the name still being in the list
    // means that the value is missing.
    if (args.contains(QStringLiteral("--near")))
        return Cli::usageError(Cli::text("--near vuole LAT,LON", "--near wants LAT,LON"));
    // Runs after --near has been taken out, so that whatever still starts with "--" is refused and
    // does not become part of the query.
    for (const QString &a : args) {
        if (a.startsWith(QLatin1String("--")))
            return Cli::usageError(Cli::text("opzione sconosciuta %1", "unknown option %1").arg(a));
    }
    // Several words make one query: search Via Roma 10 Torino.
    const QString query = args.join(QLatin1Char(' ')).trimmed();
    if (query.isEmpty())
        return Cli::usageError(Cli::text("uso: search QUERY [--near LAT,LON]", "usage: search QUERY [--near LAT,LON]"));

    // Lives on this frame, which runUntilDone keeps alive until the search ends; the handlers can
    // therefore refer to it.
    SearchEngine engine(ctx.env);
    // The position has to be set before performSearch starts. Without --near the engine is given
    // none.
    if (near) {
        double lat = 0;
        double lon = 0;
        if (!Cli::parseLatLon(*near, &lat, &lon))
            return Cli::usageError(Cli::text("--near non valido: \"%1\" (atteso LAT,LON)", "invalid --near: \"%1\" (expected LAT,LON)").arg(*near));
        engine.setUserLocation(Coordinate(lat, lon));
    }
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        // Connected before the search starts, so that even an immediate finish would be caught.
        // The handler copies done because it outlives the enclosing lambda.
        QObject::connect(&engine, &SearchEngine::searchFinished, &engine, [&engine, done] {
            // Only a search failure exits with 1. A search that succeeds without finding anything
            // prints an empty items array and exits with 0.
            if (const auto &failure = engine.searchFailure()) {
                const QString what = LocalizationManager::sharedManager().localizedStringForKey(
                    QStringLiteral("SEARCH_NO_SERVER"), QStringLiteral("Nessun server di ricerca ha risposto"));
                done(Cli::failure(QStringLiteral("search: %1 (%2)").arg(what, failure->localizedDescription)));
                return;
            }
            QJsonArray items;
            for (const SearchItemPtr &item : engine.results())
                items.append(item->toJson());
            Cli::printJson(QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}));
            done(0);
        });
        engine.performSearch(query);
    });
}

CliCommand searchCommand("search", "QUERY [--near LAT,LON]",
                         "cerca una destinazione (Photon, poi Nominatim); stampa {\"items\": [...]}, esce con 1 se nessun server risponde",
                         "searches a destination (Photon, then Nominatim); prints {\"items\": [...]}, exits with 1 when no server answers",
                         runSearch);
} // namespace
