#pragma once

#include <QStringList>

class QWidget;

// The controls a finger acts on under `root` and shown: buttons, text fields, switches, each
// segment of a segmented control, tappable table rows and list rows. Each one smaller than
// UiScale::kMinimumTouchTarget in either direction comes back as "Class objectName 'text' WxH at X,Y"
// (in root's coordinates); with `withinRoot`, so does one that is not wholly inside root (a
// control off the screen). Controls inside a scrolled area are checked for size only.
QStringList touchTargetProblems(const QWidget &root, bool withinRoot = true);
