// The statistics window: rate graphs and the table of rates and byte
// counts, sampled every 500 ms while work runs.
#include <fmt/format.h>

#include <algorithm>

#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "remote/remote.hpp"

namespace Uigtk2 {

// The number of decimals falls as the value grows, to keep the text short: 500 gives "0.50 KiB/s",
// 1500 gives "1.5 KiB/s" and 1500000 gives "1.5 MiB/s". Rates of 99 or less show as a blank.
std::string rate2str(double r) {
  if (r > 9900000.0) return fmt::format("{:.0f} MiB/s", r / 1000000.0);
  if (r > 999000.0) return fmt::format("{:.1f} MiB/s", r / 1000000.0);
  if (r > 9900.0) return fmt::format("{:.0f} KiB/s", r / 1000.0);
  if (r > 990.0) return fmt::format("{:.1f} KiB/s", r / 1000.0);
  if (r > 99.0) return fmt::format("{:.2f} KiB/s", r / 1000.0);
  return " ";
}

std::string kib2str(double bytes) { return fmt::format("{:.0f} B", bytes); }

// The two long rates serve both as figures for the table and as the smoothing memory that
// StatsSampler::tick reads back on its next round.
TransferStats& transferStats() {
  static auto* s = new TransferStats;
  return *s;
}

// ---------------------------------------------------------------- graph model

GraphModel::GraphModel(int width, int height)
    : width_(std::max(width, 1)), height_(std::max(height, 1)), values_(static_cast<std::size_t>(width_), 0.0) {}

// Truncates and does not clamp: a value above the scale gives more than the height, which
// Graph::rect cuts off.
int GraphModel::scaleOf(double v) const { return static_cast<int>(height_ * v / scale_); }

GraphModel::Draw GraphModel::push(double v) {
  // A full search for the maximum is needed just when the value dropping out equals it. With 5, 2,
  // 3 held, pushing 1 drops the 5 and the search finds 3; pushing 9 next needs one comparison.
  const bool recompute = values_[0] == maxim_;
  std::rotate(values_.begin(), values_.begin() + 1, values_.end());
  values_.back() = v;
  maxim_ = recompute ? *std::max_element(values_.begin(), values_.end()) : std::max(maxim_, v);
  // The value is already stored here, so a hidden graph keeps its history for the redraw on
  // activation.
  if (!active) return Draw::None;
  // Redraws when the peak exceeds the scale or would fit the next smaller step. At scale 1500 a
  // peak of 900 is below 1000 and redraws, while 1100 scrolls.
  if (maxim_ > scale_ || (maxim_ > minScale_ && maxim_ < scale_ / 1.5)) return Draw::Redraw;
  return Draw::Scroll;
}

// Starts from the minimum and grows by half until the peak fits: minimum 100 and peak 200 go
// through 150 to 225. The minimum must be above zero, or the loop would not end for a positive
// peak.
void GraphModel::rescale() {
  scale_ = minScale_;
  while (maxim_ > scale_) scale_ *= 1.5;
}

// Needs high > low, which the loop in Graph::rect ensures. Rounding down to multiples of 4096
// limits the number of greys: for low 10 and high 14, i = 11 gives 16383, then 12288.
int slopeGrey(int i, int low, int high) {
  const int g = static_cast<int>(65535.0 * (i - low) / (high - low));
  return g / 4096 * 4096;
}

// ---------------------------------------------------------------- sampling

void StatsSampler::start() {
  // A counter of 0 means no timer, -1 means running without end, and a positive value is the
  // number of ticks left. Taking the totals here keeps earlier traffic out of the first rate.
  if (counter_ == 0) {
    std::tie(prevSent_, prevRecv_) = h_.totals();
    counter_ = -1;
    h_.addTimer();
  } else {
    counter_ = -1;  // the running timer goes on; a pending stop is cancelled
  }
}

// Leaves ten more ticks, about five seconds, in which the averages can fall before the timer ends.
void StatsSampler::stop() {
  // With no timer running there is nothing to run out: leaving the counter
  // at 0 lets the next start add the timer again.
  if (counter_ != 0) counter_ = 10;
}

bool StatsSampler::tick() {
  auto& st = transferStats();
  const auto [sent, recv] = h_.totals();
  const double d = sent - prevSent_;
  const double e = recv - prevRecv_;
  // A tick covers half a second, so d / 0.5 is bytes per second. From zero, 1000 bytes in one tick
  // give a short rate of 1000 and a long rate of 400; an idle tick then gives 500 and 320.
  shortSend_ = (1 - 0.5) * d / 0.5 + 0.5 * shortSend_;
  st.longSendRate = (1 - 0.8) * d / 0.5 + 0.8 * st.longSendRate;
  shortRecv_ = (1 - 0.5) * e / 0.5 + 0.5 * shortRecv_;
  st.longRecvRate = (1 - 0.8) * e / 0.5 + 0.8 * st.longRecvRate;
  if (h_.push) h_.push(shortSend_, shortRecv_);
  prevSent_ = sent;
  prevRecv_ = recv;
  if (counter_ > 0) {
    counter_--;
    if (counter_ == 0) {
      // Smoothing alone would leave a remainder, and with the timer gone the table would go on
      // showing it. The refresh below runs after this and shows the zeros.
      st.longSendRate = 0.0;
      st.longRecvRate = 0.0;
    }
  }
  if (h_.refresh) h_.refresh();
  // False ends the timeout, and the counter is then 0, so the next start adds a new one.
  return counter_ != 0;
}

// Rows follow the order of the labels in statistics(), columns that of Client, Server, Total. What
// the client sends is what the server receives, hence the sending rate in the second column.
std::vector<std::vector<std::string>> statsTable(double sent, double received, const TransferStats& s) {
  return {
      {rate2str(s.longRecvRate), rate2str(s.longSendRate), rate2str(s.longRecvRate + s.longSendRate)},
      {kib2str(received), kib2str(sent), kib2str(received + sent)},
      {kib2str(s.writtenHere), kib2str(s.writtenThere), kib2str(s.writtenHere + s.writtenThere)},
  };
}

// ---------------------------------------------------------------- the window

namespace {

// A rate graph drawn into an off-screen buffer shown by an image.
class Graph {
 public:
  Graph(int width, int height) : model_(width, height) {
    pixmap_ = gdk_pixmap_new(gdk_get_default_root_window(), model_.width(), model_.height(), -1);
    gc_ = gdk_gc_new(pixmap_);
    image_ = gtk_image_new_from_pixmap(pixmap_, nullptr);
    gtk_misc_set_padding(GTK_MISC(image_), 4, 8);
    // A new pixmap has undefined contents, so it is painted white before it is shown.
    paint(0, 0, model_.width(), model_.height(), 65535);
  }
  GtkWidget* widget() const { return image_; }

  void push(double v) {
    // Read before the push shifts the values; it is the left neighbour of the new column.
    const double previous = model_.values().back();
    switch (model_.push(v)) {
      case GraphModel::Draw::None:
        return;
      case GraphModel::Draw::Redraw:
        redraw();
        return;
      case GraphModel::Draw::Scroll: {
        const int w = model_.width();
        // Moves the picture one pixel left onto itself. The last column still holds old pixels, so
        // it is whitened before the new bar is drawn.
        gdk_draw_drawable(pixmap_, gc_, pixmap_, 1, 0, 0, 0, w - 1, model_.height());
        paint(w - 1, 0, 1, model_.height(), 65535);
        rect(w - 1, v, previous);
        gtk_widget_queue_draw(image_);
        return;
      }
    }
  }

  void activate(bool b) {
    model_.active = b;
    // Values pushed while inactive reached the model but not the pixmap, so the whole picture is
    // drawn again.
    if (b) redraw();
  }

 private:
  void paint(int x, int y, int w, int h, int grey) {
    GdkColor c;
    c.pixel = 0;
    c.red = c.green = c.blue = static_cast<guint16>(grey);
    gdk_gc_set_rgb_fg_color(gc_, &c);
    gdk_draw_rectangle(pixmap_, gc_, TRUE, x, y, w, h);
  }
  void redraw() {
    model_.rescale();
    paint(0, 0, model_.width(), model_.height(), 65535);
    const auto& vs = model_.values();
    // Column 0 has no left neighbour and is compared with itself, which gives a plain bar without
    // a slope.
    for (int i = 0; i < model_.width(); i++) rect(i, vs[i], vs[std::max(0, i - 1)]);
    gtk_widget_queue_draw(image_);
  }
  // Draws black up to the lower of the two heights, then a grey slope to the higher one. Since y
  // grows downwards, heights 10 and 14 in a graph 50 high fill rows 40 to 49 and then single
  // pixels from 39 up to 36.
  void rect(int x, double a, double b) {
    const int h = model_.height();
    const int ha = std::clamp(model_.scaleOf(a), 0, h);
    const int hb = std::clamp(model_.scaleOf(b), 0, h);
    const int low = std::min(ha, hb), high = std::max(ha, hb);
    if (low > 0) paint(x, h - low, 1, low, 0);
    for (int i = low + 1; i <= high; i++) paint(x, h - i, 1, 1, slopeGrey(i, low, high));
  }

  GraphModel model_;
  GdkPixmap* pixmap_;
  GdkGC* gc_;
  GtkWidget* image_;
};

}  // namespace

Statistics statistics() {
  GtkWidget* d = gtk_dialog_new_with_buttons("Statistics", nullptr, GtkDialogFlags(0), "gtk-close",
                                             GTK_RESPONSE_CLOSE, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
  Gtkglue::connect<void(GtkDialog*, gint)>(d, "response", [](GtkDialog* self, gint) {
    gtk_widget_hide(GTK_WIDGET(self));
  });
  // Returning TRUE keeps GTK+ from destroying the window, whose widgets the graphs and the refresh
  // hook go on using.
  Gtkglue::connect<gboolean(GtkWidget*, GdkEvent*)>(d, "delete-event", [](GtkWidget* self, GdkEvent*) {
    gtk_widget_hide(self);
    return TRUE;
  });
  GtkBox* vbox = GTK_BOX(GTK_DIALOG(d)->vbox);

  // Both live as long as the window, which lives as long as the process.
  auto* sending = new Graph(320, 50);
  auto* receiving = new Graph(320, 50);
  gtk_box_pack_start(vbox, sending->widget(), FALSE, FALSE, 4);
  gtk_box_pack_start(vbox, receiving->widget(), FALSE, FALSE, 4);

  GtkListStore* store = gtk_list_store_new(4, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  // The view holds its own reference, which keeps the store alive for the refresh hook.
  g_object_unref(store);
  const char* titles[] = {"", "Client", "Server", "Total"};
  for (int c = 0; c < 4; c++) {
    GtkCellRenderer* r = gtk_cell_renderer_text_new();
    if (c > 0) g_object_set(r, "xalign", 1.0, nullptr);
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(titles[c], r, "text", c, nullptr);
    if (c > 0) gtk_tree_view_column_set_alignment(col, 1.0f);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), col);
  }
  const char* rows[] = {"Reception rate", "Data received", "File data written"};
  for (const char* r : rows) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, r, 1, "", 2, "", 3, "", -1);
  }
  gtk_box_pack_start(vbox, view, FALSE, FALSE, 0);

  Gtkglue::connect<void(GtkWidget*)>(d, "map", [sending, receiving](GtkWidget*) {
    sending->activate(true);
    receiving->activate(true);
  });
  Gtkglue::connect<void(GtkWidget*)>(d, "unmap", [sending, receiving](GtkWidget*) {
    sending->activate(false);
    receiving->activate(false);
  });

  // The hooks need the sampler before it exists, so they share this cell, filled right after
  // construction. No hook runs earlier, because the timer is first added by start().
  auto sampler = std::make_shared<StatsSampler*>(nullptr);
  auto refresh = [store, sampler] {
    const StatsSampler& s = **sampler;
    const auto table = statsTable(s.sent(), s.received(), transferStats());
    GtkTreeIter it;
    gboolean ok = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &it);
    for (const auto& row : table) {
      if (!ok) break;
      gtk_list_store_set(store, &it, 1, row[0].c_str(), 2, row[1].c_str(), 3, row[2].c_str(), -1);
      ok = gtk_tree_model_iter_next(GTK_TREE_MODEL(store), &it);
    }
  };
  // The 500 ms period and the 0.5 divisors in StatsSampler::tick belong together; changing one
  // alone would give wrong rates.
  auto* s = new StatsSampler(StatsSampler::Hooks{
      [] { return std::make_pair(Remote::totalSent, Remote::totalReceived); },
      [sampler] { Gtkglue::addTimeout(500, [sampler] { return (*sampler)->tick(); }); },
      [sending, receiving](double send, double recv) {
        sending->push(send);
        receiving->push(recv);
      },
      refresh});
  *sampler = s;
  // Shows the contents but not the dialog itself, which stays hidden until the caller shows it.
  gtk_widget_show_all(GTK_DIALOG(d)->vbox);
  return Statistics{d, [s] { s->start(); }, [s] { s->stop(); }};
}

}  // namespace Uigtk2
