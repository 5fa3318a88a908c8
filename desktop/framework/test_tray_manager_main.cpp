// A system tray manager of the framework tests' own, run as a program of its
// own so icons embed across processes as on a desktop: it owns the screen's
// tray selection, docks each icon that asks into a socket of its window and
// prints "shown N" whenever the number of icons it shows changes.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <string>

namespace {

constexpr long kRequestDock = 0;

struct Manager {
  GtkWidget* box = nullptr;
  Display* x = nullptr;
  ::Window xwin = 0;
  Atom opcode = 0;
  int last = -1;
};

int shown(const Manager& m) {
  int n = 0;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(m.box));
  for (GList* k = kids; k; k = k->next) {
    GdkWindow* plug = gtk_socket_get_plug_window(GTK_SOCKET(k->data));
    if (!plug) continue;
    // The plug may be gone already; its socket learns that later.
    GdkDisplay* display = gdk_window_get_display(plug);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attrs;
    bool viewable =
        XGetWindowAttributes(m.x, GDK_WINDOW_XID(plug), &attrs) && attrs.map_state == IsViewable;
    if (gdk_x11_display_error_trap_pop(display) == 0 && viewable) ++n;
  }
  g_list_free(kids);
  return n;
}

GdkFilterReturn filter(GdkXEvent* xe, GdkEvent*, gpointer data) {
  auto* m = static_cast<Manager*>(data);
  auto* ev = static_cast<XEvent*>(xe);
  if (ev->type != ClientMessage || ev->xclient.window != m->xwin ||
      ev->xclient.message_type != m->opcode || ev->xclient.data.l[1] != kRequestDock)
    return GDK_FILTER_CONTINUE;
  GtkWidget* socket = gtk_socket_new();
  gtk_widget_set_size_request(socket, 24, 24);
  gtk_box_pack_start(GTK_BOX(m->box), socket, FALSE, FALSE, 0);
  gtk_widget_show(socket);
  gtk_socket_add_id(GTK_SOCKET(socket), ::Window(ev->xclient.data.l[2]));
  return GDK_FILTER_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Manager m;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  m.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_container_add(GTK_CONTAINER(window), m.box);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 32);
  gtk_window_move(GTK_WINDOW(window), 1440, 940);
  gtk_widget_show_all(window);
  GdkWindow* gw = gtk_widget_get_window(window);
  m.x = GDK_WINDOW_XDISPLAY(gw);
  m.xwin = GDK_WINDOW_XID(gw);
  int screen = DefaultScreen(m.x);
  Atom selection = XInternAtom(m.x, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  m.opcode = XInternAtom(m.x, "_NET_SYSTEM_TRAY_OPCODE", False);
  gdk_window_add_filter(nullptr, filter, &m);
  XSetSelectionOwner(m.x, selection, m.xwin, CurrentTime);
  // Icons made before the manager came wait for this announcement.
  ::Window root = RootWindow(m.x, screen);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = XInternAtom(m.x, "MANAGER", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = long(selection);
  ev.xclient.data.l[2] = long(m.xwin);
  XSendEvent(m.x, root, False, StructureNotifyMask, &ev);
  XSync(m.x, False);
  if (XGetSelectionOwner(m.x, selection) != m.xwin) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* m = static_cast<Manager*>(data);
        int n = shown(*m);
        if (n != m->last) {
          m->last = n;
          std::printf("shown %d\n", n);
          std::fflush(stdout);
        }
        return G_SOURCE_CONTINUE;
      },
      &m);
  gtk_main();
  return 0;
}
