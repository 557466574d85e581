// A preference's documentation, turned from its notation into mark-up and
// rendered into a text view with tags.
#include <cctype>

#include "gtk/gtkglue.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"

namespace Uigtk2 {

namespace {

// A match at a position: its length and its replacement.
using Match = std::optional<std::pair<std::size_t, std::string>>;

// Every match, left to right; replaced text is not scanned again.
std::string replaceAll(const std::string& s, const std::function<Match(const std::string&, std::size_t)>& at) {
  // The callback returns how many characters it consumed and what to put there. That length must
  // be at least 1, or the loop would stay at the same i for good.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (Match m = at(s, i)) {
      out += m->second;
      i += m->first;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }

// The end of [^stop]* from i, then the stop character: the position after
// it, or npos when the text ends first.
std::size_t upTo(const std::string& s, std::size_t i, const std::string& stops, char stop) {
  // The result is the index of the stop character itself, so callers add 1 to step past it. They
  // pass both braces as stops, so an inner '{' is met first and the match is given up, not nested.
  const std::size_t e = s.find_first_of(stops, i);
  if (e == std::string::npos || s[e] != stop) return std::string::npos;
  return e;
}

// compare throws when i is past the end, so i must be at most s.size(). A word longer than what is
// left simply compares unequal.
bool at(const std::string& s, std::size_t i, const std::string& word) { return s.compare(i, word.size(), word) == 0; }

// "\name{arg}" as <tag>arg</tag>.
std::function<Match(const std::string&, std::size_t)> command(const std::string& name, const std::string& tag) {
  return [name, tag](const std::string& s, std::size_t i) -> Match {
    const std::string open = "\\" + name + "{";
    if (!at(s, i, open)) return std::nullopt;
    const std::size_t e = upTo(s, i + open.size(), "{}", '}');
    if (e == std::string::npos) return std::nullopt;
    // For \emph{ab} at i = 0, open is 6 long and e is 8, so arg is the 2 characters from 6 and the
    // match consumes 9.
    const std::string arg = s.substr(i + open.size(), e - i - open.size());
    return std::make_pair(e + 1 - i, "<" + tag + ">" + arg + "</" + tag + ">");
  };
}

// "lit" and the blanks after it, as rep.
std::function<Match(const std::string&, std::size_t)> blanksAfter(const std::string& lit, const std::string& rep) {
  return [lit, rep](const std::string& s, std::size_t i) -> Match {
    if (!at(s, i, lit)) return std::nullopt;
    std::size_t e = i + lit.size();
    while (e < s.size() && s[e] == ' ') e++;
    return std::make_pair(e - i, rep);
  };
}

// The escaping the renderer reads back: only the five entities it knows.
std::string escapeForDoc(const std::string& s) {
  std::string out;
  for (char c : s) switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  return out;
}

struct Token {
  enum Kind { Open, Close, Entity } kind;
  // start is the index of the '<' or '&' and length includes the closing '>' or ';', so start +
  // length is where scanning goes on. The name has neither delimiters nor slash.
  std::size_t start, length;
  std::string name;
};

// The next "<name>", "</name>" or "&name;" from i.
std::optional<Token> nextToken(const std::string& s, std::size_t i) {
  // A '<' or '&' that begins no well-formed token is passed over and the search resumes one
  // character later, so it stays part of the surrounding text.
  for (std::size_t p = s.find_first_of("<&", i); p != std::string::npos; p = s.find_first_of("<&", p + 1)) {
    std::size_t q = p + 1;
    Token::Kind kind = Token::Entity;
    char end = ';';
    if (s[p] == '<') {
      kind = Token::Open;
      end = '>';
      if (q < s.size() && s[q] == '/') {
        kind = Token::Close;
        q++;
      }
    }
    std::size_t n = q;
    while (n < s.size() && lower(s[n])) n++;
    // In "a<i>b", p is 1, q is 2 and n is 3: an Open token of length 3 named "i". An empty name is
    // refused.
    if (n > q && n < s.size() && s[n] == end) return Token{kind, p, n + 1 - p, s.substr(q, n - q)};
  }
  return std::nullopt;
}

std::string entity(const std::string& name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return "";
}

}  // namespace

// Works as a chain of passes, each scanning the whole output of the one before, so their order
// matters. Notation that no pass recognises stays in the text as written.
std::string formatDoc(const std::string& doc) {
  // Line breaks are folded first; done later, this would also fold the break made from \par.
  std::string s = replaceAll(doc, blanksAfter("\n", " "));
  // Escaping comes before any tag is written, so a '<' in the documentation stays text while the
  // tags added below keep their meaning.
  s = escapeForDoc(s);
  // Handles a group such as "{\em ab}": n stops at the space at 4, e is the brace at 7, rest is
  // "ab" and 8 characters are replaced.
  s = replaceAll(s, [](const std::string& t, std::size_t i) -> Match {
    if (!at(t, i, "{\\")) return std::nullopt;
    std::size_t n = i + 2;
    while (n < t.size() && lower(t[n])) n++;
    if (n == i + 2 || n >= t.size() || t[n] != ' ') return std::nullopt;
    const std::size_t e = upTo(t, n + 1, "{}", '}');
    if (e == std::string::npos) return std::nullopt;
    const std::string cmd = t.substr(i + 2, n - i - 2);
    const std::string rest = t.substr(n + 1, e - n - 1);
    if (cmd == "em") return std::make_pair(e + 1 - i, "<i>" + rest + "</i>");
    if (cmd == "tt") return std::make_pair(e + 1 - i, "<tt>" + rest + "</tt>");
    // A group with another command is copied as it stands and skipped whole by this pass; the
    // later passes still scan inside it.
    return std::make_pair(e + 1 - i, t.substr(i, e + 1 - i));
  });
  s = replaceAll(s, [](const std::string& t, std::size_t i) -> Match {
    if (!at(t, i, "\\verb|")) return std::nullopt;
    const std::size_t e = t.find('|', i + 6);
    if (e == std::string::npos) return std::nullopt;
    return std::make_pair(e + 1 - i, "<tt>" + t.substr(i + 6, e - i - 6) + "</tt>");
  });
  s = replaceAll(s, command("ARG", "tt"));
  s = replaceAll(s, command("texttt", "tt"));
  s = replaceAll(s, command("emph", "i"));
  s = replaceAll(s, [](const std::string& t, std::size_t i) -> Match {
    const std::string open = "\\sectionref{";
    if (!at(t, i, open)) return std::nullopt;
    const std::size_t e1 = upTo(t, i + open.size(), "{}", '}');
    if (e1 == std::string::npos || e1 + 1 >= t.size() || t[e1 + 1] != '{') return std::nullopt;
    const std::size_t e2 = upTo(t, e1 + 2, "{}", '}');
    if (e2 == std::string::npos) return std::nullopt;
    // The first argument is dropped: \sectionref{a}{b c} becomes Section 'b c'. The plain quotes
    // need no escaping, since nextToken reacts only to '<' and '&'.
    return std::make_pair(e2 + 1 - i, "Section '" + t.substr(e1 + 2, e2 - e1 - 2) + "'");
  });
  s = replaceAll(s, [](const std::string& t, std::size_t i) -> Match {
    if (!at(t, i, "---")) return std::nullopt;
    return std::make_pair(std::size_t(3), std::string("\xE2\x80\x94"));
  });
  s = replaceAll(s, blanksAfter("\\par", "\n"));
  s = replaceAll(s, blanksAfter("\\_", "_"));
  s = replaceAll(s, blanksAfter("\\$", "$"));
  return s;
}

// Each piece carries a copy of the tag names open at that point, outermost first. "a<i>b</i>"
// gives "a" with no names and "b" with "i". Empty pieces, such as the result of an unknown entity,
// are left out.
std::vector<std::pair<std::string, std::vector<std::string>>> markupPieces(const std::string& markup) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::vector<std::string> stack;
  auto emit = [&](const std::string& text) {
    if (!text.empty()) out.emplace_back(text, stack);
  };
  std::size_t i = 0;
  while (true) {
    auto t = nextToken(markup, i);
    if (!t) {
      emit(markup.substr(i));
      break;
    }
    emit(markup.substr(i, t->start - i));
    switch (t->kind) {
      case Token::Open: stack.push_back(t->name); break;
      case Token::Entity: emit(entity(t->name)); break;
      case Token::Close:
        // Closing pops the innermost name without comparing it, so tags must be properly nested. A
        // stray close on an empty stack is ignored.
        if (!stack.empty()) stack.pop_back();
        break;
    }
    i = t->start + t->length;
  }
  return out;
}

void insertMarkup(const TagTable& tags, GtkTextView* view, const std::string& markup) {
  GtkTextBuffer* b = gtk_text_view_get_buffer(view);
  gtk_text_buffer_set_text(b, "", 0);
  for (const auto& [text, names] : markupPieces(markup)) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(b, &end);
    // Inserting invalidates other iterators, so the start is remembered as an offset and turned
    // back into an iterator afterwards. Offsets count characters, while the insert length is in
    // bytes.
    const gint offset = gtk_text_iter_get_offset(&end);
    gtk_text_buffer_insert(b, &end, text.data(), static_cast<gint>(text.size()));
    GtkTextIter start;
    gtk_text_buffer_get_iter_at_offset(b, &start, offset);
    gtk_text_buffer_get_end_iter(b, &end);
    for (const std::string& n : names)
      for (const auto& [tn, tag] : tags)
        if (tn == n) gtk_text_buffer_apply_tag(b, tag, &start, &end);
  }
}

// Builds the panel once, hands its box to packing and returns a function that refills it for a
// name. That function holds plain widget pointers, so it must not be called after the panel is
// destroyed.
DocUpdater documentPreference(const std::function<void(GtkWidget*)>& packing) {
  GtkWidget* box = gtk_vbox_new(FALSE, 6);
  packing(box);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<b>Documentation</b>");
  gtk_misc_set_alignment(GTK_MISC(title), 0.0f, 0.5f);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  GtkWidget* indent = gtk_alignment_new(0, 0, 1, 1);
  gtk_alignment_set_padding(GTK_ALIGNMENT(indent), 0, 0, 12, 0);
  gtk_box_pack_start(GTK_BOX(box), indent, TRUE, TRUE, 0);
  GtkWidget* tw = gtk_table_new(3, 2, FALSE);
  GtkTable* t = GTK_TABLE(tw);
  gtk_table_set_row_spacings(t, 6);
  gtk_table_set_col_spacings(t, 12);
  gtk_container_add(GTK_CONTAINER(indent), tw);
  GtkWidget* sl = gtk_label_new("Short description:");
  gtk_misc_set_alignment(GTK_MISC(sl), 0.0f, 0.5f);
  gtk_table_attach(t, sl, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 0, 0);
  GtkWidget* summary = gtk_label_new("");
  gtk_label_set_selectable(GTK_LABEL(summary), TRUE);
  gtk_misc_set_alignment(GTK_MISC(summary), 0.0f, 0.5f);
  gtk_table_attach(t, summary, 1, 2, 0, 1, GtkAttachOptions(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
  GtkWidget* ll = gtk_label_new("Long description:");
  gtk_misc_set_alignment(GTK_MISC(ll), 0.0f, 0.0f);
  gtk_table_attach(t, ll, 0, 1, 1, 2, GTK_FILL, GTK_FILL, 0, 0);
  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sw), GTK_SHADOW_IN);
  gtk_widget_set_size_request(sw, 640, 128);
  gtk_table_attach(t, sw, 0, 2, 2, 3, GtkAttachOptions(GTK_EXPAND | GTK_FILL), GtkAttachOptions(GTK_EXPAND | GTK_FILL),
                   0, 0);
  GtkWidget* v = gtk_text_view_new();
  GtkTextView* view = GTK_TEXT_VIEW(v);
  gtk_text_view_set_editable(view, FALSE);
  gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD);
  gtk_container_add(GTK_CONTAINER(sw), v);
  GtkTextBuffer* b = gtk_text_view_get_buffer(view);
  // The keys are the tag names formatDoc writes; a new one there shows no styling until it has an
  // entry here. The tags belong to this view's buffer and cannot be applied in another.
  TagTable tags = {
      {"tt", gtk_text_buffer_create_tag(b, nullptr, "font-desc", fontMonospace(), nullptr)},
      {"i", gtk_text_buffer_create_tag(b, nullptr, "font-desc", fontItalic(), nullptr)},
  };
  gtk_widget_set_sensitive(tw, FALSE);
  gtk_widget_show_all(box);
  return [tw, summary, view, tags](const std::optional<std::string>& name) {
    if (!name) {
      gtk_widget_set_sensitive(tw, FALSE);
      gtk_label_set_text(GTK_LABEL(summary), "");
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), "", 0);
      return;
    }
    gtk_widget_set_sensitive(tw, TRUE);
    const Prefs::Documentation d = Prefs::documentation(*name);
    std::string s = d.summary;
    // toupper needs a value in the range of unsigned char, hence the cast. An empty summary has no
    // first byte to change.
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    gtk_label_set_text(GTK_LABEL(summary), s.c_str());
    insertMarkup(tags, view, formatDoc(d.doc));
  };
}

}  // namespace Uigtk2
