/*
 * Walks the widgets under a root and reports the controls that are too small for a finger or not
 * wholly inside the root. The type of a widget decides which rectangles are measured: the whole
 * widget, each segment, or the rows of a list. They all go through one check, which maps them to
 * root coordinates and collects a description of each offender.
 */
#include "common/touchtargets.h"

#include "settings/settingscontrols.h"
#include "ui/uiscale.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QLineEdit>

namespace {
bool insideScrollArea(const QWidget *w, const QWidget &root)
{
    // The walk stops before root, so a root that is itself a scroll area does not exempt its
    // children.
    for (const QWidget *p = w->parentWidget(); p && p != &root; p = p->parentWidget())
        if (qobject_cast<const QAbstractScrollArea *>(p))
            return true;
    return false;
}

QString describe(const QWidget *w, const QString &text, const QRect &r)
{
    return QStringLiteral("%1 %2 '%3' %4x%5 at %6,%7")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text.left(24))
        .arg(r.width())
        .arg(r.height())
        .arg(r.x())
        .arg(r.y());
}
} // namespace

QStringList touchTargetProblems(const QWidget &root, bool withinRoot)
{
    const int T = UiScale::kMinimumTouchTarget;
    QStringList problems;
    const auto check = [&](const QWidget *w, const QRect &local, const QString &text) {
        const QRect r(w->mapTo(&root, local.topLeft()), local.size());
        const bool small = r.width() < T || r.height() < T;
        // contains() wants the whole rectangle, so one pixel over the edge counts as outside; what
        // sits in a scroll area can be scrolled into view and is exempt.
        const bool outside = withinRoot && !insideScrollArea(w, root) && !root.rect().contains(r);
        if (small || outside)
            problems << describe(w, text, r) + (outside ? QStringLiteral(" outside") : QString());
    };
    for (const QWidget *w : root.findChildren<QWidget *>()) {
        // isVisibleTo() asks whether the widget would show if root did, so root need not be on
        // screen.
        if (!w->isVisibleTo(&root) || !w->isEnabled())
            continue;
        if (auto *button = qobject_cast<const QAbstractButton *>(w)) {
            check(w, w->rect(), button->text());
        } else if (qobject_cast<const QLineEdit *>(w) || qobject_cast<const ToggleSwitch *>(w)) {
            check(w, w->rect(), QString());
        } else if (auto *segments = qobject_cast<const SegmentedControl *>(w)) {
            for (int i = 0; i < segments->numberOfSegments(); ++i)
                check(w, segments->segmentRect(i), segments->titleForSegmentAtIndex(i));
        } else if (auto *cell = qobject_cast<const TableCell *>(w)) {
            if (cell->selectionStyle() != TableCell::Selection::None)
                check(w, w->rect(), cell->title());
        } else if (auto *list = qobject_cast<const QAbstractItemView *>(w)) {
            if (list->selectionMode() == QAbstractItemView::NoSelection || !list->model())
                continue;
            for (int row = 0; row < list->model()->rowCount(); ++row) {
                const QModelIndex index = list->model()->index(row, 0);
                const QRect r = list->visualRect(index);
                // visualRect() is in viewport coordinates, so the viewport is the widget passed to
                // the check. Rows scrolled wholly out of sight are skipped; a partly visible one
                // is measured at its full size.
                if ((index.flags() & Qt::ItemIsEnabled) && r.intersects(list->viewport()->rect()))
                    check(list->viewport(), r, index.data().toString());
            }
        }
    }
    return problems;
}
