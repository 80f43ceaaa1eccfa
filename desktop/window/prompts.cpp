// The prompts and dialogs: the question after a server crash, the folder
// chooser, the question about unsaved typing and the closes, reloads and
// exits that ask it first.
#include <thread>

#include "desktop/lifecycle.hpp"
#include "desktop/pages.hpp"
#include "desktop/selfupdate.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

WindowHost::CrashAnswer Windows::AskAfterCrash() {
  struct Wait {
    std::promise<CrashAnswer> answer;
  };
  auto wait = std::make_shared<Wait>();
  auto answer = wait->answer.get_future();
  OnWindowThread([this, wait, alive = alive_] {
    auto mains = *alive ? MainWindows() : std::vector<std::string>();
    if (mains.empty()) return wait->answer.set_value(CrashAnswer::NoWindow);
    GtkWidget* owner = Window(mains.front());
    if (!gtk_widget_get_visible(owner)) {
      bool hidden = main_window_hidden_.exchange(false);
      if (hidden) gtk_widget_show(owner);
    }
    gtk_window_deiconify(GTK_WINDOW(owner));
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(owner), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                            "%s", "Velmo stopped");
    gtk_window_set_title(GTK_WINDOW(box), "Velmo stopped");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s",
                                             "Your notes are safe. Anything unsaved is still on screen.");
    gtk_dialog_add_button(GTK_DIALOG(box), "Restart", 1);
    gtk_dialog_add_button(GTK_DIALOG(box), "Exit", 2);
    gtk_dialog_set_default_response(GTK_DIALOG(box), 1);
    auto* held = new std::shared_ptr<Wait>(wait);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(p));
                       (*w)->answer.set_value(response == 1   ? CrashAnswer::Restart
                                              : response == 2 ? CrashAnswer::Exit
                                                              : CrashAnswer::Closed);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     held);
    gtk_widget_show_all(box);
  });
  return answer.get();
}

std::optional<fs::path> Windows::ChooseFolder(const std::string& label, const std::string& title, const fs::path& start) {
  if (folder_chooser) return folder_chooser(title, start);
  struct Wait {
    std::promise<std::optional<fs::path>> answer;
    GtkFileChooserNative* dialog = nullptr;
  };
  auto wait = std::make_shared<Wait>();
  auto answer = wait->answer.get_future();
  OnWindowThread([this, label, title, start, wait, alive = alive_] {
    GtkWindow* owner = *alive && Window(label) ? GTK_WINDOW(Window(label)) : nullptr;
    wait->dialog = gtk_file_chooser_native_new(title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(wait->dialog), start.c_str());
    auto* held = new std::shared_ptr<Wait>(wait);
    g_signal_connect(wait->dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(p));
                       std::optional<fs::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // Only a local path counts; a remote location gives none.
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           chosen = fs::path(f);
                           g_free(f);
                         }
                       }
                       (*w)->answer.set_value(std::move(chosen));
                       g_object_unref(d);
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(wait->dialog));
  });
  return answer.get();
}

bool Windows::UnsavedTypingAllows(const std::vector<std::string>& labels, std::string_view title, std::string_view message,
                                  std::string_view button, bool quick) {
  // Only pages of the server can hold typing; the shell's own page holds none.
  std::vector<std::string> asked;
  if (quick)
    for (std::string q : {"quick-sort", "quick-entry"})
      if (OnWindowThreadWait(alive_, [this, &q] { return Window(q) && gtk_widget_get_visible(Window(q)); })) asked.push_back(q);
  for (const auto& label : labels)
    if (!IsAppOrigin(PageOf(label))) asked.push_back(label);
  {
    std::lock_guard lock(shell_.origin_mu);
    if (!shell_.server_origin && asked.empty()) return true;
  }
  if (typing_check_running_.exchange(true)) return false;
  std::optional<std::string> holder;
  for (const auto& label : asked)
    if (PageHoldsTyping(label)) {
      holder = label;
      break;
    }
  bool proceed = true;
  if (holder) {
    // The question stands on the window whose page holds the typing; for
    // a quick window's, on the first window asked about or a main window.
    std::string on = *holder;
    if (on == "quick-sort" || on == "quick-entry") {
      auto mains = MainWindows();
      on = !labels.empty() ? labels.front() : !mains.empty() ? mains.front() : on;
    }
    std::promise<bool> choice;
    auto chosen = choice.get_future();
    std::string t(title), m(message), b(button);
    OnWindowThread([this, on, t, m, b, &choice, alive = alive_] {
      GtkWidget* owner = *alive ? Window(on) : nullptr;
      if (owner) {
        gtk_window_deiconify(GTK_WINDOW(owner));
        gtk_window_present(GTK_WINDOW(owner));
      }
      GtkWidget* box = gtk_message_dialog_new(owner ? GTK_WINDOW(owner) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                              GTK_BUTTONS_NONE, "%s", t.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", m.c_str());
      gtk_dialog_add_button(GTK_DIALOG(box), "Keep editing", 1);
      gtk_dialog_add_button(GTK_DIALOG(box), b.c_str(), 2);
      gtk_dialog_set_default_response(GTK_DIALOG(box), 1);
      g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                         static_cast<std::promise<bool>*>(p)->set_value(response == 2);
                         gtk_widget_destroy(GTK_WIDGET(d));
                       }),
                       &choice);
      gtk_widget_show_all(box);
    });
    proceed = chosen.get();
  }
  typing_check_running_ = false;
  return proceed;
}

void Windows::ClosePrompt(const std::string& label) {
  std::lock_guard prompt(close_prompt_mu_);
  bool open = OnWindowThreadWait(alive_, [this, &label] { return Window(label) && !closing_windows_.contains(label); });
  if (!open || shell_.quitting.load() || shell_.exiting.load()) return;
  // Closing the last main window asks to exit; the window stays unless the shell exits.
  if (MainWindows().size() <= 1) return ExitPrompt();
  if (UnsavedTypingAllows({label}, "Close window?", "Something you typed in this window hasn't been saved yet.",
                          "Close anyway", false))
    OnWindowThreadWait(alive_, [this, &label] { CloseUnprompted(label); });
}

void Windows::Reload(const std::string& label) {
  // Asks first, on a task of its own: the command does not wait for it.
  std::thread([this, label, alive = alive_] {
    if (!*alive || !UnsavedTypingAllows({label}, "Reload anyway?", "Something you typed hasn't been saved yet.",
                                        "Reload anyway", false))
      return;
    OnWindowThread([this, label, alive] {
      if (!*alive) return;
      auto* v = View(label);
      if (!v) return;
      webkit_web_view_reload(v);
    });
  }).detach();
}

void Windows::ExitPrompt() {
  std::thread([this, alive = alive_] {
    if (!*alive || shell_.updating) return;
    if (!UnsavedTypingAllows(MainWindows(), "Exit Velmo?", "Something you typed hasn't been saved yet.", "Exit anyway",
                             false))
      return;
    OnWindowThreadWait(alive, [this] {
      SaveMainWindowState();
      SaveHelpWindowSize();
    });
    // A downloaded update goes in on the way out; the new program is not
    // started.
    if (shell_.updater) shell_.updater->InstallOnExit([this] { WaitForServerAtExit(shell_); });
    shell_.quitting = true;
    shell_.exiting = true;
    Exit();
  }).detach();
}

}  // namespace velmo::desktop
