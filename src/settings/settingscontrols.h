#pragma once

#include "searchui/uistyle.h"
#include "ui/uitext.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

class QPainter;
#include <vector>

class QLineEdit;

// The building blocks of the settings screen: a grouped table whose rows are made when first
// shown, its cells, and the controls a row holds (segments, switches, text fields, alerts).
namespace SettingsStyle {
inline QColor rgb(qreal r, qreal g, qreal b) { return QColor::fromRgbF(float(r), float(g), float(b), 1.0f); }
// One line (letters and colour emoji) in `rect`, shrunk down to `minimumScale`, then cut.
void drawText(QPainter &painter, const QRectF &rect, Qt::Alignment align, const QString &text, const QFont &font,
              const QColor &color, qreal minimumScale = 1.0);
} // namespace SettingsStyle

// Segments of equal width; the selected one filled with the tint. Reports user taps only. The
// segments look 30 points tall; each takes taps over the widget's whole height.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 48;
    static constexpr int kDrawnHeight = 30;
    explicit SegmentedControl(const QStringList &titles, QWidget *parent = nullptr);

    int numberOfSegments() const { return int(m_titles.size()); }
    QString titleForSegmentAtIndex(int index) const { return m_titles.value(index); }
    void setTitleForSegmentAtIndex(const QString &title, int index);
    int selectedSegmentIndex() const { return m_selected; }
    void setSelectedSegmentIndex(int index);
    QColor tintColor() const { return m_tint; }
    void setTintColor(const QColor &tint);
    QSize sizeHint() const override;
    // The segment under a point, -1 outside.
    int segmentAt(QPoint pos) const;
    QRect segmentRect(int index) const;

signals:
    void valueChanged(int index);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QStringList m_titles;
    int m_selected = -1;
    int m_pressed = -1;
    QColor m_tint;
};

// An on/off switch; toggled() reports user flips only (setOn does not emit). The track is 31
// points tall in a widget a finger can hit.
class ToggleSwitch : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kSize{51, 48};
    static constexpr int kDrawnHeight = 31;
    explicit ToggleSwitch(QWidget *parent = nullptr);
    bool isOn() const { return m_on; }
    void setOn(bool on);
    QColor onTintColor() const { return m_onTint; }
    void setOnTintColor(const QColor &tint);
    QSize sizeHint() const override { return kSize; }

signals:
    void toggled(bool on);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_on = false;
    bool m_pressed = false;
    QColor m_onTint;
};

namespace SettingsControls {
// A rounded, centred text field of the table (white text on white 0.25), drawn 32 points tall
// and taking taps over a finger's height.
QLineEdit *makeTextField(int width, QWidget *parent = nullptr);
// A text field for a key: no autocorrection or capitalisation, masked, with a toggle that shows
// the text while it is on. `showText` is the toggle's name.
QLineEdit *makeSecretField(int width, const QString &showText, QWidget *parent = nullptr);
// The show toggle of a secret field (for tests and the screen), or nullptr.
QAbstractButton *secretToggle(QLineEdit *field);
} // namespace SettingsControls

// One row of the grouped table: a title on the left, a detail text on the right, an optional
// accessory (a control) or disclosure chevron, and an optional highlight while pressed.
class TableCell : public QWidget {
    Q_OBJECT
public:
    enum class Selection { None, Gray };
    enum class Accessory { None, Disclosure };
    // Room for a finger-sized control and a little air.
    static constexpr int kHeight = 52;
    static constexpr int kMargin = 16;
    static constexpr qreal kDetailMinimumScale = 0.85; // a detail shrinks this far before it is cut

    explicit TableCell(const QString &reuseIdentifier, QWidget *parent = nullptr);
    QString reuseIdentifier() const { return m_identifier; }

    QString title() const { return m_title; }
    void setTitle(const QString &title);
    QString detail() const { return m_detail; }
    void setDetail(const QString &detail);
    QColor titleColor() const { return m_titleColor; }
    void setTitleColor(const QColor &color);
    QFont titleFont() const { return m_titleFont; }
    void setTitleFont(const QFont &font);
    Qt::Alignment titleAlignment() const { return m_titleAlignment; }
    void setTitleAlignment(Qt::Alignment alignment);
    QColor detailColor() const { return m_detailColor; }
    void setDetailColor(const QColor &color);
    QFont detailFont() const { return m_detailFont; }
    void setDetailFont(const QFont &font);
    QColor backgroundColor() const { return m_background; }
    void setBackgroundColor(const QColor &color);
    Selection selectionStyle() const { return m_selection; }
    void setSelectionStyle(Selection style) { m_selection = style; }
    Accessory accessoryType() const { return m_accessoryType; }
    void setAccessoryType(Accessory type);
    QWidget *accessoryView() const { return m_accessoryView; }
    // The cell takes the view as a child and places it at the right edge.
    void setAccessoryView(QWidget *view);
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool on);
    void setSeparatorVisible(bool on);

    // Where the texts go (for tests: nothing may overlap the accessory).
    QRect titleRect() const;
    QRect detailRect() const;
    // The detail as drawn (elided to its space).
    QString shownDetail() const;

signals:
    void tapped();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void layoutAccessory();
    int contentRight() const;

    QString m_identifier;
    QString m_title, m_detail;
    mutable TextLine m_titleLine, m_detailLine;
    QColor m_titleColor, m_detailColor, m_background;
    QFont m_titleFont, m_detailFont;
    Qt::Alignment m_titleAlignment = Qt::AlignLeft;
    Selection m_selection = Selection::None;
    Accessory m_accessoryType = Accessory::None;
    QPointer<QWidget> m_accessoryView;
    bool m_highlighted = false;
    bool m_separator = true;
    QPoint m_pressPos;
    bool m_pressed = false;
};

struct IndexPath {
    int section = 0;
    int row = 0;
    bool operator==(const IndexPath &) const = default;
};

class GroupedTableView;

class GroupedTableViewDataSource {
public:
    virtual ~GroupedTableViewDataSource() = default;
    virtual int numberOfSectionsInTableView(GroupedTableView *table) = 0;
    virtual int tableViewNumberOfRowsInSection(GroupedTableView *table, int section) = 0;
    // Empty: the section has no header.
    virtual QString tableViewTitleForHeaderInSection(GroupedTableView *table, int section) = 0;
    // The configured cell of the row (the table keeps it as a child while the row is shown).
    virtual TableCell *tableViewCellForRowAtIndexPath(GroupedTableView *table, IndexPath indexPath) = 0;
    virtual void tableViewDidSelectRowAtIndexPath(GroupedTableView *, IndexPath) {}
};

// A scrolling list of sections with headers and fixed-height rows. A row's cell is asked for
// only when the row comes into view (and again on a reload while it is in view), so nothing of
// a row that was never shown exists.
class GroupedTableView : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 44;
    static constexpr int kGapWithoutHeader = 28;
    static constexpr int kFooterGap = 12;

    explicit GroupedTableView(QWidget *parent = nullptr);
    ~GroupedTableView() override;
    void setDataSource(GroupedTableViewDataSource *source);

    // The row's cell under `identifier` (each row keeps its own), or nullptr when not made yet.
    TableCell *dequeueReusableCellWithIdentifier(const QString &identifier) const;
    // Adopts a new cell under its identifier.
    void registerCell(TableCell *cell);

    void reloadData();
    void reloadRowsAtIndexPaths(const std::vector<IndexPath> &paths);
    void deselectRowAtIndexPath(IndexPath path, bool animated);
    void scrollToRowAtIndexPath(IndexPath path);
    void scrollToSection(int section);

    QRect rectForRowAtIndexPath(IndexPath path) const;   // in content coordinates
    QRect rectForHeaderInSection(int section) const;
    TableCell *cellForRowAtIndexPath(IndexPath path) const; // null while the row is not shown
    bool isRowVisible(IndexPath path) const;
    int contentHeight() const;
    QColor separatorColor() const { return m_separatorColor; }
    void setSeparatorColor(const QColor &color);
    QColor backgroundColor() const { return m_background; }
    void setBackgroundColor(const QColor &color);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    class Content;
    class ScrollIndicator;
    void relayout();
    void updateVisibleRows(bool reconfigureVisible);
    void configureRow(IndexPath path);
    void rowTapped(IndexPath path);
    QRect viewportInContent() const;

    GroupedTableViewDataSource *m_source = nullptr;
    Content *m_content = nullptr;
    QWidget *m_indicator = nullptr;
    QHash<QString, TableCell *> m_cells;
    QHash<QString, IndexPath> m_cellPaths;
    std::vector<std::vector<bool>> m_shown; // rows currently in view and configured
    QColor m_separatorColor;
    QColor m_background;
    bool m_inUpdate = false;
};

// An alert (title, message, buttons side by side or stacked) or an action sheet (a column of
// buttons next to an anchor), drawn over the whole of its parent with a dimmed backdrop.
// A button runs its action after the alert is gone.
class AlertSheetView : public QWidget {
    Q_OBJECT
public:
    enum class Style { Alert, ActionSheet };
    enum class ButtonStyle { Default, Cancel };

    AlertSheetView(QWidget *over, Style style, const QString &title, const QString &message);
    void addButton(const QString &title, ButtonStyle style, std::function<void()> action);
    // Action sheets are placed beside this rectangle (in the parent's coordinates).
    void setAnchorRect(const QRect &rect);
    void present();
    // Hides and deletes the alert; `completion` runs on the next turn of the event loop, when
    // the alert is gone.
    void dismiss(std::function<void()> completion = {});

    QString title() const { return m_title; }
    QString message() const { return m_message; }
    QStringList buttonTitles() const;
    QList<QAbstractButton *> buttons() const;
    // Taps the button with this title (as a finger would); false when there is none.
    bool tapButton(const QString &title);
    QRect cardRect() const { return m_card; }

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void relayout();
    struct Button {
        QAbstractButton *widget;
        ButtonStyle style;
        std::function<void()> action;
    };
    Style m_style;
    QString m_title, m_message;
    std::vector<Button> m_buttons;
    QRect m_anchor;
    QRect m_card;
    QRect m_titleRect, m_messageRect;
    bool m_dismissed = false;
};
