// The menu factory.
#include <set>

#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"

namespace Uigtk2 {

namespace {

// The paths already in the accelerator map: the first binding decides.
std::set<std::string>& enteredPaths() {
  // Allocated once and never deleted, so the set stays usable while other statics are being
  // destroyed at exit.
  static auto* s = new std::set<std::string>;
  return *s;
}

}  // namespace

// Drops every underscore, not just the mnemonic marker: prefix "<Main>/File/" with "_Save_As"
// gives "<Main>/File/SaveAs". Labels that differ only in underscores therefore share one path.
std::string accelPathOf(const std::string& prefix, const std::string& nameOrLabel) {
  std::string path;
  for (char c : prefix + nameOrLabel)
    if (c != '_') path += c;
  return path;
}

gMenuFactory::gMenuFactory(GtkMenuShell* menu, Options o)
    : menu_(menu), prefix_(std::move(o.accel_path)), modi_(o.modi) {
  if (o.accel_group) {
    group_ = Gtkglue::Object<GtkAccelGroup>::adopt(o.accel_group);  // a reference of our own
  } else {
    GtkAccelGroup* g = gtk_accel_group_new();
    group_ = Gtkglue::Object<GtkAccelGroup>::adopt(g);
    // Dropping the creation reference leaves group_ as the sole owner here.
    g_object_unref(g);  // the group was not floating: adopt took a second reference
  }
}

// The new menu starts out floating; attaching it hands ownership to the item, so the returned
// pointer is borrowed.
GtkMenu* gMenuFactory::replace_submenu(GtkMenuItem* item) {
  GtkWidget* m = gtk_menu_new();
  gtk_menu_item_set_submenu(item, m);
  return GTK_MENU(m);
}

void gMenuFactory::bind(GtkWidget* item, const std::string& label, const Item& o) {
  gtk_menu_shell_append(menu_, item);
  const std::string path = accelPathOf(prefix_, o.name ? *o.name : label);
  // insert().second is true only for a new path, so a later item with the same path keeps the
  // first key and modifiers. A modifier set on the item wins over modi_, even when it is 0.
  if (enteredPaths().insert(path).second) gtk_accel_map_add_entry(path.c_str(), o.key, o.modi ? *o.modi : modi_);
  gtk_widget_set_accel_path(item, path.c_str(), group_.get());
  // The callback is copied into the closure because o need not outlive this call.
  if (o.callback) Gtkglue::connect<void(GtkMenuItem*)>(item, "activate", [cb = o.callback](GtkMenuItem*) { cb(); });
}

std::pair<GtkMenu*, GtkMenuItem*> gMenuFactory::add_submenu(const std::string& label) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  bind(item, label);
  GtkMenu* m = replace_submenu(GTK_MENU_ITEM(item));
  return {m, GTK_MENU_ITEM(item)};
}

// Skips bind(), as a separator has no label to build a path from and nothing to activate.
GtkWidget* gMenuFactory::add_separator() {
  GtkWidget* item = gtk_separator_menu_item_new();
  gtk_menu_shell_append(menu_, item);
  return item;
}

GtkWidget* gMenuFactory::add_item(const std::string& label, const Item& o, GtkWidget* submenu) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  bind(item, label, o);
  if (submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
  return item;
}

GtkWidget* gMenuFactory::add_image_item(const std::string& label, const Item& o, GtkWidget* image,
                                        const std::optional<std::string>& stock) {
  GtkWidget* item = gtk_image_menu_item_new_with_mnemonic(label.c_str());
  if (image) gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), image);
  if (!stock) {
    bind(item, label, o);
    return item;
  }
  GtkStockItem si;
  if (!gtk_stock_lookup(stock->c_str(), &si)) return item;
  // A caller's image takes precedence over the stock icon.
  if (!image) gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item),
                                            gtk_image_new_from_stock(stock->c_str(), GTK_ICON_SIZE_MENU));
  Item bound = o;
  if (si.keyval != 0) bound.key = 0;
  bind(item, label, bound);
  return item;
}

GtkWidget* gMenuFactory::add_check_item(const std::string& label, bool active, const Item& o,
                                        std::function<void(bool)> callback) {
  GtkWidget* item = gtk_check_menu_item_new_with_mnemonic(label.c_str());
  // Set before any handler is connected: GTK emits "activate" when the state changes, so an
  // initially checked item would otherwise run the callback during construction.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), active ? TRUE : FALSE);
  Item bound = o;
  // Cleared so that bind() connects no plain handler; only the bool callback reports activation.
  bound.callback = nullptr;
  bind(item, label, bound);
  if (callback)
    Gtkglue::connect<void(GtkMenuItem*)>(item, "activate", [callback](GtkMenuItem* self) {
      // GTK toggles the item before connected handlers run, so this reads the new state.
      callback(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(self)) != FALSE);
    });
  return item;
}

}  // namespace Uigtk2
