/*
 * Sends one local recording to the speech service and prints the recognised text as a compact JSON
 * object. The language is settled first, then the request runs in Cli::runUntilDone until its
 * callback gives the exit status: 0 with a text, 1 after an error. A wrong call ends with 2 before
 * the service is used.
 */
#include "clicommand.h"

#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QFileInfo>
#include <QJsonObject>

namespace {
int runTranscribe(CliContext &ctx)
{
    QStringList args = ctx.args;
    // An option written after the subcommand wins over the global --lang, which main has put in
    // ctx.lang.
    QString lang = Cli::takeOption(args, QStringLiteral("--lang")).value_or(ctx.lang);
    if (args.size() != 1 || args.first().startsWith(QLatin1String("--")))
        return Cli::usageError(Cli::text("uso: transcribe FILE_AUDIO [--lang it|en]", "usage: transcribe AUDIO_FILE [--lang it|en]"));
    if (!lang.isEmpty() && !LocalizationManager::isLanguageCode(lang))
        return Cli::usageError(Cli::text("--lang vuole it oppure en", "--lang wants it or en"));
    // Neither option was given, so the spoken language decides; two letters are kept, which turns
    // a code such as "it-IT" into "it".
    if (lang.isEmpty())
        lang = LocalizationManager::sharedManager().speechVoiceLanguage().left(2);
    // A file URL knows no working directory, so a relative path is made absolute first.
    const QUrl file = QUrl::fromLocalFile(QFileInfo(args.first()).absoluteFilePath());

    return Cli::runUntilDone([&](std::function<void(int)> done) {
        AISpeechService::sharedService().transcribeAudioAtURL(
            file, lang, [done](const std::optional<QString> &text, const std::optional<Error> &error) {
                if (error) {
                    Cli::err(Cli::text("trevalo-cli: trascrizione non riuscita (%1 %2): %3", "trevalo-cli: transcription failed (%1 %2): %3")
                                 .arg(error->domain)
                                 .arg(error->code)
                                 .arg(error->localizedDescription));
                    done(1);
                    return;
                }
                // An answer with neither text nor error prints an empty string and counts as a
                // success.
                Cli::printJson(QJsonDocument(QJsonObject{{"text", text.value_or(QString())}}), true);
                done(0);
            });
    });
}

CliCommand transcribeCommand("transcribe", "AUDIO_FILE [--lang it|en]",
                             "trascrive una registrazione con il server vocale configurato (JSON)",
                             "transcribes a recording with the configured speech server (JSON)", runTranscribe);
} // namespace
