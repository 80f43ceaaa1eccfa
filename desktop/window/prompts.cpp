// The prompts and dialogs: the question after a server crash, the folder
// chooser, the question about unsaved typing and the closes, reloads and
// exits that ask it first.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "desktop/lifecycle.hpp"
#include "desktop/pages.hpp"
#include "desktop/selfupdate.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

namespace {

enum class TwoChoice { First, Second, None };

// Asks the owner a two-button question in a modal warning box on `owner`:
// the warning icon, the title (also the box's own), the message, and the
// buttons `first` and `second` in that order. `answered` is told once
// which was pressed (a label pressed counts as the first one that bears
// it), or none when the box was dismissed or can't be shown.
void AskTwoChoices(GtkWidget* owner, const std::string& title, const std::string& message, const std::string& first,
                   const std::string& second, std::function<void(TwoChoice)> answered) {
  if (!owner) return answered(TwoChoice::None);
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(owner), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                          title.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message.c_str());
  // GTK's message box draws no icon of its own: the theme's warning icon
  // goes where the box keeps one, before its texts.
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_halign(icon, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  GtkWidget* row = gtk_widget_get_parent(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box)));
  gtk_container_add(GTK_CONTAINER(row), icon);
  gtk_box_reorder_child(GTK_BOX(row), icon, 0);
  gtk_dialog_add_button(GTK_DIALOG(box), first.c_str(), 1);
  gtk_dialog_add_button(GTK_DIALOG(box), second.c_str(), 2);
  gtk_dialog_set_default_response(GTK_DIALOG(box), 1);
  struct Asked {
    std::function<void(TwoChoice)> answered;
    bool same_labels;
  };
  g_signal_connect_data(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                          auto* asked = static_cast<Asked*>(p);
                          TwoChoice choice = response == 1   ? TwoChoice::First
                                             : response == 2 ? (asked->same_labels ? TwoChoice::First : TwoChoice::Second)
                                                             : TwoChoice::None;
                          if (auto answered = std::exchange(asked->answered, nullptr)) answered(choice);
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        new Asked{std::move(answered), first == second},
                        +[](gpointer p, GClosure*) {
                          // A box that went without an answer answers none.
                          std::unique_ptr<Asked> asked(static_cast<Asked*>(p));
                          if (asked->answered) asked->answered(TwoChoice::None);
                        },
                        GConnectFlags(0));
  gtk_widget_show_all(box);
}

}  // namespace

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
    AskTwoChoices(owner, "Velmo stopped", "Your notes are safe. Anything unsaved is still on screen.", "Restart", "Exit",
                  [wait](TwoChoice choice) {
                    wait->answer.set_value(choice == TwoChoice::First    ? CrashAnswer::Restart
                                           : choice == TwoChoice::Second ? CrashAnswer::Exit
                                                                         : CrashAnswer::Closed);
                  });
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
      // A window gone meanwhile can't carry the box: the owner keeps editing.
      GtkWidget* owner = *alive ? Window(on) : nullptr;
      if (owner) {
        gtk_window_deiconify(GTK_WINDOW(owner));
        gtk_window_present(GTK_WINDOW(owner));
      }
      AskTwoChoices(owner, t, m, "Keep editing", b,
                    [&choice](TwoChoice answer) { choice.set_value(answer == TwoChoice::Second); });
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
