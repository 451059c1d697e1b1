/*
 * Synthesises a short two-note chime and keeps it as a WAV file in the caches directory. wavData()
 * mixes the notes into 16-bit mono samples and puts the header before them; ensureFile() writes
 * the result only when no file of the right size is there.
 */
#include "app/welcomesound.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QtEndian>
#include <cmath>

namespace {
// WAV numbers are little-endian, whatever the machine's own byte order.
void put32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}
void put16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}
} // namespace

QByteArray welcomesound::wavData(int sampleRate)
{
    // E6 then A6, each a plucked tone with a quick attack and an exponential tail.
    constexpr double kPi = 3.14159265358979323846;
    const struct {
        double start, frequency, length;
    } notes[] = {{0.0, 1318.5, 0.16}, {0.11, 1760.0, 0.28}};
    const double total = 0.42;
    // At 44100 Hz this is 0.42 * 44100 = 18522 samples, or 37044 bytes.
    const int n = int(total * sampleRate);
    QByteArray pcm;
    pcm.reserve(n * 2);
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / sampleRate;
        double v = 0.0;
        for (const auto &note : notes) {
            const double u = t - note.start;
            if (u < 0 || u > note.length)
                continue;
            // Rises to full in 4 ms, which avoids a click, then decays: after 0.16 s about 11% is
            // left.
            const double envelope = std::min(1.0, u / 0.004) * std::exp(-u * 14.0);
            v += 0.32 * envelope * (std::sin(2 * kPi * note.frequency * u) + 0.25 * std::sin(4 * kPi * note.frequency * u));
        }
        // The notes overlap from 0.11 to 0.16 s; at most they reach 2 * 0.32 * 1.25 = 0.8, so the
        // clamp only guards louder settings.
        put16(pcm, quint16(qint16(std::clamp(v, -1.0, 1.0) * 32767.0)));
    }
    QByteArray out;
    out.append("RIFF");
    // The bytes after this field: 4 for WAVE, 24 for the format chunk, 8 for the data header, then
    // the samples.
    put32(out, quint32(36 + pcm.size()));
    out.append("WAVEfmt ");
    put32(out, 16);
    put16(out, 1); // PCM
    put16(out, 1); // mono
    put32(out, quint32(sampleRate));
    put32(out, quint32(sampleRate * 2));
    put16(out, 2);
    put16(out, 16);
    out.append("data");
    put32(out, quint32(pcm.size()));
    out.append(pcm);
    return out;
}

QString welcomesound::ensureFile(const QString &cachesDir)
{
    const QString path = QDir(cachesDir).filePath(QStringLiteral("welcome.wav"));
    const QByteArray data = wavData();
    QFile existing(path);
    // The size alone decides whether the cached file is reused.
    if (existing.open(QIODevice::ReadOnly) && existing.size() == data.size())
        return path;
    QDir().mkpath(cachesDir);
    QSaveFile file(path);
    // QSaveFile replaces the file only on commit(), so a failed write leaves no partial one. The
    // caller gets an empty path.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        return QString();
    return path;
}
