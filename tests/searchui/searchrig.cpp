/*
 * Reads rows of the open page's list by index: the subtitle is the item's tooltip, and a missing
 * row gives an empty string.
 */
#include "searchrig.h"

#include <QListWidget>

QString SearchRig::rowText(int row) const
{
    const QListWidgetItem *item = page->tableView()->item(row);
    return item ? item->text() : QString();
}

QString SearchRig::rowSubtitle(int row) const
{
    const QListWidgetItem *item = page->tableView()->item(row);
    return item ? item->data(Qt::ToolTipRole).toString() : QString();
}

QRect SearchRig::rowRect(int row) const
{
    return page->tableView()->visualItemRect(page->tableView()->item(row));
}
