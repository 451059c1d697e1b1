#pragma once

#include "platform/serviceenv.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

inline constexpr const char *kAppLanguagePreferenceChangedNotification = "AppLanguagePreferenceChangedNotification";
inline constexpr const char *kPrefAppLanguagePreference = "AppLanguagePreference";

// Decides whether the interface speaks Italian or English and turns text keys into texts.
// The table is built once and read-only afterwards; the language in force may be read from any thread.
class LocalizationManager {
public:
    // The system's preferred languages, most preferred first (production: QLocale::uiLanguages()).
    using LanguageProvider = std::function<QStringList()>;
    using Dictionary = QHash<QString, QString>;

    explicit LocalizationManager(ServiceEnv env, LanguageProvider preferredLanguages = {});
    LocalizationManager(const LocalizationManager &) = delete;
    LocalizationManager &operator=(const LocalizationManager &) = delete;

    static LocalizationManager &sharedManager();

    // The system's preferred languages (the locale's: LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
    static QStringList systemLanguages();
    // Italian when the first of `languages` is an Italian one (it, it-IT, it-CH...); English
    // for any other and for an empty list.
    static bool prefersItalian(const QStringList &languages);
    // Whether `language` is one the programs can be told to speak: "it" or "en".
    static bool isLanguageCode(const QString &language);
    // Whether to speak Italian given a chosen language ("it" or "en"), else as the system prefers.
    static bool italianFor(const QString &language);

    // "it" → Italian dictionary, "en" → English dictionary.
    const QHash<QString, Dictionary> &translations() const { return m_translations; }

    void refreshLanguage();
    // The stored preference ("auto", "en", "it" or whatever was stored), or "auto" when none.
    QString selectedLanguagePreference() const;
    // A null string stands for "auto". Stores, flushes, re-resolves and posts the change notification.
    void setSelectedLanguagePreference(const QString &preference);

    // Forces "it" or "en" for this process only, without touching the stored preference
    // (--lang of both programs). An empty string removes the override. No notification. A
    // preference set afterwards (the settings screen) ends the override.
    void setLanguageOverride(const QString &language);

    QString currentLanguage() const;
    bool isItalian() const { return m_italian.load(std::memory_order_relaxed); }
    // "it-IT" or "en-US".
    QString speechVoiceLanguage() const;

    // A null key or fallback means "none". Never returns a null string.
    QString localizedStringForKey(const QString &key, const QString &fallback = QString()) const;

    // The table's text of `key` in one language, without an instance (null when the table has no
    // such key): for records that keep a meaning and show it in whichever language is asked.
    static QString tableText(const QString &key, bool italian);

    // Fills printf-style placeholders (%@, %lu, %ld, %d, %s) in order with `args`; "%%" is a percent sign.
    static QString formatText(const QString &format, const QStringList &args);

private:
    void setupTranslations();

    ServiceEnv m_env;
    LanguageProvider m_preferredLanguages;
    QHash<QString, Dictionary> m_translations;
    QString m_override; // main thread only
    std::atomic<bool> m_italian{false};
};
