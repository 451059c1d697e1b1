/*
 * Speaks one sentence, or writes its audio to a file, with the local voice or with the neural
 * speech server. The local file case is synchronous and needs no event loop; the other cases run
 * inside runUntilDone and end by passing an exit status to done. When the server gives no audio,
 * the sentence goes to the local voice, and the JSON result carries the reason along. That is why
 * the local functions take a partly filled result and add their own fields to it.
 */
#include "clicommand.h"

#include "platform/speechsynthesizer.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>
#include <algorithm>

namespace {
// Longest wait, in milliseconds, for the local engine to become ready before speakLocally gives
// up.
constexpr int kEngineStartMs = 16000;
// How long to wait for the end of a sentence: a speech server without an audio device may
// never report it, and the sentence has been taken over by then anyway.
int speakLimitMs(const QString &text)
{
    // Three seconds plus 90 ms a character, capped at 20 seconds: 10 characters give 3900 ms, 188
    // give 19920 ms, and from 189 on the cap applies.
    return int(std::min<qsizetype>(20000, 3000 + 90 * text.size()));
}

// Shared by speakLocally and writeLocally, so that a sentence has the same language and rate
// whether it is played or written to a file.
SpeechUtterance localUtterance(const QString &text)
{
    SpeechUtterance u;
    u.text = text;
    u.language = LocalizationManager::sharedManager().speechVoiceLanguage();
    u.rateMultiplier = 0.95;
    return u;
}

// Speaks with the local voice and waits (bounded) for the engine to finish.
void speakLocally(const QString &text, QJsonObject result, std::function<void(int)> done)
{
    // Shared ownership, because the timer handler below goes on using the engine after this
    // function has returned.
    auto synth = std::make_shared<SystemSpeechSynthesizer>();
    if (!synth->waitUntilReady(kEngineStartMs)) {
        Cli::err(Cli::text("trevalo-cli: voce locale non disponibile", "trevalo-cli: local voice not available"));
        // Here done is called before the function returns, without any timer having been started.
        done(1);
        return;
    }
    const SpeechUtterance u = localUtterance(text);
    synth->speak(u);
    result.insert(QStringLiteral("voice"), QStringLiteral("local"));
    result.insert(QStringLiteral("language"), u.language);

    // The timer has no parent: the deferred lambda at the end of the handler is what deletes it.
    auto *timer = new QTimer;
    // Time is counted in ticks of 50 ms, not read from a clock, so the limit is approximate. A
    // limit of 3900 ms is reached at tick 78.
    auto elapsed = std::make_shared<int>(0);
    const int limit = speakLimitMs(text);
    timer->setInterval(50);
    // The handler owns copies of all it needs. It is mutable because it adds fields to its own
    // copy of result.
    QObject::connect(timer, &QTimer::timeout, [synth, timer, elapsed, limit, result, done]() mutable {
        *elapsed += 50;
        // Waiting goes on only while the engine is speaking, within the limit and still available;
        // the first of these to fail ends it.
        if (synth->isSpeaking() && *elapsed < limit && synth->isAvailable())
            return;
        // Stopped first, so that no further tick can report the result or call done a second time.
        timer->stop();
        const bool accepted = synth->isAvailable();
        result.insert(QStringLiteral("accepted"), accepted);
        // Read before stopSpeaking below, so that a sentence cut off by the limit is reported as
        // accepted but not finished. Such a sentence still exits with 0, since the status depends
        // on accepted alone.
        result.insert(QStringLiteral("finished"), accepted && !synth->isSpeaking());
        Cli::printJson(QJsonDocument(result), true);
        synth->stopSpeaking();
        // Deleting the timer drops this handler and with it the engine (torn down on its own
        // thread) before the loop ends.
        QTimer::singleShot(0, [timer, done, accepted] {
            // Deferred to the event loop because deleting the timer inside its own timeout would
            // destroy the lambda that is still running, along with its captures.
            delete timer;
            done(accepted ? 0 : 1);
        });
    });
    timer->start();
}

// Writes the local voice's WAV instead of playing it: no sound device is needed.
int writeLocally(const QString &text, const QString &path, QJsonObject result)
{
    // Returns a status instead of calling done, so that it serves both the direct call in runSay,
    // which has no event loop, and the fallback inside the server's callback.
    const SpeechUtterance u = localUtterance(text);
    QString error;
    if (!writeSpeechToWaveFile(u, path, &error))
        return Cli::failure(error);
    result.insert(QStringLiteral("voice"), QStringLiteral("local"));
    result.insert(QStringLiteral("language"), u.language);
    result.insert(QStringLiteral("out"), path);
    // The size of the file as written, so it counts the whole WAV file and not just the samples.
    result.insert(QStringLiteral("bytes"), QFileInfo(path).size());
    Cli::printJson(QJsonDocument(result), true);
    return 0;
}

// The cases are told apart in order: a local file is written at once, local speech and the neural
// voice need the event loop.
int runSay(CliContext &ctx)
{
    QStringList args = ctx.args;
    const bool neural = Cli::takeFlag(args, QStringLiteral("--neural"));
    // A missing --voice becomes an empty string, which later makes the report name the service's
    // selected voice.
    const QString voice = Cli::takeOption(args, QStringLiteral("--voice")).value_or(QString());
    const std::optional<QString> out = Cli::takeOption(args, QStringLiteral("--out"));
    // Exactly one argument may remain, so a sentence of several words has to be quoted: say Hello
    // world leaves two and is refused. The "--" test refuses an unknown option in place of the
    // text.
    if (args.size() != 1 || args.first().startsWith(QLatin1String("--")) || (out && out->isEmpty()))
        return Cli::usageError(Cli::text("uso: say TESTO [--neural] [--voice ID] [--out FILE]", "usage: say TEXT [--neural] [--voice ID] [--out FILE]"));
    const QString text = args.first().trimmed();
    if (text.isEmpty())
        return Cli::usageError(Cli::text("testo vuoto", "empty text"));
    if (out && !neural)
        return writeLocally(text, *out, {});

    return Cli::runUntilDone([&](std::function<void(int)> done) {
        // Only speech without --out gets here on the local path, because the local file case has
        // already returned.
        if (!neural) {
            speakLocally(text, {}, done);
            return;
        }
        AISpeechService &speech = AISpeechService::sharedService();
        // The callback copies text, voice, out and done, since it may run after the enclosing
        // lambda has returned. The service is shared and is captured by reference.
        speech.synthesizeSpeech(text, voice, [&speech, text, voice, out, done](const std::optional<QByteArray> &audio,
                                                                          const std::optional<Error> &error) {
            if (!audio) {
                // The same fallback as the voice guidance: the sentence goes to the local voice.
                QJsonObject result{{"fallback", error ? error->localizedDescription : QStringLiteral("nessun audio")}};
                // The error is optional even when there is no audio; in that case the result has
                // the generic fallback text and no errorCode.
                if (error)
                    result.insert(QStringLiteral("errorCode"), error->code);
                // The fallback keeps to what was asked for: with --out the local voice writes the
                // file, otherwise it speaks.
                if (out)
                    done(writeLocally(text, *out, result));
                else
                    speakLocally(text, result, done);
                return;
            }
            // Kept as a number so that the playback callback can report it without holding the
            // audio.
            const qsizetype bytes = audio->size();
            const QString usedVoice = voice.isEmpty() ? speech.selectedVoice() : voice;
            if (out) {
                // The server's bytes as they came, whatever their format.
                QSaveFile file(*out);
                // QSaveFile replaces the target only on commit, so a failed or short write leaves
                // an existing file as it was.
                if (!file.open(QIODevice::WriteOnly) || file.write(*audio) != bytes || !file.commit()) {
                    done(Cli::failure(QStringLiteral("%1: %2").arg(*out, file.errorString())));
                    return;
                }
                Cli::printJson(QJsonDocument(QJsonObject{
                                   {"voice", "neural"}, {"id", usedVoice}, {"bytes", qint64(bytes)}, {"out", *out}}),
                               true);
                done(0);
                return;
            }
            // The report and done wait for the end of playback; playback that did not finish exits
            // with 1.
            speech.playAudioData(*audio, [bytes, usedVoice, done](bool finished) {
                Cli::printJson(QJsonDocument(QJsonObject{
                                   {"voice", "neural"}, {"id", usedVoice}, {"bytes", qint64(bytes)}, {"played", finished}}),
                               true);
                done(finished ? 0 : 1);
            });
        });
    });
}

CliCommand sayCommand("say", "TEXT [--neural] [--voice ID] [--out FILE]",
                      "pronuncia una frase con la voce locale, o con il server vocale configurato (--neural); "
                      "con --out ne scrive l'audio in un file",
                      "speaks a sentence with the local voice, or with the configured speech server (--neural); "
                      "with --out writes its audio to a file",
                      runSay);
} // namespace
