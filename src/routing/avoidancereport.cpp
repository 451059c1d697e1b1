/*
 * Turns the report's dropped wishes into one localized sentence, passing an Italian text along
 * with each key.
 */
#include "routing/avoidancereport.h"

#include "speech/localizationmanager.h"

QString avoidanceNotice(const AvoidanceReport &report, const LocalizationManager &localization)
{
    // Tested first because both single tests below are also true in this case, and would name just
    // one wish.
    if (report.tollsDropped() && report.highwaysDropped())
        return localization.localizedStringForKey(QStringLiteral("AVOID_BOTH_NOT_HONOURED"),
                                                  QStringLiteral("Impossibile evitare pedaggi e autostrade: percorsi normali"));
    if (report.tollsDropped())
        return localization.localizedStringForKey(QStringLiteral("AVOID_TOLLS_NOT_HONOURED"),
                                                  QStringLiteral("Impossibile evitare i pedaggi: percorsi normali"));
    if (report.highwaysDropped())
        return localization.localizedStringForKey(QStringLiteral("AVOID_HIGHWAYS_NOT_HONOURED"),
                                                  QStringLiteral("Impossibile evitare le autostrade: percorsi normali"));
    // Reached also when no avoidance was requested: an absent member does not equal false.
    return QString();
}
