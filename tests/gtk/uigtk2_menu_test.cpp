// The menu factory: accelerator paths and keys in the accelerator map,
// callbacks, check items and stock items.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>

#include <string>
#include <vector>

#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "gtk/xvfb.hpp"

namespace {

struct Entry {
  bool found = false;
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

Entry lookup(const std::string& path) {
  GtkAccelKey k;
  Entry e;
  e.found = gtk_accel_map_lookup_entry(path.c_str(), &k) != FALSE;
  if (e.found) {
    e.key = k.accel_key;
    e.mods = k.accel_mods;
  }
  return e;
}

// The accelerator path an item is bound to in group, "" for none.
std::string pathOf(GtkWidget* item, GtkAccelGroup* group) {
  std::string path;
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* l = closures; l; l = l->next)
    for (guint i = 0; i < group->n_accels; i++)
      if (group->priv_accels[i].closure == l->data) path = g_quark_to_string(group->priv_accels[i].accel_path_quark);
  g_list_free(closures);
  return path;
}

TEST(MenuTest, AccelPathDropsUnderscores) {
  EXPECT_EQ(Uigtk2::accelPathOf("<DEFAULT ROOT>/", "_File"), "<DEFAULT ROOT>/File");
  EXPECT_EQ(Uigtk2::accelPathOf("<DEFAULT ROOT>/_Actions/", "Show _Diff"), "<DEFAULT ROOT>/Actions/Show Diff");
}

class MenuGuiTest : public testing::Test {
 protected:
  void SetUp() override { ZINTRA_NEED_DISPLAY(); }
};

TEST_F(MenuGuiTest, ItemsGetPathsKeysAndCallbacks) {
  GtkWidget* bar = gtk_menu_bar_new();
  Uigtk2::gMenuFactory f(GTK_MENU_SHELL(bar), {.accel_path = "<T1>/"});
  int fired = 0;
  GtkWidget* a = f.add_item("_Go", {.key = GDK_g, .callback = [&] { fired++; }});
  // The same path again: its own key is ignored, the first one's is shared.
  GtkWidget* b = f.add_item("G_o", {.key = GDK_x});
  GtkWidget* c = f.add_item("_Plain", {.modi = GDK_SHIFT_MASK});

  EXPECT_EQ(pathOf(a, f.accel_group()), "<T1>/Go");
  EXPECT_EQ(pathOf(b, f.accel_group()), "<T1>/Go");
  Entry go = lookup("<T1>/Go");
  ASSERT_TRUE(go.found);
  EXPECT_EQ(go.key, guint(GDK_g));
  EXPECT_EQ(go.mods, GDK_CONTROL_MASK);  // the factory's default
  Entry plain = lookup("<T1>/Plain");
  ASSERT_TRUE(plain.found);  // an item without a key still has an entry
  EXPECT_EQ(plain.key, 0u);
  EXPECT_EQ(pathOf(c, f.accel_group()), "<T1>/Plain");
  GtkWidget* shifted = f.add_item("_Shifted", {.modi = GDK_SHIFT_MASK, .key = GDK_s});
  EXPECT_EQ(lookup("<T1>/Shifted").mods, GDK_SHIFT_MASK);

  gtk_menu_item_activate(GTK_MENU_ITEM(a));
  gtk_menu_item_activate(GTK_MENU_ITEM(b));  // no callback of its own
  gtk_menu_item_activate(GTK_MENU_ITEM(c));
  EXPECT_EQ(fired, 1);
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  EXPECT_EQ(g_list_length(children), 4u);
  (void)shifted;
  g_list_free(children);
  gtk_widget_destroy(bar);
}

TEST_F(MenuGuiTest, SubmenusCheckItemsAndStockItems) {
  GtkWidget* bar = gtk_menu_bar_new();
  Uigtk2::gMenuFactory top(GTK_MENU_SHELL(bar), {.accel_path = "<T2>/", .modi = GdkModifierType(0)});
  auto [menu, entry] = top.add_submenu("_Ignore");
  EXPECT_EQ(pathOf(GTK_WIDGET(entry), top.accel_group()), "<T2>/Ignore");
  EXPECT_EQ(gtk_menu_item_get_submenu(entry), GTK_WIDGET(menu));
  Uigtk2::gMenuFactory sub(GTK_MENU_SHELL(menu),
                           {.accel_group = top.accel_group(), .accel_path = top.accel_path() + "_Ignore/",
                            .modi = GDK_SHIFT_MASK});
  EXPECT_EQ(sub.accel_group(), top.accel_group());

  std::vector<bool> states;
  GtkWidget* check = sub.add_check_item("_Auto", false, {}, [&](bool on) { states.push_back(on); });
  EXPECT_EQ(pathOf(check, sub.accel_group()), "<T2>/Ignore/Auto");
  gtk_menu_item_activate(GTK_MENU_ITEM(check));
  gtk_menu_item_activate(GTK_MENU_ITEM(check));
  EXPECT_EQ(states, (std::vector<bool>{true, false}));

  int fired = 0;
  // gtk-quit has Ctrl+Q of its own: the key given here is dropped.
  GtkWidget* quit = sub.add_image_item("_Quit", {.key = GDK_z, .callback = [&] { fired++; }}, nullptr,
                                       std::string("gtk-quit"));
  Entry q = lookup("<T2>/Ignore/Quit");
  ASSERT_TRUE(q.found);
  EXPECT_EQ(q.key, 0u);
  EXPECT_EQ(pathOf(quit, sub.accel_group()), "<T2>/Ignore/Quit");
  // An identifier that names no stock item: an item that does nothing.
  GtkWidget* none = sub.add_image_item("_Nothing", {.key = GDK_n, .callback = [&] { fired += 10; }}, nullptr,
                                       std::string("no-such-stock-item"));
  EXPECT_EQ(pathOf(none, sub.accel_group()), "");
  EXPECT_FALSE(lookup("<T2>/Ignore/Nothing").found);
  gtk_menu_item_activate(GTK_MENU_ITEM(quit));
  gtk_menu_item_activate(GTK_MENU_ITEM(none));
  EXPECT_EQ(fired, 1);

  GtkMenu* fresh = top.replace_submenu(entry);
  EXPECT_EQ(gtk_menu_item_get_submenu(entry), GTK_WIDGET(fresh));
  gtk_widget_destroy(bar);
  gtk_widget_destroy(none);  // never appended
}

}  // namespace
