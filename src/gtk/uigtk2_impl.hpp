// What the sources of Uigtk2 share among themselves.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <set>
#include <string>

#include "gtk/gtkglue.hpp"

namespace Uigtk2::detail {

struct State {
  std::string capitalizedName;
  PangoFontDescription* monospace = nullptr;
  PangoFontDescription* bold = nullptr;
  PangoFontDescription* italic = nullptr;
  Gtkglue::Object<GdkPixbuf> icon;
  GdkCursor* busyCursor = nullptr;
  std::set<int> selection;
  GtkWindow* toplevel = nullptr;
  bool busy = false;
  std::function<void()> syncHook;
  double lastDrain = 0.0;
  std::array<char32_t, 256> windows1252{};
  bool exitQuestion = false;
  bool stopTick = false;
};

State& S();

// Sets a flag for the lifetime of the guard.
class ScopedFlag {
 public:
  explicit ScopedFlag(bool& f) : f_(f) { f_ = true; }
  ~ScopedFlag() { f_ = false; }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  bool& f_;
};

// Leaves through the exit seam.
[[noreturn]] void exitWith(int status);

// A dialog without separator: the stock image `image` at dialog size beside
// a selectable, top-aligned label showing `markup`.
GtkWidget* messageDialog(GtkWindow* parent, const std::string& image, const std::string& markup);

}  // namespace Uigtk2::detail
