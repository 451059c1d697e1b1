#include "clicommand.h"

#include "platform/speechsynthesizer.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QJsonObject>
#include <QTimer>
#include <algorithm>

namespace {
constexpr int kEngineStartMs = 16000;
// How long to wait for the end of a sentence: a speech server without an audio device may
// never report it, and the sentence has been taken over by then anyway.
int speakLimitMs(const QString &text)
{
    return int(std::min<qsizetype>(20000, 3000 + 90 * text.size()));
}

// Speaks with the local voice and waits (bounded) for the engine to finish.
void speakLocally(const QString &text, QJsonObject result, std::function<void(int)> done)
{
    auto synth = std::make_shared<SystemSpeechSynthesizer>();
    if (!synth->waitUntilReady(kEngineStartMs)) {
        Cli::err(QStringLiteral("trevalo-cli: voce locale non disponibile"));
        done(1);
        return;
    }
    SpeechUtterance u;
    u.text = text;
    u.language = LocalizationManager::sharedManager().speechVoiceLanguage();
    u.rateMultiplier = 0.95;
    synth->speak(u);
    result.insert(QStringLiteral("voice"), QStringLiteral("local"));
    result.insert(QStringLiteral("language"), u.language);

    auto *timer = new QTimer;
    auto elapsed = std::make_shared<int>(0);
    const int limit = speakLimitMs(text);
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [synth, timer, elapsed, limit, result, done]() mutable {
        *elapsed += 50;
        if (synth->isSpeaking() && *elapsed < limit && synth->isAvailable())
            return;
        timer->stop();
        const bool accepted = synth->isAvailable();
        result.insert(QStringLiteral("accepted"), accepted);
        result.insert(QStringLiteral("finished"), accepted && !synth->isSpeaking());
        Cli::printJson(QJsonDocument(result), true);
        synth->stopSpeaking();
        // Deleting the timer drops this handler and with it the engine (torn down on its own
        // thread) before the loop ends.
        QTimer::singleShot(0, [timer, done, accepted] {
            delete timer;
            done(accepted ? 0 : 1);
        });
    });
    timer->start();
}

int runSay(CliContext &ctx)
{
    QStringList args = ctx.args;
    const bool neural = Cli::takeFlag(args, QStringLiteral("--neural"));
    const QString voice = Cli::takeOption(args, QStringLiteral("--voice")).value_or(QString());
    if (args.size() != 1 || args.first().startsWith(QLatin1String("--")))
        return Cli::usageError(QStringLiteral("uso: say TESTO [--neural] [--voice ID]"));
    const QString text = args.first().trimmed();
    if (text.isEmpty())
        return Cli::usageError(QStringLiteral("testo vuoto"));

    return Cli::runUntilDone([&](std::function<void(int)> done) {
        if (!neural) {
            speakLocally(text, {}, done);
            return;
        }
        AISpeechService &speech = AISpeechService::sharedService();
        speech.synthesizeSpeech(text, voice, [&speech, text, voice, done](const std::optional<QByteArray> &audio,
                                                                          const std::optional<Error> &error) {
            if (!audio) {
                // The same fallback as the voice guidance: the sentence goes to the local voice.
                QJsonObject result{{"fallback", error ? error->localizedDescription : QStringLiteral("nessun audio")}};
                if (error)
                    result.insert(QStringLiteral("errorCode"), error->code);
                speakLocally(text, result, done);
                return;
            }
            const qsizetype bytes = audio->size();
            const QString usedVoice = voice.isEmpty() ? speech.selectedVoice() : voice;
            speech.playAudioData(*audio, [bytes, usedVoice, done](bool finished) {
                Cli::printJson(QJsonDocument(QJsonObject{
                                   {"voice", "neural"}, {"id", usedVoice}, {"bytes", qint64(bytes)}, {"played", finished}}),
                               true);
                done(finished ? 0 : 1);
            });
        });
    });
}

CliCommand sayCommand("say", "TESTO [--neural] [--voice ID]",
                      "pronuncia una frase con la voce locale, o con il server vocale configurato (--neural)", runSay);
} // namespace
