// SPDX-License-Identifier: MIT
// The two renderings of an option table (the map is in manual.h).
#include "manual/manual.h"

#include <cctype>
#include <cstring>
#include <string>

namespace manual {

namespace {

constexpr std::size_t TEXT_WIDTH = 79;

// Prints `text` wrapped to TEXT_WIDTH: the first line after `first`
// (already printed, `first_width` columns), the others indented by `indent`.
void wrap(std::FILE *to, const char *text, std::size_t indent, std::size_t first_width) {
  std::size_t column = first_width;
  bool line_empty = true;
  for (const char *at = text; *at != '\0';) {
    while (*at == ' ') ++at;
    const char *end = at;
    while (*end != '\0' && *end != ' ') ++end;
    if (end == at) break;
    const std::size_t length = std::size_t(end - at);
    if (!line_empty && column + 1 + length > TEXT_WIDTH) {
      std::fprintf(to, "\n%*s", int(indent), "");
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      std::putc(' ', to);
      ++column;
    }
    std::fwrite(at, 1, length, to);
    column += length;
    line_empty = false;
    at = end;
  }
  std::putc('\n', to);
}

// "-o, --optimize" as --help heads it: "--optimize (-o)".
std::string text_head(const char *names) {
  const char *comma = std::strstr(names, ", ");
  if (comma == nullptr) return names;
  return std::string(comma + 2) + " (" + std::string(names, std::size_t(comma - names)) + ")";
}

// Text for a page: backslashes and dashes escaped, "<word>" in italic
// (then `font` again), and each sentence on a line of its own.
std::string roff_text(const char *text, const char *font = "R") {
  std::string out;
  for (const char *at = text; *at != '\0'; ++at) {
    const char c = *at;
    if (c == '<' && std::islower(static_cast<unsigned char>(at[1]))) {
      const char *end = at + 1;
      while (std::islower(static_cast<unsigned char>(*end))) ++end;
      if (*end == '>') {
        out += "\\fI" + std::string(at + 1, std::size_t(end - at - 1)) + "\\f" + font;
        at = end;
        continue;
      }
    }
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else if (c == ' ' && at > text && at[-1] == '.' &&
             std::isupper(static_cast<unsigned char>(at[1])))
      out += '\n';
    else
      out += c;
  }
  // A line that starts with a dot or a quote would be a request.
  std::string safe;
  bool line_start = true;
  for (char c : out) {
    if (line_start && (c == '.' || c == '\'')) safe += "\\&";
    safe += c;
    line_start = c == '\n';
  }
  return safe;
}

// Option names in bold, each argument in italic.
std::string roff_names(const char *names) { return "\\fB" + roff_text(names, "B") + "\\fR"; }

}  // namespace

void print_text(const table &t, std::FILE *to) {
  for (std::size_t i = 0; i < t.count; ++i) {
    const entry &e = t.entries[i];
    switch (e.kind) {
      case SECTION: {
        std::fputs("  ", to);
        for (const char *c = e.head; *c != '\0'; ++c) std::putc(std::toupper(static_cast<unsigned char>(*c)), to);
        std::putc('\n', to);
        break;
      }
      case OPTION:
        std::fprintf(to, "    %s:\n", text_head(e.head).c_str());
        break;
      case TEXT:
        std::fputs("      ", to);
        wrap(to, e.text, 6, 6);
        break;
      case ITEM: {
        const int width = std::fprintf(to, "        %s: ", e.head);
        const std::size_t indent = width < 20 ? 20 : std::size_t(width);
        if (width < 20) std::fprintf(to, "%*s", 20 - width, "");
        wrap(to, e.text, indent, indent);
        break;
      }
      case NOTE:
        std::fputs("  ", to);
        wrap(to, e.text, 2, 2);
        break;
    }
  }
}

void print_roff(const table &t, std::FILE *to) {
  bool in_items = false, in_option = false;
  for (std::size_t i = 0; i < t.count; ++i) {
    const entry &e = t.entries[i];
    if (in_items && e.kind != ITEM) {
      std::fputs(".RE\n", to);
      in_items = false;
    }
    switch (e.kind) {
      case SECTION:
        std::fprintf(to, ".SS %s\n", e.head);
        in_option = false;
        break;
      case OPTION:
        std::fprintf(to, ".TP\n%s\n", roff_names(e.head).c_str());
        in_option = true;
        break;
      case TEXT:
        // The first paragraph of an option is its tag's body; the others
        // keep its indent.
        if (in_option && i > 0 && t.entries[i - 1].kind != OPTION) std::fputs(".IP\n", to);
        std::fprintf(to, "%s\n", roff_text(e.text).c_str());
        break;
      case ITEM:
        std::fprintf(to, "%s.B %s\n%s\n", in_items ? ".TP\n" : ".RS\n.TP 11\n", roff_text(e.head).c_str(),
                     roff_text(e.text).c_str());
        in_items = true;
        break;
      case NOTE:
        std::fprintf(to, ".PP\n%s\n", roff_text(e.text).c_str());
        in_option = false;
        break;
    }
  }
  if (in_items) std::fputs(".RE\n", to);
}

}  // namespace manual
