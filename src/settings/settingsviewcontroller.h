#pragma once

#include "platform/serviceenv.h"
#include "roaddata/speedcameraservice.h"
#include "settings/settingscontrols.h"
#include "ui/modalsheet.h"

#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

class AISpeechService;
class FuelPriceService;
class LocalizationManager;
class LocationSource;
class NetworkGPSReceiver;
class TollGuruService;
class TrafficTileOverlay;
class VoiceGuidanceService;

inline constexpr const char kPrefMapThemeIndex[] = "MapThemeIndex";
inline constexpr const char kPrefShow3DBuildings[] = "Show3DBuildings";
inline constexpr const char kPrefShowFuelStationsOnMap[] = "ShowFuelStationsOnMap";

// The services whose settings the screen edits. Production wires the shared instances; tests
// build their own.
struct SettingsServices {
    ServiceEnv env;
    LocalizationManager *localization = nullptr;
    FuelPriceService *fuel = nullptr;
    TollGuruService *tollGuru = nullptr;
    NetworkGPSReceiver *receiver = nullptr;
    std::shared_ptr<TrafficTileOverlay> traffic;
    AISpeechService *speech = nullptr;
    VoiceGuidanceService *voice = nullptr;
    bool offersSatellite = true; // the map style of imagery (none in the demo)
    const LocationSource *internalSource = nullptr; // the main screen's, for the diagnostics

    static SettingsServices production();
};

class SettingsViewController;

class SettingsViewControllerDelegate {
public:
    virtual ~SettingsViewControllerDelegate() = default;
    // The screen closed after saving. Returns whether the delegate handles it.
    virtual bool settingsViewControllerDidUpdateSettings(SettingsViewController *) { return false; }
};

// The settings screen: a sheet with a navigation bar and a grouped table of nine sections.
// Each row's control is made the first time the row is shown and kept for the screen's life;
// closing saves every control that exists. Presented over the main window with present().
class SettingsViewController : public QWidget, public GroupedTableViewDataSource {
    Q_OBJECT
public:
    static constexpr QSize kSheetSize{540, 620}; // a form sheet on a 1024 × 768 screen
    static constexpr int kNavigationBarHeight = 48; // the close button is a finger-sized target
    static constexpr int kRefreshIntervalMs = 1500;

    explicit SettingsViewController(SettingsServices services, QWidget *parent = nullptr);
    ~SettingsViewController() override;

    SettingsViewControllerDelegate *delegate() const;
    // Held weakly: `lifetime` (the delegate's QObject, when it has one) going away drops it.
    void setDelegate(SettingsViewControllerDelegate *delegate, QObject *lifetime = nullptr);

    // Shows the screen modally over `window` (a sheet host: a child widget with a dimmed
    // backdrop, the sheet centred). The screen is deleted once dismissed.
    void presentOver(QWidget *window, bool animated = true);
    bool isPresented() const { return m_host != nullptr; }
    void dismissAnimated(bool animated);

    // --- table ---
    GroupedTableView *tableView() const { return m_table; }
    int numberOfSectionsInTableView(GroupedTableView *table) override;
    int tableViewNumberOfRowsInSection(GroupedTableView *table, int section) override;
    QString tableViewTitleForHeaderInSection(GroupedTableView *table, int section) override;
    TableCell *tableViewCellForRowAtIndexPath(GroupedTableView *table, IndexPath indexPath) override;
    void tableViewDidSelectRowAtIndexPath(GroupedTableView *table, IndexPath indexPath) override;

    void updateNavigationTitles();
    void refreshDiagnosticLabels();
    void dismissKeyboard();
    QString navigationTitle() const { return m_title; }
    QString closeButtonTitle() const;
    QAbstractButton *closeButton() const { return m_closeButton; }

    // --- actions ---
    void textFieldDidEndEditing(QLineEdit *field);
    void applyFuelTypeChange(SegmentedControl *segment);
    void applyVoiceModeChange(SegmentedControl *segment);
    void applyLanguageChange(SegmentedControl *segment);
    void fetchMIMITPrices();
    void showVoicePickerActionSheetFromIndexPath(IndexPath indexPath);
    void testSpeechVoice();
    void copyCydiaRepoURL();
    void handleClose();

    // The alert on screen (progress, result, question or voice picker), or nullptr.
    AlertSheetView *presentedAlert() const { return m_alert; }
    QTimer *refreshTimer() const { return m_refreshTimer; }

    // The controls, null until their row was shown.
    SegmentedControl *languageSegment() const { return m_languageSegment; }
    SegmentedControl *fuelTypeSegment() const { return m_fuelTypeSegment; }
    QLineEdit *consumptionTextField() const { return m_consumptionTextField; }
    QLineEdit *priceTextField() const { return m_priceTextField; }
    QLineEdit *tollGuruApiKeyTextField() const { return m_tollGuruApiKeyTextField; }
    QLineEdit *portTextField() const { return m_portTextField; }
    QLineEdit *ipTextField() const { return m_ipTextField; }
    SegmentedControl *gpsSourceSegment() const { return m_gpsSourceSegment; }
    QLineEdit *gpsdAddressTextField() const { return m_gpsdAddressTextField; }
    ToggleSwitch *voiceSwitch() const { return m_voiceSwitch; }
    SegmentedControl *voiceModeSegment() const { return m_voiceModeSegment; }
    SegmentedControl *themeSegment() const { return m_themeSegment; }
    ToggleSwitch *show3DBuildingsSwitch() const { return m_show3DBuildingsSwitch; }
    ToggleSwitch *showFuelStationsSwitch() const { return m_showFuelStationsSwitch; }
    ToggleSwitch *aiSTTSwitch() const { return m_aiSTTSwitch; }
    ToggleSwitch *aiTTSSwitch() const { return m_aiTTSSwitch; }
    ToggleSwitch *trafficSwitch() const { return m_trafficSwitch; }
    ToggleSwitch *speedCameraAlertSwitch() const { return m_speedCameraAlertSwitch; }
    QLineEdit *aiSpeechBaseURLTextField() const { return m_aiSpeechBaseURLTextField; }
    QLineEdit *aiSpeechApiKeyTextField() const { return m_aiSpeechApiKeyTextField; }
    QLineEdit *trafficApiKeyTextField() const { return m_trafficApiKeyTextField; }
    TableCell *diagStatusLabel() const { return m_diagStatusLabel; }
    TableCell *diagLocationLabel() const { return m_diagLocationLabel; }
    TableCell *tollGuruStatusLabel() const { return m_tollGuruStatusLabel; }
    TableCell *gpsSourceStatusLabel() const { return m_gpsSourceStatusLabel; }

    // Texts of the rows, for the screen and its tests.
    static QString aptSourceLine(const QString &repositoryURL);
    static QString platformDescription();
    static QString buildDateText();
    static QString versionText();
    // The leading decimal number of a typed text, "," read as "."; 0 when there is none.
    static double decimalValue(const QString &text);
    // The leading integer of a typed text; 0 when there is none.
    static qlonglong integerValue(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QString text(const char *key, const char *fallback) const;
    QString showKeyText() const;
    TableCell *makeCell(GroupedTableView *table, IndexPath indexPath);
    void configureCell(TableCell *cell, IndexPath indexPath);
    QLineEdit *delegatedField(QLineEdit *field);
    SegmentedControl *makeSegment(const QStringList &titles);
    ToggleSwitch *makeSwitch(bool on);
    QWidget *alertHost();
    void presentAlert(AlertSheetView *alert);
    void presentMessage(const QString &title, const QString &message, std::function<void()> onOK);
    std::function<void(std::function<void()>)> presentProgress(const QString &title, const QString &message);
    void startRefreshTimer();
    void stopRefreshTimer();
    QString statusLine() const;
    bool receivedPackets() const;
    QString positionLine(bool *hasLocation) const;
    // The internal source in use and what it sees; *good while it gives fixes.
    QString gpsSourceStatusLine(bool *good) const;
    QString formattedFetchDate() const;
    void quotaResetQuestion();

    SettingsServices m_services;
    SettingsViewControllerDelegate *m_delegate = nullptr;
    QPointer<QObject> m_delegateLifetime;
    bool m_delegateHasLifetime = false;

    QWidget *m_navigationBar = nullptr;
    QAbstractButton *m_closeButton = nullptr;
    QString m_title;
    GroupedTableView *m_table = nullptr;
    QPointer<ModalSheetHost> m_host; // holds the screen while presented
    QPointer<AlertSheetView> m_alert;
    QPointer<QTimer> m_refreshTimer;
    QPointer<QLineEdit> m_editingField;
    bool m_closing = false;

    QPointer<SegmentedControl> m_languageSegment, m_fuelTypeSegment, m_voiceModeSegment, m_themeSegment,
        m_gpsSourceSegment;
    QPointer<QLineEdit> m_consumptionTextField, m_priceTextField, m_tollGuruApiKeyTextField, m_portTextField,
        m_ipTextField, m_aiSpeechBaseURLTextField, m_aiSpeechApiKeyTextField, m_trafficApiKeyTextField,
        m_gpsdAddressTextField;
    QPointer<ToggleSwitch> m_voiceSwitch; // never made by this screen; saved when it exists
    QPointer<ToggleSwitch> m_show3DBuildingsSwitch, m_showFuelStationsSwitch, m_aiSTTSwitch, m_aiTTSSwitch,
        m_trafficSwitch, m_speedCameraAlertSwitch;
    QPointer<TableCell> m_diagStatusLabel, m_diagLocationLabel, m_tollGuruStatusLabel, m_gpsSourceStatusLabel;
    QList<QLineEdit *> m_delegatedFields;
};
