// Downloads: every one proceeds into the downloads folder under a name
// that replaces no file, a finished one is told in a notification, and
// a file is shown in its folder by the file manager.
#include <libnotify/notify.h>

#include <cstdio>

#include "desktop/rules.hpp"
#include "desktop/textutil.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

namespace {

// Every download proceeds, into the downloads folder under a name that
// replaces no file.
gboolean DecideDestination(WebKitDownload* d, gchar* suggested, gpointer) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path folder = dir ? fs::path(dir) : fs::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path target = DownloadPath(folder, suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri) {
    webkit_download_set_allow_overwrite(d, FALSE);
    webkit_download_set_destination(d, uri);
    g_free(uri);
  }
  return TRUE;
}

// A finished download tells the owner where it went; the notification's
// action shows the file in its folder.
void NotifyDownload(Windows* w, const fs::path& file) {
  if (!notify_is_initted() && !notify_init("Velmo")) return;
  DownloadNotice n = NoticeOfDownload(file);
  NotifyNotification* note = notify_notification_new(n.summary.c_str(), n.body.c_str(), "folder-download");
  struct Show {
    Windows* windows;
    fs::path file;
    std::shared_ptr<bool> alive;
  };
  auto* show = new Show{w, file, w->alive()};
  notify_notification_add_action(
      note, std::string(kShowDownloadAction).c_str(), std::string(kShowDownloadLabel).c_str(),
      +[](NotifyNotification*, char*, gpointer p) {
        auto* s = static_cast<Show*>(p);
        if (*s->alive) s->windows->Reveal(s->file);
      },
      show, +[](gpointer p) { delete static_cast<Show*>(p); });
  GError* err = nullptr;
  if (!notify_notification_show(note, &err)) {
    std::fprintf(stderr, "velmo-desktop: telling about the download: %s\n", err ? err->message : "no notification server");
    if (err) g_error_free(err);
  }
  // The server keeps the notification; our object lives until it closes.
  g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) { g_object_unref(n); }), nullptr);
}

}  // namespace

void OnDownload(WebKitWebContext*, WebKitDownload* d, gpointer p) {
  g_signal_connect(d, "decide-destination", G_CALLBACK(DecideDestination), nullptr);
  g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     g_object_set_data(G_OBJECT(d), "velmo-failed", GINT_TO_POINTER(1));
                   }),
                   nullptr);
  g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer p) {
                     if (g_object_get_data(G_OBJECT(d), "velmo-failed")) return;
                     const char* uri = webkit_download_get_destination(d);
                     gchar* file = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
                     if (!file) return;
                     NotifyDownload(static_cast<Windows*>(p), fs::path(file));
                     g_free(file);
                   }),
                   p);
}

void Windows::Reveal(const fs::path& path) {
  if (revealer) return revealer(path);
  // The file manager's own call, with the item selected; the folder when
  // no file manager answers it.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return;
  auto* folder = new std::string(path.parent_path().native());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    if (gchar* u = g_filename_to_uri(folder->c_str(), nullptr, nullptr)) {
      g_app_info_launch_default_for_uri(u, nullptr, nullptr);
      g_free(u);
    }
    delete folder;
    g_free(uri);
    return;
  }
  const gchar* items[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         +[](GObject* src, GAsyncResult* res, gpointer p) {
                           auto* f = static_cast<std::string*>(p);
                           GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
                           if (r) {
                             g_variant_unref(r);
                             delete f;
                             return;
                           }
                           if (gchar* u = g_filename_to_uri(f->c_str(), nullptr, nullptr)) {
                             g_app_info_launch_default_for_uri(u, nullptr, nullptr);
                             g_free(u);
                           }
                           delete f;
                         },
                         folder);
  g_object_unref(bus);
  g_free(uri);
}

}  // namespace velmo::desktop
