// The sign-in pages' script: the browser's time zone for the set-up form,
// and one submission per form.
const zone = document.querySelector('input[name="owner[time_zone]"]');
if (zone) {
  try {
    zone.value = Intl.DateTimeFormat().resolvedOptions().timeZone || "";
  } catch {
    zone.value = "";
  }
}
for (const form of document.querySelectorAll("form")) {
  form.addEventListener("submit", () => {
    for (const button of form.querySelectorAll('button[type="submit"]')) {
      button.setAttribute("aria-busy", "true");
    }
  });
}
