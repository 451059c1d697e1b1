#pragma once

#include <QByteArray>
#include <QString>

// The short chime played when the main screen opens: made here as a WAV file (two soft notes),
// written once into the caches directory and played with Qt Multimedia.
namespace welcomesound {
QByteArray wavData(int sampleRate = 22050);
// The file in `cachesDir`, written when missing; empty when it cannot be written.
QString ensureFile(const QString &cachesDir);
} // namespace welcomesound
