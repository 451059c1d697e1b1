// Screenshot states of the settings sheet: settings-0 … settings-8, scrolled to each section.
#include "screenshot.h"

#include "settings/settingsviewcontroller.h"

#include <functional>
#include <memory>

namespace {
// The sheet scrolled to `section`; `then` may act on it (open an alert) before the picture.
QImage settingsSection(const ScreenshotRequest &request, int section,
                       const std::function<void(SettingsViewController *)> &then = {})
{
    // A request without a valid size gets 1024 × 768, as in the main window's shots.
    const QSize size = request.size.isValid() ? request.size : QSize(1024, 768);
    auto window = std::make_unique<ScreenshotStage>();
    window->resize(size);
    auto *settings = new SettingsViewController(SettingsServices::production());
    settings->presentOver(window.get(), false);
    // Laid out first, so that the table knows its height before it scrolls.
    Screenshot::grab(window.get(), size, request.scale);
    settings->tableView()->scrollToSection(section);
    // The extra picture is thrown away: taking it lays out the scrolled table, so that the action
    // finds its section in place. The final grab then shows what the action changed.
    if (then) {
        Screenshot::grab(window.get(), size, request.scale);
        then(settings);
    }
    return Screenshot::grab(window.get(), size, request.scale);
}

// n must be a plain digit, since it is pasted into the variable name and turned into text:
// SETTINGS_SHOT(3, …) defines settingsShot3, named "settings-3", which scrolls to section 3.
#define SETTINGS_SHOT(n, what)                                                                                    \
    ScreenshotShot settingsShot##n("settings-" #n, "impostazioni, sezione " #n ": " what,                          \
                                   [](const ScreenshotRequest &r, QString *) { return settingsSection(r, n); });
// The numbers are the table's own section indexes, so a section inserted or moved there changes
// what these shots show and makes the descriptions wrong.
SETTINGS_SHOT(0, "versione e sistema")
SETTINGS_SHOT(1, "lingua")
SETTINGS_SHOT(2, "carburante e costi")
SETTINGS_SHOT(3, "ricevitore GPS di rete")
SETTINGS_SHOT(4, "traffico e autovelox")
SETTINGS_SHOT(5, "aggiornamenti apt")
SETTINGS_SHOT(6, "guida vocale")
SETTINGS_SHOT(7, "mappe e aspetto")
SETTINGS_SHOT(8, "salva ed esci")
#undef SETTINGS_SHOT

ScreenshotShot settingsCopiedShot("settings-copied", "impostazioni: la sorgente apt copiata negli appunti",
                                  [](const ScreenshotRequest &r, QString *) {
                                      // Calls the copy action directly instead of simulating a
                                      // click; 5 is the apt section of the list above.
                                      return settingsSection(r, 5, [](SettingsViewController *s) { s->copyCydiaRepoURL(); });
                                  });
ScreenshotShot settingsVoicesShot("settings-voices", "impostazioni: la scelta della voce neurale",
                                  [](const ScreenshotRequest &r, QString *) {
                                      return settingsSection(r, 6, [](SettingsViewController *s) {
                                          // The 6 in the index path has to match the section
                                          // scrolled to.
                                          s->showVoicePickerActionSheetFromIndexPath({6, 3});
                                      });
                                  });
} // namespace
