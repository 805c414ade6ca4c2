// The tray's and the close handling's texts, one row per language in the
// order of AppLanguage.
#include <array>

#include "system_tray/system_tray.h"

namespace kelo::desktop {
namespace {

// A row is found by the enumerator's numeric value, so 0 gives "Open Kelo" and 5 the Korean row. A
// new language needs its row at the same position in both tables and a larger array size; too few
// rows would still compile and leave null pointers.
constexpr std::array<TrayLabels, 9> kTrayMenuLabels = {{
    {"Open Kelo", "Quit"},
    {"打开 Kelo", "退出"},
    {"開啟 Kelo", "結束"},
    {"打開 Kelo", "退出"},
    {"Kelo を開く", "終了"},
    {"Kelo 열기", "종료"},
    {"Ouvrir Kelo", "Quitter"},
    {"Kelo öffnen", "Beenden"},
    {"Abrir Kelo", "Salir"},
}};

// The rows point to string literals, so copies of them stay valid for the life of the process.
constexpr std::array<NoticeTexts, 9> kBackgroundInstallTexts = {{
    {"Kelo Update in Progress", "Kelo is installing an update in the background and will restart when finished."},
    {"Kelo 正在更新", "Kelo 正在后台安装更新，完成后将自动重启。"},
    {"Kelo 正在更新", "Kelo 正在背景安裝更新，完成後將自動重新啟動。"},
    {"Kelo 更新緊", "Kelo 喺背景安裝緊更新，裝好之後會自動重啟。"},
    {"Kelo を更新中", "Kelo はバックグラウンドで更新をインストールしています。完了後に自動的に再起動します。"},
    {"Kelo 업데이트 진행 중", "Kelo가 백그라운드에서 업데이트를 설치하고 있습니다. 완료되면 자동으로 다시 시작됩니다."},
    {"Mise à jour de Kelo en cours", "Kelo installe une mise à jour en arrière-plan et redémarrera une fois terminée."},
    {"Kelo-Update läuft", "Kelo installiert ein Update im Hintergrund und startet nach Abschluss neu."},
    {"Actualización de Kelo en curso", "Kelo está instalando una actualización en segundo plano y se reiniciará al terminar."},
}};

}  // namespace

// at() throws std::out_of_range for a value of 9 or more instead of reading past the table.
TrayLabels tray_menu_labels(state::AppLanguage language) { return kTrayMenuLabels.at(static_cast<std::size_t>(language)); }

NoticeTexts background_install_texts(state::AppLanguage language) {
    return kBackgroundInstallTexts.at(static_cast<std::size_t>(language));
}

}  // namespace kelo::desktop
