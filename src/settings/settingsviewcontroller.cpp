/*
 * Draws the settings screen as a table whose rows are built on demand, and carries the user's
 * choices back to the services behind it. configureCell fills a row from the current service state
 * and creates its control once, keeping it in a member, so an unsaved choice outlives a table
 * reload. Some changes apply at once (language, fuel type, voice mode, fields committed when their
 * edit ends); the rest wait for handleClose, which pushes the controls' values out, writes the
 * defaults and dismisses the screen. While the screen is shown, a timer refreshes the diagnostic
 * rows and an application-wide event filter ends edits.
 */
#include "settings/settingsviewcontroller.h"

#include "guidance/voiceguidanceservice.h"
#include "platform/deploymentconfig.h"
#include "platform/log.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "positioning/locationsource.h"
#include "positioning/networkgpsreceiver.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"
#include "tiles/traffictileoverlay.h"
#include "ui/modalsheet.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QSysInfo>

namespace {
using SettingsStyle::rgb;
using UiStyle::white;

const QColor kTint = rgb(0.2, 0.6, 1.0);
const QColor kLinkColor = rgb(0.3, 0.7, 1.0);
const QColor kAccentColor = rgb(0.2, 0.7, 1.0);
const QColor kGoodColor = rgb(0.3, 0.85, 0.4);
const QColor kWarningColor = rgb(1.0, 0.7, 0.2);
const QColor kBadColor = rgb(1.0, 0.4, 0.3);

// Row count for each section, indexed by section number. It has to agree with the section * 10 +
// row numbers in configureCell and with the nine sections reported to the table: section 2 has 7
// rows, so its cases run from 20 to 26. A row added here without a case there shows up with an
// empty title.
constexpr int kRows[] = {3, 1, 7, 7, 3, 2, 7, 2, 1};
// Fallback for the host field when no default gateway is found on the Wi-Fi interface; it then
// serves as both the prefilled text and the placeholder.
constexpr const char kHotspotGateway[] = "192.168.43.1";
// With the longitude below, the point around which fuel prices are fetched while the receiver has
// no location yet.
constexpr double kDefaultLatitude = 45.4642;
constexpr double kDefaultLongitude = 9.19;

// Turns the plain C constants for preference keys and notification names into the QString that the
// defaults and the notification centre take.
QString key(const char *k)
{
    return QString::fromLatin1(k);
}

// The close button of the navigation bar: a tinted title, no frame.
class BarButton : public QAbstractButton {
public:
    explicit BarButton(QWidget *parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }

protected:
    // QAbstractButton leaves paintEvent pure virtual, so the whole look is drawn here. The tint
    // drops to half opacity while the button is held down, which is the button's press feedback.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QColor c = kTint;
        if (isDown())
            c.setAlphaF(0.5f);
        SettingsStyle::drawText(p, rect(), Qt::AlignRight, text(), UiText::font(17, QFont::DemiBold), c, 0.8); // done style
    }
};

// The bar paints its title itself and leaves the button to its creator, which must set m_button so
// that the title can keep clear of it.
class NavigationBar : public QWidget {
public:
    explicit NavigationBar(QWidget *parent) : QWidget(parent) {}
    void setTitle(const QString &title)
    {
        m_title = title;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), white(0.16));
        p.fillRect(QRect(0, height() - 1, width(), 1), white(0.0, 0.6));
        // Centred on the bar, clear of the button on the right.
        const int side = width() - (m_button ? m_button->geometry().left() : width()) + 8;
        SettingsStyle::drawText(p, rect().adjusted(side, 0, -side, 0), Qt::AlignHCenter, m_title,
                                UiText::font(17, QFont::DemiBold), Qt::white, 0.8);
    }

public:
    QWidget *m_button = nullptr;

private:
    QString m_title;
};
} // namespace

// Wires the screen to the shared instances. Apart from internalSource, the service pointers are
// used without a null check, so another set handed to the constructor has to fill in the same
// ones. internalSource and offersSatellite are not set here: whoever presents the screen sets them
// if their defaults do not fit.
SettingsServices SettingsServices::production()
{
    SettingsServices s;
    s.env = ServiceEnv::production();
    s.localization = &LocalizationManager::sharedManager();
    s.fuel = &FuelPriceService::sharedService();
    s.tollGuru = &TollGuruService::sharedService();
    s.receiver = &NetworkGPSReceiver::sharedReceiver();
    s.traffic = TrafficTileOverlay::sharedOverlay();
    s.speech = &AISpeechService::sharedService();
    s.voice = &VoiceGuidanceService::sharedService();
    return s;
}

SettingsViewController::SettingsViewController(SettingsServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("SettingsViewController"));
    // Lets the screen itself hold the keyboard focus, so that Escape reaches keyPressEvent even
    // when no field is being edited.
    setFocusPolicy(Qt::StrongFocus);
    auto *bar = new NavigationBar(this);
    m_navigationBar = bar;
    auto *close = new BarButton(bar);
    close->setObjectName(QStringLiteral("closeButton"));
    bar->m_button = close;
    m_closeButton = close;
    connect(close, &QAbstractButton::clicked, this, [this] { handleClose(); });

    m_table = new GroupedTableView(this);
    m_table->setBackgroundColor(white(0.12));
    m_table->setSeparatorColor(white(0.22));
    // Needs the bar and the close button to exist already, since it writes to both. The data
    // source follows last, once everything the screen consists of has been created.
    updateNavigationTitles();
    m_table->setDataSource(this);
}

SettingsViewController::~SettingsViewController()
{
    // A screen destroyed while still visible does not get its own hideEvent from the base
    // destructor, so the application filter is taken off here. Qt ignores the call when the filter
    // is not installed.
    qApp->removeEventFilter(this);
}

// Gives the delegate only as long as it can be reached: if a lifetime object was supplied and is
// gone, the answer is null. Without a lifetime object the stored pointer is returned as it is, so
// the owner must then clear it before the delegate dies. Callers have to test the result for null.
SettingsViewControllerDelegate *SettingsViewController::delegate() const
{
    return m_delegateHasLifetime && !m_delegateLifetime ? nullptr : m_delegate;
}

void SettingsViewController::setDelegate(SettingsViewControllerDelegate *delegate, QObject *lifetime)
{
    m_delegate = delegate;
    m_delegateLifetime = lifetime;
    m_delegateHasLifetime = lifetime != nullptr;
}

QString SettingsViewController::showKeyText() const
{
    return m_services.localization->isItalian() ? QStringLiteral("Mostra chiave") : QStringLiteral("Show key");
}

// The key is plain ASCII, but the fallback holds accents and emoji, so it has to be read as UTF-8;
// Latin-1 would garble it. The text is looked up on each call, which is why a reload is enough to
// show a new language.
QString SettingsViewController::text(const char *k, const char *fallback) const
{
    return m_services.localization->localizedStringForKey(QString::fromLatin1(k), QString::fromUtf8(fallback));
}

// ---------------------------------------------------------------- presentation

void SettingsViewController::presentOver(QWidget *window, bool animated)
{
    // A screen that already has a host is not presented a second time, and a null window is
    // ignored.
    if (!window || m_host)
        return;
    m_host = ModalSheetHost::present(this, window, kSheetSize, animated);
}

void SettingsViewController::dismissAnimated(bool animated)
{
    stopRefreshTimer();
    // An open alert is dismissed first, so that it does not stay behind when the sheet goes.
    if (m_alert)
        m_alert->dismiss();
    if (m_host)
        m_host->dismiss(animated); // the screen goes with its host
    else
        hide();
}

void SettingsViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The filter covers the whole application because a press on some child of the table has to be
    // seen before that child handles it. It stays installed just while the screen is shown, so a
    // hidden screen does not look at the events of the rest of the program.
    qApp->installEventFilter(this);
    startRefreshTimer();
}

void SettingsViewController::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    qApp->removeEventFilter(this);
    stopRefreshTimer();
}

void SettingsViewController::startRefreshTimer()
{
    // A screen that is closing does not start the timer again, and a second show does not create a
    // second timer.
    if (m_closing || m_refreshTimer)
        return;
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(kRefreshIntervalMs);
    connect(m_refreshTimer, &QTimer::timeout, this, [this] { refreshDiagnosticLabels(); });
    m_refreshTimer->start();
}

void SettingsViewController::stopRefreshTimer()
{
    if (m_refreshTimer) {
        m_refreshTimer->stop();
        delete m_refreshTimer;
    }
}

void SettingsViewController::resizeEvent(QResizeEvent *)
{
    m_navigationBar->setGeometry(0, 0, width(), kNavigationBarHeight);
    // The button is a child of the bar, so these are bar coordinates. NavigationBar reads the
    // resulting left edge to place its title: changing the 120 or the 16 moves the title's margins
    // as well.
    m_closeButton->setGeometry(width() - 16 - 120, 0, 120, kNavigationBarHeight);
    m_table->setGeometry(0, kNavigationBarHeight, width(), height() - kNavigationBarHeight);
}

void SettingsViewController::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), white(0.12));
}

void SettingsViewController::updateNavigationTitles()
{
    m_title = text("SETTINGS_TITLE", "⚙️ Impostazioni");
    static_cast<NavigationBar *>(m_navigationBar)->setTitle(m_title);
    m_closeButton->setText(text("CLOSE", "✕ Chiudi"));
}

QString SettingsViewController::closeButtonTitle() const
{
    return m_closeButton->text();
}

// Sees events by two routes: through the application while the screen is shown, and through the
// filter set on each watched field. The same focus event can therefore arrive twice. Clearing
// m_editingField before the commit makes the second pass of a focus-out do nothing. The result is
// false throughout, so no event is swallowed.
bool SettingsViewController::eventFilter(QObject *watched, QEvent *event)
{
    // A tap anywhere in the table ends editing, and still reaches what was tapped.
    if (event->type() == QEvent::MouseButtonPress) {
        auto *w = qobject_cast<QWidget *>(watched);
        // Line edits are left out: pressing another field moves the focus by itself, and the
        // focus-out of the old one commits it. Ending the edit here as well would only take the
        // focus away from a field pressed to move its cursor.
        if (w && (w == m_table->viewport() || m_table->isAncestorOf(w)) && !qobject_cast<QLineEdit *>(w))
            dismissKeyboard();
    }
    auto *field = qobject_cast<QLineEdit *>(watched);
    // The port, host and gpsd fields are matched by pointer because they are not in
    // m_delegatedFields. Watching them sets m_editingField, so dismissKeyboard can end their edit
    // as well, although textFieldDidEndEditing stores nothing for them.
    if (field && (field == m_consumptionTextField || m_delegatedFields.contains(field) || field == m_portTextField ||
                  field == m_ipTextField || field == m_gpsdAddressTextField)) {
        if (event->type() == QEvent::FocusIn) {
            m_editingField = field;
        } else if (event->type() == QEvent::FocusOut && m_editingField == field) {
            m_editingField = nullptr;
            textFieldDidEndEditing(field);
        }
    }
    return false;
}

void SettingsViewController::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        handleClose(); // closing always saves, as the close button does
        return;
    }
    QWidget::keyPressEvent(event);
}

// Ends the current edit and commits it exactly once. Usually clearFocus sends a focus-out, and
// eventFilter clears m_editingField and commits. Should no such event arrive, m_editingField still
// points to the field and the same two steps run here. Code that is about to reload rows or read
// the services calls this first, so that typed text is not lost.
void SettingsViewController::dismissKeyboard()
{
    // Held in a guarded pointer, since losing focus runs other handlers before the field is used
    // again.
    QPointer<QLineEdit> field = m_editingField;
    if (!field)
        return;
    field->clearFocus();
    // Without an active window no focus-out arrives: end the edit here.
    if (m_editingField == field) {
        m_editingField = nullptr;
        textFieldDidEndEditing(field);
    }
}

// ---------------------------------------------------------------- table

int SettingsViewController::numberOfSectionsInTableView(GroupedTableView *)
{
    return 9;
}

int SettingsViewController::tableViewNumberOfRowsInSection(GroupedTableView *, int section)
{
    // An unknown section has no rows, which keeps the index inside kRows.
    return section >= 0 && section < int(std::size(kRows)) ? kRows[section] : 0;
}

QString SettingsViewController::tableViewTitleForHeaderInSection(GroupedTableView *, int section)
{
    switch (section) {
    case 0: return text("SEC_VERSION", "ℹ️ VERSIONE SOFTWARE & SISTEMA");
    case 1: return text("SEC_LANGUAGE", "🌐 LINGUA APPLICAZIONE");
    case 2: return text("SEC_FUEL", "⛽ CARBURANTE & COSTI DI VIAGGIO");
    case 3: return text("SEC_GPS", "🛰️ RICEVITORE GPS DI RETE (DA SMARTPHONE ANDROID)");
    case 4: return text("SEC_TRAFFIC_VELOX", "🚦 TRAFFICO LIVE & 📸 AUTOVELOX");
    case 5: return text("SEC_CYDIA", "📲 AGGIORNAMENTI (REPOSITORY APT)");
    case 6: return text("SEC_VOICE", "🔊 VOCE, DETTATURA & AI SPEECH");
    case 7: return text("SEC_MAP", "🗺️ MAPPE & ASPETTO");
    default: return QString();
    }
}

TableCell *SettingsViewController::tableViewCellForRowAtIndexPath(GroupedTableView *table, IndexPath indexPath)
{
    // The identifier contains the section and the row, so a cell is reused for its own index path
    // alone. That keeps the control attached to a cell in its row, and lets the diagnostic labels
    // be remembered as plain cell pointers.
    const QString identifier = QStringLiteral("Cell_%1_%2").arg(indexPath.section).arg(indexPath.row);
    TableCell *cell = table->dequeueReusableCellWithIdentifier(identifier);
    if (!cell) {
        cell = new TableCell(identifier);
        table->registerCell(cell);
    }
    configureCell(cell, indexPath);
    return cell;
}

// Prepares a field whose text is applied to a service as soon as its edit ends. The list makes
// eventFilter recognise it, and Return ends the edit through dismissKeyboard. A new field passed
// through here also needs a branch in textFieldDidEndEditing, or its text is ignored there.
QLineEdit *SettingsViewController::delegatedField(QLineEdit *field)
{
    m_delegatedFields << field;
    field->installEventFilter(this);
    connect(field, &QLineEdit::returnPressed, this, [this] { dismissKeyboard(); });
    return field;
}

SegmentedControl *SettingsViewController::makeSegment(const QStringList &titles)
{
    auto *segment = new SegmentedControl(titles);
    segment->setTintColor(kTint);
    return segment;
}

ToggleSwitch *SettingsViewController::makeSwitch(bool on)
{
    auto *sw = new ToggleSwitch;
    sw->setOnTintColor(rgb(0.15, 0.75, 0.35));
    sw->setOn(on);
    return sw;
}

// Called for new and for reused cells, so it first resets the cell and then sets what the row
// needs. Controls are created on first use and kept in members. Some get their value on each call,
// because the service already holds what was typed; others get it just at creation, because their
// value is not stored before handleClose and a reload would otherwise wipe it out.
void SettingsViewController::configureCell(TableCell *cell, IndexPath indexPath)
{
    FuelPriceService &fuel = *m_services.fuel;
    UserDefaults &defaults = *m_services.env.defaults;
    // Everything a row may have set before is set again.
    cell->setDetail(QString());
    cell->setDetailColor(white(0.75));
    cell->setDetailFont(UiText::font(14));
    cell->setTitleColor(Qt::white);
    cell->setTitleFont(UiText::font(15));
    cell->setTitleAlignment(Qt::AlignLeft);
    cell->setBackgroundColor(white(0.18));
    cell->setAccessoryType(TableCell::Accessory::None);
    cell->setSelectionStyle(TableCell::Selection::None);
    QWidget *accessory = nullptr;
    const int type = fuel.selectedFuelType();

    // Section and row are packed into one number: section 2, row 6 becomes 26. This is unique as
    // long as no section has more than ten rows; an eleventh row in section 2 would become 30 and
    // collide with the first row of section 3. tableViewDidSelectRowAtIndexPath uses the same
    // numbers.
    switch (indexPath.section * 10 + indexPath.row) {
    case 0:
        cell->setTitle(text("APP_VERSION", "Versione Applicazione"));
        cell->setDetail(versionText());
        cell->setDetailColor(kAccentColor);
        break;
    case 1:
        cell->setTitle(text("BUILD_DATE", "Data di Compilazione"));
        cell->setDetail(buildDateText());
        break;
    case 2:
        cell->setTitle(text("PLATFORM", "Piattaforma"));
        cell->setDetail(platformDescription());
        break;
    case 10: {
        cell->setTitle(text("INTERFACE_LANG", "Lingua Interfaccia"));
        const QStringList titles{text("LANG_AUTO", "Auto"), QStringLiteral("English"), QStringLiteral("Italiano")};
        if (!m_languageSegment) {
            m_languageSegment = makeSegment(titles);
            const QString pref = m_services.localization->selectedLanguagePreference();
            // Anything other than "en" or "it" selects the automatic segment. applyLanguageChange
            // does the reverse mapping, so the order of the titles and both mappings have to
            // change together.
            m_languageSegment->setSelectedSegmentIndex(pref == QLatin1String("en") ? 1 : pref == QLatin1String("it") ? 2 : 0);
            connect(m_languageSegment, &SegmentedControl::valueChanged, this,
                    [this] { applyLanguageChange(m_languageSegment); });
        }
        // Just the first title is set again after a language change: the other two are language
        // names that read the same in either language.
        m_languageSegment->setTitleForSegmentAtIndex(titles[0], 0);
        accessory = m_languageSegment;
        break;
    }
    case 20: {
        cell->setTitle(text("FUEL_TYPE", "Tipo Carburante"));
        const QStringList titles{text("FUEL_PETROL", "Benzina"), text("FUEL_DIESEL", "Diesel"), QStringLiteral("GPL"),
                                 text("FUEL_ELECTRIC", "Elettrico")};
        if (!m_fuelTypeSegment) {
            m_fuelTypeSegment = makeSegment(titles);
            connect(m_fuelTypeSegment, &SegmentedControl::valueChanged, this,
                    [this] { applyFuelTypeChange(m_fuelTypeSegment); });
        }
        for (int i = 0; i < titles.size(); ++i)
            m_fuelTypeSegment->setTitleForSegmentAtIndex(titles[i], i);
        // The segment index is used directly as the fuel type, here and in applyFuelTypeChange, so
        // the order of the titles has to follow the fuel type values.
        m_fuelTypeSegment->setSelectedSegmentIndex(type);
        accessory = m_fuelTypeSegment;
        break;
    }
    case 21:
        cell->setTitle(QStringLiteral("%1 (%2)").arg(text("FUEL_CONSUMPTION", "Consumo Medio"),
                                                     FuelPriceService::consumptionUnitForFuelType(type)));
        if (!m_consumptionTextField) {
            m_consumptionTextField = delegatedField(SettingsControls::makeTextField(95));
            m_consumptionTextField->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        }
        // QString::asprintf writes a decimal point whatever the locale is, and decimalValue reads
        // the point as well as a typed comma. The text is replaced on every configuration, so an
        // edit in progress has to be committed before the table reloads.
        m_consumptionTextField->setText(QString::asprintf("%.1f", fuel.effectiveConsumptionForFuelType(type)));
        accessory = m_consumptionTextField;
        break;
    case 22:
        cell->setTitle(QStringLiteral("%1 (%2)").arg(text("FUEL_PRICE", "Prezzo Carburante"),
                                                     type == FuelTypeElectric ? QStringLiteral("€/kWh") : QStringLiteral("€/L")));
        if (!m_priceTextField) {
            m_priceTextField = delegatedField(SettingsControls::makeTextField(95));
            m_priceTextField->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        }
        m_priceTextField->setText(QString::asprintf("%.3f", fuel.effectivePriceForFuelType(type)));
        accessory = m_priceTextField;
        break;
    case 23:
        cell->setTitle(text("UPDATE_ONLINE_PRICES", "Aggiorna Prezzi Online (MIMIT)"));
        cell->setDetail(formattedFetchDate());
        cell->setDetailColor(kAccentColor);
        cell->setAccessoryType(TableCell::Accessory::Disclosure);
        cell->setSelectionStyle(TableCell::Selection::Gray);
        break;
    case 24:
        cell->setTitle(text("SHOW_FUEL_ON_MAP", "Mostra Distributori su Mappa"));
        if (!m_showFuelStationsSwitch)
            m_showFuelStationsSwitch = makeSwitch(defaults.boolForKey(key(kPrefShowFuelStationsOnMap), true));
        accessory = m_showFuelStationsSwitch;
        break;
    case 25:
        cell->setTitle(text("TOLLGURU_API_KEY", "Chiave API TollGuru"));
        if (!m_tollGuruApiKeyTextField) {
            m_tollGuruApiKeyTextField =
                delegatedField(SettingsControls::makeSecretField(150, showKeyText()));
            m_tollGuruApiKeyTextField->setPlaceholderText(text("OPTIONAL_API_KEY", "Opzionale"));
        }
        // Can be set again on each call without losing input, because the end of an edit has
        // already handed the typed key to the service.
        m_tollGuruApiKeyTextField->setText(m_services.tollGuru->apiKey());
        accessory = m_tollGuruApiKeyTextField;
        break;
    case 26: {
        cell->setTitle(text("TOLLGURU_STATUS", "Stato API TollGuru"));
        const bool exceeded = m_services.tollGuru->isQuotaExceeded();
        cell->setDetail(m_services.tollGuru->quotaStatusDescription());
        cell->setDetailColor(exceeded ? kBadColor : kGoodColor);
        // The row looks tappable just while the quota is exceeded, the same condition under which
        // a tap opens the reset question.
        if (exceeded) {
            cell->setAccessoryType(TableCell::Accessory::Disclosure);
            cell->setSelectionStyle(TableCell::Selection::Gray);
        }
        // Remembered so that the timer can update this row in place. The cells of rows 3.2, 3.3
        // and 3.6 are kept for the same reason.
        m_tollGuruStatusLabel = cell;
        break;
    }
    case 30:
        cell->setTitle(text("PORT", "Porta Ricezione (Default 8888)"));
        if (!m_portTextField) {
            m_portTextField = SettingsControls::makeTextField(90);
            m_portTextField->setInputMethodHints(Qt::ImhDigitsOnly);
            // Set just at creation: the port is applied in handleClose, so until then this field
            // is the one place that holds a new value, and a reload must not overwrite it. The
            // host and gpsd fields below follow the same rule.
            m_portTextField->setText(QString::number(m_services.receiver->port()));
            m_portTextField->installEventFilter(this);
            connect(m_portTextField, &QLineEdit::returnPressed, this, [this] { dismissKeyboard(); });
        }
        accessory = m_portTextField;
        break;
    case 31:
        cell->setTitle(text("SERVER_IP", "IP Server Android (Hotspot / TCP)"));
        if (!m_ipTextField) {
            QString gateway = NetworkGPSReceiver::defaultGatewayIP(m_services.env.deployment->wifiInterface);
            if (gateway.isEmpty())
                gateway = QString::fromLatin1(kHotspotGateway);
            m_ipTextField = SettingsControls::makeTextField(130);
            m_ipTextField->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
            const QString host = m_services.receiver->tcpHost();
            // A stored host wins over the gateway. The gateway remains visible as the placeholder
            // when the field is emptied, and an empty field leaves the stored host unchanged on
            // closing.
            m_ipTextField->setText(host.isEmpty() ? gateway : host);
            m_ipTextField->setPlaceholderText(gateway);
            m_ipTextField->installEventFilter(this);
            connect(m_ipTextField, &QLineEdit::returnPressed, this, [this] { dismissKeyboard(); });
        }
        accessory = m_ipTextField;
        break;
    case 32:
        cell->setTitle(text("DIAGNOSTICS", "Diagnostica Ricezione"));
        cell->setDetail(statusLine());
        cell->setDetailColor(receivedPackets() ? kGoodColor : kWarningColor);
        m_diagStatusLabel = cell;
        break;
    case 33: {
        cell->setTitle(text("LAST_LOCATION", "Ultima Posizione Ricevuta"));
        bool has = false;
        cell->setDetail(positionLine(&has));
        cell->setDetailColor(has ? kGoodColor : white(0.6));
        m_diagLocationLabel = cell;
        break;
    }
    case 34: {
        cell->setTitle(text("GPS_SOURCE", "Sorgente GPS"));
        const QStringList titles{text("GPS_SOURCE_AUTO", "Auto"), QStringLiteral("gpsd"),
                                 text("GPS_SOURCE_SYSTEM", "Sistema"), text("GPS_SOURCE_PHONE", "Telefono")};
        if (!m_gpsSourceSegment) {
            m_gpsSourceSegment = makeSegment(titles);
            // The enum value doubles as the segment index, and handleClose casts it back. The four
            // titles must therefore stay in the order of GPSSourceChoice.
            m_gpsSourceSegment->setSelectedSegmentIndex(int(GPSSourceSetting::choice(defaults)));
        }
        for (int i = 0; i < titles.size(); ++i)
            m_gpsSourceSegment->setTitleForSegmentAtIndex(titles[i], i);
        accessory = m_gpsSourceSegment;
        break;
    }
    case 35:
        cell->setTitle(text("GPSD_ADDRESS", "Indirizzo gpsd"));
        if (!m_gpsdAddressTextField) {
            m_gpsdAddressTextField = SettingsControls::makeTextField(150);
            m_gpsdAddressTextField->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
            m_gpsdAddressTextField->setText(GPSSourceSetting::endpoint(defaults).text());
            // A default-constructed endpoint supplies the placeholder, so the hint follows the
            // defaults of that type instead of a copy of them.
            m_gpsdAddressTextField->setPlaceholderText(GPSDEndpoint().text());
            m_gpsdAddressTextField->installEventFilter(this);
            connect(m_gpsdAddressTextField, &QLineEdit::returnPressed, this, [this] { dismissKeyboard(); });
        }
        accessory = m_gpsdAddressTextField;
        break;
    case 36: {
        cell->setTitle(text("GPS_SOURCE_STATUS", "Stato Sorgente GPS"));
        bool good = false;
        cell->setDetail(gpsSourceStatusLine(&good));
        cell->setDetailColor(good ? kGoodColor : kWarningColor);
        m_gpsSourceStatusLabel = cell;
        break;
    }
    case 40:
        cell->setTitle(text("TRAFFIC_ENABLED", "Traffico in Tempo Reale"));
        if (!m_trafficSwitch)
            m_trafficSwitch = makeSwitch(m_services.traffic->isEnabled());
        accessory = m_trafficSwitch;
        break;
    case 41:
        cell->setTitle(text("TOMTOM_KEY", "Chiave API TomTom"));
        if (!m_trafficApiKeyTextField) {
            m_trafficApiKeyTextField =
                delegatedField(SettingsControls::makeSecretField(150, showKeyText()));
            m_trafficApiKeyTextField->setPlaceholderText(text("OPTIONAL_API_KEY", "Opzionale"));
        }
        m_trafficApiKeyTextField->setText(m_services.traffic->apiKey());
        accessory = m_trafficApiKeyTextField;
        break;
    case 42:
        cell->setTitle(text("SPEED_CAMERA_ALERTS", "Avvisi Visivi & Vocali Autovelox"));
        if (!m_speedCameraAlertSwitch)
            m_speedCameraAlertSwitch = makeSwitch(defaults.boolForKey(key(kPrefSpeedCameraAlertsEnabled), true));
        accessory = m_speedCameraAlertSwitch;
        break;
    case 50:
        cell->setTitle(text("CYDIA_SOURCE", "Sorgente APT"));
        cell->setDetail(aptSourceLine(m_services.env.deployment->updateRepositoryURL));
        cell->setDetailColor(kLinkColor);
        cell->setAccessoryType(TableCell::Accessory::Disclosure);
        cell->setSelectionStyle(TableCell::Selection::Gray);
        break;
    case 51:
        cell->setTitle(text("OTA_INSTRUCTIONS", "Come aggiornare:"));
        cell->setDetail(text("OTA_STEPS", "Aggiungi la sorgente ad apt e aggiorna"));
        cell->setDetailColor(white(0.7));
        break;
    case 60: {
        cell->setTitle(text("VOICE_MODE", "Modalità Voce"));
        const QStringList titles{text("VOICE_ALL", "🔊 Completa"), text("VOICE_ALERTS", "⚠️ Solo Allerte"),
                                 text("VOICE_MUTED", "🔇 Muto")};
        if (!m_voiceModeSegment) {
            m_voiceModeSegment = makeSegment(titles);
            m_voiceModeSegment->setSelectedSegmentIndex(m_services.voice->voiceMode());
            connect(m_voiceModeSegment, &SegmentedControl::valueChanged, this,
                    [this] { applyVoiceModeChange(m_voiceModeSegment); });
        }
        for (int i = 0; i < titles.size(); ++i)
            m_voiceModeSegment->setTitleForSegmentAtIndex(titles[i], i);
        accessory = m_voiceModeSegment;
        break;
    }
    case 61:
        cell->setTitle(text("VOICE_STT_TITLE", "Dettatura Vocale (STT)"));
        cell->setDetail(text("VOICE_STT_DESC", "Tasto 🎙️ nella ricerca"));
        if (!m_aiSTTSwitch)
            m_aiSTTSwitch = makeSwitch(m_services.speech->isSTTEnabled());
        accessory = m_aiSTTSwitch;
        break;
    case 62:
        cell->setTitle(text("VOICE_TTS_TITLE", "Voce Neurale Online (TTS)"));
        cell->setDetail(text("VOICE_TTS_DESC", "Opzionale (fallback locale)"));
        if (!m_aiTTSSwitch)
            m_aiTTSSwitch = makeSwitch(m_services.speech->isExternalTTSEnabled());
        accessory = m_aiTTSSwitch;
        break;
    case 63:
        cell->setTitle(text("VOICE_NAME_TITLE", "Timbro Voce Neurale"));
        cell->setDetail(AISpeechService::displayNameForVoice(m_services.speech->selectedVoice()));
        cell->setDetailColor(kLinkColor);
        cell->setAccessoryType(TableCell::Accessory::Disclosure);
        cell->setSelectionStyle(TableCell::Selection::Gray);
        break;
    case 64:
        cell->setTitle(text("VOICE_SERVER_URL", "Server Speech (Base URL)"));
        if (!m_aiSpeechBaseURLTextField) {
            m_aiSpeechBaseURLTextField = delegatedField(SettingsControls::makeTextField(190));
            m_aiSpeechBaseURLTextField->setFont(UiText::font(13));
            m_aiSpeechBaseURLTextField->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhUrlCharactersOnly);
            m_aiSpeechBaseURLTextField->setText(m_services.speech->baseURL());
            m_aiSpeechBaseURLTextField->setPlaceholderText(m_services.env.deployment->speechDefaultURL);
            // Setting the text leaves the cursor at its end, and a long address would be scrolled
            // to its tail. Moving the cursor to the start shows the beginning.
            m_aiSpeechBaseURLTextField->setCursorPosition(0);
        }
        accessory = m_aiSpeechBaseURLTextField;
        break;
    case 65:
        cell->setTitle(text("VOICE_API_KEY", "Chiave API (OPENAI_API_KEY)"));
        if (!m_aiSpeechApiKeyTextField) {
            m_aiSpeechApiKeyTextField =
                delegatedField(SettingsControls::makeSecretField(190, showKeyText()));
            m_aiSpeechApiKeyTextField->setFont(UiText::font(12));
            m_aiSpeechApiKeyTextField->setText(m_services.speech->apiKey());
            m_aiSpeechApiKeyTextField->setPlaceholderText(QStringLiteral("sk-..."));
        }
        accessory = m_aiSpeechApiKeyTextField;
        break;
    case 66:
        cell->setTitle(text("VOICE_TEST", "▶️ Prova Voce & Connessione"));
        cell->setTitleColor(kGoodColor);
        cell->setTitleFont(UiText::font(15, QFont::Bold));
        cell->setDetail(text("VOICE_TEST_DESC", "Ascolta anteprima audio"));
        cell->setSelectionStyle(TableCell::Selection::Gray);
        break;
    case 70: {
        cell->setTitle(text("MAP_STYLE", "Stile Mappa"));
        QStringList titles{text("MAP_DAY", "Giorno"), text("MAP_NIGHT", "Notte"), text("MAP_SAT", "Satellite")};
        // Works because the satellite title is the last one: removing it leaves the indices of day
        // and night, which are stored as they are, unchanged. The loop that sets the titles runs
        // over the shortened list and so matches the segments created.
        if (!m_services.offersSatellite)
            titles.removeLast();
        if (!m_themeSegment) {
            m_themeSegment = makeSegment(titles);
            // Clamped while still 64 bits wide, so a huge stored number cannot wrap into a valid
            // index when it is narrowed to int.
            int theme = int(std::clamp<qlonglong>(defaults.integerForKey(key(kPrefMapThemeIndex), 0), -1, 3));
            if (theme == 2 && !m_services.offersSatellite)
                theme = 0; // shown as the day map
            m_themeSegment->setSelectedSegmentIndex(theme);
        }
        for (int i = 0; i < titles.size(); ++i)
            m_themeSegment->setTitleForSegmentAtIndex(titles[i], i);
        accessory = m_themeSegment;
        break;
    }
    case 71:
        cell->setTitle(text("SHOW_3D_BUILDINGS", "Edifici 3D (Palazzi)"));
        cell->setDetail(text("SHOW_3D_BUILDINGS_DESC", "Disattiva per fluidità e visibilità della rotta"));
        cell->setDetailFont(UiText::font(12));
        if (!m_show3DBuildingsSwitch)
            m_show3DBuildingsSwitch = makeSwitch(defaults.boolForKey(key(kPrefShow3DBuildings), false));
        accessory = m_show3DBuildingsSwitch;
        break;
    case 80:
        cell->setTitle(text("SAVE_EXIT", "💾 Salva ed Esci"));
        cell->setTitleAlignment(Qt::AlignHCenter);
        cell->setTitleColor(kAccentColor);
        cell->setTitleFont(UiText::font(17, QFont::Bold));
        cell->setBackgroundColor(white(0.15));
        cell->setSelectionStyle(TableCell::Selection::Gray);
        break;
    default:
        cell->setTitle(QString());
        break;
    }
    // Done once for all rows: a row that has no control passes null here, so the cases above need
    // to set accessory just where there is one.
    cell->setAccessoryView(accessory);
}

// ---------------------------------------------------------------- row texts

QString SettingsViewController::versionText()
{
    const QString version = QStringLiteral(TREVALO_VERSION);
    return QStringLiteral("v%1 (Build %2)").arg(version, version);
}

QString SettingsViewController::buildDateText()
{
    // The compiler's date and time of this file (reproducible builds pin them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdate-time"
    return QStringLiteral("%1 %2").arg(QLatin1String(__DATE__), QLatin1String(__TIME__));
#pragma GCC diagnostic pop
}

QString SettingsViewController::platformDescription()
{
    // The distribution's name and version from /etc/os-release ("Debian GNU/Linux 12"); its
    // pretty name adds a code name the row has no room for.
    QString name, version;
    QFile release(QStringLiteral("/etc/os-release"));
    if (release.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!release.atEnd()) {
            const QString line = QString::fromUtf8(release.readLine()).trimmed();
            const auto value = [&line](const char *field) {
                // Skips the field name and its equals sign, then drops the quotes: VERSION_ID="12"
                // loses its first 11 characters and the quotes, leaving 12.
                return line.mid(int(qstrlen(field)) + 1).remove(QLatin1Char('"')).trimmed();
            };
            // Matching from the start of the line keeps PRETTY_NAME= from being taken for NAME=,
            // and the underscore in VERSION_ID= keeps out the longer VERSION= text.
            if (line.startsWith(QLatin1String("NAME=")))
                name = value("NAME");
            else if (line.startsWith(QLatin1String("VERSION_ID=")))
                version = value("VERSION_ID");
        }
    }
    // Falls back in steps: the name and version from the file, then Qt's product name, then the
    // kernel type and version. Trimming removes the trailing space when a distribution gives no
    // VERSION_ID.
    QString system = name.isEmpty() ? QSysInfo::prettyProductName() : (name + QLatin1Char(' ') + version).trimmed();
    if (system.isEmpty() || system == QLatin1String("Unknown"))
        system = QStringLiteral("%1 %2").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion());
    return QStringLiteral("%1 (%2-bit) • %3 • Qt %4")
        .arg(QSysInfo::currentCpuArchitecture())
        .arg(QSysInfo::WordSize)
        .arg(system, QString::fromLatin1(qVersion()));
}

// Builds the line both for the table row and for the clipboard, so what the user sees is what gets
// copied.
QString SettingsViewController::aptSourceLine(const QString &repositoryURL)
{
    return QStringLiteral("deb %1 stable main").arg(repositoryURL.trimmed());
}

// Reads the number at the start of the text and ignores what follows, which lets a typed unit
// pass: "7,5 L" becomes "7.5 L", the scan stops at the space and the result is 7.5. Text without a
// leading number gives 0, and so does a number too large for a double. Signs are kept, so a
// negative result is possible.
double SettingsViewController::decimalValue(const QString &text)
{
    // The leading number as a decimal reader takes it: spaces, a sign, digits, a point, an exponent.
    const QString s = QString(text).replace(QLatin1Char(','), QLatin1Char('.')).trimmed();
    int i = 0;
    const int n = int(s.size());
    if (i < n && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-')))
        ++i;
    int digits = 0;
    // isDigit also accepts the digits of other scripts; the limit of 128 ends the number at the
    // first one that is not ASCII. The same test is repeated in the fraction, the exponent and
    // integerValue.
    while (i < n && s[i].isDigit() && s[i].unicode() < 128) {
        ++i;
        ++digits;
    }
    if (i < n && s[i] == QLatin1Char('.')) {
        ++i;
        while (i < n && s[i].isDigit() && s[i].unicode() < 128) {
            ++i;
            ++digits;
        }
    }
    // Counts the digits on both sides of the point, so ".5" and "5." are numbers while a lone sign
    // or point is not.
    if (digits == 0)
        return 0.0;
    int end = i;
    if (i < n && (s[i] == QLatin1Char('e') || s[i] == QLatin1Char('E'))) {
        int j = i + 1;
        if (j < n && (s[j] == QLatin1Char('+') || s[j] == QLatin1Char('-')))
            ++j;
        const int expStart = j;
        while (j < n && s[j].isDigit() && s[j].unicode() < 128)
            ++j;
        // The exponent counts just when it has digits. "6e2" gives 600, whereas in "6ex" the end
        // stays behind the 6 and the result is 6, instead of the whole text failing to convert.
        if (j > expStart)
            end = j;
    }
    bool ok = false;
    const double value = s.left(end).toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
}

// Takes the leading whole number and ignores the rest, so "8888 udp" gives 8888; no digits give 0.
// Reading stops after 18 digits, which fit in 64 bits, so the conversion cannot overflow. An
// overlong run of nines thus still yields a huge number, which the port check in handleClose
// rejects.
qlonglong SettingsViewController::integerValue(const QString &text)
{
    const QString s = text.trimmed();
    int i = 0;
    const int n = int(s.size());
    if (i < n && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-')))
        ++i;
    const int start = i;
    while (i < n && s[i].isDigit() && s[i].unicode() < 128 && i - start < 18)
        ++i;
    if (i == start)
        return 0;
    return s.left(i).toLongLong();
}

QString SettingsViewController::formattedFetchDate() const
{
    // No date means that no online fetch has been recorded; the row then invites a tap instead.
    const auto date = m_services.fuel->lastOnlinePriceFetchDate();
    if (!date)
        return text("TAP_TO_UPDATE", "Tocca per aggiornare");
    // One formatter, in the interface's language: short date and short time.
    static const QLocale italian(QLocale::Italian, QLocale::Italy);
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale &locale = m_services.localization->isItalian() ? italian : english;
    const QDateTime local = date->toLocalTime();
    return QStringLiteral("Agg. %1").arg(locale.toString(local.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
                                         locale.toString(local.time(), QLocale::ShortFormat));
}

bool SettingsViewController::receivedPackets() const
{
    return m_services.receiver->packetsReceivedCount() > 0;
}

QString SettingsViewController::statusLine() const
{
    // Builds one line from the receiver's address, its mode and the packet count. Dual mode is
    // tested first, since it includes the TCP client. When TCP is waiting for a network, its state
    // replaces the mode text, but in dual mode the UDP part is put back in front so the line still
    // says that UDP is listening.
    const NetworkGPSReceiver &r = *m_services.receiver;
    QString state;
    if (r.isRunning()) {
        if (r.isDualMode())
            state = text("CONNECTED_DUAL", "Duale UDP+TCP");
        else if (r.isTCPClientMode())
            state = text("CONNECTED_TCP", "Connesso TCP");
        else
            state = text("LISTENING_UDP", "In ascolto UDP");
        // The phone's TCP client is not dialling: no local interface is on its network.
        if ((r.isDualMode() || r.isTCPClientMode()) && r.isTCPWaitingForNetwork()) {
            state = text("TCP_WAITING_NETWORK", "TCP attende la rete");
            if (r.isDualMode())
                state = QStringLiteral("UDP • ") + state;
        }
    } else {
        state = text("STOPPED", "Fermo");
    }
    return QStringLiteral("IP locale: %1 • %2 • Pkt: %3").arg(r.localIPAddress(), state).arg(r.packetsReceivedCount());
}

// Returns the text and reports through hasLocation, which must not be null, whether there is a
// location; callers choose the colour by it. Four decimals are about 11 metres of latitude, enough
// for a check by eye.
QString SettingsViewController::positionLine(bool *hasLocation) const
{
    const auto location = m_services.receiver->lastLocation();
    *hasLocation = location.has_value();
    if (!location)
        return text("NO_PACKETS", "Nessun pacchetto ricevuto");
    return QString::asprintf("%.4f, %.4f (±%.0fm)", location->coordinate.latitude, location->coordinate.longitude,
                             location->horizontalAccuracy);
}

// Describes the internal position source and sets good, which must not be null, for the colour.
// With a running source its active choice counts; without one the stored setting does. The gpsd
// text is built first because two outcomes use it: as the whole line when gpsd is the source, or
// as the reason behind the fallback when the system service is.
QString SettingsViewController::gpsSourceStatusLine(bool *good) const
{
    *good = false;
    const LocationSource *source = m_services.internalSource;
    const GPSSourceChoice choice = source ? source->activeSource() : GPSSourceSetting::choice(*m_services.env.defaults);
    if (choice == GPSSourceChoice::PhoneOnly)
        return text("GPS_STATUS_PHONE_ONLY", "Solo telefono: nessuna sorgente interna");
    const std::optional<GPSDStatus> gpsd = source ? source->gpsdStatus() : std::nullopt;
    QString gpsdLine;
    if (gpsd) {
        switch (gpsd->state) {
        case GPSDStatus::State::Stopped:
        case GPSDStatus::State::Connecting:
            gpsdLine = LocalizationManager::formatText(text("GPSD_CONNECTING", "gpsd: connessione a %@..."), {gpsd->endpoint});
            break;
        case GPSDStatus::State::Unreachable:
            gpsdLine = LocalizationManager::formatText(text("GPSD_UNREACHABLE", "gpsd non raggiungibile su %@"), {gpsd->endpoint});
            break;
        case GPSDStatus::State::Connected:
            // Connected to gpsd but with no device, there is nothing to say about driver, mode or
            // satellites, so this leaves the switch early and good stays false.
            if (gpsd->deviceCount == 0) {
                gpsdLine = LocalizationManager::formatText(text("GPSD_NO_DEVICE", "gpsd %@: nessun ricevitore"), {gpsd->release});
                break;
            }
            // The device's own name (ttyACM0) is what tells two receivers apart; its folder is always /dev.
            const QString name = QFileInfo(gpsd->devicePath).fileName();
            const QString device = gpsd->driver.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, gpsd->driver);
            // Mode 2 shows as 2D and mode 3 as 3D; lower values mean there is no fix, and the row
            // then keeps its warning colour.
            const QString mode = gpsd->mode >= 2 ? QStringLiteral("%1D").arg(gpsd->mode) : text("GPSD_NO_FIX", "nessun fix");
            gpsdLine = QStringLiteral("gpsd %1 • %2 • %3").arg(gpsd->release, device, mode);
            // A negative count means the number is not known and the part is left out. The larger
            // of the two counts is shown as the total, so 8 used with 5 reported visible reads 8/8
            // and not 8/5.
            if (gpsd->satellitesUsed >= 0)
                gpsdLine += QStringLiteral(" • Sat: %1/%2").arg(gpsd->satellitesUsed).arg(std::max(gpsd->satellitesVisible, gpsd->satellitesUsed));
            *good = gpsd->mode >= 2;
            break;
        }
    }
    if (choice == GPSSourceChoice::System) {
        *good = source != nullptr;
        // Automatic fell back: say why.
        return gpsdLine.isEmpty() ? text("GPS_STATUS_SYSTEM", "Servizio di posizione del sistema")
                                  : QStringLiteral("%1 • %2").arg(text("GPS_STATUS_AUTO_SYSTEM", "Auto: sistema"), gpsdLine);
    }
    // No status from gpsd yet: the stored address is shown as the one being connected to.
    return gpsdLine.isEmpty() ? LocalizationManager::formatText(text("GPSD_CONNECTING", "gpsd: connessione a %@..."),
                                                            {GPSSourceSetting::endpoint(*m_services.env.defaults).text()})
                              : gpsdLine;
}

// Runs on each tick of the timer and writes just the text and colour of the remembered cells. A
// full reload would also set the text of fields again and disturb someone typing. A label is null
// until its row has been configured for the first time.
void SettingsViewController::refreshDiagnosticLabels()
{
    if (m_diagStatusLabel) {
        m_diagStatusLabel->setDetail(statusLine());
        m_diagStatusLabel->setDetailColor(receivedPackets() ? kGoodColor : kWarningColor);
    }
    if (m_diagLocationLabel) {
        bool has = false;
        m_diagLocationLabel->setDetail(positionLine(&has));
        m_diagLocationLabel->setDetailColor(has ? kGoodColor : white(0.6));
    }
    if (m_gpsSourceStatusLabel) {
        bool good = false;
        m_gpsSourceStatusLabel->setDetail(gpsSourceStatusLine(&good));
        m_gpsSourceStatusLabel->setDetailColor(good ? kGoodColor : kWarningColor);
    }
    if (m_tollGuruStatusLabel) {
        m_tollGuruStatusLabel->setDetail(m_services.tollGuru->quotaStatusDescription());
        m_tollGuruStatusLabel->setDetailColor(m_services.tollGuru->isQuotaExceeded() ? kBadColor : kGoodColor);
    }
}

// ---------------------------------------------------------------- actions

void SettingsViewController::textFieldDidEndEditing(QLineEdit *field)
{
    if (!field)
        return;
    FuelPriceService &fuel = *m_services.fuel;
    if (field == m_consumptionTextField)
        fuel.setCustomConsumption(decimalValue(field->text()), fuel.selectedFuelType());
    else if (field == m_priceTextField)
        fuel.setCustomPrice(decimalValue(field->text()), fuel.selectedFuelType());
    else if (field == m_tollGuruApiKeyTextField)
        m_services.tollGuru->setApiKey(field->text());
    else if (field == m_trafficApiKeyTextField)
        m_services.traffic->updateApiKey(field->text());
    else if (field == m_aiSpeechBaseURLTextField)
        m_services.speech->setBaseURL(field->text());
    else if (field == m_aiSpeechApiKeyTextField)
        m_services.speech->setApiKey(field->text());
}

void SettingsViewController::applyFuelTypeChange(SegmentedControl *segment)
{
    // A pending consumption or price edit is stored for the type it was typed for.
    dismissKeyboard();
    FuelPriceService &fuel = *m_services.fuel;
    const int type = segment->selectedSegmentIndex();
    // Must precede the reload, because configureCell asks the service for the selected type to
    // choose the units, consumption and price it shows.
    fuel.setSelectedFuelType(type);
    if (m_consumptionTextField)
        m_consumptionTextField->setText(QString::asprintf("%.1f", fuel.effectiveConsumptionForFuelType(type)));
    if (m_priceTextField)
        m_priceTextField->setText(QString::asprintf("%.3f", fuel.effectivePriceForFuelType(type)));
    m_services.env.notifications->post(key(kFuelPricesUpdatedNotification));
    m_table->reloadData();
}

void SettingsViewController::applyVoiceModeChange(SegmentedControl *segment)
{
    // Takes effect at once, so the spoken guidance follows the choice while the screen is still
    // open; handleClose sets the same value again.
    m_services.voice->setVoiceMode(segment->selectedSegmentIndex());
}

void SettingsViewController::applyLanguageChange(SegmentedControl *segment)
{
    const int index = segment->selectedSegmentIndex();
    const QString preference = index == 1 ? QStringLiteral("en") : index == 2 ? QStringLiteral("it") : QStringLiteral("auto");
    // The language has to change before the titles and the table are refreshed, since both look
    // their texts up again. The controls survive the reload and get new titles from configureCell.
    m_services.localization->setSelectedLanguagePreference(preference);
    updateNavigationTitles();
    m_table->reloadData();
}

void SettingsViewController::tableViewDidSelectRowAtIndexPath(GroupedTableView *table, IndexPath indexPath)
{
    // Clears the highlight first, so the row does not remain selected under an alert or after an
    // action. Rows that are not listed below have nothing to do on a tap.
    table->deselectRowAtIndexPath(indexPath, true);
    switch (indexPath.section * 10 + indexPath.row) {
    case 23: fetchMIMITPrices(); break;
    case 26:
        // Asked again at the moment of the tap, because the quota state may have changed since the
        // row was drawn.
        if (m_services.tollGuru->isQuotaExceeded())
            quotaResetQuestion();
        break;
    case 50: copyCydiaRepoURL(); break;
    case 63: showVoicePickerActionSheetFromIndexPath(indexPath); break;
    case 66: testSpeechVoice(); break;
    case 80: handleClose(); break;
    default: break;
    }
}

// Alerts go over the sheet's host when there is one, and over the screen itself when it is shown
// without a host. The voice picker also uses this widget as the coordinate system of its anchor.
QWidget *SettingsViewController::alertHost()
{
    return m_host ? static_cast<QWidget *>(m_host.data()) : this;
}

void SettingsViewController::presentAlert(AlertSheetView *alert)
{
    // One alert at a time: a new one dismisses the one before. Keeping it in m_alert lets
    // dismissAnimated take it down together with the screen.
    if (m_alert)
        m_alert->dismiss();
    m_alert = alert;
    alert->present();
}

void SettingsViewController::presentMessage(const QString &title, const QString &message, std::function<void()> onOK)
{
    auto *alert = new AlertSheetView(alertHost(), AlertSheetView::Style::Alert, title, message);
    alert->addButton(QStringLiteral("OK"), AlertSheetView::ButtonStyle::Default, std::move(onOK));
    presentAlert(alert);
}

// Shows an alert without buttons and returns the function that ends it. The caller passes that
// function into an asynchronous callback and gives it the step to run afterwards. It can be called
// after the screen has been destroyed: the alive check comes before any use of a member, so a
// callback may hold this as long as it goes through the returned function.
std::function<void(std::function<void()>)> SettingsViewController::presentProgress(const QString &title, const QString &message)
{
    auto *progress = new AlertSheetView(alertHost(), AlertSheetView::Style::Alert, title, message);
    presentAlert(progress);
    const Receiver alive(this);
    QPointer<AlertSheetView> ref = progress;
    // Dismisses the progress alert; `then` runs once it is gone, unless the screen went first.
    return [this, alive, ref](std::function<void()> then) {
        if (!alive.isAlive())
            return;
        auto next = [this, alive, then = std::move(then)] {
            // Checked again, because the dismissal takes time and the screen may have started to
            // close meanwhile. A result that arrives then shows no message.
            if (alive.isAlive() && !m_closing && then)
                then();
        };
        // The alert is already gone, so there is no dismissal to wait for and the next step runs
        // straight away.
        if (!ref) {
            next();
            return;
        }
        // Forgotten before the dismissal, so that a message shown by the next step does not try to
        // dismiss this alert a second time. If another alert has taken its place in m_alert, that
        // one is left alone.
        if (m_alert == ref)
            m_alert = nullptr;
        ref->dismiss(next);
    };
}

void SettingsViewController::fetchMIMITPrices()
{
    // Commits a price being typed before the fetch, so that the reload at the end does not discard
    // it.
    dismissKeyboard();
    auto finish = presentProgress(text("FETCHING_PRICES", "MIMIT Carburanti"),
                                  text("FETCHING_PRICES_MSG", "Recupero dei prezzi medi dai distributori in zona..."));
    // Uses the last location from the receiver, or the default point when there is none, so the
    // fetch also works without a GPS signal.
    Coordinate point(kDefaultLatitude, kDefaultLongitude);
    if (const auto location = m_services.receiver->lastLocation())
        point = location->coordinate;
    const Receiver alive(this);
    m_services.fuel->fetchOnlinePricesAroundCoordinate(point, [this, alive, finish](bool success, const QString &message) {
        // The steps follow one another: progress gone, then the result message, and the rows are
        // refreshed when that message is confirmed. The message appears for success and failure
        // alike, with the text the service supplied.
        finish([this, alive, success, message] {
            presentMessage(success ? text("SUCCESS", "Completato") : text("ERROR", "Errore"), message, [this, alive] {
                if (!alive.isAlive())
                    return;
                if (m_priceTextField)
                    m_priceTextField->setText(QString::asprintf(
                        "%.3f", m_services.fuel->effectivePriceForFuelType(m_services.fuel->selectedFuelType())));
                m_table->reloadData(); // row 2.3 shows the new time
            });
        });
    });
}

void SettingsViewController::quotaResetQuestion()
{
    auto *alert = new AlertSheetView(alertHost(), AlertSheetView::Style::Alert, text("TOLLGURU_RESET_TITLE", "Quota TollGuru"),
                                text("TOLLGURU_RESET_MSG", "La quota giornaliera (~15 calcoli) è risultata esaurita oggi. "
                                                           "Vuoi azzerare il blocco per ritentare?"));
    // The button may be pressed when the screen no longer exists, so its handler tests this before
    // touching any member.
    const Receiver alive(this);
    alert->addButton(text("RESET", "Azzera Blocco"), AlertSheetView::ButtonStyle::Default, [this, alive] {
        if (!alive.isAlive())
            return;
        m_services.tollGuru->resetQuotaStatus();
        // Configures the quota row anew, so its text, colour and tap arrow follow the reset state.
        m_table->reloadData();
    });
    alert->addButton(text("CANCEL", "Annulla"), AlertSheetView::ButtonStyle::Cancel, {});
    presentAlert(alert);
}

void SettingsViewController::copyCydiaRepoURL()
{
    QGuiApplication::clipboard()->setText(aptSourceLine(m_services.env.deployment->updateRepositoryURL));
    presentMessage(text("COPIED_TITLE", "Copiato!"),
                   text("COPIED_CYDIA_MSG", "La riga della sorgente apt è stata copiata negli appunti."), {});
}

void SettingsViewController::showVoicePickerActionSheetFromIndexPath(IndexPath indexPath)
{
    dismissKeyboard();
    QWidget *over = alertHost();
    auto *sheet = new AlertSheetView(over, AlertSheetView::Style::ActionSheet, text("SELECT_VOICE_TITLE", "Scegli Voce Neurale"),
                                text("SELECT_VOICE_MSG", "Seleziona il timbro vocale OpenAI desiderato (ascolta l'anteprima audio):"));
    AISpeechService &speech = *m_services.speech;
    const QString selected = speech.selectedVoice();
    const Receiver alive(this);
    for (const QString &voice : speech.availableVoices()) {
        const QString name = AISpeechService::displayNameForVoice(voice);
        sheet->addButton(voice == selected ? QStringLiteral("✓ %1").arg(name) : name, AlertSheetView::ButtonStyle::Default,
                         [this, alive, voice, indexPath] {
                             if (!alive.isAlive())
                                 return;
                             m_services.speech->setSelectedVoice(voice);
                             m_table->reloadRowsAtIndexPaths({indexPath});
                             m_services.speech->playSampleForVoice(voice, nullptr); // the user hears a sample
                         });
    }
    sheet->addButton(text("CANCEL", "Annulla"), AlertSheetView::ButtonStyle::Cancel, {});
    // Beside the tapped row, or a point at the centre of the screen when it is not shown.
    QRect anchor;
    if (TableCell *cell = m_table->cellForRowAtIndexPath(indexPath))
        anchor = QRect(cell->mapTo(window(), QPoint(0, 0)) - over->mapTo(window(), QPoint(0, 0)), cell->size());
    else
        anchor = QRect(over->rect().center(), QSize(1, 1));
    sheet->setAnchorRect(anchor);
    presentAlert(sheet);
}

void SettingsViewController::testSpeechVoice()
{
    dismissKeyboard();
    AISpeechService &speech = *m_services.speech;
    // An unsaved edit is what gets tested; an empty field keeps what is stored.
    if (m_aiSpeechBaseURLTextField && !m_aiSpeechBaseURLTextField->text().isEmpty())
        speech.setBaseURL(m_aiSpeechBaseURLTextField->text());
    if (m_aiSpeechApiKeyTextField && !m_aiSpeechApiKeyTextField->text().isEmpty())
        speech.setApiKey(m_aiSpeechApiKeyTextField->text());
    auto finish = presentProgress(text("TESTING_VOICE", "Test Connessione Vocale"),
                                  text("TESTING_VOICE_MSG", "Connessione al server speech e download anteprima audio..."));
    speech.playSampleForVoice(speech.selectedVoice(), [this, finish](bool success, const std::optional<Error> &error) {
        // A successful test shows no message, since the sample itself is the answer. A failure
        // shows the error's own description if it has one and a general sentence otherwise.
        // Members are used just inside the function given to finish, which checks first that the
        // screen still exists.
        finish([this, success, error] {
            if (success && !error)
                return;
            presentMessage(text("ERROR", "Errore Connessione"),
                           error && !error->localizedDescription.isEmpty()
                               ? error->localizedDescription
                               : QStringLiteral("Impossibile contattare il server speech."),
                           {});
        });
    });
}

// The single way out for the close button, Escape and the save row, so each of them saves. The
// order matters: end the edit, copy the controls into the services and defaults, restart the
// receiver, write the defaults, and only after a successful write tell the delegate and dismiss. A
// control is null if its row was never shown, and its setting is then left as it is.
void SettingsViewController::handleClose()
{
    if (m_closing)
        return;
    // 1. Ending the edit also applies the field being edited.
    dismissKeyboard();
    // Makes a second tap or Escape during the dismissal do nothing. It also holds back the refresh
    // timer and the messages of a test or fetch that finishes now.
    m_closing = true;
    NetworkGPSReceiver &receiver = *m_services.receiver;
    FuelPriceService &fuel = *m_services.fuel;
    UserDefaults &defaults = *m_services.env.defaults;

    // 2-4. Receiver: a port outside 1-65535 (0, text, nothing, too large) leaves the port as it is.
    if (m_portTextField) {
        const qlonglong port = integerValue(m_portTextField->text());
        // Checked while still 64 bits wide: 70000 or a far longer number is refused here and not
        // narrowed to an int first.
        if (port > 0 && port <= 65535)
            receiver.setPort(int(port));
    }
    if (m_ipTextField) {
        const QString host = m_ipTextField->text().trimmed();
        if (!host.isEmpty())
            receiver.setTcpHost(host);
    }
    // Set on each save, whatever mode the receiver was in before, and ahead of saveSettings so
    // that the restart below runs with UDP and TCP together.
    receiver.setIsDualMode(true);
    // The internal source: a new choice or gpsd address takes effect once it is stored.
    bool sourceChanged = false;
    if (m_gpsSourceSegment) {
        // The clamp keeps the cast within the four choices; an index of -1, with nothing selected,
        // becomes 0, the automatic choice.
        const auto choice = GPSSourceChoice(std::clamp(m_gpsSourceSegment->selectedSegmentIndex(), 0, 3));
        if (choice != GPSSourceSetting::choice(defaults)) {
            GPSSourceSetting::setChoice(defaults, choice);
            sourceChanged = true;
        }
    }
    if (m_gpsdAddressTextField) {
        // An address that is no IP literal and port leaves the stored one as it is.
        const std::optional<GPSDEndpoint> endpoint = GPSDEndpoint::parse(m_gpsdAddressTextField->text());
        // Compared with the stored address, so that closing without a change does not report a new
        // source.
        if (endpoint && *endpoint != GPSSourceSetting::endpoint(defaults)) {
            GPSSourceSetting::setEndpoint(defaults, *endpoint);
            sourceChanged = true;
        }
    }
    // 5-6. Map.
    if (m_themeSegment)
        defaults.setInteger(key(kPrefMapThemeIndex), m_themeSegment->selectedSegmentIndex());
    if (m_show3DBuildingsSwitch)
        defaults.setBool(key(kPrefShow3DBuildings), m_show3DBuildingsSwitch->isOn());
    // 7. Voice.
    if (m_voiceModeSegment)
        m_services.voice->setVoiceMode(m_voiceModeSegment->selectedSegmentIndex());
    else if (m_voiceSwitch)
        m_services.voice->setIsMuted(!m_voiceSwitch->isOn());
    // 8-10. Fuel.
    if (m_fuelTypeSegment)
        fuel.setSelectedFuelType(m_fuelTypeSegment->selectedSegmentIndex());
    if (m_consumptionTextField)
        fuel.setCustomConsumption(decimalValue(m_consumptionTextField->text()), fuel.selectedFuelType());
    if (m_priceTextField)
        fuel.setCustomPrice(decimalValue(m_priceTextField->text()), fuel.selectedFuelType());
    if (m_showFuelStationsSwitch) {
        defaults.setBool(key(kPrefShowFuelStationsOnMap), m_showFuelStationsSwitch->isOn());
        // Posted after the switch has been stored, so an observer that reads the preference finds
        // the new value.
        m_services.env.notifications->post(key(kFuelPricesUpdatedNotification));
    }
    // 11-13. Tolls, traffic, cameras.
    if (m_tollGuruApiKeyTextField)
        m_services.tollGuru->setApiKey(m_tollGuruApiKeyTextField->text());
    if (m_trafficSwitch)
        m_services.traffic->setIsEnabled(m_trafficSwitch->isOn());
    if (m_trafficApiKeyTextField)
        m_services.traffic->updateApiKey(m_trafficApiKeyTextField->text());
    if (m_speedCameraAlertSwitch)
        defaults.setBool(key(kPrefSpeedCameraAlertsEnabled), m_speedCameraAlertSwitch->isOn());
    // 14. Speech.
    AISpeechService &speech = *m_services.speech;
    if (m_aiSTTSwitch)
        speech.setIsSTTEnabled(m_aiSTTSwitch->isOn());
    if (m_aiTTSSwitch)
        speech.setIsExternalTTSEnabled(m_aiTTSSwitch->isOn());
    if (m_aiSpeechBaseURLTextField)
        speech.setBaseURL(m_aiSpeechBaseURLTextField->text());
    if (m_aiSpeechApiKeyTextField)
        speech.setApiKey(m_aiSpeechApiKeyTextField->text());
    // 15-16. The receiver restarts with what was set; everything is on disk.
    receiver.saveSettings();
    receiver.startWithSavedSettings();
    QString why;
    if (!defaults.synchronize(&why)) {
        // Said, and the sheet stays: closing it would let the driver believe the settings kept.
        Log::line("SettingsViewController", QStringLiteral("Impostazioni non salvate: %1").arg(why));
        // Lets the user try again: with the flag still set, the next attempt to close would return
        // at once. The services keep the values they were given above, and the receiver has
        // already been restarted.
        m_closing = false;
        presentMessage(text("ERROR", "Errore"),
                       LocalizationManager::formatText(text("SETTINGS_SAVE_FAILED", "Impossibile salvare le impostazioni: %@"), {why}),
                       {});
        return;
    }
    if (sourceChanged)
        m_services.env.notifications->post(key(kGPSSourceChangedNotification));
    Log::line("SettingsViewController", QStringLiteral("Impostazioni salvate"));
    // 17-18.
    if (SettingsViewControllerDelegate *d = delegate())
        d->settingsViewControllerDidUpdateSettings(this);
    dismissAnimated(true);
}
