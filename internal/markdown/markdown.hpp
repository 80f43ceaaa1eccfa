// Markdown and plain text that arrive from outside, turned into HTML for the
// note body format. The output is not yet a stored body: the receiving saver
// sanitises it like any other input (notebody::Parse), which flattens tables
// and drops images.
//
// Markdown is CommonMark with tables, strikethrough, bare web and e-mail
// links and task lists. Indented text never becomes a code block (only
// fenced code does); raw HTML is shown as text, never passed through;
// every line break inside a paragraph is kept as a br element; a bullet
// list whose items all begin with a check box becomes a checklist.
//
// Both functions are pure and may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

namespace velmo::markdown {

// Input longer than this is imported as plain text.
inline constexpr size_t kMaxMarkdown = 32768;

// The HTML of Markdown text; plain-text paragraphs (Text) for input over
// kMaxMarkdown bytes or input the parser cannot convert.
std::string HTML(std::string_view md);

// Plain text as paragraphs: an empty line separates paragraphs, a line
// break within one becomes a br element, the text is escaped.
std::string Text(std::string_view text);

}  // namespace velmo::markdown
