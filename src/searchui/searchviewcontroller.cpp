/*
 * Runs a full-page place search: typed or dictated text goes to the SearchEngine, whose signals
 * rebuild a list of results, recent destinations and action rows. The engine's state is what the
 * list shows; reloadTable turns it into rows carrying a kind and an index back into the results.
 * The widgets exist from viewDidLoad on, which present calls first. Choosing a place, the map row,
 * the close button, Escape and a drag on the header end in closePage, which stops timers, search
 * and recorder, slides the page out and deletes it. Late speech callbacks check that the page
 * still exists and is not closing.
 */
#include "searchui/searchviewcontroller.h"

#include "mapkit/annotation.h"
#include "platform/clock.h"
#include "platform/clocktimer.h"
#include "platform/log.h"
#include "platform/userdefaults.h"
#include "search/searchengine.h"
#include "searchui/activityspinner.h"
#include "searchui/alertview.h"
#include "searchui/busycountdown.h"
#include "searchui/dragscroller.h"
#include "searchui/uistyle.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"
#include "ui/uiicons.h"
#include "ui/uiscale.h"
#include "ui/uiwidgets.h"
#include "ui/uitext.h"

#include <QAction>
#include <QToolButton>
#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <cmath>

namespace {
constexpr const char *kLog = "SearchViewController";
// Also the top edge of the list, which layoutViews places directly beneath the header.
constexpr int kHeaderHeight = 64;
// Serves twice: as the label's height and as the viewport margin that keeps the rows below it. The
// two must stay equal, or the label covers the first row or leaves a gap.
constexpr int kSectionHeaderHeight = 30;
constexpr int kSwipeCloseDistance = 60; // a downward drag this long on the header closes the page
// Item data under which reloadTable stores the RowKind; the delegate reads it to size and colour a
// row, didSelectRow to decide what a tap does.
constexpr int kRoleKind = Qt::UserRole;
// Position of the row's place in the engine's results. It differs from the row number when the map
// row stands first, and is -1 on the action rows.
constexpr int kRoleIndex = Qt::UserRole + 1;

using UiStyle::css;
using UiStyle::systemFont;
using UiStyle::white;

const QColor kMicRecording = QColor::fromRgbF(0.9, 0.2, 0.2);
const QColor kTint = QColor::fromRgbF(0.3, 0.7, 1.0);

// The pressed colour is derived from the normal one: darker(130) divides its brightness by 1.3, so
// a brightness of 0.85 becomes about 0.65.
QString buttonStyle(const QColor &background, int radius)
{
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: %2px; }"
                          "QPushButton:pressed { background: %3; }")
        .arg(css(background))
        .arg(radius)
        .arg(css(background.darker(130)));
}

// A 20-point icon drawn at twice the resolution, sharp on high-density screens too.
QIcon paintedIcon(const std::function<void(QPainter &)> &draw)
{
    QPixmap pm(QSize(40, 40));
    // Has to be set before the painter opens: it makes the 40 device pixels count as 20 units, so
    // the drawing callbacks work in coordinates from 0 to 20.
    pm.setDevicePixelRatio(2);
    // A new QPixmap has undefined contents; without the fill, whatever the callback leaves
    // unpainted would show as noise.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    return QIcon(pm);
}

// The clear button at the end of the search field: a light disc with a dark cross.
QIcon clearIcon()
{
    // In the 20-unit square the disc reaches from 2 to 18, and the cross runs from 7 to 13, well
    // inside it.
    return paintedIcon([](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(white(0.7));
        p.drawEllipse(QPointF(10, 10), 8, 8);
        p.setPen(QPen(white(0.25), 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(7, 7), QPointF(13, 13));
        p.drawLine(QPointF(13, 7), QPointF(7, 13));
    });
}

// The list, with room above its rows for the section header.
class SearchTable : public QListWidget {
public:
    using QListWidget::QListWidget;
    using QAbstractScrollArea::setViewportMargins;
};

// Draws the three row kinds with the page's own colours.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The width of 0 leaves the row to be stretched to the viewport by the list. The heights
    // differ by kind, so the list must not assume uniform item sizes.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const auto kind = SearchViewController::RowKind(index.data(kRoleKind).toInt());
        // A 62-pixel place row holds the title from 11 to 31 and the subtitle from 33 to 51, which
        // leaves 11 below as above. Changing it means moving the text rectangles in paint too.
        return QSize(0, kind == SearchViewController::RowKind::Search ? 62 : 52);
    }

    // Paints the whole row without calling the base class, so selection, text and separator come
    // from here and not from the widget style.
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto kind = SearchViewController::RowKind(index.data(kRoleKind).toInt());
        const QRect r = option.rect;
        p->save();
        QColor background;
        // There is no default branch: a new RowKind needs its colour here, or the row is filled
        // with an invalid QColor.
        switch (kind) {
        case SearchViewController::RowKind::Search: background = white(0.18); break;
        case SearchViewController::RowKind::ClearRecents: background = white(0.15); break;
        case SearchViewController::RowKind::MapAll: background = QColor::fromRgbF(0.1, 0.3, 0.55); break;
        }
        p->fillRect(r, background);
        // The highlight is a thin white veil laid over the kind's own colour, so a selected row
        // can still be told from the other kinds.
        if (option.state & (QStyle::State_Selected | QStyle::State_Sunken))
            p->fillRect(r, white(1.0, 0.12));
        const QRect text = r.adjusted(16, 0, -16, 0);
        if (kind == SearchViewController::RowKind::Search) {
            const QString title = index.data(Qt::DisplayRole).toString();
            // reloadTable keeps the subtitle in the tooltip role, so the view's usual tooltip
            // shows it in full even where it is elided here.
            const QString subtitle = index.data(Qt::ToolTipRole).toString();
            const QFont tf = systemFont(15, QFont::Bold);
            const QFont sf = systemFont(13);
            p->setFont(tf);
            p->setPen(Qt::white);
            const QRect titleRect(text.left(), r.top() + 11, text.width(), 20);
            UiText::drawText(*p, titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(tf).elidedText(title, Qt::ElideRight, titleRect.width()));
            p->setFont(sf);
            p->setPen(white(0.75));
            const QRect subRect(text.left(), r.top() + 33, text.width(), 18);
            UiText::drawText(*p, subRect, Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(sf).elidedText(subtitle, Qt::ElideRight, subRect.width()));
        } else {
            // The two action rows share this branch: a single centred line, reddish and regular
            // for clearing the history, white and bold for the map.
            const bool clear = kind == SearchViewController::RowKind::ClearRecents;
            const QFont f = clear ? systemFont(14) : systemFont(15, QFont::Bold);
            p->setFont(f);
            p->setPen(clear ? QColor::fromRgbF(0.95, 0.4, 0.4) : QColor(Qt::white));
            const QString label = index.data(Qt::DisplayRole).toString();
            UiText::drawText(*p, text, Qt::AlignCenter, QFontMetrics(f).elidedText(label, Qt::ElideRight, text.width()));
        }
        // The separator under each row.
        p->fillRect(QRect(r.left() + 16, r.bottom(), r.width() - 16, 1), white(0.25));
        p->restore();
    }
};
// The status line: its text on a dark pill, readable over the rows it lies on.
class StatusLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *e) override
    {
        // With no text there is no pill, otherwise an empty label would show as a small dark blob
        // 32 pixels wide.
        if (!text().isEmpty()) {
            // This painter lives in the inner block so that it has ended before QLabel::paintEvent
            // opens its own; two painters cannot be active on one widget. Drawing the pill first
            // also puts the text on top of it.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            // The pill follows the text with 16 pixels on either side, up to the label's width. In
            // a label 280 wide, a text of 100 gives a pill of 132 starting at 74.
            const int w = std::min(width(), fontMetrics().horizontalAdvance(text()) + 32);
            const QRectF pill((width() - w) / 2.0, 0, w, height());
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgbF(0.08, 0.08, 0.08, 0.92));
            p.drawRoundedRect(pill, height() / 2.0, height() / 2.0);
        }
        QLabel::paintEvent(e);
    }
};
} // namespace

// ---- recent destinations

QList<QVariantMap> SearchViewController::recentDestinations(UserDefaults &defaults)
{
    // Stored entries that are not maps are skipped, so callers can read fields from each element.
    // The stored order is kept, which is newest first as saveRecentDestinationWithTitle writes it.
    QList<QVariantMap> list;
    for (const QVariant &entry : defaults.arrayForKey(QLatin1String(kPrefRecentDestinations))) {
        if (entry.typeId() == QMetaType::QVariantMap)
            list.append(entry.toMap());
    }
    return list;
}

// Rebuilds the stored list with the new destination in front, dropping older entries for the same
// title or place. Choosing a recent destination again thus moves it to the top instead of listing
// it twice.
void SearchViewController::saveRecentDestinationWithTitle(UserDefaults &defaults, Clock &clock, const QString &title,
                                                          const Coordinate &coordinate)
{
    // A destination without a name or with an invalid coordinate is ignored and the stored list
    // stays untouched.
    if (title.isEmpty() || !coordinate.isValid())
        return;
    QVariantList kept;
    // Position alone decides the order here; the timestamp is stored with the entry but is not
    // consulted when the list is cut or read back.
    kept.append(QVariantMap{{QStringLiteral("title"), title},
                            {QStringLiteral("lat"), coordinate.latitude},
                            {QStringLiteral("lon"), coordinate.longitude},
                            {QStringLiteral("timestamp"), clock.now()}});
    for (const QVariantMap &entry : recentDestinations(defaults)) {
        const bool sameTitle = entry.value(QStringLiteral("title")).toString() == title;
        // Latitude and longitude must both lie within the tolerance. It is a box in degrees, not a
        // distance, which is enough to recognise one place found under two names.
        const bool samePlace =
            std::abs(entry.value(QStringLiteral("lat")).toDouble() - coordinate.latitude) < kRecentSamePlaceDegrees
            && std::abs(entry.value(QStringLiteral("lon")).toDouble() - coordinate.longitude) < kRecentSamePlaceDegrees;
        // One match is enough to drop an entry: the same title at new coordinates replaces the old
        // position, and a new title at the same spot replaces the old name.
        if (!sameTitle && !samePlace)
            kept.append(entry);
    }
    // The oldest entries are at the end, so cutting from there keeps the newest, among them the
    // one just added.
    while (kept.size() > kMaxRecentDestinations)
        kept.removeLast();
    defaults.setObject(QLatin1String(kPrefRecentDestinations), kept);
    defaults.synchronize();
}

// Touches the stored list alone. An open page goes on showing its rows until loadRecentItems runs,
// which is why didSelectRow calls that straight afterwards.
void SearchViewController::clearRecentDestinations(UserDefaults &defaults)
{
    defaults.removeObjectForKey(QLatin1String(kPrefRecentDestinations));
    defaults.synchronize();
}

// ---- the page

SearchViewController::SearchViewController(ServiceEnv env, AISpeechService &speech, LocalizationManager &localization,
                                           QWidget *parent, int searchTimeoutMs)
    : QWidget(parent), m_env(env), m_speech(speech), m_localization(localization),
      m_engine(searchTimeoutMs > 0 ? std::make_unique<SearchEngine>(env, searchTimeoutMs)
                                   : std::make_unique<SearchEngine>(env))
{
    setObjectName(QStringLiteral("SearchViewController"));
    // Tells Qt not to clear the background first, which obliges paintEvent to fill the entire
    // rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The page itself must be able to hold the focus: dismissKeyboard moves it here, and
    // keyPressEvent then receives Escape, the arrows and Return.
    setFocusPolicy(Qt::StrongFocus);
    // The timers, the slide and the countdown run on the environment's clock, so whoever supplies
    // that clock controls their time. They exist from construction, before any child widget does.
    m_searchTimer = new ClockTimer(*env.clock, this);
    m_recordingTimer = new ClockTimer(*env.clock, this);
    m_statusTimer = new ClockTimer(*env.clock, this);
    m_slideAnimation = new ClockAnimation(*env.clock, this);
    m_busy = new BusyCountdown(*env.clock, localization, this);
    if (parent) {
        // The page is a plain child that no layout resizes; watching the parent's resize events is
        // how eventFilter keeps it covering the parent.
        parent->installEventFilter(this);
        setGeometry(parent->rect());
    }
}

// The timers and labels are still alive here, since QWidget deletes its children after this body,
// so cancelVoiceRecording may use them. A page ended through closePage has already cancelled its
// recording.
SearchViewController::~SearchViewController()
{
    // Gone without closing (the owner went away): the recorder must not keep running.
    if (m_loaded && !m_closing)
        cancelVoiceRecording();
}

Coordinate SearchViewController::userLocation() const
{
    return m_engine->userLocation();
}

void SearchViewController::setUserLocation(const Coordinate &location)
{
    m_engine->setUserLocation(location);
}

bool SearchViewController::showingRecents() const
{
    return m_engine->showingRecents();
}

bool SearchViewController::showMapAllButton() const
{
    return m_engine->showMapAllButton();
}

// Hands out a reference to the list that the rows' kRoleIndex values count into, so an index is
// good only until the results are replaced.
const QList<SearchItemPtr> &SearchViewController::results() const
{
    return m_engine->results();
}

AlertView *SearchViewController::alert() const
{
    return m_alert.data();
}

// True between an edit and the end of the debounce delay; it says nothing about a request already
// under way.
bool SearchViewController::isSearchScheduled() const
{
    return m_searchTimer->isActive();
}

// Builds the widgets, connects the engine and shows the recent destinations. It works once;
// present calls it on each showing and later calls return at once.
void SearchViewController::viewDidLoad()
{
    if (m_loaded)
        return;
    // Set this early because layoutViews and reloadTable, both needed at the end of this method,
    // do nothing while it is false.
    m_loaded = true;

    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("SearchHeader"));
    m_header->setAutoFillBackground(true);
    QPalette hp = m_header->palette();
    hp.setColor(QPalette::Window, white(0.16));
    m_header->setPalette(hp);
    // The header has no handler of its own: eventFilter watches its mouse events for the drag that
    // closes the page.
    m_header->installEventFilter(this);

    m_closeButton = new QPushButton(m_header);
    m_closeButton->setObjectName(QStringLiteral("CloseButton"));
    m_closeButton->setFont(systemFont(15, QFont::Bold));
    m_closeButton->setStyleSheet(buttonStyle(QColor::fromRgbF(0.85, 0.25, 0.25, 0.9), 10));
    m_closeButton->setCursor(Qt::PointingHandCursor);
    // Header buttons refuse the focus, so pressing one does not by itself take the keyboard away
    // from the search field.
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    connect(m_closeButton, &QPushButton::clicked, this, &SearchViewController::handleClose);

    // Decided once, when the page is built. Without speech recognition m_micButton stays null, so
    // code that touches it checks first, and layoutViews gives its space to the search bar.
    if (m_speech.isSTTEnabled()) {
        m_micButton = new QPushButton(m_header);
        m_micButton->setObjectName(QStringLiteral("MicButton"));
        m_micButton->setFont(systemFont(20));
        m_micButton->setCursor(Qt::PointingHandCursor);
        m_micButton->setFocusPolicy(Qt::NoFocus);
        setMicIdleLook();
        connect(m_micButton, &QPushButton::clicked, this, &SearchViewController::handleMicButton);
    }

    m_searchBar = new QWidget(m_header);
    m_searchBar->setObjectName(QStringLiteral("SearchBar"));
    m_searchField = new QLineEdit(m_searchBar);
    m_searchField->setObjectName(QStringLiteral("SearchField"));
    // The magnifier is a picture over the field's start, not a button.
    m_magnifier = new IconView(QStringLiteral("search"), white(0.7), m_searchBar);
    // The clear button is a finger-sized button of its own over the end of the field; the
    // field's own would be a 16-point target.
    auto *clear = new QAction(clearIcon(), QString(), m_searchField);
    clear->setObjectName(QStringLiteral("ClearTextAction"));
    clear->setVisible(false);
    m_clearButton = new QToolButton(m_searchBar);
    m_clearButton->setObjectName(QStringLiteral("ClearTextButton"));
    // The button takes its icon from the action, and a click on it triggers the action, where the
    // clearing is connected.
    m_clearButton->setDefaultAction(clear);
    m_clearButton->setIconSize(QSize(20, 20));
    m_clearButton->setFocusPolicy(Qt::NoFocus);
    m_clearButton->setCursor(Qt::PointingHandCursor);
    m_clearButton->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; }"));
    m_clearButton->hide();
    // textChanged also fires for text set by code, so the button appears after dictation as well
    // as after typing.
    connect(m_searchField, &QLineEdit::textChanged, clear, [this, clear](const QString &text) {
        clear->setVisible(!text.isEmpty());
        m_clearButton->setVisible(!text.isEmpty());
    });
    // QLineEdit::clear does not emit textEdited, so the handler for edits is called by hand;
    // without that the old results would stay under an empty field.
    connect(clear, &QAction::triggered, this, [this] {
        m_searchField->clear();
        searchBarTextDidChange(QString());
    });
    m_searchField->installEventFilter(this);
    // textEdited reports the user's edits alone. Dictated text set with setText therefore does not
    // start the debounce, and its search is started directly.
    connect(m_searchField, &QLineEdit::textEdited, this, &SearchViewController::searchBarTextDidChange);
    // Return opens the row reached with the arrow keys. If the arrows have not been used since the
    // list was rebuilt or pressed, it searches for the text instead.
    connect(m_searchField, &QLineEdit::returnPressed, this, [this] {
        if (m_keyboardSelection && m_table->currentRow() >= 0)
            didSelectRow(m_table->currentRow());
        else
            searchBarSearchButtonClicked();
    });

    // reloadTable casts m_table back to SearchTable to set its margins, so the object created here
    // must stay of that type.
    m_table = new SearchTable(this);
    m_table->setObjectName(QStringLiteral("SearchTable"));
    m_table->setItemDelegate(new RowDelegate(m_table));
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Scrolling by pixel lets the list rest part-way through a row, where the default mode would
    // jump a row at a time.
    m_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setUniformItemSizes(false);
    m_table->setStyleSheet(QStringLiteral("QListWidget { background: %1; border: none; outline: none; }"
                                          "QScrollBar:vertical { background: transparent; width: 6px; margin: 2px; }"
                                          "QScrollBar::handle:vertical { background: %2; border-radius: 3px; min-height: 30px; }"
                                          "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                                          "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
                               .arg(css(white(0.12)), css(white(0.5))));
    // Two filters are needed: a scroll area's mouse presses arrive at its viewport, its key
    // presses at the list itself.
    m_table->viewport()->installEventFilter(this);
    m_table->installEventFilter(this);
    new DragScroller(m_table, Qt::Vertical);
    connect(m_table, &QListWidget::clicked, this, [this](const QModelIndex &index) { didSelectRow(index.row()); });

    // A child of the list and not of its viewport, so it stays in place while the rows scroll
    // beneath it.
    m_sectionHeader = new QLabel(m_table);
    m_sectionHeader->setObjectName(QStringLiteral("SectionHeader"));
    m_sectionHeader->setFont(systemFont(13, QFont::Bold));
    m_sectionHeader->setContentsMargins(16, 0, 16, 0);
    m_sectionHeader->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; }").arg(css(white(0.16)), css(white(0.7))));
    m_sectionHeader->hide();

    m_emptyLabel = new QLabel(m_table);
    m_emptyLabel->setObjectName(QStringLiteral("EmptyLabel"));
    m_emptyLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_emptyLabel->setWordWrap(true);
    m_emptyLabel->setFont(systemFont(17, QFont::Medium));
    m_emptyLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(white(0.75))));
    // The label lies over the list; letting the mouse through keeps presses and drags there
    // reaching what is below.
    m_emptyLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_emptyLabel->hide();

    m_spinner = new ActivitySpinner(37, this);
    m_statusLabel = new StatusLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("StatusLabel"));
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setFont(systemFont(16, QFont::Medium));
    m_statusLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                                     .arg(css(QColor::fromRgbF(0.4, 0.8, 1.0))));
    m_statusLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_statusLabel->hide();

    // The end of a search also ends the countdown, so no waiting notice outlives the search it
    // belongs to.
    connect(m_engine.get(), &SearchEngine::searchingChanged, this, [this](bool searching) {
        if (searching) {
            m_spinner->startAnimating();
        } else {
            m_spinner->stopAnimating();
            m_busy->setSeconds(0);
        }
    });
    // A service that answered "busy" is asked again after its wait: the status line counts it down.
    connect(m_engine.get(), &SearchEngine::serviceBusy, m_busy, &BusyCountdown::setSeconds);
    // The count's empty text only ever ends a count that showed.
    connect(m_busy, &BusyCountdown::textChanged, this,
            [this](const QString &text) { text.isEmpty() ? hideStatus() : setStatus(text); });
    // Both signals lead to a rebuild: a search that ends with no places still has to bring up the
    // empty text, which depends on the search being over.
    connect(m_engine.get(), &SearchEngine::resultsChanged, this, &SearchViewController::reloadTable);
    connect(m_engine.get(), &SearchEngine::searchFinished, this, &SearchViewController::reloadTable);

    retitle();
    styleSearchField();
    layoutViews();
    loadRecentItems();
    m_searchField->setFocus();
}

void SearchViewController::present(bool animated)
{
    viewDidLoad();
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    show();
    raise();
    m_searchField->setFocus();
    if (!animated)
        return;
    const int travel = std::max(1, height());
    // The page slides up from one page height below. Halfway in time, eased is 0.75, so a page 600
    // high stands at 150; at the end it stands at 0.
    m_slideAnimation->start(kSlideSeconds, [this, travel](double t) {
        const double eased = 1 - (1 - t) * (1 - t); // ease out: it settles into place
        move(x(), int(travel * (1 - eased)));
    });
}

// Sets the fixed texts alone and needs the widgets from viewDidLoad. Row labels, section header
// and empty text take their language when the list is next rebuilt.
void SearchViewController::retitle()
{
    setWindowTitle(m_localization.localizedStringForKey(QStringLiteral("SEARCH_TITLE"), QStringLiteral("Cerca Destinazione")));
    m_closeButton->setText(m_localization.localizedStringForKey(QStringLiteral("CLOSE"), QStringLiteral("✕ Chiudi")));
    m_searchField->setPlaceholderText(m_localization.localizedStringForKey(QStringLiteral("SEARCH_INPUT_PLACEHOLDER"),
                                                                           QStringLiteral("Cerca via, città o luogo...")));
}

// Runs on each layout and whenever the field gains the focus. It sets fixed values and adds up
// nothing, so repeating it is harmless; before the field exists it does nothing.
void SearchViewController::styleSearchField()
{
    if (!m_searchField)
        return;
    m_searchField->setFont(systemFont(15));
    QPalette p = m_searchField->palette();
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::PlaceholderText, white(0.7));
    p.setColor(QPalette::Highlight, kTint);
    p.setColor(QPalette::HighlightedText, Qt::white);
    m_searchField->setPalette(p);
    m_searchField->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: white; border: none;"
                                                " border-radius: 10px; padding: 0 4px; selection-background-color: %2; }")
                                     .arg(css(white(0.25)), css(kTint)));
}

// Places the children by hand, from the right edge inwards for the header buttons. It runs on each
// resize, and lower bounds of 0 keep widths and heights from going negative on a tiny page.
void SearchViewController::layoutViews()
{
    if (!m_loaded)
        return;
    const int w = width();
    const int h = height();
    m_header->setGeometry(0, 0, w, kHeaderHeight);
    const int T = UiScale::kMinimumTouchTarget;
    m_closeButton->setGeometry(w - 96, 8, 86, T);
    if (m_micButton)
        m_micButton->setGeometry(w - 152, 8, T, T);
    // On a page 400 wide the close button starts at 304, so the bar spans 10 to 294. With a
    // microphone button at 248 it gives up 56 more and ends at 238; the gap is 10 either way.
    m_searchBar->setGeometry(10, 8, std::max(0, w - 116 - (m_micButton ? 56 : 0)), T);
    m_searchField->setGeometry(0, 0, m_searchBar->width(), T);
    // The 26 here plus the style sheet's 4 of padding start the text just beyond the magnifier,
    // which ends at 28. The right margin keeps long text from running under the clear button.
    m_searchField->setTextMargins(26, 0, T - 8, 0);
    m_magnifier->setGeometry(10, (T - 18) / 2, 18, 18);
    // Magnifier and clear button are siblings of the field, not children, so they have to be above
    // it to be seen and, for the button, pressed.
    m_magnifier->raise();
    m_clearButton->setGeometry(m_searchBar->width() - T, 0, T, T);
    m_clearButton->raise();
    m_table->setGeometry(0, kHeaderHeight, w, std::max(0, h - kHeaderHeight));
    m_sectionHeader->setGeometry(0, 0, w, kSectionHeaderHeight);
    m_emptyLabel->setGeometry(24, 48, std::max(0, w - 48), 80);
    m_spinner->move((w - m_spinner->width()) / 2, 140 - m_spinner->height() / 2);
    m_statusLabel->setGeometry(20, 180, std::max(0, w - 40), 30);
    styleSearchField();
}

void SearchViewController::resizeEvent(QResizeEvent *)
{
    layoutViews();
}

void SearchViewController::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), white(0.12));
}

// Puts the page back to its resting state: no search, no status, and the stored destinations as
// the list. With nothing stored, the list is simply empty.
void SearchViewController::loadRecentItems()
{
    m_engine->cancelSearch(); // an answer for text no longer in the field must not replace the list
    hideStatus();
    QList<SearchItemPtr> items;
    const QString sub = m_localization.localizedStringForKey(QStringLiteral("RECENT_DEST_SUB"), QStringLiteral("Destinazione recente"));
    for (const QVariantMap &entry : recentDestinations(*m_env.defaults)) {
        QString text = entry.value(QStringLiteral("title")).toString();
        if (text.isEmpty())
            text = QStringLiteral("Destinazione");
        // Splits a full name for the two-line row: "Via Roma 1, Milano, Italia" gives the title
        // "Via Roma 1" and the subtitle "Milano, Italia". A name without a comma gets the general
        // recent-destination subtitle.
        QStringList parts = text.split(QStringLiteral(", "));
        auto item = std::make_shared<SearchItem>();
        item->title = parts.takeFirst();
        item->subtitle = parts.isEmpty() ? sub : parts.join(QStringLiteral(", "));
        // The unsplit name is kept because didSelectRow saves and reports this one, so choosing a
        // recent place stores it under the same title again.
        item->displayName = text;
        item->coordinate = Coordinate(entry.value(QStringLiteral("lat")).toDouble(), entry.value(QStringLiteral("lon")).toDouble());
        item->isRecent = true;
        items.append(item);
    }
    m_engine->setResults(items);
    m_engine->setShowMapAllButton(false);
    // Stays false when nothing is stored, so an empty history does not show a header and a lone
    // row for clearing it.
    m_engine->setShowingRecents(!items.isEmpty());
    // The rows depend on the results and on both flags, so the rebuild comes after the last of the
    // three is set.
    reloadTable();
}

// The key is plain ASCII, but the Italian fallback holds accents and emoji and must be read as
// UTF-8.
QString SearchViewController::text(const char *key, const char *italian) const
{
    return m_localization.localizedStringForKey(QString::fromLatin1(key), QString::fromUtf8(italian));
}

QString SearchViewController::headerText() const
{
    if (m_engine->showingRecents())
        return m_localization.localizedStringForKey(QStringLiteral("RECENT_DESTINATIONS"), QStringLiteral("🕒 DESTINAZIONI RECENTI"));
    // The quoted text is what the field holds at the moment of the rebuild.
    if (!m_engine->results().isEmpty())
        return LocalizationManager::formatText(text("SEARCH_RESULTS_FOR", "RISULTATI PER \"%@\""), {m_searchField->text()});
    return QString();
}

// Gives text only when a search has finished without places and none is running. In the other
// cases the string is empty, which reloadTable takes as the order to hide the label.
QString SearchViewController::emptyText() const
{
    // A search that ended empty says so: nothing found, or nobody to ask.
    if (m_engine->showingRecents() || !m_engine->results().isEmpty() || m_engine->isSearching()
        || m_engine->finishedQuery().isEmpty())
        return QString();
    // A failed search gets its own message, so that an unanswered request is not mistaken for a
    // place that does not exist.
    if (m_engine->searchFailure())
        return text("SEARCH_NO_SERVER_PAGE", "⚠️ Ricerca non riuscita: nessun server di ricerca risponde");
    return LocalizationManager::formatText(text("NO_RESULTS_FOR", "Nessun risultato per \"%@\""), {m_engine->finishedQuery()});
}

// Rebuilds rows, header and empty text from the engine's current state, with nothing carried over
// from the previous list. Before viewDidLoad there is nothing to fill and it returns.
void SearchViewController::reloadTable()
{
    if (!m_loaded)
        return;
    // The rows are about to be deleted, so a choice made with the arrow keys no longer points at
    // anything and Return must go back to searching.
    m_keyboardSelection = false;
    m_table->clear();
    auto addRow = [this](RowKind kind, const QString &text, const QString &subtitle = QString(), int index = -1) {
        // Giving the list as parent appends the item at once and hands over its ownership, so the
        // order of the addRow calls is the order on screen.
        auto *row = new QListWidgetItem(text, m_table);
        row->setData(kRoleKind, int(kind));
        row->setData(kRoleIndex, index);
        row->setData(Qt::ToolTipRole, subtitle);
    };
    const QList<SearchItemPtr> &items = m_engine->results();
    if (m_engine->showingRecents()) {
        for (int i = 0; i < items.size(); ++i)
            addRow(RowKind::Search, QStringLiteral("🕒 %1").arg(items[i]->title), items[i]->subtitle, i);
        addRow(RowKind::ClearRecents,
               m_localization.localizedStringForKey(QStringLiteral("CLEAR_HISTORY"), QStringLiteral("🗑️ Cancella cronologia destinazioni")));
    } else if (!items.isEmpty()) {
        // The map row comes first and shifts the places by one: the third row then holds result 1,
        // counting from 0. That is why rows carry their own index.
        if (m_engine->showMapAllButton()) {
            const QString format = m_localization.localizedStringForKey(QStringLiteral("SHOW_ALL_MAP"),
                                                                        QStringLiteral("📍 Mostra tutti i %lu risultati sulla mappa"));
            addRow(RowKind::MapAll, LocalizationManager::formatText(format, {QString::number(items.size())}));
        }
        for (int i = 0; i < items.size(); ++i)
            addRow(RowKind::Search, items[i]->title, items[i]->subtitle, i);
    }
    const QString header = headerText();
    m_sectionHeader->setText(header);
    m_sectionHeader->setVisible(!header.isEmpty());
    const QString empty = emptyText();
    m_emptyLabel->setText(empty);
    m_emptyLabel->setVisible(!empty.isEmpty());
    // Opens the strip for the section header above the rows and closes it again when there is
    // none, so the first row moves up to the list's edge.
    static_cast<SearchTable *>(m_table)->setViewportMargins(0, header.isEmpty() ? 0 : kSectionHeaderHeight, 0, 0);
    m_table->scrollToTop();
}

// A row out of range, or a call before the list exists, also answers Search; callers needing to
// tell these apart have to check the row count.
SearchViewController::RowKind SearchViewController::rowKind(int row) const
{
    const QListWidgetItem *item = m_table ? m_table->item(row) : nullptr;
    return item ? RowKind(item->data(kRoleKind).toInt()) : RowKind::Search;
}

void SearchViewController::searchBarTextDidChange(const QString &text)
{
    // Each edit first drops the pending search, so one starts only after typing has paused for the
    // full delay.
    m_searchTimer->stop();
    if (text.isEmpty()) {
        // An emptied field returns to the recent destinations without delay. Text shorter than the
        // minimum takes neither branch: no search is scheduled and the list stays as it is.
        loadRecentItems();
    } else if (text.size() >= kMinimumQueryLength) {
        m_searchTimer->start(kSearchDebounceSeconds, [this] { triggerDebouncedSearch(); });
    }
}

void SearchViewController::triggerDebouncedSearch()
{
    // Reads the field when the delay has run out, and checks its length again, because the text
    // may have been replaced by code since the timer started.
    const QString text = m_searchField->text();
    if (text.size() >= kMinimumQueryLength)
        m_engine->performSearch(text, false);
}

// An explicit request, so it has no minimum length: a single character is searched for too.
// Stopping the timer prevents a second, delayed search for the same text.
void SearchViewController::searchBarSearchButtonClicked()
{
    dismissKeyboard();
    m_searchTimer->stop();
    const QString text = m_searchField->text();
    if (text.isEmpty())
        loadRecentItems();
    else
        m_engine->performSearch(text);
}

void SearchViewController::didSelectRow(int row)
{
    // Rows can still be reached through queued events while the page slides out; a second choice
    // must not be reported.
    if (m_closing)
        return;
    QListWidgetItem *item = m_table->item(row);
    if (!item)
        return;
    // Removes the highlight only; the current row stays set in the list.
    m_table->clearSelection();
    switch (RowKind(item->data(kRoleKind).toInt())) {
    case RowKind::ClearRecents:
        clearRecentDestinations(*m_env.defaults);
        loadRecentItems();
        return;
    case RowKind::MapAll:
        showAllResultsOnMap();
        return;
    case RowKind::Search:
        break;
    }
    const int index = item->data(kRoleIndex).toInt();
    // Guards the lookup below against a row without a place, whose index is -1, and against
    // results that have become shorter than the list shown.
    if (index < 0 || index >= m_engine->results().size())
        return;
    // Holds its own share of the item, so it stays valid if the delegate's reaction causes the
    // results to be replaced.
    const SearchItemPtr chosen = m_engine->results().at(index);
    saveRecentDestinationWithTitle(*m_env.defaults, *m_env.clock, chosen->displayName, chosen->coordinate);
    // The delegate hears of a chosen place before the page starts to close, unlike the map row,
    // which reports after the slide has ended.
    if (m_delegate)
        m_delegate->searchViewControllerDidSelectLocation(this, chosen->coordinate, chosen->displayName);
    closePage({});
}

void SearchViewController::showAllResultsOnMap()
{
    const QList<SearchItemPtr> &items = m_engine->results();
    if (items.isEmpty())
        return;
    // The annotations are built now and carried by the closing callback, because closePage cancels
    // the search and the results should not be relied on afterwards.
    std::vector<std::shared_ptr<Annotation>> annotations;
    for (const SearchItemPtr &item : items)
        annotations.push_back(std::make_shared<PointAnnotation>(item->coordinate, item->title, item->subtitle));
    const QString text = m_searchField->text();
    const QString name = text.isEmpty() ? QStringLiteral("Risultati") : text;
    // The delegate is called once the page is hidden but before its deletion, so the pointer it
    // receives is still valid during the call.
    closePage([this, annotations, name] {
        if (m_delegate)
            m_delegate->searchViewControllerDidRequestShowAllPOIs(this, annotations, name);
    });
}

// The focus goes to the page rather than nowhere, so keyPressEvent continues to handle Escape, the
// arrows and Return.
void SearchViewController::dismissKeyboard()
{
    if (m_searchField && m_searchField->hasFocus())
        setFocus(Qt::OtherFocusReason);
}

void SearchViewController::handleClose()
{
    cancelVoiceRecording();
    dismissKeyboard();
    closePage({});
}

// The one way out of the page, taken once: later calls return at once and their callback is
// dropped. The page deletes itself at the end, so owners must not keep using the pointer after
// closed().
void SearchViewController::closePage(std::function<void()> afterClosed)
{
    if (m_closing)
        return;
    // Set before anything else because the speech callbacks, row choice and resize handling look
    // at it to leave a closing page alone.
    m_closing = true;
    m_searchTimer->stop();
    m_statusTimer->stop();
    m_engine->cancelSearch();
    cancelVoiceRecording();
    if (m_alert)
        m_alert->deleteLater();
    // Blocks mouse and keyboard input to the page and its children for the length of the slide.
    setEnabled(false);
    // The page may still be sliding in, so the way out starts from where it stands now and not
    // from 0, which would make it jump.
    const int startY = y();
    const int travel = std::max(1, height());
    m_slideAnimation->start(
        kSlideSeconds,
        [this, startY, travel](double t) {
            // Halfway in time a page 600 high has moved 150 of its way down, and it covers the
            // remaining 450 in the second half.
            const double eased = t * t; // ease in: the page slides away, gathering speed
            move(x(), startY + int(travel * eased));
        },
        [this, afterClosed = std::move(afterClosed)] {
            // Listeners run with the page hidden but intact. Deletion is requested last and
            // happens back in the event loop, so neither closed() nor the callback meets a
            // destroyed page.
            hide();
            emit closed();
            if (afterClosed)
                afterClosed();
            deleteLater();
        });
}

// ---- dictation

void SearchViewController::setMicIdleLook()
{
    if (!m_micButton)
        return;
    UiIcons::setButtonIcon(m_micButton, QStringLiteral("mic"), 24);
    m_micButton->setStyleSheet(buttonStyle(white(0.25), 10));
}

// Stops the timer that hides the line, or a delay left from an earlier message would remove this
// one too soon. A caller that wants its message to vanish starts the timer after this call.
void SearchViewController::setStatus(const QString &text)
{
    m_statusTimer->stop();
    m_statusLabel->setText(text);
    m_statusLabel->show();
    m_statusLabel->raise();
}

void SearchViewController::hideStatus()
{
    m_statusTimer->stop();
    // The label may not exist yet: a page can be closed, and so pass through here, before
    // viewDidLoad.
    if (m_statusLabel)
        m_statusLabel->hide();
}

void SearchViewController::handleMicButton()
{
    // The speech service holds the recording state, not the page, so a recording already ended
    // elsewhere makes this tap start a new one.
    if (m_speech.isRecording())
        stopVoiceRecordingAndTranscribe();
    else
        startVoiceRecording();
}

void SearchViewController::startVoiceRecording()
{
    if (m_closing)
        return;
    dismissKeyboard();
    // The completion can arrive after the page is deleted; the QPointer then reads as null, where
    // a captured this would dangle.
    QPointer<SearchViewController> self(this);
    m_speech.startRecordingWithCompletion([self](bool success, const std::optional<Error> &error) {
        if (!self || self->m_closing) {
            // The page went away while the recorder started: it must not keep listening.
            if (success && self)
                self->m_speech.cancelRecording();
            return;
        }
        if (success) {
            // Red and a stop sign mark the recording; setMicIdleLook undoes both when it is
            // stopped or cancelled.
            if (self->m_micButton) {
                UiIcons::setButtonIcon(self->m_micButton, QStringLiteral("stop"), 24);
                self->m_micButton->setStyleSheet(buttonStyle(kMicRecording, 10));
            }
            self->setStatus(self->text("DICTATION_LISTENING", "🎙️ Sto ascoltando... parla ora (tocca per terminare)"));
            self->m_recordingTimer->stop();
            // Caps the length of a dictation: when the time is up it goes on exactly as if the
            // user had tapped the button to finish.
            self->m_recordingTimer->start(kDictationSeconds, [self] {
                if (self)
                    self->stopVoiceRecordingAndTranscribe();
            });
            return;
        }
        const QString description = error ? error->localizedDescription : QString();
        Log::line(kLog, QStringLiteral("Errore start recording: %1").arg(description.isEmpty() ? QStringLiteral("(null)") : description));
        // A repeated failure replaces the earlier alert instead of stacking a second one on it.
        if (self->m_alert)
            self->m_alert->deleteLater();
        // The error's own words are Italian: the English interface says it in its own.
        const bool own = !description.isEmpty() && self->m_localization.isItalian();
        self->m_alert = AlertView::show(self, self->text("MIC_UNAVAILABLE_TITLE", "Microfono non disponibile"),
                                        own ? description : self->text("MIC_UNAVAILABLE_MSG", "Impossibile accedere al microfono."));
    });
}

void SearchViewController::stopVoiceRecordingAndTranscribe()
{
    // The user may have stopped before the limit; left running, the timer would end a later
    // recording early.
    m_recordingTimer->stop();
    // A tap and the time limit both lead here, so whichever comes second finds nothing to stop and
    // changes nothing on screen.
    if (!m_speech.isRecording())
        return;
    setMicIdleLook();
    setStatus(text("DICTATION_TRANSCRIBING", "⏳ Trascrizione vocale in corso..."));
    m_spinner->startAnimating();
    QPointer<SearchViewController> self(this);
    // Captured apart from the page so the recording can still be transcribed and removed once the
    // page is gone. The service must therefore outlive these callbacks.
    AISpeechService *speech = &m_speech;
    // Keeps the bare language of a regional code: it-IT becomes it.
    const QString language = m_localization.speechVoiceLanguage().left(2);
    m_speech.stopRecordingWithCompletion([self, speech, language](const QUrl &file, const std::optional<Error> &error) {
        // The recording is of no use once transcribed, whatever the outcome; a new recording
        // that has started meanwhile owns the same file name.
        auto removeRecording = [speech, file] {
            if (!file.isEmpty() && !speech->isRecording())
                QFile::remove(file.toLocalFile());
        };
        // Without a recording there is nothing to transcribe, so the page just clears its spinner
        // and status and shows no message.
        if (error || file.isEmpty()) {
            removeRecording();
            if (self && !self->m_closing) {
                self->m_spinner->stopAnimating();
                self->hideStatus();
            }
            return;
        }
        speech->transcribeAudioAtURL(file, language, [self, removeRecording](const std::optional<QString> &text,
                                                                             const std::optional<Error> &error) {
            // Comes before the check on the page, so the file is removed even if the page was
            // closed while the transcription ran.
            removeRecording();
            if (!self || self->m_closing)
                return;
            self->m_spinner->stopAnimating();
            self->hideStatus();
            if (text && !text->isEmpty() && !error) {
                // setText shows the words and the clear button but does not schedule a search.
                // Stopping the timer then drops one left from typing during the transcription,
                // which would repeat the search below.
                self->m_searchField->setText(*text);
                self->m_searchTimer->stop();
                self->m_engine->performSearch(*text);
                return;
            }
            // Reached with an error and also with an empty transcription, which has no error to
            // describe.
            const QString why = error ? error->localizedDescription : QStringLiteral("(null)");
            Log::line(kLog, QStringLiteral("Trascrizione fallita: %1").arg(why));
            self->setStatus(self->text("DICTATION_NOTHING_HEARD", "⚠️ Nessuna voce riconosciuta. Riprova."));
            // Has to follow setStatus, which stops this same timer; in the reverse order the
            // message would stay on screen.
            self->m_statusTimer->start(kDictationErrorSeconds, [self] {
                if (self)
                    self->m_statusLabel->hide();
            });
        });
    });
}

// Ends dictation without a transcription and restores the idle button and status. It is called on
// closing whether or not a recording is running, so it must cope with both.
void SearchViewController::cancelVoiceRecording()
{
    m_recordingTimer->stop();
    m_speech.cancelRecording();
    setMicIdleLook();
    hideStatus();
}

// ---- keyboard and pointer

void SearchViewController::moveSelection(int step)
{
    const int count = m_table->count();
    if (count == 0)
        return;
    int row = m_table->currentRow();
    // The first press enters the list at the near end: Down at the first row, Up at the last,
    // ignoring a row left current by the mouse. Further presses move by one and stop at the ends;
    // with five rows, Down on row 4 stays there.
    if (!m_keyboardSelection || row < 0)
        row = step > 0 ? 0 : count - 1;
    else
        row = std::clamp(row + step, 0, count - 1);
    m_table->setCurrentRow(row);
    m_table->scrollToItem(m_table->item(row));
    // From now on Return opens the current row instead of searching, until the list is rebuilt or
    // pressed with the mouse.
    m_keyboardSelection = true;
}

// Serves the keys while the page itself has the focus; with the focus in the field or the list,
// eventFilter sees the arrows first. Unhandled keys go on to the base class.
void SearchViewController::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        handleClose();
        return;
    case Qt::Key_Down:
        moveSelection(1);
        return;
    case Qt::Key_Up:
        moveSelection(-1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (m_table && m_keyboardSelection && m_table->currentRow() >= 0)
            didSelectRow(m_table->currentRow());
        else
            searchBarSearchButtonClicked();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

// Watches the parent's size, the field's focus and arrows, the list's keys and presses, and the
// header's drag. Returning true keeps an event from its target; false lets it through.
bool SearchViewController::eventFilter(QObject *watched, QEvent *event)
{
    // Ignored while closing, since setting the geometry would put the page back at the top in the
    // middle of its slide.
    if (watched == parentWidget() && event->type() == QEvent::Resize && !m_closing) {
        setGeometry(parentWidget()->rect());
        return false;
    }
    if (watched == m_searchField) {
        if (event->type() == QEvent::FocusIn)
            styleSearchField(); // editing begins
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            // The arrows move through the list while the focus stays in the field, so the user can
            // go on typing. Consuming them keeps the field from also acting on them.
            if (key == Qt::Key_Down || key == Qt::Key_Up) {
                moveSelection(key == Qt::Key_Down ? 1 : -1);
                return true;
            }
        }
        return false;
    }
    // With the focus in the list, Return opens the current row however it became current, unlike
    // in the field, where the arrows must have been used.
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        auto *e = static_cast<QKeyEvent *>(event);
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            if (m_table->currentRow() >= 0)
                didSelectRow(m_table->currentRow());
            return true;
        }
        if (e->key() == Qt::Key_Up || e->key() == Qt::Key_Down) {
            moveSelection(e->key() == Qt::Key_Down ? 1 : -1);
            return true;
        }
        return false;
    }
    // The null check matters because the parent is watched from construction, so events can arrive
    // before the list is built.
    if (m_table && watched == m_table->viewport() && event->type() == QEvent::MouseButtonPress) {
        dismissKeyboard(); // and the tap still selects the row
        m_keyboardSelection = false;
        return false;
    }
    if (watched == m_header) {
        // A downward drag on the header closes the page.
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto *e = static_cast<QMouseEvent *>(event);
            // Only a left press begins a drag. Presses on the header's buttons go to those
            // children and do not start one here.
            m_headerPressed = e->button() == Qt::LeftButton;
            m_headerPressPos = e->position().toPoint();
            return m_headerPressed;
        }
        case QEvent::MouseMove:
            return m_headerPressed;
        case QEvent::MouseButtonRelease: {
            auto *e = static_cast<QMouseEvent *>(event);
            if (!m_headerPressed)
                return false;
            m_headerPressed = false;
            // Only the press and release points count, not the path between them.
            const QPoint moved = e->position().toPoint() - m_headerPressPos;
            // The drag must be long enough and more than twice as far down as sideways. 70 down
            // and 20 across closes the page; 70 down and 40 across does not, as 70 is less than
            // 80.
            if (moved.y() >= kSwipeCloseDistance && moved.y() > 2 * std::abs(moved.x()))
                handleClose();
            return true;
        }
        default:
            return false;
        }
    }
    return QWidget::eventFilter(watched, event);
}
