// The shell's own page and the server's: a main window taken back to the
// shell page (the others closed, pages holding typing kept), and the
// server origin the windows follow once a window is signed in.
#include <algorithm>
#include <cstdio>

#include "desktop/pages.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

// The origin is stored and granted at once, while the page work is posted to the window thread. A
// refused grant is only logged, and the navigation still goes ahead.
void Windows::AllowServerOrigin(const std::string& label, const std::string& origin, const std::string& address) {
  {
    std::lock_guard lock(shell_.origin_mu);
    shell_.server_origin = origin;
  }
  if (auto granted = perms_.AllowServerOrigin(origin); !granted)
    std::fprintf(stderr, "velmo-desktop: letting %s drag the window: %s\n", origin.c_str(), granted.error().Text().c_str());
  // The strings and the alive flag are copied because this can run after the call has returned;
  // the flag is checked before any member is touched.
  OnWindowThread([this, label, origin, address, alive = alive_] {
    if (!*alive) return;
    ShowPagesOf(origin);
    auto it = views_.find(label);
    if (it == views_.end() || !it->second->view) return;
    Navigate(*it->second, address);
  });
}

void Windows::ShowShellPage() {
  // Pages that still hold typing after a crash keep their windows.
  if (OpenShellPageWindow(std::nullopt, {}, true)) return;
  {
    std::lock_guard lock(shell_.origin_mu);
    shell_.server_origin.reset();
  }
  OnWindowThread([this, alive = alive_] {
    // The call above also returns nothing when a replacement window couldn't be made, so main
    // windows may still exist here, and then no "main" is opened.
    if (!*alive || !MainWindows().empty()) return;
    shell_page_window_ = "main";
    Open("main", AppPageUrl());
  });
}

// The explicit argument picks the overload that doesn't ask pages about typing; a bare
// ShowShellPage() would ask them.
void Windows::BackToShellPage() { ShowShellPage(std::string_view()); }

void Windows::ShowShellPage(std::string_view fragment) { OpenShellPageWindow(std::nullopt, fragment, false); }

// Returns the label of the window chosen for the page, or nullopt when there is no main window or
// a needed new one couldn't be made. `from` counts only if it names a current main window.
std::optional<std::string> Windows::OpenShellPageWindow(const std::optional<std::string>& from, std::string_view fragment,
                                                        bool askPages) {
  auto mains = MainWindows();
  if (mains.empty()) return std::nullopt;
  std::string target = from && std::ranges::find(mains, *from) != mains.end() ? *from : mains.front();
  {
    std::lock_guard lock(shell_.origin_mu);
    shell_.server_origin.reset();
  }
  const std::string address = AppPageUrl(fragment);
  bool fresh = false;
  if (askPages && PageHoldsTyping(target)) {
    // Another window whose page holds nothing takes the page; else a new one.
    std::optional<std::string> free;
    for (const auto& label : mains)
      if (label != target && !PageHoldsTyping(label)) {
        free = label;
        break;
      }
    if (free) {
      target = *free;
    } else {
      // The counter rises before use, so at 4 it gives "main-5".
      std::string label = "main-" + std::to_string(++next_window_number_);
      bool made = OnWindowThreadWait(alive_, [&] {
        shell_page_window_ = label;
        std::optional<WindowState> placed;
        if (Window(target)) placed = CascadedFrom(target);
        return Open(label, address, placed) != nullptr;
      });
      if (!made) {
        std::fputs("velmo-desktop: opening a window for the shell's page: the window couldn't be made\n", stderr);
        return std::nullopt;
      }
      target = label;
      fresh = true;
    }
  }
  std::vector<std::string> closing;
  // With main, main-2 and main-3 open and typing in main and main-3, main-2 becomes the target and
  // nothing closes. Without askPages, main is the target by default and the other two close.
  for (const auto& label : mains)
    if (label != target && (!askPages || !PageHoldsTyping(label))) closing.push_back(label);
  OnWindowThreadWait(alive_, [&] {
    shell_page_window_ = target;
    for (const auto& label : closing) CloseUnprompted(label);
    {
      std::lock_guard lock(shell_.focused_mu);
      shell_.focused_main_window = target;
    }
    auto it = views_.find(target);
    if (it == views_.end() || !it->second->window) return;
    // A fresh window was already opened at this address, so navigating it would load the page
    // twice.
    if (!fresh) {
      gtk_window_deiconify(GTK_WINDOW(it->second->window));
      gtk_widget_show(it->second->window);
      Navigate(*it->second, address);
    }
    gtk_window_present(GTK_WINDOW(it->second->window));
  });
  return target;
}

}  // namespace velmo::desktop
