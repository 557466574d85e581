// Test fixture: the widgets inside a window, found by kind or label, for
// tests that work a dialog as a person would.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace TestSupport {

// Every widget of the type under root (root included), in container order.
std::vector<GtkWidget*> widgetsOf(GtkWidget* root, GType type);
// The button whose label (a stock id or mnemonic text) is label; fails the
// test when there is none.
GtkWidget* buttonOf(GtkWidget* root, const std::string& label);
bool sensitive(GtkWidget* w);
// The one dialog shown with that title, or null.
GtkWidget* dialogTitled(const std::string& title);
// The texts of a column of a tree model, in order.
std::vector<std::string> columnOf(GtkTreeModel* m, int column);
// The indices of a tree view's selected rows.
std::vector<int> selectedRows(GtkTreeView* v);
void selectRow(GtkTreeView* v, int row);
// Runs the main loop until pending events are handled.
void settle();

}  // namespace TestSupport
