/*
 * Asks the user to replace an outdated WebView2 runtime, and on a yes downloads the installer with
 * curl into a new private folder, checks it and starts it. The first step that fails ends that
 * chain with a text for the log; the user then sees a general failure notice and the download page
 * is opened. Whatever the answer or the outcome, the flow finishes by setting the quitting flag
 * and asking the shell to exit. The version query and the installer check are replaceable hooks
 * behind one mutex, and with none set both answer with an error.
 */
#include "webview2/webview2.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "data_store/state.h"
#include "desktop/windows_programs.h"
#include "file_ops/file_frame.h"
#include "lib/lib.h"
#include "support/log.h"
#include "support/replace.h"

namespace kelo::desktop {

// The markers are replaced by name, so a translation may place them where its grammar wants them.
// The accept text must name the button that starts the download, since it is put first in the
// dialog.
const std::array<WebView2PromptText, 9> WebView2PromptTexts = {{
    {"WebView2 Update Required",
     "Kelo requires Microsoft Edge WebView2 Runtime version {min} or later to display correctly, but version "
     "{current} is currently installed.\n\nClick \"Update Now\" to download and run the official Microsoft "
     "installer (about 2 MB). Kelo will close during the update \u2014 please reopen it once the installation "
     "finishes.",
     "Update Now", "Exit"},
    {"需要更新 WebView2",
     "Kelo 需要 Microsoft Edge WebView2 运行时 {min} 或更高版本才能正常显示，当前安装的版本为 {current}。\n\n"
     "点击「立即更新」下载并运行微软官方安装程序（约 2 MB）。更新期间 Kelo 会关闭，安装完成后请重新打开。",
     "立即更新", "退出"},
    {"需要更新 WebView2",
     "Kelo 需要 Microsoft Edge WebView2 執行階段 {min} 或更新版本才能正常顯示，目前安裝的版本為 {current}。\n\n"
     "點選「立即更新」下載並執行 Microsoft 官方安裝程式（約 2 MB）。更新期間 Kelo 會關閉，安裝完成後請重新開啟。",
     "立即更新", "結束"},
    {"需要更新 WebView2",
     "Kelo 需要 Microsoft Edge WebView2 執行環境 {min} 或以上版本先可以正常顯示，而家裝嘅版本係 {current}。\n\n"
     "撳「立即更新」下載並執行 Microsoft 官方安裝程式（大約 2 MB）。更新期間 Kelo 會關閉，裝好之後請重新開啟。",
     "立即更新", "退出"},
    {"WebView2 の更新が必要です",
     "Kelo を正しく表示するには Microsoft Edge WebView2 ランタイムのバージョン {min} "
     "以降が必要ですが、現在インストールされているのはバージョン {current} です。\n\n"
     "「今すぐ更新」をクリックして Microsoft 公式インストーラー（約 2 MB）をダウンロード・実行してください。"
     "更新中は Kelo が終了します。インストール完了後にもう一度開いてください。",
     "今すぐ更新", "終了"},
    {"WebView2 업데이트 필요",
     "Kelo를 올바르게 표시하려면 Microsoft Edge WebView2 런타임 버전 {min} 이상이 필요하지만 현재 설치된 버전은 "
     "{current}입니다.\n\n'지금 업데이트'를 클릭하여 Microsoft 공식 설치 프로그램(약 2 MB)을 다운로드하고 "
     "실행하세요. 업데이트 중에는 Kelo가 종료됩니다. 설치가 끝나면 다시 열어 주세요.",
     "지금 업데이트", "종료"},
    {"Mise à jour de WebView2 requise",
     "Kelo nécessite Microsoft Edge WebView2 Runtime version {min} ou ultérieure pour s'afficher correctement, "
     "mais la version {current} est actuellement installée.\n\nCliquez sur « Mettre à jour » pour télécharger et "
     "exécuter l'installateur officiel de Microsoft (environ 2 Mo). Kelo se fermera pendant la mise à jour \u2014 "
     "veuillez le rouvrir une fois l'installation terminée.",
     "Mettre à jour", "Quitter"},
    {"WebView2-Update erforderlich",
     "Kelo benötigt die Microsoft Edge WebView2 Runtime in Version {min} oder neuer, um korrekt dargestellt zu "
     "werden. Derzeit ist Version {current} installiert.\n\nKlicken Sie auf \u201EJetzt aktualisieren\u201C, um "
     "das offizielle Microsoft-Installationsprogramm (ca. 2 MB) herunterzuladen und auszuführen. Kelo wird "
     "während des Updates geschlossen \u2014 bitte öffnen Sie es nach Abschluss der Installation erneut.",
     "Jetzt aktualisieren", "Beenden"},
    {"Se requiere actualizar WebView2",
     "Kelo necesita Microsoft Edge WebView2 Runtime versión {min} o posterior para mostrarse correctamente, pero "
     "la versión instalada actualmente es {current}.\n\nHaz clic en «Actualizar ahora» para descargar y ejecutar "
     "el instalador oficial de Microsoft (unos 2 MB). Kelo se cerrará durante la actualización; vuelve a abrirlo "
     "cuando termine la instalación.",
     "Actualizar ahora", "Salir"},
}};

// Shown after a failure at any step of the chain, not just the transfer, and used as it stands,
// with no markers to fill in.
const std::array<WebView2DownloadFailedText, 9> WebView2DownloadFailedTexts = {{
    {"Download Failed",
     "The automatic download could not be completed.\n\nKelo will open Microsoft's official WebView2 download "
     "page in your browser. Please download and run the \"Evergreen Bootstrapper\" installer, then reopen Kelo."},
    {"下载失败",
     "自动下载未能完成。\n\nKelo 将在浏览器中打开微软官方 WebView2 下载页面。请下载并运行「Evergreen "
     "Bootstrapper」安装程序，然后重新打开 Kelo。"},
    {"下載失敗",
     "自動下載未能完成。\n\nKelo 將在瀏覽器中開啟 Microsoft 官方 WebView2 下載頁面。請下載並執行「Evergreen "
     "Bootstrapper」安裝程式，然後重新開啟 Kelo。"},
    {"下載失敗",
     "自動下載搞唔掂。\n\nKelo 會喺瀏覽器開啟 Microsoft 官方 WebView2 下載頁面。請下載並執行「Evergreen "
     "Bootstrapper」安裝程式，然後重新開啟 Kelo。"},
    {"ダウンロードに失敗しました",
     "自動ダウンロードを完了できませんでした。\n\nKelo はブラウザで Microsoft 公式の WebView2 "
     "ダウンロードページを開きます。「Evergreen Bootstrapper」インストーラーをダウンロードして実行し、その後 Kelo "
     "をもう一度開いてください。"},
    {"다운로드 실패",
     "자동 다운로드를 완료할 수 없습니다.\n\nKelo가 브라우저에서 Microsoft 공식 WebView2 다운로드 페이지를 "
     "엽니다. 'Evergreen Bootstrapper' 설치 프로그램을 다운로드하여 실행한 후 Kelo를 다시 열어 주세요."},
    {"Échec du téléchargement",
     "Le téléchargement automatique n'a pas pu être effectué.\n\nKelo va ouvrir la page officielle de "
     "téléchargement de WebView2 de Microsoft dans votre navigateur. Veuillez télécharger et exécuter "
     "l'installateur « Evergreen Bootstrapper », puis rouvrir Kelo."},
    {"Download fehlgeschlagen",
     "Der automatische Download konnte nicht abgeschlossen werden.\n\nKelo öffnet die offizielle "
     "WebView2-Downloadseite von Microsoft in Ihrem Browser. Bitte laden Sie den \u201EEvergreen "
     "Bootstrapper\u201C-Installer herunter, führen Sie ihn aus und öffnen Sie Kelo anschließend erneut."},
    {"Error de descarga",
     "No se pudo completar la descarga automática.\n\nKelo abrirá la página oficial de descarga de WebView2 de "
     "Microsoft en tu navegador. Descarga y ejecuta el instalador «Evergreen Bootstrapper» y luego vuelve a abrir "
     "Kelo."},
}};

namespace {

constexpr const char* kModule = "webview2";

// Guards both hooks below, which may be set on one thread while another reads them.
std::mutex hooks_mu;
WebView2RuntimeQuery runtime_query;
InstallerCheck installer_check;

// The same number indexes both text tables, so the two must keep the same row order.
std::size_t language_index() { return static_cast<std::size_t>(state::current_language()); }

Status verify_installer(const std::string& path) {
    InstallerCheck check;
    {
        // The hook is copied under the lock and called after it is released. A check can take
        // long, and one that called a setter while the mutex was held would deadlock, as
        // std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(hooks_mu);
        check = installer_check;
    }
    if (check) return check(path);
    return err("no publisher signature check on this platform");
}

// A new folder of our own in the user's temporary directory, so that no one
// else can have placed or replace the file before it is started.
Result<std::string> private_download_folder(const ShellHandle& h) {
    // An unset TMPDIR and an empty one are treated alike; an empty base would otherwise give a
    // path relative to the working folder.
    std::string base = h.env("TMPDIR").value_or("");
    if (base.empty()) base = "/tmp";
    // mkdtemp writes the chosen name over the six X's in place, so the template has to be a
    // writable string and is itself the result. The folder it makes is open to its owner alone.
    std::string templ = (std::filesystem::path(base) / "kelo-webview2-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return err(file_ops::os_error(errno));
    return templ;
}

// Steps from the download tool's lookup to the installer's start; the first
// failing one gives the text.
Status download_and_start(const ShellHandle& h) {
    const std::string curl = system_program_path(h.env("SystemRoot"), "curl.exe");
    struct stat st {};
    // Looked up first so that a missing tool gets a text of its own, apart from a run that failed.
    if (::stat(curl.c_str(), &st) != 0) return err("curl.exe not found");

    auto folder = private_download_folder(h);
    if (!folder) return err("failed to create download folder: " + folder.error());
    const std::string target = (std::filesystem::path(*folder) / kWebView2InstallerName).string();

    // By convention the first element is the program's own path; the options follow it.
    std::vector<std::string> argv = {curl};
    for (auto& a : webview2_curl_arguments(target)) argv.push_back(std::move(a));
    auto exit = run_and_wait(curl, argv);
    if (!exit) return err("failed to run curl: " + exit.error());
    // A run ended by a signal is a failure whatever its code says. With --fail, an HTTP error also
    // ends in a non-zero code, so a server's error page does not pass for the installer.
    if (exit->signalled || exit->code != 0) return err("curl exited with " + describe_exit(*exit));

    if (::stat(target.c_str(), &st) != 0) return err("downloaded file missing: " + file_ops::os_error(errno));
    // The limit itself is refused: 100000 bytes fail and 100001 go on to the check.
    if (static_cast<std::uintmax_t>(st.st_size) <= kWebView2MaxRejectedSize)
        return err(fmt::format("downloaded file too small: {} bytes", st.st_size));

    // The check must stay ahead of the two steps below, so that a refused file gets neither its
    // execute bit nor a start.
    if (auto checked = verify_installer(target); !checked)
        return err("installer verification failed: " + checked.error());
    // Programs here start only with their execute bit set.
    if (::chmod(target.c_str(), 0700) != 0) return err("failed to launch installer: " + file_ops::os_error(errno));
    if (auto started = start_detached(target); !started)
        return err("failed to launch installer: " + started.error());
    // Success means that the start was reported as done; the installation's own outcome is not
    // known here.
    return {};
}

}  // namespace

// The installed version goes in last, so a "{min}" inside it would be left alone. With 111 and
// "109.0.1" the English text asks for "version 111 or later" and names "version 109.0.1". The
// language must be below 9, as the index is not checked.
std::string webview2_prompt_message(std::size_t language, std::uint32_t min_major, const std::string& current) {
    std::string text = support::replace_all(WebView2PromptTexts[language].message, "{min}", std::to_string(min_major));
    return support::replace_all(std::move(text), "{current}", current);
}

// Two retries make three attempts at most, each limited to 180 seconds, so a caller can wait for
// 540 seconds plus curl's pauses between them. The target has to stay right behind --output, which
// takes it as its value.
std::vector<std::string> webview2_curl_arguments(const std::string& target) {
    // Only HTTPS, for the link and for every redirect it takes.
    return {"--fail", "--location",       "--proto",   "=https", "--proto-redir", "=https",
            "--silent", "--show-error",   "--retry",   "2",      "--connect-timeout", "15",
            "--max-time", "180",          "--output",  target,   kWebView2DownloadUrl};
}

void set_webview2_runtime_query(WebView2RuntimeQuery query) {
    std::lock_guard<std::mutex> lock(hooks_mu);
    runtime_query = std::move(query);
}

void set_webview2_installer_check(InstallerCheck check) {
    std::lock_guard<std::mutex> lock(hooks_mu);
    installer_check = std::move(check);
}

Result<std::string> webview2_runtime_version(const ShellHandle&) {
    WebView2RuntimeQuery query;
    {
        std::lock_guard<std::mutex> lock(hooks_mu);
        // Copied under the lock and called without it, as in verify_installer.
        query = runtime_query;
    }
    if (query) return query();
    return err("no WebView2 runtime on this platform");
}

// Each path through here ends in the exit call: a refusal, a dialog that failed, a started
// installer and a failed download.
void run_webview2_bootstrapper(ShellHandle h, std::string version) {
    {
        const auto lang = language_index();
        const auto& texts = WebView2PromptTexts[lang];
        host::MessageDialog prompt;
        prompt.title = texts.title;
        prompt.message = webview2_prompt_message(lang, app::webview2_min_major(h.env("KELO_WEBVIEW2_MIN_MAJOR")), version);
        // The order gives the answer its meaning: index 0 is accept, which the test below relies
        // on.
        prompt.buttons = {texts.accept, texts.decline};
        prompt.warning = true;
        auto answer = h.message_dialog(prompt);
        // A dialog that could not be shown counts as a refusal, so nothing is downloaded without a
        // yes.
        const bool accepted = answer && *answer == 0;
        if (accepted) {
            if (auto chain = download_and_start(h); !chain) {
                KLOG(Error, kModule, "[webview2] bootstrapper flow failed: {}", chain.error());
                // The language is read again, so the notice follows a change made while the prompt
                // and the download ran.
                const auto& failed = WebView2DownloadFailedTexts[language_index()];
                host::MessageDialog notice;
                notice.title = failed.title;
                notice.message = failed.message;
                (void)h.message_dialog(notice);
                // The page is opened whether or not the notice before it could be shown; a failure
                // here is logged and the exit goes ahead.
                if (auto opened = h.open_url(kWebView2FallbackUrl); !opened)
                    KLOG(Error, kModule, "[webview2] failed to open fallback page: {}", opened.error());
            }
        }
    }
    // Set before the exit call, so that code which reads the flag during the exit already finds it
    // true.
    QuittingFlag.store(true);
    h.exit(0);
}

}  // namespace kelo::desktop
