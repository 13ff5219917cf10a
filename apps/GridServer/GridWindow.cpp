/*
 * Shows the server in a small fixed-size GTK window and runs the GTK main loop until that window
 * is destroyed. Button clicks, stop signals, main-thread work and standard input arrive as
 * callbacks on that one loop, and their common state is a TGridWindow passed by address. Each way
 * of quitting ends in the "destroy" handler, which ends the loop; RunGridWindow then removes the
 * descriptor sources. GridWindowAvailable has to succeed first, since it initialises GTK.
 */
#include "GridWindow.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "GridConsole.h"
#include "GridServer.h"
#include "apps/Common/ProgramConsole.h"
#include "core/KavMainThread.h"

namespace kav {

namespace {

// Where the window and its controls go: left, top, width, height in pixels.
struct TPlace {
  int Left, Top, Width, Height;
};
constexpr TPlace WINDOW_PLACE{198, 124, 273, 162};
constexpr TPlace LABEL1_PLACE{16, 16, 241, 33};
constexpr TPlace LABEL2_PLACE{56, 72, 145, 16};
constexpr TPlace QUIT_PLACE{88, 120, 75, 25};
constexpr TPlace SHOWLOGS_PLACE{192, 120, 75, 25};

// A sans-serif font of the system at the layout's character heights; the
// title bold and teal. Tight button padding keeps the text inside 75 x 25.
constexpr const char* WINDOW_CSS =
    "window, label, button { font-family: \"Liberation Sans\", sans-serif; font-size: 13px; }\n"
    "#Label1 { font-size: 16px; font-weight: bold; color: #008080; }\n"
    "button { padding: 0 4px; min-height: 0; min-width: 0; }\n";

// Lives on RunGridWindow's stack while callbacks hold its address, so the descriptor sources must
// be gone before that function returns.
struct TGridWindow {
  TGridServer* Server = nullptr;
  TStopSignals* Signals = nullptr;
  bool Report = false;
  GtkWidget* Window = nullptr;
  GtkWidget* Label1 = nullptr;
  GtkWidget* Label2 = nullptr;
  GtkWidget* Quit = nullptr;
  GtkWidget* ShowLogs = nullptr;
  std::string InputLine;
  // GLib source ids for the stop signals, the main-thread queue and standard input, in that order;
  // 0 marks one that was not added or has already removed itself.
  guint Sources[3] = {0, 0, 0};
};

// The name is what the "#Label1" rule of the style sheet matches. The size request is a minimum,
// so a text too large for it would widen the control.
GtkWidget* Place(GtkWidget* fixed, GtkWidget* widget, const char* name, const TPlace& p) {
  gtk_widget_set_name(widget, name);
  gtk_widget_set_size_request(widget, p.Width, p.Height);
  gtk_fixed_put(GTK_FIXED(fixed), widget, p.Left, p.Top);
  return widget;
}

void ReportControl(const char* name, GtkWidget* w, const char* text) {
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  std::printf("control %s \"%s\" %d %d %d %d %s\n", name, text, a.x, a.y, a.width, a.height,
              gtk_widget_get_visible(w) ? "visible" : "hidden");
}

// The controls as they stand, for the tests that check the window.
void ReportWindow(TGridWindow& w) {
  if (!w.Report) return;
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(w.Window), &x, &y);
  std::printf("window \"%s\" %d %d %d %d\n", gtk_window_get_title(GTK_WINDOW(w.Window)), x, y,
              gtk_widget_get_allocated_width(w.Window), gtk_widget_get_allocated_height(w.Window));
  ReportControl("Label1", w.Label1, gtk_label_get_text(GTK_LABEL(w.Label1)));
  ReportControl("Label2", w.Label2, gtk_label_get_text(GTK_LABEL(w.Label2)));
  ReportControl("btnQuit", w.Quit, gtk_button_get_label(GTK_BUTTON(w.Quit)));
  ReportControl("btnShowLogs", w.ShowLogs, gtk_button_get_label(GTK_BUTTON(w.ShowLogs)));
  std::printf("end\n");
  std::fflush(stdout);
}

// Reports once the frame drawn after a change has reached the screen.
gboolean ReportAfterDraw(gpointer data) {
  ReportWindow(*static_cast<TGridWindow*>(data));
  return G_SOURCE_REMOVE;
}

// The 300 ms let the loop lay out and draw first; a report straight from the handler could still
// read the old sizes.
void ScheduleReport(TGridWindow& w) {
  if (w.Report) g_timeout_add(300, ReportAfterDraw, &w);
}

void CloseWindow(TGridWindow& w) {
  if (w.Window) gtk_widget_destroy(w.Window);  // "destroy" ends the loop
}

void ShowLogsClicked(GtkButton*, gpointer data) {
  auto& w = *static_cast<TGridWindow*>(data);
  w.Server->ShowLogs();
  // Hiding also stops a typed "l", since InputArrived clicks the button only while it is visible.
  gtk_widget_hide(w.ShowLogs);  // at most once
  ScheduleReport(w);
}

void QuitClicked(GtkButton*, gpointer data) { CloseWindow(*static_cast<TGridWindow*>(data)); }

void Destroyed(GtkWidget*, gpointer data) {
  auto& w = *static_cast<TGridWindow*>(data);
  // Clearing the pointer makes a later CloseWindow do nothing. Closing by the title bar comes
  // through here as well.
  w.Window = nullptr;
  gtk_main_quit();
}

void Shown(GtkWidget*, gpointer data) {
  auto& w = *static_cast<TGridWindow*>(data);
  // The title label reads the window's caption.
  gtk_label_set_text(GTK_LABEL(w.Label1), gtk_window_get_title(GTK_WINDOW(w.Window)));
  ScheduleReport(w);
}

gboolean SignalArrived(gint, GIOCondition, gpointer data) {
  auto& w = *static_cast<TGridWindow*>(data);
  if (w.Signals->Take()) CloseWindow(w);
  // The source stays even when the window closes, because RunGridWindow still has its id and
  // removes it after the loop.
  return G_SOURCE_CONTINUE;
}

// gtk_main knows nothing of the main-thread queue, so without this watch the work queued there
// would not be pumped by the loop while the window is open.
gboolean MainThreadWork(gint, GIOCondition, gpointer) {
  MainThreadPump();
  return G_SOURCE_CONTINUE;
}

// Lines on standard input act like the buttons.
gboolean InputArrived(gint fd, GIOCondition, gpointer data) {
  auto& w = *static_cast<TGridWindow*>(data);
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) {
    // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared to keep RunGridWindow
    // from removing it a second time.
    w.Sources[2] = 0;
    return G_SOURCE_REMOVE;  // input closed: the window goes on
  }
  w.InputLine.append(buf, size_t(n));
  // One read may bring several lines or part of one: "l\nq" shows the logs and keeps "q" until its
  // end of line arrives.
  for (size_t eol; (eol = w.InputLine.find('\n')) != std::string::npos;) {
    const TGridAction action = GridActionOfLine(w.InputLine.data(), eol);
    w.InputLine.erase(0, eol + 1);
    if (action == TGridAction::Quit) {
      CloseWindow(w);
      break;
    }
    if (action == TGridAction::ShowLogs && gtk_widget_get_visible(w.ShowLogs))
      gtk_button_clicked(GTK_BUTTON(w.ShowLogs));
  }
  // What is left has no end of line; dropping it past 4096 bytes bounds the memory it takes.
  if (w.InputLine.size() > 4096) w.InputLine.clear();
  return G_SOURCE_CONTINUE;
}

}  // namespace

// gtk_init_check takes GTK's own options out of argv, hence the references; false means that GTK
// could not be initialised, as when there is no display.
bool GridWindowAvailable(int& argc, char**& argv) { return gtk_init_check(&argc, &argv); }

void RunGridWindow(TGridServer& Server, TStopSignals& Signals, bool Report) {
  TGridWindow w;
  w.Server = &Server;
  w.Signals = &Signals;
  w.Report = Report;

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, WINDOW_CSS, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  w.Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(w.Window, "Form1");
  gtk_window_set_title(GTK_WINDOW(w.Window), GRID_CAPTION);
  gtk_window_set_default_size(GTK_WINDOW(w.Window), WINDOW_PLACE.Width, WINDOW_PLACE.Height);
  gtk_window_set_resizable(GTK_WINDOW(w.Window), FALSE);
  gtk_window_move(GTK_WINDOW(w.Window), WINDOW_PLACE.Left, WINDOW_PLACE.Top);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, WINDOW_PLACE.Width, WINDOW_PLACE.Height);
  gtk_container_add(GTK_CONTAINER(w.Window), fixed);
  w.Label1 = Place(fixed, gtk_label_new(""), "Label1", LABEL1_PLACE);
  gtk_label_set_justify(GTK_LABEL(w.Label1), GTK_JUSTIFY_CENTER);
  gtk_label_set_xalign(GTK_LABEL(w.Label1), 0.5f);
  gtk_label_set_yalign(GTK_LABEL(w.Label1), 0.0f);
  w.Label2 = Place(fixed, gtk_label_new(GRID_STATUS), "Label2", LABEL2_PLACE);
  gtk_label_set_xalign(GTK_LABEL(w.Label2), 0.0f);
  // Quit comes first in the tab order, then Show Logs.
  w.Quit = Place(fixed, gtk_button_new_with_label("Quit"), "btnQuit", QUIT_PLACE);
  w.ShowLogs = Place(fixed, gtk_button_new_with_label("Show Logs"), "btnShowLogs", SHOWLOGS_PLACE);

  g_signal_connect(w.Quit, "clicked", G_CALLBACK(QuitClicked), &w);
  g_signal_connect(w.ShowLogs, "clicked", G_CALLBACK(ShowLogsClicked), &w);
  // Connected before gtk_widget_show_all, which emits "show"; connected later, Label1 would keep
  // its empty text.
  g_signal_connect(w.Window, "show", G_CALLBACK(Shown), &w);
  g_signal_connect(w.Window, "destroy", G_CALLBACK(Destroyed), &w);

  if (Signals.Fd() >= 0)
    w.Sources[0] = g_unix_fd_add(Signals.Fd(), G_IO_IN, SignalArrived, &w);
  w.Sources[1] = g_unix_fd_add(MainThreadEventFD(), G_IO_IN, MainThreadWork, &w);
  w.Sources[2] = g_unix_fd_add(STDIN_FILENO, G_IO_IN, InputArrived, &w);

  gtk_widget_show_all(w.Window);
  gtk_widget_grab_focus(w.Quit);
  gtk_main();
  for (guint source : w.Sources)
    if (source) g_source_remove(source);
}

}  // namespace kav
