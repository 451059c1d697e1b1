/*
 * Holds the interface texts in Italian and English and decides which of the two languages is
 * current. One static table is the source of the texts: the constructor copies it into a
 * dictionary per language, while a static lookup reads the table directly and needs no instance.
 * The choice of language is boiled down to one atomic flag, recomputed from a start-up override,
 * the stored preference and the system's language list, in that order of precedence. Whatever
 * changes one of the first two has to recompute the flag afterwards, because lookups consult the
 * flag and not the preference. Texts with placeholders are returned unfilled; a separate formatter
 * puts the arguments in.
 */
#include "speech/localizationmanager.h"

#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"

#include <QLocale>

namespace {
// One row of the text table. The pointers refer to string literals, so they stay valid for the
// whole run and nobody frees them.
struct Entry {
    // Plain ASCII, since it is decoded as Latin-1 and compared as Latin-1 in tableText. Keep keys
    // unique: with a repeated key the dictionaries would keep the later row, while tableText would
    // return the earlier one.
    const char *key;
    // Decoded as UTF-8, as is the English text; accents and emoji would come out garbled if this
    // were read as Latin-1 like the key. Placeholders are limited to the conversions formatText
    // knows: %lu, %ld, %@, %d and %s.
    const char *it;
    const char *en;
};

// Both languages of every key; where a text has placeholders, both hold the same ones in the same order.
const Entry kTable[] = {
    {"SETTINGS_TITLE", "⚙️ Impostazioni", "⚙️ Settings"},
    {"CLOSE", "✕ Chiudi", "✕ Close"},
    {"SEC_VERSION", "ℹ️ VERSIONE SOFTWARE & SISTEMA", "ℹ️ SOFTWARE & SYSTEM VERSION"},
    {"SEC_LANGUAGE", "🌐 LINGUA APPLICAZIONE", "🌐 APPLICATION LANGUAGE"},
    {"SEC_GPS", "🛰️ RICEVITORE GPS DI RETE (DA SMARTPHONE ANDROID)", "🛰️ NETWORK GPS RECEIVER (FROM ANDROID)"},
    {"SEC_CYDIA", "📲 AGGIORNAMENTI (REPOSITORY APT)", "📲 UPDATES (APT REPOSITORY)"},
    {"SEC_VOICE", "🔊 GUIDA VOCALE", "🔊 VOICE GUIDANCE"},
    {"SEC_MAP", "🗺️ MAPPE & ASPETTO", "🗺️ MAPS & APPEARANCE"},
    {"APP_VERSION", "Versione Applicazione", "Application Version"},
    {"BUILD_DATE", "Data di Compilazione", "Build Date"},
    {"PLATFORM", "Piattaforma", "Platform"},
    {"INTERFACE_LANG", "Lingua Interfaccia", "Interface Language"},
    {"LANG_AUTO", "Auto (Sistema)", "Auto (System)"},
    {"PORT", "Porta Ricezione (Default 8888)", "Receiver Port (Default 8888)"},
    {"SERVER_IP", "IP Server Android (per TCP)", "Android Server IP (for TCP)"},
    {"DIAGNOSTICS", "Diagnostica Ricezione", "Receiver Diagnostics"},
    {"LAST_LOCATION", "Ultima Posizione Ricevuta", "Last Known Position"},
    {"CYDIA_SOURCE", "Sorgente APT", "APT Source"},
    {"OTA_INSTRUCTIONS", "Come aggiornare:", "How to update:"},
    {"OTA_STEPS", "Aggiungi la sorgente ad apt e aggiorna", "Add the source to apt, then upgrade packages"},
    {"VOICE_MODE", "Modalità Voce", "Voice Guidance"},
    {"VOICE_ALL", "🔊 Completa", "🔊 Full"},
    {"VOICE_ALERTS", "⚠️ Solo Allerte", "⚠️ Alerts Only"},
    {"VOICE_MUTED", "🔇 Muto", "🔇 Muted"},
    {"SHOW_FUEL_ON_MAP", "Mostra Distributori su Mappa", "Show Fuel Stations on Map"},
    {"MAP_STYLE", "Stile Mappa", "Map Style"},
    {"MAP_DAY", "Giorno", "Day"},
    {"MAP_NIGHT", "Notte", "Night"},
    {"MAP_SAT", "Satellite", "Satellite"},
    {"SHOW_3D_BUILDINGS", "Edifici 3D (Palazzi)", "3D Buildings"},
    {"SHOW_3D_BUILDINGS_DESC", "Disattiva per fluidità e visibilità della rotta", "Disable to improve smoothness and route visibility"},
    {"SAVE_EXIT", "💾 Salva ed Esci", "💾 Save and Exit"},
    {"COPIED_TITLE", "Copiato!", "Copied!"},
    {"COPIED_CYDIA_MSG", "La riga della sorgente apt di Trevalo è stata copiata negli appunti.\n\nAggiungila alle sorgenti apt del sistema (per esempio in /etc/apt/sources.list.d/trevalo.list), poi aggiorna con lo strumento pacchetti del sistema: sudo apt update && sudo apt upgrade.", "The Trevalo apt source line has been copied to the clipboard.\n\nAdd it to the system's apt sources (for example in /etc/apt/sources.list.d/trevalo.list), then update with the system's package tool: sudo apt update && sudo apt upgrade."},
    {"NO_PACKETS", "Nessun pacchetto ricevuto", "No packets received"},
    {"LISTENING_UDP", "In ascolto UDP", "Listening UDP"},
    {"CONNECTED_TCP", "Connesso TCP", "Connected TCP"},
    {"STOPPED", "Fermo", "Stopped"},
    {"SEC_FUEL", "⛽ CARBURANTE & COSTI DI VIAGGIO", "⛽ FUEL & TRIP COSTS"},
    {"FUEL_TYPE", "Tipo Carburante", "Fuel Type"},
    {"FUEL_PETROL", "Benzina", "Petrol"},
    {"FUEL_DIESEL", "Diesel", "Diesel"},
    {"FUEL_ELECTRIC", "Elettrico", "Electric"},
    {"FUEL_CONSUMPTION", "Consumo Medio", "Average Consumption"},
    {"FUEL_PRICE", "Prezzo Carburante", "Fuel Price"},
    {"UPDATE_ONLINE_PRICES", "Aggiorna Prezzi Online (MIMIT)", "Update Live Prices (MIMIT)"},
    {"FETCHING_PRICES", "MIMIT Carburanti", "MIMIT Fuel Prices"},
    {"FETCHING_PRICES_MSG", "Recupero dei prezzi medi dai distributori in zona...", "Fetching average local fuel prices..."},
    {"TAP_TO_UPDATE", "Tocca per aggiornare", "Tap to update now"},
    {"SUCCESS", "Completato", "Success"},
    {"ERROR", "Errore", "Error"},
    {"SEC_TRAFFIC_VELOX", "🚦 TRAFFICO LIVE & 📸 AUTOVELOX", "🚦 LIVE TRAFFIC & 📸 SPEED CAMERAS"},
    {"TRAFFIC_ENABLED", "Traffico in Tempo Reale", "Real-Time Traffic Flow"},
    {"TOMTOM_KEY", "Chiave API TomTom (Traffico)", "TomTom API Key (Traffic)"},
    {"SPEED_CAMERA_ALERTS", "Avvisi Visivi & Vocali Autovelox", "Speed Camera Visual & Voice Alerts"},
    {"CANCEL", "Annulla", "Cancel"},
    {"DETOUR_REROUTE", "⚠️ Fuori rotta • 🔄 Ricalcola", "⚠️ Off Route • 🔄 Reroute"},
    {"RECALCULATING_DETOUR", "🔄 Ricalcolo percorso...", "🔄 Recalculating route..."},
    {"WELCOME_SPLASH", "Pronto per la navigazione", "Ready for navigation"},
    {"SEARCHING_NO_TOLLS", "Ricerca itinerari senza pedaggio...", "Searching toll-free routes..."},
    {"SEARCHING_NO_HWY", "Ricerca itinerari senza autostrade...", "Searching routes avoiding highways..."},
    {"SEARCHING_NO_TOLLS_NO_HWY", "Ricerca itinerari senza pedaggi e senza autostrade...", "Searching toll-free non-highway routes..."},
    {"TRAFFIC_KEY_TITLE", "Traffico in Tempo Reale", "Real-Time Traffic Flow"},
    {"TRAFFIC_KEY_MSG", "Il livello del traffico è attivo ma richiede una chiave API TomTom per visualizzare il flusso in tempo reale.\n\nRegistrati gratuitamente sul portale sviluppatori TomTom (developer.tomtom.com, 2500 richieste al giorno) e inserisci la chiave nelle Impostazioni.", "The traffic layer is enabled but requires a TomTom API key to download live flow tiles.\n\nSign up for free on the TomTom developer portal (developer.tomtom.com, 2500 requests per day) and enter the key in the Settings."},
    {"SEARCH_PLACEHOLDER", "  🔍 Cerca destinazione o indirizzo...", "  🔍 Search destination or address..."},
    {"WAITING_GPS", "GPS: In attesa di segnale...", "GPS: Waiting for satellite fix..."},
    {"TRAFFIC_ON", "Traffico attivato.", "Live traffic flow enabled."},
    {"TRAFFIC_OFF", "Traffico disattivato.", "Live traffic flow disabled."},
    {"SAT_MODE", "Modalità satellite attivata.", "Satellite mode activated."},
    {"NIGHT_MODE", "Modalità notturna attivata.", "Night mode activated."},
    {"DAY_MODE", "Mappa standard attivata.", "Standard map activated."},
    {"NAV_ENDED", "Navigazione terminata.", "Navigation ended."},
    {"SEARCHING_ROUTES", "Ricerca itinerari alternativi...", "Searching alternative routes..."},
    {"NO_ROUTE_FOUND", "Impossibile trovare un percorso per questa destinazione.", "Unable to find a route to this destination."},
    {"CALC_ERROR", "Errore nel calcolo del percorso.", "Error calculating route."},
    {"FOUND_ROUTES_VOICE", "Trovati %lu itinerari. Tocca quello desiderato per iniziare.", "Found %lu routes. Tap your preferred route to start."},
    {"ARRIVED", "Sei arrivato a destinazione.", "You have arrived at your destination."},
    {"FUEL_SHOWN_VOICE", "Distributori attivati sulla mappa.", "Gas stations shown on map."},
    {"FUEL_HIDDEN_VOICE", "Distributori nascosti.", "Gas stations hidden."},
    {"RECALCULATING", "Ricalcolo del percorso in corso...", "Recalculating route..."},
    {"NEW_ROUTE_READY", "Nuovo percorso pronto. Continua a guidare.", "New route ready. Continue driving."},
    {"START_DRIVING_TOWARDS", "Inizia a guidare verso %@.", "Start driving towards %@."},
    {"POI_FOUND_VOICE", "Trovati %lu %@ nelle vicinanze.", "Found %lu %@ nearby."},
    {"THEN_STREET", "Poi %@ su %@", "Then %@ onto %@"},
    {"READY_TO_DRIVE", "Pronto per la guida", "Ready to drive"},
    {"TAP_TO_START", "Tocca 'Cerca' o 'POI' per iniziare", "Tap 'Search' or 'POI' to begin"},
    {"TRAFFIC_SMOOTH", "🟢 Traffico regolare", "🟢 Smooth Flow"},
    {"OVERSPEED", "ECCESSO!", "OVERSPEED!"},
    {"SPEED_KMH", "KM/H", "KM/H"},
    {"ROUTE_OPTIONS", "Opzioni:", "Options:"},
    {"AVOID_TOLLS", "🚫 No Pedaggio", "🚫 Avoid Tolls"},
    {"AVOID_HIGHWAYS", "🛣️ No Autostrade", "🛣️ Avoid Highways"},
    {"NO_TOLLS", "🛣️ Senza pedaggio", "🛣️ Toll-free"},
    {"START_NAVIGATION", "▶ Avvia Navigazione", "▶ Start Navigation"},
    {"ROUTE_SUMMARY", "📋 Riepilogo Itinerario", "📋 Route Summary"},
    {"FIND_MORE_ROUTES", "🔄 Ricalcola / Altri itinerari", "🔄 Recalculate / Other routes"},
    {"MORE_ROUTES", "🔄 Altri", "🔄 Alternatives"},
    {"REPEAT_VOICE", "🔊 Ripeti voce", "🔊 Repeat instruction"},
    {"BADGE_OPTIMAL", "⭐ Ottimale", "⭐ Optimal"},
    {"BADGE_FASTEST", "🚀 Più Veloce", "🚀 Fastest"},
    {"BADGE_SHORTEST", "🍃 Più Breve", "🍃 Shortest"},
    {"BADGE_ALTERNATIVE", "⚖️ Alternativa", "⚖️ Alternative"},
    {"BADGE_SCENIC", "🍃 Panoramica", "🍃 Scenic"},
    {"RECOMMENDED", "Consigliato", "Recommended"},
    {"VOICE_1000M", "Tra circa un chilometro, %@", "In about one kilometer, %@"},
    {"VOICE_500M", "Tra 500 metri, %@", "In 500 meters, %@"},
    {"VOICE_200M", "Tra 200 metri, %@", "In 200 meters, %@"},
    {"VOICE_NOW", "Ora, %@", "Now, %@"},
    {"VOICE_IN_METERS", "Tra %@ metri, %@", "In %@ meters, %@"},
    {"VOICE_IN_KILOMETERS", "Tra %@ chilometri, %@", "In %@ kilometers, %@"},
    {"VOICE_THEN", "%@, poi %@", "%@, then %@"},
    {"SEARCH_TITLE", "Cerca Destinazione", "Search Destination"},
    {"SEARCH_INPUT_PLACEHOLDER", "Cerca via, città o luogo...", "Search street, city or place..."},
    {"RECENT_DESTINATIONS", "🕒 DESTINAZIONI RECENTI", "🕒 RECENT DESTINATIONS"},
    {"CLEAR_HISTORY", "🗑️ Cancella cronologia destinazioni", "🗑️ Clear destination history"},
    {"SHOW_ALL_MAP", "📍 Mostra tutti i %lu risultati sulla mappa", "📍 Show all %lu results on map"},
    {"RECENT_DEST_SUB", "Destinazione recente", "Recent destination"},
    {"FUEL", "Benzina", "Fuel"},
    {"RESTAURANTS", "Ristoranti", "Restaurants"},
    {"PARKING", "Parcheggi", "Parking"},
    {"CAFE", "Bar", "Cafe"},
    {"PHARMACY", "Farmacie", "Pharmacy"},
    {"POI_NEARBY", "%@ %lu nelle vicinanze", "%@ %lu nearby"},
    {"LANG_EN", "English", "English"},
    {"LANG_IT", "Italiano", "Italiano"},
    {"PROTOCOL", "Protocollo Ricezione", "Receiver Protocol"},
    {"VOICE_SWITCH", "Attiva Istruzioni Vocali", "Enable Spoken Directions"},
    {"READY_3D", "Navigatore pronto con visuale 3D prospettica.", "Navigator ready with 3D cockpit perspective."},
    {"GPS_LOCKED", "GPS: Segnale agganciato", "GPS: Locked onto fix"},
    {"SEARCHING_POI", "Ricerca %@ nelle vicinanze in corso...", "Searching nearby %@..."},
    {"TRAFFIC_SLOW", "🟡 Rallentamenti", "🟡 Slowdowns"},
    {"TRAFFIC_HEAVY", "🔴 Traffico intenso", "🔴 Heavy Traffic"},
    {"NAVIGATE_TO", "Naviga verso questo luogo", "Navigate to this place"},
    {"ROUTE_TO_DEST", "Rotta", "Route"},
    {"STEP_HEADER", "Passaggio %lu di %lu", "Step %lu of %lu"},
    {"TOTAL_REMAINING", "Rimanente: %@ • %@", "Remaining: %@ • %@"},
    {"NO_STEPS", "Nessun passaggio disponibile.", "No steps available."},
    // Main screen: GPS source label when the device has no position service of its own
    {"GPS_INTERNAL_MISSING", "GPS: nessun servizio di posizione interno", "GPS: no built-in location service"},
    {"GPS_INTERNAL_DENIED", "GPS: accesso alla posizione negato", "GPS: location access denied"},
    {"GPS_SOURCE", "Sorgente GPS", "GPS Source"},
    {"GPS_SOURCE_AUTO", "Auto", "Auto"},
    {"GPS_SOURCE_SYSTEM", "Sistema", "System"},
    {"GPS_SOURCE_PHONE", "Telefono", "Phone"},
    {"GPSD_ADDRESS", "Indirizzo gpsd", "gpsd Address"},
    {"GPS_SOURCE_STATUS", "Stato Sorgente GPS", "GPS Source Status"},
    {"GPS_STATUS_PHONE_ONLY", "Solo telefono: nessuna sorgente interna", "Phone only: no internal source"},
    {"GPS_STATUS_SYSTEM", "Servizio di posizione del sistema", "System location service"},
    {"GPS_STATUS_AUTO_SYSTEM", "Auto: sistema", "Auto: system"},
    {"GPSD_CONNECTING", "gpsd: connessione a %@...", "gpsd: connecting to %@..."},
    {"GPSD_UNREACHABLE", "gpsd non raggiungibile su %@", "gpsd unreachable at %@"},
    {"GPSD_NO_DEVICE", "gpsd %@: nessun ricevitore", "gpsd %@: no receiver"},
    {"GPSD_NO_FIX", "nessun fix", "no fix"},
    {"TCP_WAITING_NETWORK", "TCP attende la rete", "TCP awaits network"},
    // Main screen: an avoid wish the routes shown could not keep (notice and speech)
    {"AVOID_TOLLS_NOT_HONOURED", "Impossibile evitare i pedaggi: percorsi normali", "Could not avoid tolls: showing regular routes"},
    {"AVOID_HIGHWAYS_NOT_HONOURED", "Impossibile evitare le autostrade: percorsi normali", "Could not avoid highways: showing regular routes"},
    {"AVOID_BOTH_NOT_HONOURED", "Impossibile evitare pedaggi e autostrade: percorsi normali", "Could not avoid tolls and highways: showing regular routes"},
    // Main screen: neither the map's tiles nor a route request reached any server
    {"OFFLINE_TRY_DEMO", "Nessuna rete: né mappa né percorsi. Per provare Trevalo senza rete: trevalo --demo", "No network: no map, no routes. To try Trevalo offline: trevalo --demo"},
    // Main screen: a trip file could not be written (a full disk): the recording stopped
    {"TRIP_RECORDING_STOPPED", "⚠️ Registrazione del viaggio interrotta: impossibile scrivere sul disco", "⚠️ Trip recording stopped: could not write to the disk"},
    // Settings: the settings file could not be written; the sheet stays open
    {"SETTINGS_SAVE_FAILED", "Impossibile salvare le impostazioni: %@", "Could not save the settings: %@"},
    // Demo: a long press away from the places with recorded routes
    {"DEMO_NEAREST_DESTINATION", "Demo: percorsi registrati solo per alcune mete. La più vicina: %@", "Demo: routes are recorded for a few places only. The nearest: %@"},
    // The trip as it changes: off route, a reroute that failed, a place offered during a trip.
    {"OFF_ROUTE_BANNER", "Fuori percorso – ricalcolo…", "Off route – recalculating…"},
    {"REROUTE_FAILED", "Ricalcolo non riuscito. Tocca Ricalcola per riprovare.", "Could not recalculate the route. Tap Reroute to try again."},
    {"KEEP_CURRENT_ROUTE", "Nessun altro percorso ora: si continua sul percorso attuale.", "No other route now: keeping the current one."},
    {"NAVIGATE_HERE", "Naviga qui", "Navigate here"},
    {"VOICE_UNAVAILABLE", "Voce non disponibile: nessun sintetizzatore vocale attivo.", "Voice unavailable: no speech synthesizer is running."},
    {"GPS_SIGNAL_LOST", "Segnale GPS perso", "GPS signal lost"},
    {"GPS_SIGNAL_BACK", "Segnale GPS di nuovo disponibile", "GPS signal is back"},
    {"CAMERA_WARNING", "Attenzione, postazione di controllo velocità a %d metri.", "Caution, speed check point in %d meters."},
    {"CAMERA_WARNING_LIMIT", "Attenzione, controllo della velocità a %d metri. Limite %d chilometri orari.", "Caution, speed camera in %d meters. Limit %d kilometers per hour."},
    {"CAMERA_BANNER", "📸 %@ a %@m%@", "📸 %@ in %@ m%@"},
    {"CAMERA_BANNER_LIMIT", " • Limite %d km/h", " • Limit %d km/h"},
    // Texts the callers long had in Italian only: now in both languages.
    {"BADGE_NO_TOLLS", "🌿 No Pedaggio", "🌿 Toll-free"},
    {"BADGE_NO_HIGHWAYS", "🍃 No Autostrada", "🍃 No Motorways"},
    {"STEPS", "Passaggi", "Steps"},
    {"TOLLGURU_ACTIVE_FMT", "Attivo (%lu chiamate oggi)", "Active (%lu calls today)"},
    {"TOLLGURU_QUOTA_EXCEEDED", "Quota superata (fallback stima)", "Quota exceeded (using estimates)"},
    {"TOLLGURU_NOT_CONFIGURED", "Non configurato (stima km)", "Not configured (distance estimate)"},
    {"CONNECTED_DUAL", "Duale UDP+TCP", "Dual UDP+TCP"},
    {"OPTIONAL_API_KEY", "Opzionale", "Optional"},
    {"RESET", "Azzera Blocco", "Reset Block"},
    {"SELECT_VOICE_TITLE", "Scegli Voce Neurale", "Choose Neural Voice"},
    {"SELECT_VOICE_MSG", "Seleziona il timbro vocale OpenAI desiderato (ascolta l'anteprima audio):", "Select the OpenAI voice you want (listen to the audio preview):"},
    {"TESTING_VOICE", "Test Connessione Vocale", "Voice Connection Test"},
    {"TESTING_VOICE_MSG", "Connessione al server speech e download anteprima audio...", "Connecting to the speech server and downloading an audio preview..."},
    {"TOLLGURU_API_KEY", "Chiave API TollGuru", "TollGuru API Key"},
    {"TOLLGURU_STATUS", "Stato API TollGuru", "TollGuru API Status"},
    {"TOLLGURU_RESET_TITLE", "Quota TollGuru", "TollGuru Quota"},
    {"TOLLGURU_RESET_MSG", "La quota giornaliera (~15 calcoli) è risultata esaurita oggi. Vuoi azzerare il blocco per ritentare?", "The daily quota (~15 calculations) ran out today. Reset the block to try again?"},
    {"VOICE_API_KEY", "Chiave API (OPENAI_API_KEY)", "API Key (OPENAI_API_KEY)"},
    {"VOICE_NAME_TITLE", "Timbro Voce Neurale", "Neural Voice"},
    {"VOICE_SERVER_URL", "Server Speech (Base URL)", "Speech Server (Base URL)"},
    {"VOICE_STT_TITLE", "Dettatura Vocale (STT)", "Voice Dictation (STT)"},
    {"VOICE_STT_DESC", "Tasto 🎙️ nella ricerca", "🎙️ button in search"},
    {"VOICE_TEST", "▶️ Prova Voce & Connessione", "▶️ Test Voice & Connection"},
    {"VOICE_TEST_DESC", "Ascolta anteprima audio", "Listen to an audio preview"},
    {"VOICE_TTS_TITLE", "Voce Neurale Online (TTS)", "Online Neural Voice (TTS)"},
    {"VOICE_TTS_DESC", "Opzionale (fallback locale)", "Optional (local fallback)"},
    {"FUEL_LPG", "GPL", "LPG"},
    {"PRICES_UPDATED_AT", "Agg. %@", "Updated %@"},
    {"RECEIVER_STATUS_LINE", "IP locale: %@ • %@ • Pkt: %lu", "Local IP: %@ • %@ • Pkts: %lu"},
    {"SPEECH_SERVER_UNREACHABLE", "Impossibile contattare il server speech.", "Could not reach the speech server."},
    {"COST_TOTAL", "€ %@ (Tot)", "€ %@ (Total)"},
    {"COST_TOTAL_SHORT", "Tot. %@ €", "Total %@ €"},
    {"ROUTE_FASTEST_CAPS", "⚡ PIÙ VELOCE", "⚡ FASTEST"},
    {"ROUTE_NUMBER_CAPS", "🛣️ ITINERARIO %lu", "🛣️ ROUTE %lu"},
    {"POINT_ON_MAP", "Punto sulla mappa", "Point on the map"},
    {"SELECTED_DESTINATION", "Destinazione selezionata", "Selected destination"},
    {"GPS_INTERNAL", "GPS: Interno/Hotspot", "GPS: Built-in/Hotspot"},
    {"VIEW_3D_ON", "Visuale tridimensionale 3D attivata.", "3D view on."},
    {"VIEW_2D_ON", "Visuale piana 2D a volo d'uccello.", "Flat 2D bird's-eye view."},
    {"ALL_RESULTS_ON_MAP_VOICE", "Trovati %lu risultati per %@ sulla mappa.", "Found %lu results for %@ on the map."},
    {"POI_UNNAMED", "Punto di interesse", "Point of interest"},
    {"SIMULATED_DESTINATION", "Destinazione simulata", "Simulated destination"},
    // No network and no position at the start; an unusable deployment file.
    {"OFFLINE_TITLE", "📡 Nessuna rete e nessuna posizione", "📡 No network and no position"},
    {"OFFLINE_TEXT_DEMO", "Mappa e percorsi arrivano dalla rete; la posizione dal GPS o dal telefono. Senza rete puoi provare Trevalo con la demo.", "The map and the routes come from the network; the position from the GPS or the phone. Without a network you can try Trevalo with the demo."},
    {"OFFLINE_TEXT", "Mappa e percorsi arrivano dalla rete; la posizione dal GPS o dal telefono. Per provare Trevalo senza rete: trevalo --demo", "The map and the routes come from the network; the position from the GPS or the phone. To try Trevalo without a network: trevalo --demo"},
    {"START_DEMO", "▶ Avvia la demo", "▶ Start the demo"},
    {"DEPLOYMENT_INVALID_WINDOW", "Trevalo — configurazione non valida", "Trevalo — invalid configuration"},
    {"DEPLOYMENT_INVALID_TITLE", "⚠️ Il file di configurazione dei servizi non si può usare", "⚠️ The service configuration file cannot be used"},
    {"DEPLOYMENT_INVALID_ADVICE", "Correggi il file, oppure avvia Trevalo senza --deployment e senza TREVALO_DEPLOYMENT per usare i servizi predefiniti. Per provare Trevalo senza rete e senza file: trevalo --demo", "Mend the file, or start Trevalo without --deployment and without TREVALO_DEPLOYMENT to use the default services. To try Trevalo without a network and without a file: trevalo --demo"},
    // Search page: the results, or why there are none; dictation.
    {"SEARCH_RESULTS_FOR", "RISULTATI PER \"%@\"", "RESULTS FOR \"%@\""},
    {"NO_RESULTS_FOR", "Nessun risultato per \"%@\"", "No results for \"%@\""},
    {"SEARCH_NO_SERVER", "Nessun server di ricerca ha risposto", "No search server answered"},
    {"SEARCH_NO_SERVER_PAGE", "⚠️ Ricerca non riuscita: nessun server di ricerca risponde", "⚠️ Search failed: no search server is answering"},
    {"DICTATION_LISTENING", "🎙️ Sto ascoltando... parla ora (tocca per terminare)", "🎙️ Listening... speak now (tap to stop)"},
    {"DICTATION_TRANSCRIBING", "⏳ Trascrizione vocale in corso...", "⏳ Transcribing your voice..."},
    {"DICTATION_NOTHING_HEARD", "⚠️ Nessuna voce riconosciuta. Riprova.", "⚠️ No speech recognised. Try again."},
    {"MIC_UNAVAILABLE_TITLE", "Microfono non disponibile", "Microphone unavailable"},
    {"MIC_UNAVAILABLE_MSG", "Impossibile accedere al microfono.", "Could not access the microphone."},
    // Search page and nearby places: a service answered "busy" and is asked again later
    {"SERVICE_BUSY_RETRY", "Servizio occupato, riprovo tra %@ s", "Service busy, retrying in %@ s"},
    // Map: the credits of what it draws; a tap shows where the licence is
    {"ATTRIBUTION_OSM", "© Contributori di OpenStreetMap", "© OpenStreetMap contributors"},
    {"ATTRIBUTION_OSM_COPYRIGHT", "Dati © Contributori di OpenStreetMap, licenza ODbL: %@", "Data © OpenStreetMap contributors, ODbL licence: %@"},
    {"ATTRIBUTION_ESRI", "Con tecnologia Esri", "Powered by Esri"},
    {"ATTRIBUTION_TOMTOM", "Traffico © TomTom", "Traffic © TomTom"},
    // Choosing a route and ending a trip; the route summary's totals beside what is left
    {"NO_OTHER_ROUTES", "Nessun altro percorso", "No other routes"},
    {"TAP_AGAIN_TO_END", "Tocca di nuovo per terminare", "Tap again to end"},
    {"SUMMARY_OF_TOTAL", "di %@", "of %@"},
};

// The reads and the write of the preference go through this one function, so they cannot drift
// apart to different keys.
QString preferenceKey()
{
    return QString::fromLatin1(kPrefAppLanguagePreference);
}
} // namespace

// Leaves the object ready for lookups: the dictionaries are filled and the language is decided
// before the constructor returns. The steps run in a fixed order, because refreshLanguage may call
// the language provider and so needs one to be set.
LocalizationManager::LocalizationManager(ServiceEnv env, LanguageProvider preferredLanguages)
    : m_env(env), m_preferredLanguages(std::move(preferredLanguages))
{
    // An empty provider falls back to the system's list. Without this, refreshLanguage would call
    // an empty function whenever the preference is absent or "auto". Passing a provider lets the
    // caller replace the system's languages with a list of its own.
    if (!m_preferredLanguages)
        m_preferredLanguages = &LocalizationManager::systemLanguages;
    // Done once: both languages are loaded up front, so a later change of language only flips the
    // flag and never rebuilds the dictionaries.
    setupTranslations();
    refreshLanguage();
}

// The instance is created on the first call, and C++ guarantees that this initialisation runs once
// even if several threads arrive together. Its language is therefore first worked out at that
// moment, from the preference stored by then.
LocalizationManager &LocalizationManager::sharedManager()
{
    // Never released, like every shared service.
    static auto *manager = new LocalizationManager(ServiceEnv::production());
    return *manager;
}

// Qt gives the languages in the user's order of preference, which is what lets prefersItalian look
// at the first entry alone.
QStringList LocalizationManager::systemLanguages()
{
    return QLocale::system().uiLanguages();
}

// Only the top entry counts: {"it-IT", "en-US"} gives true, but {"en-US", "it-IT"} gives false,
// although Italian is in the list.
bool LocalizationManager::prefersItalian(const QStringList &languages)
{
    // The prefix test accepts a bare "it" as well as forms with a region such as "it-IT". The
    // empty check has to come first, because first() must not be called on an empty list; no
    // languages at all means English.
    return !languages.isEmpty() && languages.first().startsWith(QLatin1String("it"));
}

// An exact, case-sensitive match: "auto", "it-IT", "IT" and the empty string are not codes.
// setLanguageOverride relies on this to keep the override to "it", "en" or empty.
bool LocalizationManager::isLanguageCode(const QString &language)
{
    return language == QLatin1String("it") || language == QLatin1String("en");
}

// Answers for a given preference without an instance, so it sees neither the override nor the
// provider handed to the constructor; it asks the system directly. "it" gives true and "en" false,
// and anything else, such as "auto", is left to the system's list. That differs from
// refreshLanguage, where a stored value like "fr" means English without asking the system.
bool LocalizationManager::italianFor(const QString &language)
{
    return isLanguageCode(language) ? language == QLatin1String("it") : prefersItalian(systemLanguages());
}

// Turns the table into one dictionary per language, so that a lookup by key need not scan all the
// rows as tableText does. Each row goes into both, which gives the two languages the same set of
// keys.
void LocalizationManager::setupTranslations()
{
    Dictionary it;
    Dictionary en;
    // The number of entries is known beforehand, so reserving the space avoids repeated growth
    // while the loop fills the dictionaries.
    it.reserve(int(std::size(kTable)));
    en.reserve(int(std::size(kTable)));
    for (const Entry &e : kTable) {
        const QString key = QString::fromLatin1(e.key);
        it.insert(key, QString::fromUtf8(e.it));
        en.insert(key, QString::fromUtf8(e.en));
    }
    // These two names must stay the same as the values currentLanguage returns, since
    // localizedStringForKey uses that result to pick the dictionary. With a name that does not
    // match, the lookup would get an empty dictionary and fall through to English.
    m_translations.insert(QStringLiteral("it"), it);
    m_translations.insert(QStringLiteral("en"), en);
}

// Recomputes the flag from scratch and tells nobody; posting the notification is left to
// setSelectedLanguagePreference. Precedence is override, then an explicit stored preference, then
// the preferred languages. For example, with no override, a stored "auto" and a system list
// starting with "it-IT", the result is Italian; with an override of "en" the same system gives
// English.
void LocalizationManager::refreshLanguage()
{
    // An override ends the decision here, so the stored preference is not even read.
    // setLanguageOverride lets only "it" or "en" through, so anything that is not "it" at this
    // point is "en".
    if (!m_override.isEmpty()) {
        m_italian.store(m_override == QLatin1String("it"), std::memory_order_relaxed);
        return;
    }
    // Without a defaults store the value is a null string, which is handled like a preference that
    // was never set.
    const QString stored = m_env.defaults ? m_env.defaults->stringForKey(preferenceKey()) : QString();
    bool italian = false;
    // An empty string counts as "auto". Any other value is taken as an explicit choice, and only
    // "it" selects Italian: "en" gives English, and so does an unknown value such as "fr".
    if (!stored.isEmpty() && stored != QLatin1String("auto")) {
        italian = stored == QLatin1String("it");
    } else {
        // The provider is called on each refresh instead of being cached, so a changed language
        // list is picked up the next time the language is recomputed.
        italian = prefersItalian(m_preferredLanguages());
    }
    // Relaxed order is enough because the flag is a single value of its own: no other data is
    // published through it, so a reader needs only the old or the new value, not any ordering with
    // other memory.
    m_italian.store(italian, std::memory_order_relaxed);
}

// Reports the stored wish, not the language in use: it may return "auto", and it ignores an
// override in force. For the language that results, use currentLanguage.
QString LocalizationManager::selectedLanguagePreference() const
{
    // Read as a variant so that the type can be checked. A missing value, a missing store or a
    // value of another type then all give "auto" instead of a converted string. A stored string is
    // returned unchanged, without checking that it is a known code.
    const QVariant value = m_env.defaults ? m_env.defaults->objectForKey(preferenceKey()) : QVariant();
    if (value.typeId() != QMetaType::QString)
        return QStringLiteral("auto");
    return value.toString();
}

// Stores the choice, applies it and announces it. The order matters: refreshLanguage reads the
// store, so the value must be written first, and the notification goes last so that an observer
// asking for texts already gets the new language. It is posted even if the language comes out the
// same as before.
void LocalizationManager::setSelectedLanguagePreference(const QString &preference)
{
    // Null means "no choice" and is stored as "auto". An empty but non-null string is stored as it
    // is; refreshLanguage treats it like "auto" too.
    const QString value = preference.isNull() ? QStringLiteral("auto") : preference;
    // The user's own choice wins over the language the program was started with.
    m_override.clear();
    // Without a store the choice cannot be kept: the refresh below then decides from the preferred
    // languages, whatever was passed in.
    if (m_env.defaults) {
        m_env.defaults->setString(preferenceKey(), value);
        m_env.defaults->synchronize();
    }
    // The override has to be empty by now, otherwise this call would return early with the
    // overridden language and the new preference would have no effect.
    refreshLanguage();
    if (m_env.notifications)
        m_env.notifications->post(QString::fromLatin1(kAppLanguagePreferenceChangedNotification));
}

// Sets a language that outranks the preference without writing anything to the store, so it lasts
// only as long as this object or until the user chooses a language. Unlike
// setSelectedLanguagePreference it posts no notification, so texts already on display are not told
// to change.
void LocalizationManager::setLanguageOverride(const QString &language)
{
    // Anything other than "it" or "en" removes an earlier override, and the refresh then returns
    // to the stored preference.
    m_override = isLanguageCode(language) ? language : QString();
    refreshLanguage();
}

// The result doubles as the name of the dictionary in m_translations, so it must be one of the two
// names used in setupTranslations.
QString LocalizationManager::currentLanguage() const
{
    return isItalian() ? QStringLiteral("it") : QStringLiteral("en");
}

// Gives language and region, unlike the bare code of currentLanguage, so the two are not
// interchangeable: "it-IT" is no key of m_translations and isLanguageCode rejects it.
QString LocalizationManager::speechVoiceLanguage() const
{
    return isItalian() ? QStringLiteral("it-IT") : QStringLiteral("en-US");
}

// Looks in the current language, then in English, then uses the fallback, and last the key itself,
// so a missing text shows up as its key rather than as a blank. An unknown key "X" gives "X" with
// a null fallback, but an empty string with an empty, non-null one. Placeholders come back
// untouched, for formatText to fill.
QString LocalizationManager::localizedStringForKey(const QString &key, const QString &fallback) const
{
    // A null key has nothing to look up or to show, so it gives the fallback or an empty string
    // that is not null. An empty, non-null key is looked up like any other.
    if (key.isNull())
        return fallback.isNull() ? QStringLiteral("") : fallback;
    // Kept in a named local because the iterator below points into it. Calling constFind directly
    // on the temporary that value() returns would leave the iterator dangling.
    const Dictionary current = m_translations.value(currentLanguage());
    if (auto it = current.constFind(key); it != current.constEnd())
        return *it;
    const Dictionary english = m_translations.value(QStringLiteral("en"));
    if (auto it = english.constFind(key); it != english.constEnd())
        return *it;
    return fallback.isNull() ? key : fallback;
}

// Reads the table row by row, so it works before or without any instance and in a language chosen
// by the caller, whatever the current one is. The cost grows with the table, which makes
// localizedStringForKey the better choice for frequent lookups.
QString LocalizationManager::tableText(const QString &key, bool italian)
{
    for (const Entry &e : kTable)
        if (key == QLatin1String(e.key))
            return QString::fromUtf8(italian ? e.it : e.en);
    // A null string tells the caller that the key is unknown; there is no fallback to the key
    // here, unlike in localizedStringForKey.
    return QString();
}

// Fills printf-like placeholders strictly from left to right with texts that are already
// formatted; the kind of conversion does not affect the output. "Found %lu %@ nearby." with {"3",
// "Parking"} gives "Found 3 Parking nearby." Since arguments go by position, both languages of a
// key must keep their placeholders in the same order. Inserted text is not scanned again, so a
// place name containing "%@" comes through unchanged.
QString LocalizationManager::formatText(const QString &format, const QStringList &args)
{
    QString out;
    // Only a guess to avoid most reallocations: longer arguments just make the string grow.
    out.reserve(format.size() + 16);
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        // A percent sign at the very end has nothing after it to form a placeholder, so it is
        // copied like an ordinary character. This check also ensures that the rest taken below is
        // never empty.
        if (c != QLatin1Char('%') || i + 1 >= format.size()) {
            out.append(c);
            continue;
        }
        const QStringView rest = QStringView(format).mid(i + 1);
        qsizetype consumed = 0;
        // "%%" stands for one literal percent sign and uses up no argument. Moving one further
        // here, plus the loop's own step, passes both characters, so the second sign cannot start
        // a placeholder.
        if (rest.startsWith(QLatin1Char('%'))) {
            out.append(QLatin1Char('%'));
            i += 1;
            continue;
        }
        // The first match wins. At present no entry is the beginning of another, so their order is
        // free; a shorter one such as "l" would have to come after "lu" and "ld". Widths and
        // precisions are not recognised: "%02d" stays in the text as written.
        for (const char *conversion : {"lu", "ld", "@", "d", "s"}) {
            if (rest.startsWith(QLatin1String(conversion))) {
                consumed = qsizetype(qstrlen(conversion));
                break;
            }
        }
        // An unknown conversion is kept: the percent sign is copied now and the characters after
        // it in the following rounds, so "50% off" stays "50% off".
        if (consumed == 0) {
            out.append(c);
            continue;
        }
        // With too few arguments the placeholder disappears and the text around it stays: "%@,
        // then %@" with {"A"} gives "A, then ". Surplus arguments are ignored.
        if (next < args.size())
            out.append(args.at(next));
        ++next;
        // Lands on the last character of the placeholder, and the loop's increment then steps past
        // it. In "Found %lu routes" the sign is at index 6, so i becomes 8, the "u", and the next
        // round starts at 9, the space.
        i += consumed;
    }
    return out;
}
