/*
 * Builds the HTML of the sign-in, recovery, two-factor and setup pages as one string, without a
 * template engine. renderHTML fills in the defaults of a Page, writes the head, and then follows
 * one of two layouts: onboarding, or a column whose content body() picks by page name. Both are
 * made of the same small writers, which append to a shared markup object that escapes text and
 * attribute values. Errors such as an unknown icon travel up as a Status, and render sends nothing
 * until the whole page has been built.
 */
#include "auth/internal.hpp"
#include "base/embed.hpp"
#include "base/encoding.hpp"
#include "web/html.hpp"

// Provides embed::auth_files(), the tree that asset() searches.
VELMO_EMBEDDED_TREE(auth_files)

namespace velmo::auth {

namespace {

// The icon's name, the classes of the box around the callout, and the classes that colour the
// icon.
struct tone {
  std::string_view icon, box, iconClass;
};
// Built on the first call and shared after that. callout() looks a tone up with at(), which throws
// for a key that isn't here, so a new tone must be added before it is used.
const std::map<std::string, tone, std::less<>>& tones() {
  static const std::map<std::string, tone, std::less<>> m{
      {"neutral", {"info", "border-line bg-fill", "text-fg-muted"}},
      {"info", {"info", "border-info-border bg-info-soft", "text-info-text"}},
      {"success", {"circle-check", "border-success-border bg-success-soft", "text-success-text"}},
      {"warning", {"triangle-alert", "border-warning-border bg-warning-soft", "text-warning-text"}},
      {"danger", {"circle-alert", "border-danger-border bg-danger-soft", "text-danger-text"}},
  };
  return m;
}

struct message {
  std::string_view tone, title, text;
};
// The texts behind messageCallout, by key. Each tone must be a key of tones(), and the keys
// too_many_failures and too_many_codes are also compared by name in formOpen, which adds the
// recovery command.
const std::map<std::string, message, std::less<>>& messages() {
  static const std::map<std::string, message, std::less<>> m{
      {"rate_limited", {"warning", "Too many attempts", "Wait a minute, and then try again."}},
      {"wrong_password",
       {"danger", "That username and password don't match.", "Check your username and password, and try again."}},
      {"fix_fields",
       {"danger", "Check the highlighted fields", "Type your password again too, because Velmo doesn't keep it."}},
      {"fix_name", {"danger", "Check your name", "Fix the highlighted field, and then continue."}},
      {"too_many_failures",
       {"warning", "Too many failed sign-ins", "Try again in 15 minutes, or set a new password with the command below."}},
      {"wrong_code", {"danger", "That code didn't work", "Type the newest code from your authenticator app."}},
      {"too_many_codes",
       {"warning", "Too many wrong codes", "Try again in 15 minutes, or set a new password with the command below."}},
  };
  return m;
}

// The id is what the page's elements and the form's errors go by, and it can differ from the key
// under which the definition is found.
struct fieldDef {
  std::string_view id, label, hint;
};
// new_password and password share the id "password", so an error stored under "password" reaches
// whichever of the two the page shows.
const std::map<std::string, fieldDef, std::less<>>& fields() {
  static const std::map<std::string, fieldDef, std::less<>> m{
      {"owner_name",
       {"owner_name", "What\u2019s your name?",
        "Your full name is best. Velmo uses it for you in notes, people and meetings."}},
      {"username", {"username", "Username", ""}},
      {"password", {"password", "Password", ""}},
      {"new_password", {"password", "New password", "Use at least 8 characters."}},
      {"password_confirmation", {"password_confirmation", "Confirm new password", ""}},
      {"code", {"code", "Code", ""}},
  };
  return m;
}

// The trailing space matters: ControlClasses appends the border classes directly after it.
constexpr std::string_view kInputClasses =
    "block w-full rounded-lg border bg-surface px-3 text-body text-fg shadow-xs transition-colors "
    "placeholder:text-fg-subtle focus:border-focus focus:outline-2 focus:outline-offset-0 focus:outline-focus "
    "disabled:cursor-not-allowed disabled:bg-fill disabled:text-fg-muted ";
constexpr std::string_view kInputError = "border-danger focus:border-danger focus:outline-danger";
constexpr std::string_view kInputNormal = "border-line-strong";
constexpr std::string_view kButtonOnboarding =
    "inline-flex shrink-0 items-center justify-center whitespace-nowrap rounded-lg font-semibold select-none "
    "transition-colors duration-150 bg-primary text-on-primary shadow-xs hover:bg-primary-hover h-11 gap-2 px-5 "
    "text-body";
// The button of the column layout: the onboarding button made full width, with a disabled look.
const std::string kButton = std::string(kButtonOnboarding) + " w-full disabled:cursor-not-allowed disabled:opacity-50";
constexpr std::string_view kInlineLink =
    "rounded-sm transition-colors text-primary-text underline decoration-primary-text/40 underline-offset-2 "
    "hover:decoration-current";
constexpr std::string_view kMutedLink = "rounded-sm text-fg-muted underline-offset-2 hover:text-fg hover:underline";
constexpr std::string_view kCodeBlock =
    "block select-all wrap-break-word whitespace-pre-wrap rounded-lg border border-line bg-fill px-3 py-2 font-mono "
    "text-ui text-fg";

// One field of a page, with the form's errors and focus.
struct field {
  std::string ID, Label, Hint;
  bool Optional = false;
  std::vector<std::string> Errors;
  bool Focus = false;

  // The accessibility attributes, as name-value pairs.
  std::vector<std::pair<std::string, std::string>> Aria() const {
    // With a hint and an error, the field "code" is described by "code_hint code_error". These ids
    // must match the ones that textField and errorsOf write, or the description points at nothing.
    std::vector<std::pair<std::string, std::string>> out;
    if (!Errors.empty()) out.emplace_back("aria-invalid", "true");
    if (!Hint.empty() || !Errors.empty()) {
      std::string ids;
      if (!Hint.empty()) ids = ID + "_hint";
      if (!Errors.empty()) ids += (ids.empty() ? "" : " ") + ID + "_error";
      out.emplace_back("aria-describedby", ids);
    }
    if (Focus) out.emplace_back("autofocus", "autofocus");
    return out;
  }
  std::string ControlClasses(std::string_view extra) const {
    return std::string(kInputClasses) + std::string(Errors.empty() ? kInputNormal : kInputError) + " " +
           std::string(extra);
  }
};

// Joins a field's fixed wording with the state of this form. An unknown name gives an empty field
// instead of an error.
field fieldOf(const Page& p, std::string_view name) {
  auto it = fields().find(name);
  if (it == fields().end()) return {};
  field f{std::string(it->second.id), std::string(it->second.label), std::string(it->second.hint)};
  // Looked up by id and not by the name passed in, as is the focus below.
  if (auto e = p.Form.Errors.find(f.ID); e != p.Form.Errors.end()) f.Errors = e->second;
  f.Focus = p.Form.Focus == f.ID;
  return f;
}

// Writes HTML with every value escaped for its place; raw() takes trusted
// markup (the icons, the footer).
class markup {
 public:
  using attrs = std::vector<std::pair<std::string_view, std::string_view>>;
  // Escapes the attribute values but writes the tag and attribute names as they are, so names must
  // come from the code and not from input.
  markup& open(std::string_view tag, const attrs& a = {}) {
    out_ += '<';
    out_ += tag;
    attributes(a);
    out_ += '>';
    return *this;
  }
  markup& close(std::string_view tag) {
    out_ += "</";
    out_ += tag;
    out_ += '>';
    return *this;
  }
  // For elements without a closing tag, such as input and meta; the output is the same as open(),
  // and the name marks that no close() follows.
  markup& empty(std::string_view tag, const attrs& a = {}) { return open(tag, a); }
  markup& text(std::string_view t) {
    web::EscapeText(out_, t);
    return *this;
  }
  markup& element(std::string_view tag, const attrs& a, std::string_view t) { return open(tag, a).text(t).close(tag); }
  markup& raw(std::string_view html) {
    out_ += html;
    return *this;
  }
  // Gives access to the buffer itself, so that the finished page can be moved out without a copy.
  std::string& str() { return out_; }

 private:
  void attributes(const attrs& a) {
    for (const auto& [name, value] : a) {
      out_ += ' ';
      out_ += name;
      out_ += "=\"";
      web::EscapeAttr(out_, value);
      out_ += '"';
    }
  }
  std::string out_;
};

Status iconInto(markup& h, std::string_view name, std::string_view size, std::string_view classes) {
  h.raw(TRY(icon(name, size, classes)));
  return {};
}

// Draws a message box. The role is left out when empty, as are the title and the message, so a
// flash with text alone gets a single paragraph.
Status callout(markup& h, const Callout& c) {
  const tone& t = tones().at(c.Tone);
  std::string cls = "auth-callout flex gap-3 rounded-lg border p-3 " + std::string(t.box) + (c.Classes.empty() ? "" : " " + c.Classes);
  markup::attrs a{{"class", cls}};
  if (!c.Role.empty()) a.emplace_back("role", c.Role);
  h.open("div", a);
  TRY(iconInto(h, t.icon, "md", t.iconClass));
  h.open("div");
  if (!c.Title.empty()) h.element("p", {{"class", "font-semibold"}}, c.Title);
  if (!c.Message.empty()) h.element("p", {}, c.Message);
  h.close("div").close("div");
  return {};
}

// Writes nothing for a field without errors, which matches Aria() leaving out the error's id in
// that case.
Status errorsOf(markup& h, const field& f) {
  if (f.Errors.empty()) return {};
  std::string id = f.ID + "_error";
  h.open("div", {{"id", id}, {"class", "auth-error text-ui text-danger-text"}});
  for (const auto& e : f.Errors) {
    h.open("p", {{"class", "auth-error flex items-center gap-1"}});
    TRY(iconInto(h, "circle-alert", "sm", ""));
    h.text(e).close("p");
  }
  h.close("div");
  return {};
}

// body() and onboarding() fill this by position, so moving a member or adding one in the middle
// changes what their values mean.
struct textInput {
  field Field;
  std::string Type, Name, Value, Autocomplete;
  int MaxLength = 0;
  std::string Extra = "h-10";
  std::string InputMode;
  std::string DescribedBy;  // replaces the field's own description
};

// Writes a whole field: label, hint, input and errors, in that order. The attributes are gathered
// first because several depend on the type of input.
Status textField(markup& h, const textInput& in) {
  const field& f = in.Field;
  h.open("div", {{"class", "auth-field"}});
  h.open("label", {{"for", f.ID}, {"class", "font-medium"}}).text(f.Label);
  if (f.Optional) h.element("span", {{"class", "auth-hint"}}, " Optional");
  h.close("label");
  if (!f.Hint.empty()) h.element("p", {{"id", f.ID + "_hint"}, {"class", "auth-hint text-ui text-fg-muted"}}, f.Hint);
  // Kept in a variable because the attribute list refers to its characters until the input is
  // written.
  std::string maxLength = std::to_string(in.MaxLength);
  std::string classes = f.ControlClasses(in.Extra);
  markup::attrs a{{"type", in.Type}, {"name", in.Name}, {"id", f.ID}};
  // A password is not written back into the page, so it has to be typed again after an error.
  if (in.Type != "password") a.emplace_back("value", in.Value);
  a.emplace_back("required", "required");
  a.emplace_back("autocomplete", in.Autocomplete);
  // Zero means no limit, as the password field of the sign-in page uses.
  if (in.MaxLength) a.emplace_back("maxlength", maxLength);
  // Phones would otherwise capitalize or correct these values as they are typed.
  if (in.Autocomplete == "username" || in.Autocomplete == "one-time-code") {
    a.emplace_back("autocapitalize", "none");
    a.emplace_back("autocorrect", "off");
    a.emplace_back("spellcheck", "false");
  }
  if (!in.InputMode.empty()) a.emplace_back("inputmode", in.InputMode);
  // Must stay a named variable: the list below keeps views of its strings.
  auto aria = f.Aria();
  for (const auto& [k, v] : aria) {
    // Skipped because an element can have one aria-describedby, and the caller's own is added
    // after the loop.
    if (k == "aria-describedby" && !in.DescribedBy.empty()) continue;
    a.emplace_back(k, v);
  }
  if (!in.DescribedBy.empty()) a.emplace_back("aria-describedby", in.DescribedBy);
  a.emplace_back("class", classes);
  h.empty("input", a);
  TRY(errorsOf(h, f));
  h.close("div");
  return {};
}

void hidden(markup& h, std::string_view name, std::string_view value) {
  h.empty("input", {{"type", "hidden"}, {"name", name}, {"value", value}});
}

// A browser sends nothing for an unchecked box, so a hidden "0" of the same name goes first.
// Checked, the form posts "0" and then "1", and a reader that takes the last value, as lastValue
// does, gets the box's real state.
void checkbox(markup& h, std::string_view name, bool checked, std::string_view label, std::string_view hint) {
  hidden(h, name, "0");
  h.open("div", {{"class", "auth-check"}});
  markup::attrs a{{"type", "checkbox"}, {"name", name}, {"id", name}, {"value", "1"}};
  std::string hintID = std::string(name) + "_hint";
  if (!hint.empty()) a.emplace_back("aria-describedby", hintID);
  if (checked) a.emplace_back("checked", "checked");
  h.empty("input", a);
  h.open("div").element("label", {{"for", name}, {"class", "font-medium"}}, label);
  if (!hint.empty()) h.element("p", {{"id", hintID}, {"class", "auth-hint text-ui text-fg-muted"}}, hint);
  h.close("div").close("div");
}

// Only the hint depends on the page: with two-factor authentication it also promises that no code
// is needed.
void rememberDevice(markup& h, const Page& p) {
  std::string hint = p.Page_ == "two_factor" ? "Stay signed in on this device for 30 days, without entering a code."
                                             : "Stay signed in here for 30 days.";
  checkbox(h, "remember_device", p.Form.Remember, "Remember this device", hint + " Leave this off on a shared computer.");
}

// Leaves the form element open; the caller adds the fields and closes it.
Status formOpen(markup& h, const Page& p) {
  h.open("form", {{"method", "post"}, {"action", p.Form.URL}, {"class", "grid gap-4"}});
  hidden(h, "authenticity_token", p.CSRF);
  if (p.Form.Error) {
    // The two-factor page's code field refers to this id as its description.
    h.open("div", {{"id", "form_error"}});
    TRY(callout(h, *p.Form.Error));
    // These messages tell the reader to use "the command below", so the command has to follow
    // them.
    if (p.Form.ErrorKey == "too_many_failures" || p.Form.ErrorKey == "too_many_codes")
      h.element("code", {{"class", std::string(kCodeBlock) + " auth-code"}}, "velmo recovery-url");
    h.close("div");
  }
  return {};
}

// Writes the submit button alone. The caller closes the form, as onboarding() still has the form
// open around its other parts.
Status formClose(markup& h, const Page& p, bool arrow = false) {
  h.open("button", {{"type", "submit"}, {"class", p.Form.ButtonClasses}}).text(p.Form.SubmitLabel);
  if (arrow) TRY(iconInto(h, "arrow-right", "md", ""));
  h.close("button");
  return {};
}

void brand(markup& h, int size) {
  std::string px = std::to_string(size);
  h.open("div", {{"class", "auth-brand flex items-center gap-2"}});
  h.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\" width=\"" + px + "\" height=\"" + px +
        "\" aria-hidden=\"true\" focusable=\"false\"><rect width=\"32\" height=\"32\" rx=\"8\" fill=\"currentColor\" "
        "opacity=\".14\"/><path d=\"M9 10l7 13 7-13\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"3\" "
        "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>");
  // The styled lower-case name is hidden from screen readers, which get the capitalized one on the
  // next line.
  h.element("span", {{"aria-hidden", "true"}, {"class", "text-lg font-bold"}}, "velmo");
  h.element("span", {{"class", "sr-only"}}, "Velmo");
  h.close("div");
}

// Writes everything up to the end of the head and leaves html open; each layout closes it.
// Appearance settings become data attributes on the root, and an empty one is left out, except the
// accent, which renderHTML has already filled in.
void head(markup& h, const Page& p) {
  web::Appearance a = p.Appearance;
  markup::attrs root{{"lang", "en"}, {"data-accent", a.Accent}};
  if (!a.Theme.empty()) root.emplace_back("data-theme", a.Theme);
  if (!a.CodeTheme.empty()) root.emplace_back("data-code-theme", a.CodeTheme);
  if (!a.TextSize.empty()) root.emplace_back("data-text-size", a.TextSize);
  h.raw("<!DOCTYPE html>").open("html", root).open("head");
  h.empty("meta", {{"charset", "utf-8"}});
  h.element("title", {}, p.Title);
  h.empty("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  h.empty("meta", {{"name", "application-name"}, {"content", "Velmo"}});
  h.empty("meta", {{"name", "apple-mobile-web-app-capable"}, {"content", "yes"}});
  h.empty("meta", {{"name", "mobile-web-app-capable"}, {"content", "yes"}});
  h.empty("meta", {{"name", "csrf-param"}, {"content", "authenticity_token"}});
  // Lets scripts read the same token that the forms post as authenticity_token.
  h.empty("meta", {{"name", "csrf-token"}, {"content", p.CSRF}});
  h.empty("link", {{"rel", "icon"}, {"href", "/icon.png"}, {"type", "image/png"}});
  h.empty("link", {{"rel", "icon"}, {"href", "/icon.svg"}, {"type", "image/svg+xml"}});
  h.empty("link", {{"rel", "apple-touch-icon"}, {"href", "/apple-touch-icon.png"}});
  h.empty("link", {{"rel", "stylesheet"}, {"href", "/assets/application.css"}});
  h.empty("link", {{"rel", "stylesheet"}, {"href", "/assets/auth.css"}});
  h.open("script", {{"type", "module"}, {"src", "/assets/auth.js"}}).close("script");
  h.close("head");
}

// Writes the content of a column page by its name. Any name not listed ends in the last branch,
// the sign-in form.
Status body(markup& h, const Page& p) {
  const std::string& which = p.Page_;
  if (which == "recovery") {
    TRY(formOpen(h, p));
    hidden(h, "token", p.Token);
    // Not visible, but it gives password managers the username that the new password belongs to.
    h.empty("input", {{"type", "text"},
                      {"name", "username"},
                      {"value", p.Form.Username},
                      {"autocomplete", "username"},
                      {"hidden", "hidden"},
                      {"aria-hidden", "true"}});
    // The field is looked up as new_password but posted as password. The last value is the maximum
    // length in characters.
    TRY(textField(h, {fieldOf(p, "new_password"), "password", "password", "", "new-password", 200}));
    TRY(textField(h, {fieldOf(p, "password_confirmation"), "password", "password_confirmation", "", "new-password", 200}));
    TRY(formClose(h, p));
    h.close("form");
  } else if (which == "recovery_invalid") {
    if (p.Form.Error) TRY(callout(h, *p.Form.Error));
    h.element("p", {}, "To get a new link, run this on the server:");
    h.element("code", {{"class", std::string(kCodeBlock) + " auth-code"}}, p.Command);
    h.open("p", {{"class", "mt-4"}}).text("Still know your password? ");
    h.element("a", {{"href", "/session/new"}, {"class", kInlineLink}}, "Go to sign in").close("p");
  } else if (which == "setup_locked") {
    h.element("p", {},
              "Look in the server's log for the line with the setup link, and open that link. Restarting the "
              "server prints a new link.");
  } else if (which == "two_factor") {
    TRY(formOpen(h, p));
    // Nine characters leave room for a code typed with spaces or a dash, as codes are six digits
    // or a little longer.
    textInput code{fieldOf(p, "code"), "text", "code", "", "one-time-code", 9, "h-10 tabular-nums tracking-widest",
                   "numeric"};
    // The element form_error exists only when formOpen had an error to show, so the reference is
    // set under the same condition.
    if (p.Form.Error) code.DescribedBy = "form_error";
    TRY(textField(h, code));
    rememberDevice(h, p);
    TRY(formClose(h, p));
    h.close("form");
    h.open("p", {{"class", "auth-footer"}});
    h.element("a", {{"href", "/session/new"}, {"class", kMutedLink}}, "Back to sign-in").close("p");
  } else if (which == "signed_out") {
    if (p.Form.Error)
      TRY(callout(h, *p.Form.Error));
    else
      h.element("p", {}, "Velmo signs you in each time it opens.");
  } else {
    TRY(formOpen(h, p));
    TRY(textField(h, {fieldOf(p, "username"), "text", "username", p.Form.Username, "username", 50}));
    TRY(textField(h, {fieldOf(p, "password"), "password", "password", "", "current-password", 0}));
    rememberDevice(h, p);
    TRY(formClose(h, p));
    h.close("form");
  }
  return {};
}

// Asking comes before forcing: a page with both flags shows the checkbox. With neither flag
// nothing is written.
void errorReports(markup& h, const Page& p) {
  constexpr std::string_view hint =
      "When something goes wrong, Velmo can send the error to our team so we know exactly what happened and can get "
      "it fixed. We don't send any of your personal data.";
  if (p.AskReports) {
    checkbox(h, "error_reports", p.Form.ErrorReports, "Send error reports", hint);
  } else if (p.ReportsForced) {
    h.open("div", {{"class", "auth-check"}});
    h.element("p", {{"class", "font-medium"}}, "Beta releases always send error reports.");
    h.element("p", {{"class", "auth-hint text-ui text-fg-muted"}}, hint);
    h.close("div");
  }
}

// Writes its own form tag instead of calling formOpen, because the form wraps the whole layout:
// the button sits in a bar outside main and must still submit the fields. It also closes the html
// element that head() opened.
Status onboarding(markup& h, const Page& p) {
  h.open("body", {{"class", "auth"}});
  h.open("form", {{"method", "post"}, {"action", p.Form.URL}, {"class", "auth-onboarding"}});
  hidden(h, "authenticity_token", p.CSRF);
  if (!p.Token.empty()) hidden(h, "token", p.Token);
  h.open("aside", {{"class", "auth-steps hidden lg:block"}});
  brand(h, 28);
  h.open("ol", {{"aria-label", "Setting up Velmo"}});
  for (std::size_t i = 0; i < p.Steps.size(); ++i) {
    markup::attrs a;
    // The first step is marked as current whatever the page, and the label "Step 1 of" below
    // follows the same rule.
    if (i == 0) a.emplace_back("aria-current", "step");
    h.open("li", a).text(std::to_string(i + 1) + ". " + p.Steps[i]).close("li");
  }
  h.close("ol").close("aside");
  h.open("main", {{"id", "main"}});
  brand(h, 48);
  h.element("h1", {{"class", "text-2xl font-semibold"}}, p.Heading);
  if (!p.Description.empty()) h.element("p", {{"class", "text-fg-muted"}}, p.Description);
  for (const auto& c : p.Flash) TRY(callout(h, c));
  if (p.Form.Error) {
    h.open("div", {{"id", "form_error"}});
    TRY(callout(h, *p.Form.Error));
    h.close("div");
  }
  // Other onboarding pages get the heading, the messages and the button, without any fields.
  if (p.Page_ == "setup") {
    TRY(textField(h, {fieldOf(p, "owner_name"), "text", "owner[name]", p.Form.Name, "name", 100}));
    hidden(h, "owner[time_zone]", "");
    errorReports(h, p);
  }
  h.close("main");
  h.open("div", {{"class", "auth-bar"}});
  std::string steps = "Step 1 of " + std::to_string(p.Steps.size());
  h.open("div", {{"class", "lg:hidden"}, {"aria-label", steps}});
  // Four steps are drawn as one filled dot and three empty ones. The dots are hidden from screen
  // readers, which have the label above.
  for (std::size_t i = 0; i < p.Steps.size(); ++i) h.element("span", {{"aria-hidden", "true"}}, i == 0 ? "\u25CF" : "\u25CB");
  h.close("div");
  TRY(formClose(h, p, true));
  h.close("div");
  h.close("form").close("body").close("html");
  return {};
}

}  // namespace

// The view points into the embedded data, so nothing is copied here. An unknown name gives no
// value.
std::optional<std::string_view> asset(std::string_view name) {
  const embed::File* f = embed::auth_files().Find(name);
  if (!f) return std::nullopt;
  return f->data;
}

// Wraps a stored drawing, which holds just the inner shapes, in an svg element with the shared
// stroke settings. The caller's classes and the name are escaped, but the drawing is inserted as
// it is.
Result<std::string> icon(std::string_view name, std::string_view size, std::string_view classes) {
  auto drawing = asset("icons/" + std::string(name) + ".svg");
  if (!drawing) return Fail(Errorf("icon {}: no such icon", QuoteText(name)));
  static const std::map<std::string, std::string, std::less<>> sizes{
      {"xs", "size-3"}, {"sm", "size-4"}, {"md", "size-5"}, {"lg", "size-6"}, {"xl", "size-8"}};
  // An unknown size isn't an error: the icon simply gets no size class.
  auto it = sizes.find(size);
  std::string cls = "shrink-0 " + (it == sizes.end() ? std::string() : it->second) + " " + std::string(classes);
  // With no extra classes "shrink-0 size-4 " would end in a space, which is cut here. The view
  // refers to cls, which must outlive it.
  std::string_view trimmed = trim(cls);
  std::string out =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" fill=\"none\" "
      "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
      "focusable=\"false\" class=\"";
  web::EscapeAttr(out, trimmed);
  out += "\" data-icon=\"";
  web::EscapeAttr(out, name);
  out += "\" aria-hidden=\"true\">";
  out += trim(*drawing);
  out += "</svg>";
  return out;
}

// Takes the tone and title from the key but the text from the caller. The key must exist, as at()
// throws for an unknown one.
Callout messageCalloutWith(std::string_view key, std::string_view text) {
  const message& m = messages().at(std::string(key));
  return Callout{std::string(m.tone), std::string(m.title), std::string(text), "alert", ""};
}

Callout messageCallout(std::string_view key) { return messageCalloutWith(key, messages().at(std::string(key)).text); }

std::vector<Callout> flash(const Service& s, http::ResponseWriter& w, const http::Request& r) {
  std::string v = s.takeCookie(w, r, "flash");
  // The cookie holds "tone|text" and is split at the first bar, so "info|a|b" gives the tone
  // "info" and the text "a|b". Without a bar there is no message.
  auto bar = v.find('|');
  if (bar == std::string::npos) return {};
  std::string t = v.substr(0, bar), text = v.substr(bar + 1);
  // The value came from the browser, so an unknown tone is dropped here, before callout() would
  // throw on it.
  if (text.empty() || !tones().contains(t)) return {};
  // A danger message interrupts a screen reader as an alert; the others are announced politely as
  // a status.
  return {Callout{t, "", text, t == "danger" ? "alert" : "status", ""}};
}

// Has the signature that formErrors expects for its wording argument. An empty result makes the
// message stand without a field name in front.
std::string fieldNames(std::string_view field) {
  if (field == "password") return "";  // worded by the caller's label
  if (field == "password_confirmation") return "";
  return valid::Humanize(field);
}

// Turns validation errors into the form's state. The order of `names` matters, since the first one
// with an error takes the focus unless the form already has one. Names left out of the list aren't
// shown.
void formErrors(Form& f, const valid::Error& errs, std::string_view prefix, std::initializer_list<std::string_view> names,
                std::string (*wording)(std::string_view)) {
  f.Errors.clear();
  for (std::string_view name : names) {
    auto it = errs.Details.find(std::string(name));
    if (it == errs.Details.end() || it->second.empty()) continue;
    // With the prefix "owner_" the error of "name" is stored under "owner_name", the id by which
    // fieldOf finds it.
    std::string key = std::string(prefix) + std::string(name);
    std::string words = wording ? wording(name) : name == "password_confirmation" ? "" : valid::Humanize(name);
    for (const auto& m : it->second) {
      // The error "can't be blank" of username becomes "Username can't be blank", while errors of
      // "base" concern the whole form and keep their own words.
      std::string full = name == "base" || words.empty() ? m : words + " " + m;
      f.Errors[key].push_back(std::string(trim(full)));
    }
    if (f.Focus.empty()) f.Focus = key;
  }
  // Passwords aren't sent back to the page, so both must be typed again and the focus starts at
  // the first of them. The same field is used when no listed name had an error.
  if (f.Focus == std::string(prefix) + "password_confirmation" || f.Focus.empty()) f.Focus = std::string(prefix) + "password";
  f.Error = messageCallout("fix_fields");
  f.ErrorKey = "fix_fields";
}

// Takes the page by value because it changes its own copy: the button's classes and the appearance
// are filled in here for the writers below.
Result<std::string> renderHTML(Page p) {
  if (p.Layout == "onboarding")
    p.Form.ButtonClasses = std::string(kButtonOnboarding);
  else
    p.Form.ButtonClasses = kButton;
  p.Appearance = p.Appearance.Attrs();
  // head() writes the accent even when it is empty, so it needs a default.
  if (p.Appearance.Accent.empty()) p.Appearance.Accent = "iris";
  markup h;
  head(h, p);
  if (p.Layout == "onboarding") {
    TRY(onboarding(h, p));
    return std::move(h.str());
  }
  h.open("body", {{"class", "auth"}}).open("main", {{"id", "main"}, {"class", "auth-column"}});
  brand(h, 28);
  h.open("div", {{"class", "auth-card"}});
  if (!p.Icon.empty()) {
    h.open("div", {{"class", "auth-icon bg-primary-soft"}});
    TRY(iconInto(h, p.Icon, "lg", ""));
    h.close("div");
  }
  h.element("h1", {}, p.Heading);
  if (!p.Description.empty()) h.element("p", {{"class", "text-fg-muted"}}, p.Description);
  for (const auto& c : p.Flash) TRY(callout(h, c));
  TRY(body(h, p));
  h.close("div");
  // The footer is markup already and goes in unescaped, so whoever fills it must escape any values
  // in it.
  if (!p.Footer.empty()) h.open("div", {{"class", "auth-footer"}}).raw(p.Footer).close("div");
  h.close("main").close("body").close("html");
  // str() returns a reference to the member, so without the move the whole page would be copied.
  return std::move(h.str());
}

void render(const Service& s, http::ResponseWriter& w, int status, Page p) {
  // Rendered in full before the status goes out, so that a failure can still be answered with a
  // 500 and no half-written page.
  auto html = renderHTML(std::move(p));
  if (!html) {
    s.Log.Error("rendering an auth page", {{"err", html.error()}});
    http::TextError(w, "Something went wrong.", 500);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(*html);
}

}  // namespace velmo::auth
